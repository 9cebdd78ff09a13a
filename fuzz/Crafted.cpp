#include "Crafted.h"

#include "ReaderMessages.h"
#include "TiffWriter.h"

namespace korvane::crafted {

namespace {

using fixtures::putU16;
using fixtures::putU32;
using fixtures::TiffSpec;

using namespace expected;

TiffSpec small() {
    TiffSpec spec;
    spec.width = 16;
    spec.height = 8;
    return spec;
}

// Each entry's value field starts 8 bytes into it.
std::uint64_t valueOf(const TiffSpec& spec, std::uint16_t tag) {
    return fixtures::layoutOf(spec).entryOffset(tag) + 8;
}

CraftedFile patched(std::string name, const TiffSpec& spec, std::uint64_t at, std::uint32_t value,
                    std::string message, bool sixteen = false) {
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(spec);
    if (sixteen)
        putU16(bytes, at, std::uint16_t(value), spec.littleEndian);
    else
        putU32(bytes, at, value, spec.littleEndian);
    return {std::move(name), std::move(bytes), std::move(message)};
}

} // namespace

std::vector<CraftedFile> craftedFiles() {
    std::vector<CraftedFile> files;
    const TiffSpec base = small();
    const fixtures::TiffLayout layout = fixtures::layoutOf(base);

    files.push_back(patched("ifd-offset-ffffffff", base, 4, 0xFFFFFFFFu, kNotTiff));
    files.push_back(patched("strip-offset-ffffffff", base, valueOf(base, 273), 0xFFFFFFFFu, kTruncated));
    files.push_back(patched("bits-offset-ffffffff", base, valueOf(base, 258), 0xFFFFFFFFu, kNotTiff));
    files.push_back(
        patched("bits-offset-past-end", base, valueOf(base, 258), std::uint32_t(layout.fileSize), kNotTiff));
    files.push_back(patched("entries-65535", base, layout.ifdOffset, 0xFFFF, kNotTiff, true));
    files.push_back(patched("version-43", base, 2, 43, kNotTiff, true));

    TiffSpec zeroWidth = small();
    zeroWidth.width = 0;
    files.push_back({"width-0", fixtures::tiffBytes(zeroWidth), ""});
    TiffSpec zeroHeight = small();
    zeroHeight.height = 0;
    files.push_back({"height-0", fixtures::tiffBytes(zeroHeight), ""});
    files.push_back(patched("width-ffffffff", base, valueOf(base, 256), 0xFFFFFFFFu, kTruncated));
    {
        CraftedFile f = patched("height-ffffffff", base, valueOf(base, 257), 0xFFFFFFFFu, kTruncated);
        putU32(f.bytes, valueOf(base, 278), 0xFFFFFFFFu, base.littleEndian);
        files.push_back(std::move(f));
    }
    files.push_back(patched("rows-per-strip-above-height", base, valueOf(base, 278), 1000, ""));
    files.push_back(patched("strip-over-header", base, valueOf(base, 273), 0, kOverlap));
    {
        TiffSpec late = small();
        late.pixelsBeforeDirectory = false;
        const fixtures::TiffLayout l = fixtures::layoutOf(late);
        files.push_back(
            patched("strip-over-directory", late, valueOf(late, 273), std::uint32_t(l.ifdOffset), kOverlap));
    }
    {
        TiffSpec icc = small();
        icc.iccProfile = std::vector<std::uint8_t>(48, 0x3C);
        files.push_back(patched("strip-over-icc-profile", icc, valueOf(icc, 273),
                                std::uint32_t(fixtures::layoutOf(icc).iccOffset), kOverlap));
    }
    {
        // Only the first directory is read, so a loop in the chain of
        // directories is never followed.
        const std::uint64_t next = layout.ifdOffset + 2 + 12 * layout.entryOffsets.size();
        files.push_back(
            patched("next-ifd-points-to-itself", base, next, std::uint32_t(layout.ifdOffset), ""));
    }
    // ResolutionUnit turned into a second PlanarConfiguration: the later entry wins.
    {
        CraftedFile f = patched("duplicate-tag-later-wins", base, base.littleEndian ? 0 : 0, 0, kPlanar);
        f.bytes = fixtures::tiffBytes(base);
        const std::uint64_t entry = layout.entryOffset(296);
        putU16(f.bytes, entry, 284, base.littleEndian);
        putU16(f.bytes, entry + 8, 2, base.littleEndian);
        files.push_back(std::move(f));
    }
    // Directory first, so that cutting into the strip leaves the directory whole.
    TiffSpec bigEndian = small();
    bigEndian.littleEndian = false;
    bigEndian.pixelsBeforeDirectory = false;
    files.push_back({"truncated-in-strip", fixtures::tiffBytes(bigEndian), kTruncated});
    files.back().bytes.resize(std::size_t(fixtures::layoutOf(bigEndian).stripOffset + 10));
    files.push_back({"empty", {}, kNotTiff});
    files.push_back({"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, kNotTiff});
    return files;
}

std::vector<CraftedFile> validFiles() {
    std::vector<CraftedFile> files;
    for (int bits : {8, 16})
        for (bool little : {true, false})
            for (bool extras : {false, true}) {
                TiffSpec spec = small();
                spec.bits = bits;
                spec.littleEndian = little;
                if (extras) {
                    spec.iccProfile = std::vector<std::uint8_t>(64, 0x5A);
                    spec.extraTags.push_back(fixtures::asciiTag(305, "korvane test"));
                    spec.extraTags.push_back({274, fixtures::TagType::Short, {1}});
                }
                files.push_back(
                    {"valid-" + std::to_string(bits) + (little ? "-le" : "-be") + (extras ? "-tags" : ""),
                     fixtures::tiffBytes(spec), ""});
            }
    TiffSpec alpha = small();
    alpha.samples = 4;
    files.push_back({"valid-8-le-alpha", fixtures::tiffBytes(alpha), ""});
    return files;
}

} // namespace korvane::crafted
