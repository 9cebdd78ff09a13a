#include "Crafted.h"

#include "ReaderMessages.h"
#include "TiffWriter.h"

namespace korvane::crafted {

namespace {

using fixtures::ExtraTag;
using fixtures::putU16;
using fixtures::putU32;
using fixtures::putU64;
using fixtures::TagType;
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

// 20 x 18 pixels in tiles of 16 x 16: the right and bottom tiles mostly
// padding. Compressed ones hold smooth ramps, so that a seed stays within the
// fuzzer's input length.
TiffSpec tiled(int compression = 1, int predictor = 1) {
    TiffSpec spec;
    spec.width = 20;
    spec.height = 18;
    spec.tileWidth = 16;
    spec.tileLength = 16;
    spec.compression = compression;
    spec.predictor = predictor;
    if (compression != 1) {
        spec.pixel = [](std::int64_t x, std::int64_t y, int c) { return std::uint32_t(x + 2 * y + 40 * c); };
        spec.padding = [](std::int64_t, std::int64_t, int c) { return std::uint32_t(1 + c); };
    }
    return spec;
}

TiffSpec bigTiff(bool littleEndian = true) {
    TiffSpec spec = small();
    spec.bigTiff = true;
    spec.littleEndian = littleEndian;
    return spec;
}

// A valid file whose bytes `patch` changes, given where the writer put things.
template <typename Patch>
CraftedFile crafted(std::string name, const TiffSpec& spec, Patch patch, std::string message) {
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(spec);
    patch(bytes, fixtures::layoutOf(spec));
    return {std::move(name), std::move(bytes), std::move(message)};
}

// Tiled and BigTIFF files, which korvane-cli reads and the window refuses:
// valid ones of every compression, with edge tiles, and ones that lie about
// their tiles or their 64-bit offsets.
void addTiledAndBigTiff(std::vector<CraftedFile>& files) {
    files.push_back({"tiled-plain", fixtures::tiffBytes(tiled()), kTiled});
    {
        TiffSpec spec = tiled();
        spec.littleEndian = false;
        spec.bits = 16;
        files.push_back({"tiled-plain-16-be", fixtures::tiffBytes(spec), kTiled});
        spec = tiled();
        spec.width = 32;
        spec.height = 16;
        spec.tileWidth = 32;
        spec.shortStripTables = true;
        files.push_back({"tiled-one-tile-short-tables", fixtures::tiffBytes(spec), kTiled});
    }
    for (const int compression : {5, 8})
        for (const int predictor : {1, 2})
            for (const int samples : {3, 4}) {
                TiffSpec spec = tiled(compression, predictor);
                spec.samples = samples;
                spec.bits = samples == 4 ? 16 : 8;
                spec.littleEndian = predictor == 1;
                files.push_back({std::string("tiled-") + (compression == 5 ? "lzw" : "zip") +
                                     (predictor == 2 ? "-2" : "") + (samples == 4 ? "-a16" : "-p8"),
                                 fixtures::tiffBytes(spec), kCompressed});
            }
    {
        TiffSpec spec = tiled();
        spec.tileWidth = 20;
        files.push_back({"tiled-20x16", fixtures::tiffBytes(spec), kTiled});
        spec = tiled();
        spec.omitTags = {322, 323};
        files.push_back({"tiled-no-tile-size", fixtures::tiffBytes(spec), kTiled});
    }
    const TiffSpec plainTiles = tiled();
    const bool le = plainTiles.littleEndian;
    files.push_back(crafted(
        "tiled-offset-past-end", plainTiles,
        [le](auto& b, const auto& l) { putU32(b, l.valueOffset(324) + 4, std::uint32_t(l.fileSize), le); },
        kTiled));
    files.push_back(crafted(
        "tiled-tiles-overlap", plainTiles,
        [le](auto& b, const auto& l) {
            putU32(b, l.valueOffset(324) + 4, std::uint32_t(l.pieceOffsets[0]), le);
        },
        kTiled));
    {
        TiffSpec first = tiled();
        first.pixelsBeforeDirectory = false;
        files.push_back(crafted(
            "tiled-over-directory", first,
            [le](auto& b, const auto& l) {
                putU32(b, l.valueOffset(324) + 12, std::uint32_t(l.ifdOffset), le);
            },
            kTiled));
    }
    files.push_back(crafted(
        "tiled-lzw-count-1", tiled(5),
        [le](auto& b, const auto& l) { putU32(b, l.valueOffset(325) + 4, 1, le); }, kCompressed));
    files.push_back(crafted(
        "tiled-zip-garbage", tiled(8),
        [](auto& b, const auto& l) {
            for (std::uint64_t i = 0; i < l.pieceBytes[1]; ++i)
                b[l.pieceOffsets[1] + i] = std::uint8_t(0xA5 ^ i);
        },
        kCompressed));

    files.push_back({"bigtiff-le", fixtures::tiffBytes(bigTiff()), kNotTiff});
    files.push_back({"bigtiff-be", fixtures::tiffBytes(bigTiff(false)), kNotTiff});
    {
        TiffSpec spec = bigTiff();
        spec.rowsPerStrip = 3;
        spec.compression = 8;
        spec.predictor = 2;
        files.push_back({"bigtiff-zip-strips", fixtures::tiffBytes(spec), kNotTiff});
        spec = tiled(5);
        spec.bigTiff = true;
        spec.littleEndian = false;
        files.push_back({"bigtiff-lzw-tiles-be", fixtures::tiffBytes(spec), kNotTiff});
        spec = tiled();
        spec.bigTiff = true;
        spec.bigTiffLongTables = true;
        files.push_back({"bigtiff-tiles-long-tables", fixtures::tiffBytes(spec), kNotTiff});
    }
    const TiffSpec big = bigTiff();
    files.push_back(crafted(
        "bigtiff-offset-size-4", big, [](auto& b, const auto&) { putU16(b, 4, 4, true); }, kNotTiff));
    files.push_back(crafted(
        "bigtiff-ifd-past-4g", big, [](auto& b, const auto&) { putU64(b, 8, 0x100000010ull, true); },
        kNotTiff));
    files.push_back(crafted(
        "bigtiff-entries-2-40", big, [](auto& b, const auto& l) { putU64(b, l.ifdOffset, 1ull << 40, true); },
        kNotTiff));
    files.push_back(crafted(
        "bigtiff-strip-past-4g", big,
        [](auto& b, const auto& l) { putU64(b, l.valueOffset(273), 0x100000000ull + l.stripOffset, true); },
        kNotTiff));
    {
        TiffSpec spec = big;
        spec.extraTags = {ExtraTag{256, TagType::Long8, {16}}};
        files.push_back(crafted(
            "bigtiff-width-2-32", spec,
            [](auto& b, const auto& l) { putU64(b, l.valueOffset(256), 1ull << 32, true); }, kNotTiff));
        spec = big;
        spec.extraTags = {ExtraTag{330, TagType::Ifd8, {0}}};
        files.push_back(crafted(
            "bigtiff-subifd-past-4g", spec,
            [](auto& b, const auto& l) { putU64(b, l.valueOffset(330), 0x100000000ull, true); }, kNotTiff));
        // Eight bytes a value times 2^62 + 1 values wraps to eight bytes,
        // which would fit in the entry and keep nothing.
        spec = big;
        spec.pixelsBeforeDirectory = false;
        spec.extraTags = {ExtraTag{40001, TagType::Long8, {1, 2}}};
        files.push_back(crafted(
            "bigtiff-long8-count-wraps", spec,
            [](auto& b, const auto& l) { putU64(b, l.entryOffset(40001) + 4, (1ull << 62) + 1, true); },
            kNotTiff));
    }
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
    addTiledAndBigTiff(files);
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

std::vector<CraftedFile> greyFiles() {
    std::vector<CraftedFile> files;
    for (int bits : {8, 16})
        for (int samples : {1, 2}) {
            TiffSpec spec = small();
            spec.bits = bits;
            spec.samples = samples;
            spec.photometric = 1;
            const std::string name = "grey-" + std::to_string(bits) + (samples == 2 ? "-alpha" : "");
            files.push_back({name, fixtures::tiffBytes(spec), ""});
            spec.compression = 5;
            spec.predictor = 2;
            spec.rowsPerStrip = 3;
            files.push_back({name + "-lzw-2", fixtures::tiffBytes(spec), ""});
        }
    TiffSpec tiled = small();
    tiled.samples = 1;
    tiled.photometric = 1;
    tiled.width = 20;
    tiled.height = 18;
    tiled.tileWidth = 16;
    tiled.tileLength = 16;
    tiled.compression = 8;
    files.push_back({"grey-8-tiles-zip", fixtures::tiffBytes(tiled), ""});
    TiffSpec white = small();
    white.samples = 1;
    white.photometric = 0;
    files.push_back({"grey-8-min-is-white", fixtures::tiffBytes(white), ""});
    return files;
}

} // namespace korvane::crafted
