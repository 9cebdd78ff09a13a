// The TIFF reader: what it accepts, what it refuses and why, and what it
// records about an accepted file.

#include "EngineTestSupport.h"
#include "ReaderMessages.h"

#include "tiff/IoError.h"
#include "tiff/StripRows.h"
#include "tiff/TiffFile.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace korvane::fixtures {
namespace {

using fixtures::ExtraTag;
using fixtures::TagType;
using fixtures::TiffSpec;

using namespace expected;

// With the defaults a row takes 5 * 3 = 15 bytes and the image 45; at 16 bits a row takes 30.
// Fields not set here keep TiffSpec's own defaults, and callers change the copy they get.
TiffSpec spec(int bits = 8, int samples = 3, bool littleEndian = true) {
    TiffSpec s;
    s.width = 5;
    s.height = 3;
    s.bits = bits;
    s.samples = samples;
    s.littleEndian = littleEndian;
    return s;
}

std::vector<std::uint8_t> bytesOf(const TiffSpec& s) { return fixtures::tiffBytes(s); }

// Every row the reader gives is the row the writer put at stripOffset, the
// strips one after another in `written`: the reader found where each lies.
void expectRowsAt(TiffFile& tiff, const std::vector<std::uint8_t>& written, std::uint64_t stripOffset,
                  std::uint64_t rowBytes) {
    // Callers run the strip check on the open file before they come here. A failed ASSERT below
    // leaves this helper only, so the calling test carries on after it.
    RowReader reader(tiff);
    std::vector<std::uint8_t> row(std::size_t(tiff.BytesPerRow));
    ASSERT_EQ(row.size(), rowBytes);
    for (std::int64_t y = 0; y < tiff.ImageHeight; ++y) {
        reader.read(y, row);
        // Rows are counted from the first strip's place as the writer laid the file out. With
        // 15-byte rows, row 2 is expected 30 bytes after stripOffset, wherever the file under test
        // has since put its strip.
        const auto at = std::ptrdiff_t(stripOffset + std::uint64_t(y) * rowBytes);
        // The end is checked first because std::equal would read past `written` without noticing.
        ASSERT_LE(std::size_t(at) + row.size(), written.size()) << "row " << y;
        EXPECT_TRUE(std::equal(row.begin(), row.end(), written.begin() + at)) << "row " << y;
    }
}

// A valid file whose bytes `patch` then changes.
std::vector<std::uint8_t>
patched(const TiffSpec& s,
        const std::function<void(std::vector<std::uint8_t>&, const fixtures::TiffLayout&)>& patch) {
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(s);
    // The layout comes from the spec, so its offsets are those of the valid file. They still point
    // at the right places only while a patch overwrites bytes or grows the file at its end.
    patch(bytes, fixtures::layoutOf(s));
    return bytes;
}

std::vector<std::uint8_t> text(const std::string& t) { return {t.begin(), t.end()}; }

struct RefusalCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and hold
    // only letters, digits and underscores.
    std::string name;
    // A function rather than the bytes, so that a crafted file is built when its own test runs and
    // not when the list of cases is made.
    std::function<std::vector<std::uint8_t>()> file;
    std::string message; // empty: accepted
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as the
// struct. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ReaderRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReaderRefusals, GivesTheFirstReasonAndClosesTheStream) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    const fs::path file = folder / "crafted.tif";
    writeBytes(file, c.file());

    TiffFile tiff;
    tiff.fi = file;
    // OpenTIFF returns true for a refusal, so the result is compared with "a message is expected"
    // and not with success.
    const bool refused = tiff.OpenTIFF();
    EXPECT_EQ(refused, !c.message.empty());
    EXPECT_EQ(tiff.errstr, c.message);
    EXPECT_EQ(tiff.isOpen(), c.message.empty()) << "the stream stays open exactly when accepted";
}

// A directory of one entry (tag, LONG, value) and a next pointer of 0 at `at`
// of a little-endian file, which grows when `at` lies past its end.
void putDirectory(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint16_t tag = 254,
                  std::uint32_t value = 0) {
    // One directory takes 18 bytes: 2 for the entry count, 12 for the entry and 4 for the next
    // pointer. The file grows before the writes so that they land inside it. At an `at` within the
    // file, whatever lay there is overwritten.
    if (b.size() < at + 18)
        b.resize(at + 18);
    fixtures::putU16(b, at, 1, true);
    fixtures::putU16(b, at + 2, tag, true);
    // Field type 4 is LONG, so the single value fits in the entry itself, at bytes 10 to 13 of the
    // directory.
    fixtures::putU16(b, at + 4, 4, true);
    fixtures::putU32(b, at + 6, 1, true);
    fixtures::putU32(b, at + 10, value, true);
    // The 0 ends the chain. Callers that want a further directory overwrite these four bytes at
    // `at` + 14 afterwards, so they must do it after this call.
    fixtures::putU32(b, at + 14, 0, true);
}

// Where the first directory's pointer to the next one lies.
std::uint64_t nextPointer(const std::vector<std::uint8_t>& b, const fixtures::TiffLayout& l) {
    // The entry count is put together low byte first, so this holds for little-endian files only.
    // Ten entries, for example, put the pointer 2 + 120 = 122 bytes after the start of the
    // directory.
    return l.ifdOffset + 2 + 12 * (b[l.ifdOffset] | (b[l.ifdOffset + 1] << 8));
}

TiffSpec withLink(TiffSpec s, std::uint16_t tag) {
    // The value 0 is a placeholder. Having the entry in the spec gives it room in the layout, so
    // the real offset can be filled in later without moving anything else.
    s.extraTags.push_back(ExtraTag{tag, TagType::Long, {0}});
    return s;
}

// Points the first directory's `tag` at a directory written at `at`, which
// holds one entry (innerTag, innerValue).
void link(std::vector<std::uint8_t>& b, const fixtures::TiffLayout& l, std::uint16_t tag, std::uint64_t at,
          std::uint16_t innerTag = 254, std::uint32_t innerValue = 0) {
    putDirectory(b, at, innerTag, innerValue);
    // An entry's value field starts 8 bytes in, after tag (2), type (2) and count (4). The tag
    // must already be in the directory, which is what withLink is for.
    fixtures::putU32(b, l.entryOffset(tag) + 8, std::uint32_t(at), true);
}

// A chain of `count` directories of one entry after the first, each linked
// from the one before by its next pointer.
void addChain(std::vector<std::uint8_t>& b, const fixtures::TiffLayout& l, int count) {
    std::uint64_t pointer = nextPointer(b, l);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t at = b.size();
        putDirectory(b, at);
        fixtures::putU32(b, pointer, std::uint32_t(at), true);
        pointer = at + 14;
    }
}

std::vector<std::uint8_t> chainOfDirectories(int count, const TiffSpec& s = spec()) {
    return patched(s, [count](auto& b, auto& l) { addChain(b, l, count); });
}

// An Exif directory of `entries` entries.
std::vector<std::uint8_t> exifDirectoryOf(std::uint16_t entries) {
    return patched(withLink(spec(), 34665), [entries](auto& b, auto& l) {
        const std::uint64_t at = b.size();
        // Room for the count, the entries and the next pointer: 2 + 12 * 4096 + 4 = 49158 bytes
        // for 4096 entries. The new bytes are zero, which leaves each value and the next pointer
        // at 0 without writing them.
        b.resize(at + 2 + 12ull * entries + 4);
        fixtures::putU16(b, at, entries, true);
        for (std::uint16_t i = 0; i < entries; ++i) {
            // Tags rise from 40000, so the entries are in the order TIFF asks for, and 4097 of
            // them end at 44096, within 16 bits. Entry 965 gets 40965, the Interoperability link,
            // but its value 0 leads nowhere.
            fixtures::putU16(b, at + 2 + 12ull * i, std::uint16_t(40000 + i), true);
            fixtures::putU16(b, at + 4 + 12ull * i, 4, true);
            fixtures::putU32(b, at + 6 + 12ull * i, 1, true);
        }
        // The link is written by hand because `link` would put a directory of one entry there.
        fixtures::putU32(b, l.entryOffset(34665) + 8, std::uint32_t(at), true);
    });
}

// SubIFDs listing `count` directories (none of them there: 0 ends a chain).
std::vector<std::uint8_t> subIfdsOf(std::uint32_t count) {
    TiffSpec s = spec();
    // What is bounded here is the number of offsets listed: the list of 65 zeros is refused
    // although not one of them leads to a directory.
    s.extraTags.push_back(ExtraTag{330, TagType::Long, std::vector<std::uint32_t>(count, 0)});
    return fixtures::tiffBytes(s);
}

std::vector<RefusalCase> refusalCases() {
    std::vector<RefusalCase> cases = {
        {"Empty", [] { return std::vector<std::uint8_t>{}; }, kNotTiff},
        {"FourBytes",
         [] {
             // The mark and the 42 are right, but the header's directory offset, bytes 4 to 7, is
             // absent.
             return std::vector<std::uint8_t>{'I', 'I', 42, 0};
         },
         kNotTiff},
        {"SevenBytes", [] { return std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0}; }, kNotTiff},
        {"Text", [] { return text("This is a text file chosen by mistake.\n"); }, kNotTiff},
        {"Jpeg",
         [] {
             return std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0};
         },
         kNotTiff},
        {"Not42", [] { return patched(spec(), [](auto& b, auto&) { fixtures::putU16(b, 2, 43, true); }); },
         kNotTiff},
        {"LittleEndianMarkOtherThanII",
         // Any mark but "II" means big-endian, so a little-endian 42 reads as 0x2A00.
         [] {
             return patched(spec(), [](auto& b, auto&) {
                 b[0] = 'X';
                 b[1] = 'Y';
             });
         },
         kNotTiff},
        {"BigEndianMarkOtherThanMM",
         [] {
             // The counterpart of the case above: the rest of the file is big-endian, so reading
             // an unknown mark as big-endian finds 42 and a valid directory, and the file is
             // accepted.
             return patched(spec(8, 3, false), [](auto& b, auto&) {
                 b[0] = 'X';
                 b[1] = 'Y';
             });
         },
         ""},
        {"DirectoryInsideTheHeader",
         [] { return patched(spec(), [](auto& b, auto&) { fixtures::putU32(b, 4, 4, true); }); }, kNotTiff},
        {"DirectoryPastTheEnd",
         [] {
             // The file's size is the smallest offset that lies outside it, one past the last
             // byte.
             return patched(spec(),
                            [](auto& b, auto&) { fixtures::putU32(b, 4, std::uint32_t(b.size()), true); });
         },
         kNotTiff},
        {"DirectoryFarPastTheEnd",
         [] { return patched(spec(), [](auto& b, auto&) { fixtures::putU32(b, 4, 0xFFFFFFF0u, true); }); },
         kNotTiff},
        {"DirectoryEntriesRunPastTheEnd",
         [] {
             // 0xFFFF entries would need 65535 * 12 = 786420 bytes after the count, far more than
             // this small file has.
             return patched(spec(), [](auto& b, auto& l) { fixtures::putU16(b, l.ifdOffset, 0xFFFF, true); });
         },
         kNotTiff},
        {"DirectoryCutShort",
         [] {
             TiffSpec s = spec();
             s.pixelsBeforeDirectory = true;
             auto b = bytesOf(s);
             // Twenty bytes keep the count (2), the first entry (12) and half of the second (6).
             // The pixels come first in this file, so the cut takes nothing from them.
             b.resize(fixtures::layoutOf(s).ifdOffset + 20);
             return b;
         },
         kNotTiff},
        {"BitsPerSampleValuesOutsideTheFile",
         [] {
             return patched(spec(), [](auto& b, auto& l) {
                 // Three SHORT values take 6 bytes. Starting 2 bytes before the end, the first is
                 // inside the file and the other two are outside.
                 fixtures::putU32(b, l.entryOffset(258) + 8, std::uint32_t(b.size() - 2), true);
             });
         },
         kNotTiff},
        // Entries that say what the file is are judged as the directory lists
        // them: values outside the file before a greyscale Photometric, or after.
        {"BitsPerSampleOutsideTheFileBeforeGrey",
         [] {
             TiffSpec s = spec();
             s.photometric = 1;
             // In a sorted directory tag 258 comes before 262, so the unreadable values are met
             // first and decide the message.
             return patched(s, [](auto& b, auto& l) {
                 fixtures::putU32(b, l.entryOffset(258) + 8, std::uint32_t(b.size() - 2), true);
             });
         },
         kNotTiff},
        {"BitsPerSampleOutsideTheFileAfterGrey",
         [] {
             TiffSpec s = spec();
             s.photometric = 1;
             // Now 262 is listed before 258, and the same damage is answered with the greyscale
             // message instead.
             s.reverseTagOrder = true;
             return patched(s, [](auto& b, auto& l) {
                 fixtures::putU32(b, l.entryOffset(258) + 8, std::uint32_t(b.size() - 2), true);
             });
         },
         kNotRgb},
        {"SampleFormatValuesOutsideTheFile",
         [] {
             TiffSpec s = spec();
             // Format 1 is the accepted one, so the place of the values is the only ground for
             // refusing this file.
             s.sampleFormat = 1;
             return patched(
                 s, [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(339) + 8, 0xFFFFFFF0u, true); });
         },
         kNotTiff},
        {"NextDirectoryIsNeverFollowed",
         [] {
             TiffSpec s = spec();
             return patched(s, [](auto& b, auto& l) {
                 const std::uint64_t count = b[l.ifdOffset] | (b[l.ifdOffset + 1] << 8);
                 // A next pointer outside the file is no reason to refuse, while the same value as
                 // the header's pointer to the first directory is one, as DirectoryFarPastTheEnd
                 // shows.
                 fixtures::putU32(b, l.ifdOffset + 2 + 12 * count, 0xFFFFFFF0u, true);
             });
         },
         ""},
    };

    // The spec is taken by value and copied again into the closure. The blocks below rely on this:
    // they go on changing one `s` between calls, and a reference would give every earlier case its
    // last state.
    auto add = [&](std::string name, TiffSpec s, std::string message) {
        cases.push_back({std::move(name), [s] { return bytesOf(s); }, std::move(message)});
    };
    {
        TiffSpec s = spec();
        s.compression = 5; // LZW
        add("CompressedLzw", s, kCompressed);
        s.compression = 32773; // PackBits
        add("CompressedPackBits", s, kCompressed);
        s.compression = 1;
        add("CompressionOne", s, "");
        // The omitted tag stands for the format's default, uncompressed.
        s.omitTags = {259};
        add("NoCompressionTag", s, "");
        // What the file is comes before how it is stored.
        s = spec();
        s.compression = 5;
        s.photometric = 1;
        add("CompressedGreyscale", s, kNotRgb);
        // Back to RGB, because the greyscale would otherwise still be the first reason and hide
        // the planar one.
        s.photometric = 2;
        s.planar = 2;
        add("CompressedPlanar", s, kPlanar);
    }
    {
        // Tiles instead of strips: no StripOffsets and no RowsPerStrip.
        TiffSpec s = spec();
        s.omitTags = {273, 278, 279};
        // The tile tags 322 to 325 are width, length, offsets and byte counts. The 45 bytes are
        // the whole image, 3 rows of 15.
        s.extraTags = {ExtraTag{322, TagType::Short, {16}}, ExtraTag{323, TagType::Short, {16}},
                       ExtraTag{324, TagType::Long, {8}}, ExtraTag{325, TagType::Long, {45}}};
        add("Tiled", s, kTiled);
        // With both reasons present, compression is the one reported: it is judged before the
        // tiles.
        s.compression = 7;
        add("TiledAndCompressed", s, kCompressed);
        s = spec();
        // The strip tags are all still there, so a single tile tag is enough for the refusal.
        s.extraTags = {ExtraTag{322, TagType::Short, {16}}};
        add("TileWidthBesideStrips", s, kTiled);
    }
    {
        TiffSpec s = spec();
        s.photometric = 1;
        add("Greyscale", s, kNotRgb);
        s.photometric = 8;
        add("CieLab", s, kNotRgb);
        s = spec();
        // A file that does not state its photometric is accepted, unlike one that states another
        // than RGB.
        s.omitTags = {262};
        add("NoPhotometricTag", s, "");
    }
    {
        TiffSpec s = spec();
        s.planar = 2;
        add("Planar", s, kPlanar);
        // `planar` is still 2 here, but with tag 284 left out that value is not in the file, so
        // the reader has nothing to object to.
        s.omitTags = {284};
        add("NoPlanarTag", s, "");
        s = spec();
        s.planar = 2;
        s.photometric = 1;
        // Two reasons in one file show that the directory's order decides. Sorted, 262 comes
        // before 284 and the grey is reported; reversed, 284 comes first and the planar layout is.
        add("PlanarAndGreySortedDirectory", s, kNotRgb);
        s.reverseTagOrder = true;
        add("PlanarAndGreyReversedDirectory", s, kPlanar);
    }
    {
        TiffSpec s = spec();
        s.sampleFormat = 1;
        add("SampleFormatUnsigned", s, "");
        s.sampleFormat = 2;
        add("SampleFormatSigned", s, kSampleFormat);
        s.sampleFormat = 3;
        add("SampleFormatFloat", s, kSampleFormat);
        s = spec(16);
        // The right size for a sample is not enough: 16 bits per sample are accepted as unsigned
        // integers and refused as floating point.
        s.sampleFormat = 3;
        add("SampleFormatFloat16", s, kSampleFormat);
        s = spec();
        // The first two channels are unsigned and only the third is not, so every value has to be
        // looked at, not just the first. BitsPerSample differs in this, where the last value alone
        // counts.
        s.extraTags = {ExtraTag{339, TagType::Short, {1, 1, 3}}};
        add("SampleFormatOneChannelFloat", s, kSampleFormat);
        // One value for three samples is accepted and not treated as a list that is too short.
        s.extraTags = {ExtraTag{339, TagType::Short, {1}}};
        add("SampleFormatSingleValue", s, "");
        // After the directory: tiles, then the samples' format, then their layout.
        s = spec(12);
        // This file has three faults at once. The cases peel them off one by one: with the tile
        // tag it is tiled, without it the sample format is named, and a plain twelve-bit image,
        // among the layouts below, gets the layout message.
        s.sampleFormat = 3;
        s.extraTags = {ExtraTag{322, TagType::Short, {16}}};
        add("TiledFloatTwelveBits", s, kTiled);
        s.extraTags.clear();
        add("FloatTwelveBits", s, kSampleFormat);
    }
    for (int bits : {1, 4, 8, 12, 16, 32}) {
        for (int samples : {1, 2, 3, 4, 5}) {
            // Of the 30 combinations four are accepted: 8 or 16 bits with 3 or 4 samples.
            const bool handled = (bits == 8 || bits == 16) && (samples == 3 || samples == 4);
            add("Layout" + std::to_string(bits) + "x" + std::to_string(samples), spec(bits, samples),
                handled ? "" : kLayout);
        }
    }
    {
        // BitsPerSample counts its last value only.
        TiffSpec s = spec();
        // The pixels are written with 8 bits, so the file is consistent if the last value is the
        // one taken.
        s.extraTags = {ExtraTag{258, TagType::Short, {16, 16, 8}}};
        add("BitsLastIs8", s, "");
        s.extraTags = {ExtraTag{258, TagType::Short, {8, 8, 12}}};
        add("BitsLastIs12", s, kLayout);
    }
    // The walk through the directories the file links to has bounds; a file
    // beyond them is refused, never left partly unprotected.
    cases.push_back({"ChainOf64Directories", [] { return chainOfDirectories(64); }, ""});
    // One directory beyond the bound. The pair of 64 and 65 pins the limit from both sides, so a
    // change to it in either direction fails a case.
    cases.push_back({"ChainOf65Directories", [] { return chainOfDirectories(65); }, kDirectoriesBeyondWalk});
    // The same chain on an image that is refused anyway: the layout is reported, so it is judged
    // before the walk's bounds are.
    cases.push_back(
        {"ChainOf65DirectoriesOfTwelveBits", [] { return chainOfDirectories(65, spec(12)); }, kLayout});
    // The bound on entries holds for a linked directory on its own, apart from the bound on the
    // number of directories.
    cases.push_back({"ExifDirectoryOf4096Entries", [] { return exifDirectoryOf(4096); }, ""});
    cases.push_back(
        {"ExifDirectoryOf4097Entries", [] { return exifDirectoryOf(4097); }, kDirectoriesBeyondWalk});
    cases.push_back({"SubIfdsListing64", [] { return subIfdsOf(64); }, ""});
    cases.push_back({"SubIfdsListing65", [] { return subIfdsOf(65); }, kDirectoriesBeyondWalk});
    return cases;
}

// The lambda gives each test its case's name in place of a running number, so that a single
// crafted file can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Crafted, ReaderRefusals, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

// What an accepted file records.
struct LayoutCase {
    std::string name;
    TiffSpec spec;
    // Stated by hand and not taken from the spec, because a BitsPerSample in extraTags replaces
    // the spec's. A spec of 8 bits with the values 8, 8, 16 must be recorded as 16 bits and 6
    // bytes per pixel.
    std::int64_t bitsPerSample;
    std::int64_t bytesPerPixel;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class ReaderLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReaderLayouts, RecordsTheImageAsStored) {
    const LayoutCase& c = GetParam();
    TempFolder folder;
    const fs::path file = folder / "layout.tif";
    const fixtures::TiffLayout layout = fixtures::writeTiff(file, c.spec);

    TiffFile tiff;
    tiff.fi = file;
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    EXPECT_EQ(tiff.errstr, "");
    EXPECT_EQ(tiff.LittleEndian, c.spec.littleEndian);
    ASSERT_TRUE(tiff.isOpen());
    EXPECT_EQ(tiff.ImageWidth, c.spec.width);
    EXPECT_EQ(tiff.ImageHeight, c.spec.height);
    EXPECT_EQ(tiff.BitsPerSample, c.bitsPerSample);
    EXPECT_EQ(tiff.SamplesPerPixel, c.spec.samples);
    EXPECT_EQ(tiff.BytesPerPixel, c.bytesPerPixel);
    EXPECT_EQ(tiff.BytesPerRow, c.bytesPerPixel * c.spec.width);
    // In a spec, 0 rows per strip means one strip for the whole image, and the recorded value is
    // then the image's height.
    EXPECT_EQ(tiff.RowsPerStrip, c.spec.rowsPerStrip == 0 ? c.spec.height : c.spec.rowsPerStrip);
    // Every row is found where the writer put it.
    if (tiff.StripsProblem())
        return;
    // Only files whose strips pass the check come this far. Some cases declare 16 bits over pixels
    // written with 8, so their rows need not have the length the tags give.
    expectRowsAt(tiff, readBytes(file), layout.stripOffset, layout.rowBytes);
    EXPECT_EQ(tiff.Interpretation, 2);
    EXPECT_EQ(tiff.Configuration, 1);
}

std::vector<LayoutCase> layoutCases() {
    std::vector<LayoutCase> cases;
    // Each layout is made in both byte orders, and the order goes into the name to keep the names
    // unique.
    for (bool little : {true, false}) {
        const std::string order = little ? "Little" : "Big";
        for (bool asShort : {true, false}) {
            // 300 x 70000 needs both bytes of a SHORT and all four of a LONG.
            TiffSpec s = spec(8, 3, little);
            // 300 is 0x012C: read in the wrong order it would come out as 0x2C01, or 11265, so a
            // mistaken byte order cannot pass.
            s.width = 300;
            s.height = asShort ? 2 : 1;
            s.widthAsShort = asShort;
            cases.push_back({order + (asShort ? "SizesAsShort" : "SizesAsLong"), s, 8, 3});
        }
        TiffSpec wide = spec(8, 3, little);
        // 70000 is above 65535, so the width has to be read as a whole LONG; its low 16 bits alone
        // would give 4464.
        wide.width = 70000;
        wide.height = 1;
        cases.push_back({order + "WidthBeyondShort", wide, 8, 3});
        cases.push_back({order + "Rgb16", spec(16, 3, little), 16, 6});
        cases.push_back({order + "Rgba8", spec(8, 4, little), 8, 4});
        cases.push_back({order + "Rgba16", spec(16, 4, little), 16, 8});
        TiffSpec inlineBits = spec(16, 3, little);
        // A single BitsPerSample value for three samples, which stands for all of them.
        inlineBits.bitsInline = true;
        cases.push_back({order + "BitsCountOne", inlineBits, 16, 6});
        TiffSpec twoBits = spec(8, 3, little);
        // Two SHORT values fill the four bytes of the entry exactly, so they are read from the
        // entry and not from an offset. The second, 16, is the one that counts.
        twoBits.extraTags = {ExtraTag{258, TagType::Short, {8, 16}}};
        cases.push_back({order + "BitsCountTwoInline", twoBits, 16, 6});
        TiffSpec lastBits = spec(8, 3, little);
        lastBits.extraTags = {ExtraTag{258, TagType::Short, {8, 8, 16}}};
        cases.push_back({order + "BitsLastOfThree", lastBits, 16, 6});
        TiffSpec reversed = spec(16, 3, little);
        reversed.reverseTagOrder = true;
        // The directory lies ahead of the pixels and lists its tags from high to low, so the
        // reader can depend on neither order.
        reversed.pixelsBeforeDirectory = false;
        cases.push_back({order + "ReversedDirectoryFirst", reversed, 16, 6});
        TiffSpec strips = spec(8, 3, little);
        strips.height = 10;
        // Ten rows in strips of four make strips of 4, 4 and 2 rows.
        strips.rowsPerStrip = 4;
        cases.push_back({order + "SeveralStrips", strips, 8, 3});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Accepted, ReaderLayouts, ::testing::ValuesIn(layoutCases()),
                         [](const auto& info) { return info.param.name; });

// The first directory's `tag` links a directory, which links another by its
// next pointer.
std::vector<std::uint8_t> linkedWithNext(std::uint16_t tag) {
    return patched(withLink(spec(), tag), [tag](auto& b, auto& l) {
        const std::uint64_t linked = b.size();
        link(b, l, tag, linked);
        // The second directory goes right behind the first one's 18 bytes. Only then is the
        // pointer at `linked` + 14 set, since `link` has just written a 0 there.
        putDirectory(b, linked + 18);
        fixtures::putU32(b, linked + 14, std::uint32_t(linked + 18), true);
    });
}

// The images a file holds beside the first, which a copy keeps uncorrected:
// the chain's further directories and SubIFDs, and what they link to in
// turn; not the Exif, GPS or Interoperability directories, nor a chain that
// comes back to the first.
TEST(Reader, CountsTheOtherImages) {
    // Each case is a name for the trace, the whole file and the number of images expected beside
    // the first.
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        std::uint64_t images;
    } cases[] = {
        {"OneImage", fixtures::tiffBytes(spec()), 0},
        {"ThreePages", chainOfDirectories(2), 2},
        {"ExifOnly", patched(withLink(spec(), 34665), [](auto& b, auto& l) { link(b, l, 34665, b.size()); }),
         0},
        {"SubIfdWithAPageAfterIt", linkedWithNext(330), 2},
        {"ExifWithAnotherDirectoryAfterIt", linkedWithNext(34665), 0},
        {"PageBesideExif",
         patched(withLink(spec(), 34665),
                 [](auto& b, auto& l) {
                     const std::uint64_t exif = b.size();
                     link(b, l, 34665, exif);
                     // The Exif directory and the page lie side by side but are reached by
                     // different links, one by tag 34665 and one by the next pointer. Only the
                     // second counts, which makes 1.
                     putDirectory(b, exif + 18);
                     fixtures::putU32(b, nextPointer(b, l), std::uint32_t(exif + 18), true);
                 }),
         1},
        {"ChainBackToTheFirst",
         patched(spec(),
                 [](auto& b, auto& l) {
                     // The chain is a loop of one. The walk has to know the first directory again,
                     // or it would count it as another image.
                     fixtures::putU32(b, nextPointer(b, l), std::uint32_t(l.ifdOffset), true);
                 }),
         0},
    };
    for (const auto& c : cases) {
        // All files share one test, so the trace is what tells which of them a failure belongs to.
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeBytes(folder / "image.tif", c.file);
        TiffFile tiff;
        tiff.fi = folder / "image.tif";
        ASSERT_FALSE(tiff.OpenTIFF(StripRule::Strips)) << tiff.errstr;
        EXPECT_EQ(tiff.OtherImages, c.images);
    }
}

TEST(Reader, NoFileIsNotARefusal) {
    TempFolder folder;
    TiffFile tiff;
    writeBytes(folder / "bad.tif", text("not a tiff at all"));
    tiff.fi = folder / "bad.tif";
    // A refusal comes first on purpose: it leaves a message in the object, which the next call
    // with an empty path has to clear.
    ASSERT_TRUE(tiff.OpenTIFF());

    tiff.fi.clear();
    // False here means only that nothing was refused. No stream is open afterwards, so a caller
    // that may have an empty path needs isOpen() as well.
    EXPECT_FALSE(tiff.OpenTIFF());
    EXPECT_EQ(tiff.errstr, "");
    EXPECT_FALSE(tiff.isOpen());
}

TEST(Reader, MissingFileIsAnIoError) {
    TempFolder folder;
    TiffFile tiff;
    tiff.fi = folder / "gone.tif";
    // A file that cannot be opened is reported by an exception, and errstr stays empty: that text
    // is kept for files that were read and refused.
    EXPECT_THROW(tiff.OpenTIFF(), IoError);
    EXPECT_EQ(tiff.errstr, "");
}

// The run reads every subject into one object: each file must be described
// afresh, tags it lacks included: nothing of the file before may stick.
TEST(Reader, OneObjectReadsFileAfterFile) {
    // The two images differ in byte order, size, depth and number of samples, so a value kept from
    // the first would show in the second. The big one has rows of 7 * 6 = 42 bytes, the small one
    // 3 * 4 = 12.
    TempFolder folder;
    TiffSpec big = spec(16, 3, false);
    big.width = 7;
    big.height = 5;
    big.sampleFormat = 1;
    TiffSpec small = spec(8, 4, true);
    small.width = 3;
    small.height = 2;
    small.omitTags = {278, 262, 284}; // RowsPerStrip, Photometric, Planar
    TiffSpec compressed = spec();
    compressed.compression = 5;
    TiffSpec floating = spec();
    floating.sampleFormat = 3;
    TiffSpec plain = spec(8, 3, true);
    // With neither tag in the file, this one is accepted only if the reader puts both back to
    // their defaults. That is why it is opened after each of the two refused files.
    plain.omitTags = {259}; // no Compression, no SampleFormat

    const fixtures::TiffLayout bigLayout = fixtures::writeTiff(folder / "big.tif", big);
    const fixtures::TiffLayout smallLayout = fixtures::writeTiff(folder / "small.tif", small);
    fixtures::writeTiff(folder / "compressed.tif", compressed);
    fixtures::writeTiff(folder / "float.tif", floating);
    fixtures::writeTiff(folder / "plain.tif", plain);

    TiffFile tiff;
    tiff.fi = folder / "big.tif";
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    EXPECT_FALSE(tiff.LittleEndian);
    EXPECT_EQ(tiff.BytesPerRow, 42);
    // The strip check is repeated for each file before its rows are read, since its result belongs
    // to the file that is open.
    ASSERT_FALSE(tiff.StripProblem());
    expectRowsAt(tiff, readBytes(folder / "big.tif"), bigLayout.stripOffset, bigLayout.rowBytes);

    tiff.fi = folder / "small.tif";
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    EXPECT_TRUE(tiff.LittleEndian);
    EXPECT_EQ(tiff.ImageWidth, 3);
    EXPECT_EQ(tiff.ImageHeight, 2);
    EXPECT_EQ(tiff.BitsPerSample, 8);
    EXPECT_EQ(tiff.SamplesPerPixel, 4);
    EXPECT_EQ(tiff.BytesPerPixel, 4);
    EXPECT_EQ(tiff.BytesPerRow, 12);
    ASSERT_FALSE(tiff.StripProblem());
    expectRowsAt(tiff, readBytes(folder / "small.tif"), smallLayout.stripOffset, smallLayout.rowBytes);
    // Tags the file lacks have their defaults, never the file before's values.
    EXPECT_EQ(tiff.RowsPerStrip, 0);
    EXPECT_EQ(tiff.Interpretation, 0);
    EXPECT_EQ(tiff.Configuration, 0);

    tiff.fi = folder / "compressed.tif";
    EXPECT_TRUE(tiff.OpenTIFF());
    EXPECT_EQ(tiff.errstr, kCompressed);
    tiff.fi = folder / "plain.tif";
    EXPECT_FALSE(tiff.OpenTIFF()) << "a refused compression must not stick to the next file: " << tiff.errstr;

    // The second half repeats the pattern with the other tag: first a file refused for its
    // SampleFormat, then the plain one that has none.
    tiff.fi = folder / "float.tif";
    EXPECT_TRUE(tiff.OpenTIFF());
    EXPECT_EQ(tiff.errstr, kSampleFormat);
    tiff.fi = folder / "plain.tif";
    EXPECT_FALSE(tiff.OpenTIFF()) << "a refused sample format must not stick to the next file: "
                                  << tiff.errstr;
    EXPECT_EQ(tiff.errstr, "");
}

#ifndef _WIN32
// A folder or a FIFO under a TIFF name holds no image; a FIFO must not hang
// the reader waiting for a writer.
TEST(Reader, RefusesWhatIsNotARegularFile) {
    TempFolder folder;
    fs::create_directories(folder / "folder.tif");
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // does here. The kind of file therefore has to be found out before it is opened.
    ASSERT_EQ(::mkfifo((folder / "fifo.tif").c_str(), 0600), 0);
    for (const char* name : {"folder.tif", "fifo.tif"}) {
        SCOPED_TRACE(name);
        TiffFile tiff;
        tiff.fi = folder / name;
        EXPECT_TRUE(tiff.OpenTIFF());
        EXPECT_EQ(tiff.errstr, kNotRegular);
        EXPECT_FALSE(tiff.isOpen());
    }
}
#endif

TEST(Reader, RowsPerStripIsZeroInANewObjectWithoutTheTag) {
    TempFolder folder;
    TiffSpec s = spec();
    s.omitTags = {278};
    fixtures::writeTiff(folder / "a.tif", s);
    TiffFile tiff;
    tiff.fi = folder / "a.tif";
    // The test before this one sees the 0 after another file had set a value; here it has to come
    // from a new object.
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    EXPECT_EQ(tiff.RowsPerStrip, 0);
}

// ---- The strip, checked where it is about to be used ------------------------

struct StripCase {
    std::string name;
    TiffSpec spec;
    // May be empty, for a file used as the writer made it.
    std::function<void(std::vector<std::uint8_t>&, const fixtures::TiffLayout&)> patch;
    std::string problem; // empty: usable
};

void PrintTo(const StripCase& c, std::ostream* out) { *out << c.name; }

class StripProblems : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripProblems, RefusesAStripThatCannotBeRead) {
    const StripCase& c = GetParam();
    TempFolder folder;
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(c.spec);
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (c.patch)
        c.patch(bytes, fixtures::layoutOf(c.spec));
    writeBytes(folder / "strip.tif", bytes);

    TiffFile tiff;
    tiff.fi = folder / "strip.tif";
    // Opening accepts all of these files, the damaged ones too. The pixels' place is judged only
    // by the separate call below, so a caller that goes by OpenTIFF alone does not learn of a bad
    // strip.
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    EXPECT_EQ(tiff.StripProblem().message, c.problem);
}

std::vector<StripCase> stripCases() {
    TiffSpec before = spec(); // pixels, then the directory
    TiffSpec after = spec();  // the directory, then the pixels up to the end of the file
    // With the pixels at the very end, taking away a single byte is enough to cut the strip short.
    after.pixelsBeforeDirectory = false;
    TiffSpec empty = spec();
    // An image without rows or columns needs no pixel bytes, and its strip is expected to be
    // usable.
    empty.height = 0;
    TiffSpec emptyRows = spec();
    emptyRows.width = 0;
    TiffSpec big16 = spec(16, 4, false);
    TiffSpec withIcc = spec();
    withIcc.iccProfile = std::vector<std::uint8_t>(40, 0x11);

    return {
        {"PixelsBeforeDirectory", before, {}, ""},
        {"PixelsEndTheFile", after, {}, ""},
        {"OneByteMissing", after, [](auto& b, auto&) { b.pop_back(); }, kTruncated},
        {"OnlyTheDirectory", after, [](auto& b, auto& l) { b.resize(l.stripOffset); }, kTruncated},
        {"OffsetFarPastTheEnd", before,
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(273) + 8, 0xFFFFFF00u, true); },
         kTruncated},
        {"HeightFarBeyondTheFile", before,
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(257) + 8, 0xFFFFFFFFu, true); },
         kTruncated},
        {"SizeOverflows", big16,
         [](auto& b, auto& l) {
             // Eight bytes per pixel times nearly 2^32 columns and 2^32 rows is about 2^67, beyond
             // 64 bits. A product that wrapped around could look small enough to fit, so this must
             // come out as too large and not as a usable strip.
             fixtures::putU32(b, l.entryOffset(256) + 8, 0xFFFFFFFFu, false);
             fixtures::putU32(b, l.entryOffset(257) + 8, 0xFFFFFFFFu, false);
             fixtures::putU32(b, l.entryOffset(273) + 8, 0xFFFFFFFFu, false);
         },
         kTooLarge},
        {"StripOverTheHeader", before,
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(273) + 8, 0, true); }, kOverlap},
        {"StripAtByteSeven", before,
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(273) + 8, 7, true); }, kOverlap},
        {"StripOneByteIntoTheDirectory", before,
         [](auto& b, auto& l) {
             // The strip ends one byte past the directory's start: its 45 bytes begin 44 before
             // it, so the last one covers the first byte of the entry count.
             fixtures::putU32(b, l.entryOffset(273) + 8, std::uint32_t(l.ifdOffset + 1 - l.stripBytes), true);
         },
         kOverlap},
        {"StripEndsRightBeforeTheDirectory", before,
         [](auto& b, auto& l) {
             // One byte earlier than in the case above, the strip's end is the directory's start.
             // Ranges that only touch do not overlap.
             fixtures::putU32(b, l.entryOffset(273) + 8, std::uint32_t(l.ifdOffset - l.stripBytes), true);
         },
         ""},
        {"StripOverTheDirectory", after,
         [](auto& b, auto& l) {
             fixtures::putU32(b, l.entryOffset(273) + 8, std::uint32_t(l.ifdOffset + 4), true);
         },
         kOverlap},
        {"StripOverTheIccProfile", withIcc,
         [](auto& b, auto& l) {
             fixtures::putU32(b, l.entryOffset(273) + 8, std::uint32_t(l.iccOffset), true);
         },
         kOverlap},
        // The directory comes first here, so the strip can cover the
        // resolution's value alone and still end inside the file.
        {"StripOverTheResolutionValues", after,
         [](auto& b, auto& l) {
             // A resolution is a RATIONAL of 8 bytes, too long for the entry, so the field holds
             // the offset of the value. The layout is not asked for that place; it is read back
             // from the file's own bytes, low byte first.
             const std::uint64_t field = l.entryOffset(282) + 8;
             const std::uint32_t resolution = std::uint32_t(b[field]) | std::uint32_t(b[field + 1]) << 8 |
                                              std::uint32_t(b[field + 2]) << 16 |
                                              std::uint32_t(b[field + 3]) << 24;
             fixtures::putU32(b, l.entryOffset(273) + 8, resolution, true);
         },
         kOverlap},
        {"NoRows", empty, {}, ""},
        {"NoColumns", emptyRows, {}, ""},
        // Directories the file links to are kept by the copy as well.
        {"StripOverTheExifDirectory", withLink(after, 34665),
         [](auto& b, auto& l) { link(b, l, 34665, l.stripOffset + 2); }, kOverlap},
        {"StripOverTheGpsDirectory", withLink(after, 34853),
         [](auto& b, auto& l) { link(b, l, 34853, l.stripOffset + 2); }, kOverlap},
        {"StripOverASubIfd", withLink(after, 330),
         [](auto& b, auto& l) { link(b, l, 330, l.stripOffset + 2); }, kOverlap},
        {"StripOverTheNextDirectory", after,
         [](auto& b, auto& l) {
             // The directory's 18 bytes go 2 bytes into the 45-byte strip, so they lie wholly
             // inside it, and the next pointer is the only way to reach them.
             putDirectory(b, l.stripOffset + 2);
             fixtures::putU32(b, nextPointer(b, l), std::uint32_t(l.stripOffset + 2), true);
         },
         kOverlap},
        {"StripOverAnInteropDirectoryInsideExif", withLink(before, 34665),
         [](auto& b, auto& l) {
             const std::uint64_t exif = b.size();
             // The Exif directory itself is appended at the end, clear of the pixels. Its one
             // entry, 40965, points into the strip, so the overlap is found only by following
             // links from a linked directory too.
             link(b, l, 34665, exif, 40965, std::uint32_t(l.stripOffset + 2));
             putDirectory(b, l.stripOffset + 2);
         },
         kOverlap},
        {"ExifDirectoryClearOfTheStrip", withLink(before, 34665),
         [](auto& b, auto& l) { link(b, l, 34665, b.size()); }, ""},
        {"ExifDirectoryOutsideTheFile", withLink(after, 34665),
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(34665) + 8, 0xFFFFFF00u, true); }, ""},
        {"ExifDirectoryLinkingToItself", withLink(before, 34665),
         [](auto& b, auto& l) {
             const std::uint64_t exif = b.size();
             // The directory names itself twice, by its own Exif entry and by its next pointer.
             // The walk has to end all the same, and a loop clear of the strip is no problem.
             link(b, l, 34665, exif, 34665, std::uint32_t(exif));
             fixtures::putU32(b, exif + 14, std::uint32_t(exif), true);
         },
         ""},
    };
}

INSTANTIATE_TEST_SUITE_P(Crafted, StripProblems, ::testing::ValuesIn(stripCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Images in several strips -------------------------------------------------

// 5 x 8 pixels in four strips of two rows (or, with rows 7 tall, a short last
// strip); the writer stores the strips one after another, offsets and byte
// counts as LONG arrays behind the directory's entries.
TiffSpec inStrips(std::int64_t height = 8) {
    TiffSpec s = spec();
    s.height = height;
    // Eight rows make four strips of 30 bytes. With seven rows the last strip holds one row, 15
    // bytes.
    s.rowsPerStrip = 2;
    return s;
}

std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    // Each byte is widened before it is shifted: a plain byte would be promoted to int, and a high
    // byte of 128 or more shifted by 24 would reach the sign bit.
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Where the LONG array of `tag` lies in a little-endian file.
std::uint64_t arrayOf(const std::vector<std::uint8_t>& b, const fixtures::TiffLayout& l, std::uint16_t tag) {
    // True only where the tag has two or more LONG values. A single one lies in the entry itself,
    // and this would return the value instead of the place of a list.
    return u32At(b, l.entryOffset(tag) + 8);
}

// Moves strip k (of equal-sized strips) to `to`, writing its bytes there and
// its new offset into the array; the old place keeps its bytes as junk.
void moveStrip(std::vector<std::uint8_t>& b, const fixtures::TiffLayout& l, std::uint64_t k, std::uint64_t to,
               const std::vector<std::uint8_t>& original, std::uint64_t stripBytes) {
    // `original` must be a copy made before the first move. When strips trade places, an earlier
    // move has already overwritten the bytes a later one needs to take from `b`.
    if (b.size() < to + stripBytes)
        b.resize(to + stripBytes, 0xEE);
    std::copy_n(original.begin() + std::ptrdiff_t(l.stripOffset + k * stripBytes), stripBytes,
                b.begin() + std::ptrdiff_t(to));
    fixtures::putU32(b, arrayOf(b, l, 273) + 4 * k, std::uint32_t(to), true);
}

struct StripsCase {
    std::string name;
    TiffSpec spec;
    std::function<void(std::vector<std::uint8_t>&, const fixtures::TiffLayout&)> patch;
    std::string problem; // empty: usable, and every row found where it went
};

void PrintTo(const StripsCase& c, std::ostream* out) { *out << c.name; }

class StripsProblems : public ::testing::TestWithParam<StripsCase> {};

TEST_P(StripsProblems, FindsEveryRowOrSaysWhatIsWrong) {
    const StripsCase& c = GetParam();
    TempFolder folder;
    // Kept beside the patched bytes as the expected image: its strips lie one after another, so a
    // row's place follows from its number however the patch has scattered them.
    const std::vector<std::uint8_t> original = fixtures::tiffBytes(c.spec);
    const fixtures::TiffLayout layout = fixtures::layoutOf(c.spec);
    std::vector<std::uint8_t> bytes = original;
    if (c.patch)
        c.patch(bytes, layout);
    writeBytes(folder / "strips.tif", bytes);

    TiffFile tiff;
    tiff.fi = folder / "strips.tif";
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    EXPECT_EQ(tiff.StripsProblem().message, c.problem);
    // A strip that is reported as wrong is not read, so the rows are compared for usable files
    // only.
    if (!c.problem.empty())
        return;
    expectRowsAt(tiff, original, layout.stripOffset, layout.rowBytes);
}

std::vector<StripsCase> stripsCases() {
    TiffSpec directoryFirst = inStrips();
    directoryFirst.pixelsBeforeDirectory = false;
    TiffSpec noCounts = inStrips();
    noCounts.omitTags = {279};
    // Two rows of 5 pixels at 3 bytes each.
    const std::uint64_t stripBytes = 2 * 15;
    // Without RowsPerStrip every row is in one strip, as the format's default has it.
    TiffSpec noRowsPerStrip = spec();
    noRowsPerStrip.omitTags = {278};
    TiffSpec stripsWithoutRowsPerStrip = inStrips();
    // Four offsets are listed but nothing says how the rows are shared out among them. The default
    // of one strip does not fit either, so this is refused, while the file with a single offset is
    // not.
    stripsWithoutRowsPerStrip.omitTags = {278};
    return {
        {"InOrder", inStrips(), {}, ""},
        {"NoRowsPerStripIsOneStrip", noRowsPerStrip, {}, ""},
        {"NoRowsPerStripButSeveralOffsets",
         stripsWithoutRowsPerStrip,
         {},
         "The file does not say how many rows each strip holds (it has no RowsPerStrip)."},
        {"ShortLastStrip", inStrips(7), {}, ""},
        {"OneStripAsBefore", spec(), {}, ""},
        {"NoByteCounts", noCounts, {}, ""},
        {"OffsetsAsShort", inStrips(),
         [](auto& b, auto& l) {
             const std::uint64_t array = arrayOf(b, l, 273);
             // All four offsets are read before any is written back. The 2-byte values go over the
             // same array, so writing value 2 at byte 4 would destroy the old offset 1, which
             // starts there.
             std::vector<std::uint32_t> offsets;
             for (int k = 0; k < 4; ++k)
                 offsets.push_back(u32At(b, array + 4 * k));
             // Only the entry's type changes, to SHORT; its count stays 4. Four SHORT values take
             // 8 bytes, still more than the entry holds, so the array stays where it was.
             fixtures::putU16(b, l.entryOffset(273) + 2, 3, true);
             for (int k = 0; k < 4; ++k)
                 fixtures::putU16(b, array + 2 * k, std::uint16_t(offsets[std::size_t(k)]), true);
         },
         ""},
        {"StoredInReverse", inStrips(),
         [stripBytes](auto& b, auto& l) {
             // Strip 0 goes to stripOffset + 90, where strip 3 lay, and so on inwards. By the time
             // strip 3 is moved its old bytes are gone from `b`, hence the copy.
             const std::vector<std::uint8_t> original = b;
             for (std::uint64_t k = 0; k < 4; ++k)
                 moveStrip(b, l, k, l.stripOffset + (3 - k) * stripBytes, original, stripBytes);
         },
         ""},
        {"JunkBetweenStrips", inStrips(),
         [stripBytes](auto& b, auto& l) {
             const std::vector<std::uint8_t> original = b;
             // The end is fixed before the loop, because each move makes the file longer. Strip k
             // then goes to end + 7 + 37 * k, which leaves 7 bytes of junk before each strip.
             const std::uint64_t end = b.size();
             for (std::uint64_t k = 0; k < 4; ++k)
                 moveStrip(b, l, k, end + 7 + k * (stripBytes + 7), original, stripBytes);
         },
         ""},
        {"LastStripCutShort", directoryFirst, [](auto& b, auto&) { b.pop_back(); }, kTruncated},
        {"ByteCountDisagrees", inStrips(),
         [](auto& b, auto& l) { fixtures::putU32(b, arrayOf(b, l, 279) + 4, 31, true); },
         "Strip 2 holds 31 bytes where its 2 rows need 30."},
        {"StripsOverlap", inStrips(),
         [](auto& b, auto& l) {
             // Array entry 1 is strip 1, the second strip. It now starts one byte after strip 0
             // and shares 29 of its 30 bytes.
             fixtures::putU32(b, arrayOf(b, l, 273) + 4, std::uint32_t(l.stripOffset + 1), true);
         },
         "Two strips of the image overlap."},
        {"StripOverTheDirectory", inStrips(),
         [](auto& b, auto& l) {
             fixtures::putU32(b, arrayOf(b, l, 273) + 8, std::uint32_t(l.ifdOffset), true);
         },
         kOverlap},
        {"StripOverItsOwnOffsets", inStrips(),
         [](auto& b, auto& l) {
             // Strip 2 is laid over the array that holds its own offset. The lists of offsets are
             // kept by the copy like the directory is, so pixels may not cover them.
             fixtures::putU32(b, arrayOf(b, l, 273) + 8, std::uint32_t(arrayOf(b, l, 273)), true);
         },
         kOverlap},
        {"TooFewOffsets", inStrips(),
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(278) + 8, 1, true); },
         "The file lists 4 strip offsets where its height and rows per strip make 8 strips."},
        {"OffsetsOutsideTheFile", inStrips(),
         [](auto& b, auto& l) { fixtures::putU32(b, l.entryOffset(273) + 8, 0xFFFFFF00u, true); },
         "The file's list of strip offsets is not valid or lies outside the file."},
        {"MoreStripsThanTheFileCanHold", inStrips(),
         [](auto& b, auto& l) {
             // At one row per strip this height asks for more than four billion strips, while the
             // file lists four. The message is the one for a file cut short and not the one about
             // too few offsets, which TooFewOffsets gets for a mere eight rows.
             fixtures::putU32(b, l.entryOffset(257) + 8, 0xFFFFFFF0u, true);
             fixtures::putU32(b, l.entryOffset(278) + 8, 1, true);
         },
         kTruncated},
    };
}

INSTANTIATE_TEST_SUITE_P(Crafted, StripsProblems, ::testing::ValuesIn(stripsCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Tiles and BigTIFF, as korvane-cli checks them ------------------------------

// 20 x 18 pixels in four tiles of 16 x 16, those at the right and bottom
// mostly padding; 768 bytes a tile uncompressed.
TiffSpec tiles(int compression = 1, int predictor = 1) {
    TiffSpec s = spec();
    s.width = 20;
    s.height = 18;
    s.tileWidth = 16;
    s.tileLength = 16;
    s.compression = compression;
    s.predictor = predictor;
    return s;
}

// 40 x 40 pixels of 16-bit RGBA in four tiles of 32 x 32: 8192 bytes a tile,
// more than a compressed count of 2 can decode to and less than one of 3 can.
TiffSpec bigTiles(int compression) {
    TiffSpec s = tiles(compression);
    s.width = 40;
    s.height = 40;
    s.tileWidth = 32;
    s.tileLength = 32;
    s.bits = 16;
    s.samples = 4;
    return s;
}

// `s` as `change` leaves it: a case's file in one expression.
TiffSpec with(TiffSpec s, const std::function<void(TiffSpec&)>& change) {
    change(s);
    return s;
}

TiffSpec bigTiff(TiffSpec s = spec()) {
    s.bigTiff = true;
    return s;
}

// `s` as greyscale, black at 0: one sample a pixel, or two with alpha.
TiffSpec grey(TiffSpec s, int samples = 1) {
    s.photometric = 1;
    s.samples = samples;
    return s;
}

// `s` as an 8-bit palette image, its colour map all black.
TiffSpec palette(TiffSpec s) {
    s.photometric = 3;
    s.samples = 1;
    s.bits = 8;
    s.extraTags.push_back(ExtraTag{320, TagType::Short, std::vector<std::uint32_t>(3 * 256, 0)});
    return s;
}

// A BigTIFF whose `tag` is a LONG8, for values beyond 32 bits that put64() writes.
TiffSpec withLong8(TiffSpec s, std::uint16_t tag) {
    s.extraTags.push_back(ExtraTag{tag, TagType::Long8, {16}});
    return s;
}

using Patch = std::function<void(std::vector<std::uint8_t>&, const fixtures::TiffLayout&)>;

// Value k of `tag` in a little-endian file, as 4 or as 8 bytes.
Patch put32(std::uint16_t tag, std::uint64_t k, std::uint64_t value) {
    return [=](auto& b, auto& l) {
        fixtures::putU32(b, l.valueOffset(tag) + 4 * k, std::uint32_t(value), true);
    };
}
Patch put64(std::uint16_t tag, std::uint64_t k, std::uint64_t value) {
    return [=](auto& b, auto& l) { fixtures::putU64(b, l.valueOffset(tag) + 8 * k, value, true); };
}
// The count of `tag`'s entry, and where its values lie (for values that do
// not fit in the entry).
Patch countOf(std::uint16_t tag, std::uint64_t count) {
    return [=](auto& b, auto& l) {
        if (l.entrySize == 20)
            fixtures::putU64(b, l.entryOffset(tag) + 4, count, true);
        else
            fixtures::putU32(b, l.entryOffset(tag) + 4, std::uint32_t(count), true);
    };
}
Patch valuesAt(std::uint16_t tag, std::uint64_t at) {
    return [=](auto& b, auto& l) {
        if (l.entrySize == 20)
            fixtures::putU64(b, l.entryOffset(tag) + 12, at, true);
        else
            fixtures::putU32(b, l.entryOffset(tag) + 8, std::uint32_t(at), true);
    };
}
// Tile k's offset, written from what the layout knows.
Patch tileAt(std::uint64_t k, std::function<std::uint64_t(const fixtures::TiffLayout&)> at) {
    return [=](auto& b, auto& l) {
        if (l.entrySize == 20)
            fixtures::putU64(b, l.valueOffset(324) + 8 * k, at(l), true);
        else
            fixtures::putU32(b, l.valueOffset(324) + 4 * k, std::uint32_t(at(l)), true);
    };
}
Patch header16(std::uint64_t at, std::uint16_t value) {
    return [=](auto& b, auto&) { fixtures::putU16(b, at, value, true); };
}
Patch firstDirectoryAt(std::function<std::uint64_t(const fixtures::TiffLayout&)> at) {
    return [=](auto& b, auto& l) { fixtures::putU64(b, 8, at(l), true); };
}

// Reads every row and compares it with the writer's pixels; a strip or
// tile that cannot be read comes back as its problem. A greyscale file's
// rows come as RGB, its grey in each of the three and its alpha after them.
Problem readsAsWritten(TiffFile& tiff, const TiffSpec& s) {
    const bool grey = s.photometric == 1;
    const int perPixel = grey ? s.samples + 2 : s.samples;
    try {
        RowReader reader(tiff);
        const std::size_t values = std::size_t(s.width * perPixel);
        EXPECT_EQ(tiff.SamplesPerPixel, perPixel);
        EXPECT_EQ(std::size_t(tiff.BytesPerRow), values * std::size_t(s.bits / 8));
        std::vector<std::uint16_t> words(values);
        std::vector<std::uint8_t> bytes(values);
        for (std::int64_t y = 0; y < s.height; ++y) {
            if (s.bits == 16) {
                reader.read(y, std::span<std::uint16_t>(words));
            } else {
                reader.read(y, std::span<std::uint8_t>(bytes));
                std::copy(bytes.begin(), bytes.end(), words.begin());
            }
            for (std::size_t i = 0; i < values; ++i) {
                const auto x = std::int64_t(i) / perPixel;
                const int c = int(std::int64_t(i) % perPixel);
                const int stored = grey ? (c < 3 ? 0 : 1) : c;
                if (words[i] != fixtures::defaultPixel(x, y, stored, s.bits)) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << " reads " << words[i];
                    return {};
                }
            }
        }
    } catch (const IoError& e) {
        return problemOf(e);
    }
    return {};
}

struct CheckedCase {
    std::string name;
    TiffSpec spec;
    std::vector<Patch> patches;
    std::string code;    // empty: accepted, and every row reads as written
    std::string message; // the refusal, or the failure of reading the rows
    StripRule rule = StripRule::Strips;
    std::optional<ExpectedSize> size = std::nullopt;
};

void PrintTo(const CheckedCase& c, std::ostream* out) { *out << c.name; }

class CheckedFiles : public ::testing::TestWithParam<CheckedCase> {};

// OpenChecked() in full: the reader, the size against the card, then the
// strips or tiles; the first refusal with its code and its text.
TEST_P(CheckedFiles, RefusesWithTheFirstCodeOrReadsEveryRow) {
    const CheckedCase& c = GetParam();
    TempFolder folder;
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(c.spec);
    const fixtures::TiffLayout layout = fixtures::layoutOf(c.spec);
    for (const Patch& patch : c.patches)
        patch(bytes, layout);
    writeBytes(folder / "checked.tif", bytes);

    TiffFile tiff;
    tiff.fi = folder / "checked.tif";
    Problem problem = OpenChecked(tiff, c.rule, c.size);
    EXPECT_EQ(tiff.isOpen(), !problem) << "the stream stays open exactly when accepted";
    if (!problem)
        problem = readsAsWritten(tiff, c.spec);
    EXPECT_EQ(problem ? problem.codeName() : "", c.code);
    EXPECT_EQ(problem.message, c.message);
}

std::vector<CheckedCase> checkedCases() {
    const std::string tooFew = "Tile 3 holds 0 bytes, too few to decode to its 16 x 16 pixels.";
    const auto fileEnd = [](const fixtures::TiffLayout& l) { return l.fileSize; };
    const std::uint64_t beyond4G = 0x100000000ull;
    std::vector<CheckedCase> cases = {
        {"Tiled", tiles(), {}, "", ""},
        {"TiledLzw", tiles(5), {}, "", ""},
        {"TiledDeflatePredictor", tiles(8, 2), {}, "", ""},
        {"TiledNotSquare",
         with(tiles(8),
              [](TiffSpec& s) {
                  s.tileWidth = 32;
                  s.tileLength = 48;
              }),
         {},
         "",
         ""},
        {"TiledShortTables", with(tiles(), [](TiffSpec& s) { s.shortStripTables = true; }), {}, "", ""},
        {"TiledBigEndian16", with(bigTiles(5), [](TiffSpec& s) { s.littleEndian = false; }), {}, "", ""},
        // Tiles stored in reverse: each found by its offset, not its place.
        {"TilesStoredInReverse",
         tiles(),
         {[](auto& b, auto& l) {
             const std::vector<std::uint8_t> original = b;
             for (std::uint64_t k = 0; k < 4; ++k) {
                 const std::uint64_t to = l.pieceOffsets[3 - k];
                 std::copy_n(original.begin() + std::ptrdiff_t(l.pieceOffsets[k]), l.tileBytes,
                             b.begin() + std::ptrdiff_t(to));
                 fixtures::putU32(b, l.valueOffset(324) + 4 * k, std::uint32_t(to), true);
             }
         }},
         "",
         ""},
        {"TiledOfTheCardsSize", tiles(), {}, "", "", StripRule::Strips, ExpectedSize{20, 18}},

        // A tiled file gets the refusal its twin in strips gets, before anything about its tiles.
        {"TiledPalette", palette(tiles()), {}, "not-rgb", kNotRgbOrGrey},
        {"TiledPlanar", with(tiles(), [](TiffSpec& s) { s.planar = 2; }), {}, "planar", kPlanar},
        {"TiledPackBits",
         tiles(32773),
         {},
         "compression-unsupported",
         "PackBits compression is not supported; korvane-cli reads uncompressed, LZW and Deflate files."},
        {"TiledPredictor3",
         with(tiles(8),
              [](TiffSpec& s) {
                  s.extraTags = {ExtraTag{317, TagType::Short, {3}}};
              }),
         {},
         "compression-unsupported",
         "Predictor 3 is not supported; korvane-cli reads files without a predictor or with horizontal "
         "differencing (Predictor 2)."},
        {"TiledFloat",
         with(tiles(), [](TiffSpec& s) { s.sampleFormat = 3; }),
         {},
         "sample-format",
         kSampleFormat},
        {"TiledTwelveBits", with(tiles(), [](TiffSpec& s) { s.bits = 12; }), {}, "layout", kLayoutOrGrey},
        {"TiledFillOrder2",
         with(tiles(5),
              [](TiffSpec& s) {
                  s.extraTags = {ExtraTag{266, TagType::Short, {2}}};
              }),
         {},
         "fill-order",
         kFillOrder},
        {"TiledChainOf65Directories",
         tiles(5),
         {[](auto& b, auto& l) { addChain(b, l, 65); }},
         "too-many-directories",
         kDirectoriesBeyondWalk},
        {"TiledPlanarWithTilesOf20",
         with(tiles(),
              [](TiffSpec& s) {
                  s.planar = 2;
                  s.tileWidth = 20;
              }),
         {},
         "planar",
         kPlanar},
        {"TiledMinIsWhiteWithoutTileSize",
         with(grey(tiles()),
              [](TiffSpec& s) {
                  s.photometric = 0;
                  s.omitTags = {322, 323};
              }),
         {},
         "min-is-white",
         kMinIsWhite},
        {"TiledGreyWithoutTileSize",
         with(grey(tiles()),
              [](TiffSpec& s) {
                  s.omitTags = {322, 323};
              }),
         {},
         "tile-size",
         kNoTileSize},
        // Then the size against the card, then the tiles.
        {"TiledOfAnotherSizeWithTilesOf20",
         with(tiles(), [](TiffSpec& s) { s.tileWidth = 20; }),
         {},
         "size-mismatch",
         "White and image files have different pixel dimensions. White: 21x18  Image: 20x18",
         StripRule::Strips,
         ExpectedSize{21, 18}},

        {"NoTileSize",
         with(tiles(),
              [](TiffSpec& s) {
                  s.omitTags = {322, 323};
              }),
         {},
         "tile-size",
         kNoTileSize},
        {"NoTileLength",
         with(tiles(), [](TiffSpec& s) { s.omitTags = {323}; }),
         {},
         "tile-size",
         kNoTileSize},
        {"TileWidthZero", tiles(), {put32(322, 0, 0)}, "tile-size", kNoTileSize},
        {"TilesOf20x16",
         with(tiles(), [](TiffSpec& s) { s.tileWidth = 20; }),
         {},
         "tile-size",
         "The file's tiles are 20 x 16 pixels; korvane-cli reads tiles whose width and length are multiples "
         "of 16."},
        {"TilesOf16x8",
         with(tiles(), [](TiffSpec& s) { s.tileLength = 8; }),
         {},
         "tile-size",
         "The file's tiles are 16 x 8 pixels; korvane-cli reads tiles whose width and length are multiples "
         "of "
         "16."},

        // An uncompressed tile lies whole in the file, a compressed one
        // decodes from at least its size over what a codec can expand; and
        // every tile takes a byte of the file.
        {"UncompressedTileLargerThanTheFile", tiles(), {put32(322, 0, 16 * 1024)}, "truncated", kTruncated},
        {"CompressedTileBeyondWhatTheFileDecodesTo",
         tiles(8),
         {put32(322, 0, 65536), put32(323, 0, 65536)},
         "truncated",
         kTruncated},
        {"MoreTilesThanTheFileHasBytes", tiles(), {put32(257, 0, 0xFFFFFFF0u)}, "truncated", kTruncated},

        {"TooFewTileOffsets",
         tiles(),
         {countOf(324, 3)},
         "strips",
         "The file lists 3 tile offsets where its size and tile size make 4 tiles."},
        {"TooManyTileByteCounts",
         tiles(5),
         {countOf(325, 5)},
         "strips",
         "The file lists 5 tile byte counts where its size and tile size make 4 tiles."},
        {"NoTileByteCounts",
         with(tiles(), [](TiffSpec& s) { s.omitTags = {325}; }),
         {},
         "strips",
         "The file lists 0 tile byte counts where its size and tile size make 4 tiles."},
        {"TileOffsetsOutsideTheFile", tiles(), {valuesAt(324, 0xFFFFFF00u)}, "strips", kBadTileOffsets},
        {"TileByteCountsOutsideTheFile", tiles(8), {valuesAt(325, 0xFFFFFF00u)}, "strips", kBadTileCounts},
        {"TileOffsetsAsRationals",
         tiles(),
         {[](auto& b, auto& l) { fixtures::putU16(b, l.entryOffset(324) + 2, 5, true); }},
         "strips",
         kBadTileOffsets},

        {"UncompressedCountOneShort",
         tiles(),
         {put32(325, 1, 767)},
         "strips",
         "Tile 2 holds 767 bytes where its 16 x 16 pixels need 768."},
        // Edge tiles are whole: a count of the 4 x 16 pixels inside the image is not.
        {"UncompressedEdgeTileCropped",
         tiles(),
         {put32(325, 1, 4 * 16 * 3)},
         "strips",
         "Tile 2 holds 192 bytes where its 16 x 16 pixels need 768."},
        {"CompressedCountZero", tiles(5), {put32(325, 2, 0)}, "strips", tooFew},
        {"CompressedCountTwo",
         bigTiles(8),
         {put32(325, 3, 2)},
         "strips",
         "Tile 4 holds 2 bytes, too few to decode to its 32 x 32 pixels."},
        // Enough to be tried, too few to decode: found when the tile is read.
        {"CompressedCountThree",
         bigTiles(8),
         {put32(325, 3, 3)},
         "strip-corrupt",
         "Tile 4 of the image cannot be decoded."},
        {"CompressedTileOfGarbage",
         tiles(8),
         {[](auto& b, auto& l) {
             for (std::uint64_t i = 0; i < l.pieceBytes[1]; ++i)
                 b[l.pieceOffsets[1] + i] = std::uint8_t(0xA5 ^ i);
         }},
         "strip-corrupt",
         "Tile 2 of the image cannot be decoded."},

        {"TilePastTheEnd",
         tiles(),
         {tileAt(3, [](auto& l) { return l.fileSize - 100; })},
         "truncated",
         kTruncated},
        {"CompressedTileRunsPastTheEnd",
         tiles(5),
         {[](auto& b, auto& l) {
             fixtures::putU32(b, l.valueOffset(325) + 12, std::uint32_t(l.fileSize - l.pieceOffsets[3] + 1),
                              true);
         }},
         "truncated",
         kTruncated},
        {"TileOverTheHeader", tiles(), {tileAt(0, [](auto&) { return 4; })}, "overlap", kOverlap},
        {"TileOverTheDirectory",
         with(tiles(), [](TiffSpec& s) { s.pixelsBeforeDirectory = false; }),
         {tileAt(0, [](auto& l) { return l.ifdOffset; })},
         "overlap",
         kOverlap},
        {"TileOverItsOwnOffsets",
         with(tiles(), [](TiffSpec& s) { s.pixelsBeforeDirectory = false; }),
         {tileAt(2, [](auto& l) { return l.valueOffset(324); })},
         "overlap",
         kOverlap},
        {"TilesOverlap",
         tiles(),
         {tileAt(1, [](auto& l) { return l.pieceOffsets[0] + 1; })},
         "strips",
         kTilesOverlap},
        {"CompressedTilesOverlap",
         tiles(8),
         {tileAt(3, [](auto& l) { return l.pieceOffsets[2]; })},
         "strips",
         kTilesOverlap},

        // BigTIFF: in strips or tiles, either byte order.
        {"BigTiff", bigTiff(), {}, "", ""},
        {"BigTiffBigEndian", bigTiff(spec(16, 4, false)), {}, "", ""},
        {"BigTiffLzwStrips",
         with(bigTiff(inStrips()),
              [](TiffSpec& s) {
                  s.compression = 5;
                  s.predictor = 2;
              }),
         {},
         "",
         ""},
        {"BigTiffTiled", bigTiff(tiles(8, 2)), {}, "", ""},
        {"BigTiffTiledBigEndian",
         with(bigTiff(bigTiles(1)), [](TiffSpec& s) { s.littleEndian = false; }),
         {},
         "",
         ""},
        {"BigTiffTiledLongTables",
         with(bigTiff(tiles()), [](TiffSpec& s) { s.bigTiffLongTables = true; }),
         {},
         "",
         ""},
        {"BigTiffPalette", bigTiff(palette(spec())), {}, "not-rgb", kNotRgbOrGrey},
        {"BigTiffGreyscale", bigTiff(grey(spec())), {}, "", ""},
        {"BigTiffGreyAlpha16TiledLzwPredictorBigEndian",
         with(bigTiff(grey(bigTiles(5), 2)),
              [](TiffSpec& s) {
                  s.predictor = 2;
                  s.littleEndian = false;
              }),
         {},
         "",
         ""},
        {"BigTiffGrey16DeflateStrips",
         with(bigTiff(grey(inStrips())),
              [](TiffSpec& s) {
                  s.bits = 16;
                  s.compression = 8;
              }),
         {},
         "",
         ""},

        {"BigTiffOffsetSize4", bigTiff(), {header16(4, 4)}, "not-tiff", kNotTiff},
        {"BigTiffReservedNotZero", bigTiff(), {header16(6, 1)}, "not-tiff", kNotTiff},
        {"BigTiffHeaderCut", bigTiff(), {[](auto& b, auto&) { b.resize(15); }}, "not-tiff", kNotTiff},
        {"BigTiffFirstDirectoryPastTheEnd", bigTiff(), {firstDirectoryAt(fileEnd)}, "not-tiff", kNotTiff},
        // Past 4 GB by exactly 2^32: read as 32 bits, it would be the real one.
        {"BigTiffFirstDirectoryPast4GB",
         bigTiff(),
         {firstDirectoryAt([=](auto& l) { return beyond4G + l.ifdOffset; })},
         "not-tiff",
         kNotTiff},
        {"BigTiffEntries65536",
         bigTiff(),
         {[](auto& b, auto& l) { fixtures::putU64(b, l.ifdOffset, 65536, true); }},
         "not-tiff",
         kNotTiff},
        {"BigTiffEntries2To63",
         bigTiff(),
         {[](auto& b, auto& l) { fixtures::putU64(b, l.ifdOffset, 1ull << 63, true); }},
         "not-tiff",
         kNotTiff},
        // Eight bytes a value times 2^62 + 1 values wraps to eight bytes,
        // which would fit in the entry and keep nothing; saturated, the values
        // run from their offset to the end and the strip after them is over them.
        {"BigTiffValuesBeyond64Bits",
         with(bigTiff(),
              [](TiffSpec& s) {
                  s.pixelsBeforeDirectory = false;
                  s.extraTags = {ExtraTag{40001, TagType::Long8, {1, 2}}};
              }),
         {countOf(40001, (1ull << 62) + 1)},
         "overlap",
         kOverlap},
        {"BigTiffWidthOf2To32", withLong8(bigTiff(), 256), {put64(256, 0, beyond4G)}, "too-large", kTooLarge},
        {"BigTiffWidthOf2To63",
         withLong8(bigTiff(), 256),
         {put64(256, 0, 1ull << 63)},
         "too-large",
         kTooLarge},
        {"BigTiffHeightOf2To32",
         withLong8(bigTiff(), 257),
         {put64(257, 0, beyond4G)},
         "too-large",
         kTooLarge},
        {"BigTiffTileWidthOf2To32",
         withLong8(bigTiff(tiles()), 322),
         {put64(322, 0, beyond4G)},
         "too-large",
         kTooLarge},
        // The largest width a size may have, in a file far too small for it.
        {"BigTiffWidthOf2To32Less1",
         withLong8(bigTiff(), 256),
         {put64(256, 0, beyond4G - 1)},
         "truncated",
         kTruncated},
        // Directories linked past the end of the file are none, as in a classic file.
        {"BigTiffSubIfdPast4GB",
         with(bigTiff(),
              [](TiffSpec& s) {
                  s.extraTags = {ExtraTag{330, TagType::Ifd8, {0}}};
              }),
         {put64(330, 0, beyond4G + 16)},
         "",
         ""},
        {"BigTiffExifPast4GB",
         with(bigTiff(),
              [](TiffSpec& s) {
                  s.extraTags = {ExtraTag{34665, TagType::Ifd8, {0}}};
              }),
         {put64(34665, 0, beyond4G + 16)},
         "",
         ""},
        {"BigTiffNextDirectoryPast4GB",
         bigTiff(),
         {[](auto& b,
             auto&
                 l) { fixtures::putU64(b, l.ifdOffset + 8 + 20 * l.entryOffsets.size(), 1ull << 40, true); }},
         "",
         ""},
        // Pixels at 64-bit offsets past what a small file holds, their low
        // 32 bits where the pixels are.
        {"BigTiffStripPast4GB",
         bigTiff(),
         {[=](auto& b, auto& l) { fixtures::putU64(b, l.valueOffset(273), beyond4G + l.stripOffset, true); }},
         "truncated",
         kTruncated},
        // An offset that does not fit a signed 64-bit number lies past the end all the same.
        {"BigTiffStripAt2To63", bigTiff(), {put64(273, 0, 1ull << 63)}, "truncated", kTruncated},
        {"BigTiffStripsPast4GB",
         bigTiff(inStrips()),
         {[=](auto& b,
              auto& l) { fixtures::putU64(b, l.valueOffset(273) + 8, beyond4G + l.pieceOffsets[1], true); }},
         "truncated",
         kTruncated},
        {"BigTiffTilePast4GB",
         bigTiff(tiles()),
         {tileAt(2, [=](auto& l) { return beyond4G + l.pieceOffsets[2]; })},
         "truncated",
         kTruncated},
        {"BigTiffCompressedCountOf2To63",
         bigTiff(tiles(5)),
         {put64(325, 1, 1ull << 63)},
         "truncated",
         kTruncated},

        // The window reads neither, nor greyscale, and keeps its own texts.
        {"WindowTiled", tiles(), {}, "tiled", kTiled, StripRule::OneStrip},
        {"WindowGrey", grey(spec()), {}, "not-rgb", kNotRgb, StripRule::OneStrip},
        {"WindowGreyAlpha16", grey(spec(16), 2), {}, "not-rgb", kNotRgb, StripRule::OneStrip},
        {"WindowMinIsWhite",
         with(grey(spec()), [](TiffSpec& s) { s.photometric = 0; }),
         {},
         "not-rgb",
         kNotRgb,
         StripRule::OneStrip},
        {"WindowPalette", palette(spec()), {}, "not-rgb", kNotRgb, StripRule::OneStrip},
        {"WindowOneSample", spec(8, 1), {}, "layout", kLayout, StripRule::OneStrip},
        {"WindowTiledCompressed", tiles(8), {}, "compressed", kCompressed, StripRule::OneStrip},
        {"WindowBigTiff", bigTiff(), {}, "not-tiff", kNotTiff, StripRule::OneStrip},
        {"WindowBigTiffTiled", bigTiff(tiles()), {}, "not-tiff", kNotTiff, StripRule::OneStrip},
    };

    // Greyscale, as korvane-cli takes it: black at 0, 8 or 16 bits, one
    // sample or two with alpha, stored as RGB is; each row read back as RGB.
    const std::vector<CheckedCase> greyCases = {
        {"Grey16BigEndian", grey(spec(16, 3, false)), {}, "", ""},
        {"GreyAlpha16BigEndian", grey(spec(16, 3, false), 2), {}, "", ""},
        {"GreyStrips", grey(inStrips(7)), {}, "", ""},
        {"GreyLzwPredictorStrips",
         with(grey(inStrips()),
              [](TiffSpec& s) {
                  s.compression = 5;
                  s.predictor = 2;
              }),
         {},
         "",
         ""},
        {"GreyAlpha16DeflatePredictorStripsBigEndian",
         with(grey(inStrips(7), 2),
              [](TiffSpec& s) {
                  s.bits = 16;
                  s.littleEndian = false;
                  s.compression = 8;
                  s.predictor = 2;
              }),
         {},
         "",
         ""},
        // Tiles: their padding and the predictor across a tile's row are
        // one or two samples a pixel, not three.
        {"TiledGrey", grey(tiles()), {}, "", ""},
        {"TiledGreyDeflatePredictor", grey(tiles(8, 2)), {}, "", ""},
        {"TiledGreyAlpha16LzwPredictorBigEndian",
         with(grey(bigTiles(5), 2),
              [](TiffSpec& s) {
                  s.predictor = 2;
                  s.littleEndian = false;
              }),
         {},
         "",
         ""},
        {"TiledGreyOfTheCardsSize", grey(tiles()), {}, "", "", StripRule::Strips, ExpectedSize{20, 18}},
        {"TiledGreyOfAnotherSize",
         grey(tiles()),
         {},
         "size-mismatch",
         "White and image files have different pixel dimensions. White: 21x18  Image: 20x18",
         StripRule::Strips,
         ExpectedSize{21, 18}},
        // A strip table that agrees with three samples a pixel does not with one.
        {"GreyStripCountOfRgb",
         grey(inStrips()),
         {[](auto& b, auto& l) { fixtures::putU32(b, arrayOf(b, l, 279) + 4, 30, true); }},
         "strips",
         "Strip 2 holds 30 bytes where its 2 rows need 10."},
        {"UncompressedGreyTileCountOfRgb",
         grey(tiles()),
         {put32(325, 1, 768)},
         "strips",
         "Tile 2 holds 768 bytes where its 16 x 16 pixels need 256."},
        {"GreyTruncated",
         with(grey(spec(16)), [](TiffSpec& s) { s.pixelsBeforeDirectory = false; }),
         {[](auto& b, auto&) { b.pop_back(); }},
         "truncated",
         kTruncated},

        // White at 0 would be corrected inverted: refused by name, whatever
        // the storage; a bilevel image of either kind is a depth not read.
        {"MinIsWhite8",
         with(grey(spec()), [](TiffSpec& s) { s.photometric = 0; }),
         {},
         "min-is-white",
         kMinIsWhite},
        {"MinIsWhite16BigEndian",
         with(grey(spec(16, 3, false)), [](TiffSpec& s) { s.photometric = 0; }),
         {},
         "min-is-white",
         kMinIsWhite},
        {"MinIsWhiteAlphaLzw",
         with(grey(spec(), 2),
              [](TiffSpec& s) {
                  s.photometric = 0;
                  s.compression = 5;
              }),
         {},
         "min-is-white",
         kMinIsWhite},
        {"MinIsWhiteBigTiffTiled",
         with(bigTiff(grey(tiles())), [](TiffSpec& s) { s.photometric = 0; }),
         {},
         "min-is-white",
         kMinIsWhite},
        {"MinIsWhiteFourBits",
         with(grey(spec()),
              [](TiffSpec& s) {
                  s.photometric = 0;
                  s.bits = 4;
              }),
         {},
         "layout",
         kLayoutOrGrey},
        {"BilevelWhiteIsZero",
         with(grey(spec()),
              [](TiffSpec& s) {
                  s.photometric = 0;
                  s.bits = 1;
              }),
         {},
         "layout",
         kLayoutOrGrey},
        {"BilevelBlackIsZero",
         with(grey(spec()), [](TiffSpec& s) { s.bits = 1; }),
         {},
         "layout",
         kLayoutOrGrey},
        // Neither RGB nor greyscale.
        {"Palette", palette(spec()), {}, "not-rgb", kNotRgbOrGrey},
        {"PaletteCompressedTiled", palette(tiles(5)), {}, "not-rgb", kNotRgbOrGrey},
        {"Separated", with(spec(8, 4), [](TiffSpec& s) { s.photometric = 5; }), {}, "not-rgb", kNotRgbOrGrey},
        {"CieLab", with(spec(), [](TiffSpec& s) { s.photometric = 8; }), {}, "not-rgb", kNotRgbOrGrey},
        // What the file is comes before how it is stored.
        {"PaletteJpeg",
         with(palette(spec()), [](TiffSpec& s) { s.compression = 7; }),
         {},
         "not-rgb",
         kNotRgbOrGrey},
        {"GreyJpeg",
         with(grey(spec()), [](TiffSpec& s) { s.compression = 7; }),
         {},
         "compression-unsupported",
         "JPEG compression is not supported; korvane-cli reads uncompressed, LZW and Deflate files."},
        {"GreyPlanar", with(grey(spec(), 2), [](TiffSpec& s) { s.planar = 2; }), {}, "planar", kPlanar},
        {"GreyFloat",
         with(grey(spec()), [](TiffSpec& s) { s.sampleFormat = 3; }),
         {},
         "sample-format",
         kSampleFormat},
        // One or two samples are greyscale only when the file says so.
        {"RgbOfOneSample", spec(8, 1), {}, "layout", kLayoutOrGrey},
        {"RgbOfTwoSamples", spec(16, 2), {}, "layout", kLayoutOrGrey},
        {"OneSampleWithoutPhotometric",
         with(spec(8, 1), [](TiffSpec& s) { s.omitTags = {262}; }),
         {},
         "layout",
         kLayoutOrGrey},
    };
    cases.insert(cases.end(), greyCases.begin(), greyCases.end());
    for (int bits : {1, 4, 8, 12, 16, 32})
        for (int samples : {1, 2, 3, 4}) {
            const bool read = (bits == 8 || bits == 16) && samples <= 2;
            cases.push_back({"GreyLayout" + std::to_string(bits) + "x" + std::to_string(samples),
                             grey(spec(bits), samples),
                             {},
                             read ? "" : "layout",
                             read ? "" : kLayoutOrGrey});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Crafted, CheckedFiles, ::testing::ValuesIn(checkedCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
