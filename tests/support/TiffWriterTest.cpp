#include "TiffWriter.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvane::fixtures {
namespace {

namespace fs = std::filesystem;

fs::path tempFile(const std::string& name) {
    return fs::path(::testing::TempDir()) / ("tiffwriter_" + name + ".tif");
}

std::vector<uint8_t> readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes(fs::file_size(file));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeAll(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

TiffHandle openWithLibtiff(const fs::path& file) {
    // Tests below make deliberately odd directories; libtiff's warnings about
    // them are expected noise.
    TIFFSetWarningHandler(nullptr);
    return TiffHandle(TIFFOpen(file.c_str(), "r"));
}

struct LayoutCase {
    std::string name;
    int bits;
    int samples;
    bool littleEndian;
    int64_t rowsPerStrip;
    bool pixelsBeforeDirectory;
    bool odd; // short sizes, inline bits, reversed directory
    int compression = 1;
    int predictor = 1;
    bool shortStripTables = false;
    bool bigTiff = false;
    bool bigTiffLongTables = false;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// The field type of a pixel table's entry, as stored: Short, Long or Long8.
uint16_t tableType(const std::vector<uint8_t>& bytes, const TiffLayout& layout, uint16_t tag,
                   bool littleEndian) {
    const uint64_t at = layout.entryOffset(tag) + 2;
    return littleEndian ? static_cast<uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8)
                        : static_cast<uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

template <typename Case> uint16_t expectedTableType(const Case& c) {
    return c.shortStripTables ? 3 : c.bigTiff && !c.bigTiffLongTables ? 16 : 4;
}

class TiffWriterLayouts : public ::testing::TestWithParam<LayoutCase> {};

// libtiff, an independent reader, must see every sample we asked for.
TEST_P(TiffWriterLayouts, LibtiffReadsEverySample) {
    const LayoutCase& c = GetParam();
    TiffSpec spec;
    spec.width = 7; // odd, so 8-bit rows have odd lengths
    spec.height = 5;
    spec.bits = c.bits;
    spec.samples = c.samples;
    spec.photometric = c.samples == 1 ? 1 : 2;
    spec.littleEndian = c.littleEndian;
    spec.rowsPerStrip = c.rowsPerStrip;
    spec.pixelsBeforeDirectory = c.pixelsBeforeDirectory;
    spec.widthAsShort = c.odd;
    spec.bitsInline = c.odd;
    spec.reverseTagOrder = c.odd;
    spec.compression = c.compression;
    spec.predictor = c.predictor;
    spec.shortStripTables = c.shortStripTables;
    spec.bigTiff = c.bigTiff;
    spec.bigTiffLongTables = c.bigTiffLongTables;

    const fs::path file = tempFile(c.name);
    const TiffLayout layout = writeTiff(file, spec);
    const std::vector<uint8_t> bytes = readAll(file);
    EXPECT_EQ(bytes.size(), layout.fileSize);
    EXPECT_EQ(bytes, tiffBytes(spec)) << "file and memory writers differ";
    EXPECT_EQ(layout.ifdOffset % 2, 0u);

    TiffHandle tiff = openWithLibtiff(file);
    ASSERT_TRUE(tiff);
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    EXPECT_EQ(width, 7u);
    EXPECT_EQ(height, 5u);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(samples, c.samples);
    const uint32_t expectedRows = c.rowsPerStrip == 0 ? 5 : static_cast<uint32_t>(c.rowsPerStrip);
    EXPECT_EQ(rowsPerStrip, expectedRows);
    EXPECT_EQ(TIFFNumberOfStrips(tiff.get()), (5 + expectedRows - 1) / expectedRows);
    EXPECT_EQ(TIFFIsByteSwapped(tiff.get()) != 0, !c.littleEndian);
    EXPECT_EQ(TIFFIsBigTIFF(tiff.get()) != 0, c.bigTiff);
    EXPECT_EQ(tableType(bytes, layout, 273, c.littleEndian), expectedTableType(c));
    EXPECT_EQ(tableType(bytes, layout, 279, c.littleEndian), expectedTableType(c));
    uint16_t compression = 0, predictor = 1;
    TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff.get(), TIFFTAG_PREDICTOR, &predictor);
    EXPECT_EQ(compression, c.compression);
    EXPECT_EQ(predictor, c.predictor);
    uint64_t* offsets = nullptr;
    uint64_t* byteCounts = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_STRIPBYTECOUNTS, &byteCounts));
    uint64_t stripBytes = 0;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tiff.get()); ++s) {
        // The strips follow one another from the layout's first.
        EXPECT_EQ(offsets[s], layout.stripOffset + stripBytes) << "strip " << s;
        stripBytes += byteCounts[s];
        ASSERT_LT(s, layout.pieceOffsets.size());
        EXPECT_EQ(layout.pieceOffsets[s], offsets[s]) << "strip " << s;
        EXPECT_EQ(layout.pieceBytes[s], byteCounts[s]) << "strip " << s;
    }
    EXPECT_EQ(layout.pieceOffsets.size(), TIFFNumberOfStrips(tiff.get()));
    EXPECT_EQ(stripBytes, layout.stripBytes);
    if (c.compression == 1) {
        EXPECT_EQ(stripBytes, 7u * 5u * static_cast<unsigned>(c.samples * c.bits / 8));
    }

    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff.get())));
    for (uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(TIFFReadScanline(tiff.get(), row.data(), y, 0), 1);
        for (uint32_t i = 0; i < width * samples; ++i) {
            // libtiff hands out samples in the machine's byte order.
            uint32_t value = row[i];
            if (c.bits == 16) {
                uint16_t word;
                std::memcpy(&word, row.data() + 2 * i, 2);
                value = word;
            }
            ASSERT_EQ(value, defaultPixel(i / samples, y, static_cast<int>(i % samples), c.bits))
                << "x " << i / samples << " y " << y << " channel " << i % samples;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffWriterLayouts,
    ::testing::Values(
        LayoutCase{"rgb8_little", 8, 3, true, 0, true, false},
        LayoutCase{"rgb8_big", 8, 3, false, 0, true, false},
        LayoutCase{"rgb16_little", 16, 3, true, 0, true, false},
        LayoutCase{"rgb16_big", 16, 3, false, 0, true, false},
        LayoutCase{"rgb16_big_strips_of_2", 16, 3, false, 2, true, false},
        LayoutCase{"rgb8_strips_of_1_directory_first", 8, 3, true, 1, false, false},
        LayoutCase{"gray16_odd_directory", 16, 1, true, 3, false, true},
        LayoutCase{"rgb8_odd_directory", 8, 3, false, 0, true, true},
        // Compressed strips, each as libtiff decodes them: with the
        // predictor undone in the file's byte order, in one strip and
        // in several, behind the directory too, with Short tables.
        LayoutCase{"rgb8_lzw", 8, 3, true, 0, true, false, 5},
        LayoutCase{"rgba16_big_lzw_predictor_strips_of_2", 16, 4, false, 2, true, false, 5, 2},
        LayoutCase{"rgb16_lzw_predictor_short_tables", 16, 3, true, 1, true, false, 5, 2, true},
        LayoutCase{"rgb8_deflate_predictor_strips_of_3", 8, 3, true, 3, true, false, 8, 2},
        LayoutCase{"rgb16_big_deflate_directory_first", 16, 3, false, 0, false, false, 8},
        LayoutCase{"rgba8_old_deflate_code_short_tables", 8, 4, false, 2, true, false, 32946, 1, true},
        LayoutCase{"gray16_deflate_predictor_odd_directory", 16, 1, true, 3, false, true, 8, 2},
        // BigTIFF: 20-byte entries, Long8 tables unless asked for Long or Short.
        LayoutCase{"rgb8_bigtiff", 8, 3, true, 0, true, false, 1, 1, false, true},
        LayoutCase{"rgb16_big_bigtiff_strips_of_2", 16, 3, false, 2, true, false, 1, 1, false, true},
        LayoutCase{"rgba8_bigtiff_lzw_predictor_directory_first", 8, 4, true, 1, false, false, 5, 2, false,
                   true},
        LayoutCase{"gray16_big_bigtiff_deflate_odd_directory", 16, 1, false, 3, false, true, 8, 1, false,
                   true},
        LayoutCase{"rgb16_bigtiff_long_tables", 16, 3, true, 2, true, false, 1, 1, false, true, true},
        LayoutCase{"rgb8_big_bigtiff_deflate_predictor_short_tables", 8, 3, false, 2, true, false, 8, 2, true,
                   true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// One sample of a row that libtiff decoded: words in the machine's byte
// order, narrower samples packed from the high bit down.
uint32_t sampleIn(const uint8_t* row, size_t index, int bits) {
    if (bits == 8) {
        return row[index];
    }
    if (bits == 16) {
        uint16_t word;
        std::memcpy(&word, row + 2 * index, 2);
        return word;
    }
    uint32_t value = 0;
    for (size_t bit = index * static_cast<size_t>(bits); bit < (index + 1) * static_cast<size_t>(bits);
         ++bit) {
        value = value << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
}

struct TileCase {
    std::string name;
    int bits;
    int samples;
    bool littleEndian;
    int64_t tileWidth, tileLength;
    int compression = 1;
    int predictor = 1;
    bool bigTiff = false;
    bool shortStripTables = false;
    bool pixelsBeforeDirectory = true;
    bool sizesAsShort = false;
    bool ownPadding = false; // a padding callback instead of the default pattern
    bool bigTiffLongTables = false;
};

void PrintTo(const TileCase& c, std::ostream* out) { *out << c.name; }

class TiffWriterTiles : public ::testing::TestWithParam<TileCase> {};

// libtiff must find every tile where the layout says, in row-major order, and
// every sample of it: the image's, and the padding of the edge tiles.
TEST_P(TiffWriterTiles, LibtiffReadsEveryTileWithItsPadding) {
    const TileCase& c = GetParam();
    constexpr int64_t kWidth = 40, kHeight = 30;
    TiffSpec spec = imageSpec(kWidth, kHeight, c.bits, c.samples, c.littleEndian);
    spec.photometric = c.samples == 1 ? 1 : 2;
    spec.tileWidth = c.tileWidth;
    spec.tileLength = c.tileLength;
    spec.compression = c.compression;
    spec.predictor = c.predictor;
    spec.bigTiff = c.bigTiff;
    spec.bigTiffLongTables = c.bigTiffLongTables;
    spec.shortStripTables = c.shortStripTables;
    spec.pixelsBeforeDirectory = c.pixelsBeforeDirectory;
    spec.widthAsShort = c.sizesAsShort;
    spec.rowsPerStrip = 7; // unused once tiled
    if (c.ownPadding) {
        spec.padding = [bits = c.bits](int64_t x, int64_t y, int channel) {
            return static_cast<uint32_t>((x * 3 + y * 5 + channel) % ((1 << bits) - 1) + 1);
        };
    }
    auto padding = [&](int64_t x, int64_t y, int channel) {
        return spec.padding ? spec.padding(x, y, channel) : defaultPadding(x, y, channel, c.bits);
    };

    const fs::path file = tempFile(c.name);
    const TiffLayout layout = writeTiff(file, spec);
    const std::vector<uint8_t> bytes = readAll(file);
    EXPECT_EQ(bytes.size(), layout.fileSize);
    EXPECT_EQ(bytes, tiffBytes(spec)) << "file and memory writers differ";
    for (const uint16_t stripTag : {273, 278, 279}) {
        EXPECT_EQ(layout.entryOffsets.count(stripTag), 0u) << "tag " << stripTag;
    }
    EXPECT_EQ(tableType(bytes, layout, 324, c.littleEndian), expectedTableType(c));
    EXPECT_EQ(tableType(bytes, layout, 325, c.littleEndian), expectedTableType(c));
    EXPECT_EQ(tableType(bytes, layout, 322, c.littleEndian), c.sizesAsShort ? 3 : 4);

    TiffHandle tiff = openWithLibtiff(file);
    ASSERT_TRUE(tiff);
    ASSERT_TRUE(TIFFIsTiled(tiff.get()));
    EXPECT_EQ(TIFFIsBigTIFF(tiff.get()) != 0, c.bigTiff);
    EXPECT_EQ(TIFFIsByteSwapped(tiff.get()) != 0, !c.littleEndian);
    uint32_t tileWidth = 0, tileLength = 0;
    uint16_t compression = 0, predictor = 1;
    TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tileLength);
    TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tiff.get(), TIFFTAG_PREDICTOR, &predictor);
    EXPECT_EQ(tileWidth, c.tileWidth);
    EXPECT_EQ(tileLength, c.tileLength);
    EXPECT_EQ(compression, c.compression);
    EXPECT_EQ(predictor, c.predictor);

    const uint64_t across = (kWidth + c.tileWidth - 1) / c.tileWidth;
    const uint64_t down = (kHeight + c.tileLength - 1) / c.tileLength;
    EXPECT_EQ(layout.tilesAcross, across);
    EXPECT_EQ(layout.tilesDown, down);
    ASSERT_EQ(TIFFNumberOfTiles(tiff.get()), across * down);
    const auto tileBytes = static_cast<uint64_t>(TIFFTileSize(tiff.get()));
    EXPECT_EQ(layout.tileBytes, tileBytes);
    uint64_t* offsets = nullptr;
    uint64_t* byteCounts = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_TILEOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_TILEBYTECOUNTS, &byteCounts));
    ASSERT_EQ(layout.pieceOffsets.size(), across * down);
    uint64_t stored = 0;
    for (uint32_t t = 0; t < across * down; ++t) {
        EXPECT_EQ(offsets[t], layout.stripOffset + stored) << "tile " << t;
        EXPECT_EQ(offsets[t], layout.pieceOffsets[t]) << "tile " << t;
        EXPECT_EQ(byteCounts[t], layout.pieceBytes[t]) << "tile " << t;
        if (c.compression == 1) {
            EXPECT_EQ(byteCounts[t], tileBytes) << "tile " << t;
        }
        stored += byteCounts[t];
    }
    EXPECT_EQ(stored, layout.stripBytes);

    // Read by position, so that libtiff's own numbering of the tiles decides
    // which tile lies where.
    const size_t tileRowBytes =
        (static_cast<size_t>(tileWidth) * static_cast<size_t>(c.samples * c.bits) + 7) / 8;
    std::vector<uint8_t> tile(tileBytes);
    size_t paddingSamples = 0;
    for (uint32_t y0 = 0; y0 < kHeight; y0 += tileLength) {
        for (uint32_t x0 = 0; x0 < kWidth; x0 += tileWidth) {
            ASSERT_EQ(TIFFReadTile(tiff.get(), tile.data(), x0, y0, 0, 0), static_cast<tmsize_t>(tileBytes))
                << "tile at " << x0 << ", " << y0;
            for (uint32_t r = 0; r < tileLength; ++r) {
                for (size_t i = 0; i < size_t{tileWidth} * static_cast<size_t>(c.samples); ++i) {
                    const int64_t x = x0 + static_cast<int64_t>(i) / c.samples;
                    const int64_t y = y0 + r;
                    const int channel = static_cast<int>(i % static_cast<size_t>(c.samples));
                    const bool inside = x < kWidth && y < kHeight;
                    paddingSamples += inside ? 0 : 1;
                    const uint32_t expected =
                        inside ? defaultPixel(x, y, channel, c.bits) : padding(x, y, channel);
                    ASSERT_EQ(sampleIn(tile.data() + r * tileRowBytes, i, c.bits), expected)
                        << (inside ? "pixel " : "padding ") << x << ", " << y << " channel " << channel;
                }
            }
        }
    }
    const bool divides = kWidth % c.tileWidth == 0 && kHeight % c.tileLength == 0;
    EXPECT_EQ(paddingSamples == 0, divides);
}

INSTANTIATE_TEST_SUITE_P(
    Tiles, TiffWriterTiles,
    ::testing::Values(
        // 40 x 30 pixels: 16 x 16 tiles leave edge tiles on the right and at
        // the bottom, 8 x 10 divide it exactly, 48 x 32 hold it in one tile,
        // 16 x 32 and 32 x 16 leave edges one way only.
        TileCase{"rgb8_16x16", 8, 3, true, 16, 16}, TileCase{"rgb16_big_16x16", 16, 3, false, 16, 16},
        TileCase{"gray8_8x10_no_padding", 8, 1, true, 8, 10},
        TileCase{"gray4_5x3_packed_rows", 4, 1, false, 5, 3},
        TileCase{"rgb8_lzw_32x16_own_padding", 8, 3, true, 32, 16, 5, 1, false, false, true, false, true},
        TileCase{"rgba16_big_lzw_predictor_16x16", 16, 4, false, 16, 16, 5, 2},
        TileCase{"rgb16_deflate_predictor_48x32_one_tile", 16, 3, true, 48, 32, 8, 2},
        TileCase{"rgba8_old_deflate_16x32_short_tables_directory_first", 8, 4, false, 16, 32, 32946, 1, false,
                 true, false},
        TileCase{"gray16_deflate_predictor_16x16_sizes_as_short", 16, 1, true, 16, 16, 8, 2, false, false,
                 true, true},
        // BigTIFF tiles, Long8 tables unless asked for Long.
        TileCase{"rgb8_bigtiff_16x16", 8, 3, true, 16, 16, 1, 1, true},
        TileCase{"rgb16_big_bigtiff_lzw_predictor_32x16", 16, 3, false, 32, 16, 5, 2, true},
        TileCase{"rgba8_bigtiff_deflate_16x32_directory_first", 8, 4, true, 16, 32, 8, 1, true, false, false},
        TileCase{"gray16_big_bigtiff_16x16_long_tables_own_padding", 16, 1, false, 16, 16, 1, 1, true, false,
                 true, false, true, true}),
    [](const ::testing::TestParamInfo<TileCase>& info) { return info.param.name; });

TEST(TiffWriter, IccProfileAndExtraTagsRoundTrip) {
    TiffSpec spec;
    spec.bits = 16;
    spec.littleEndian = false;
    spec.iccProfile = {0, 0, 0, 7, 'a', 'c', 's', 'p', 0xff}; // odd length: what follows must stay aligned
    spec.extraTags = {asciiTag(305, "korvane test"), {274, TagType::Short, {6}}};
    const fs::path file = tempFile("icc");
    const TiffLayout layout = writeTiff(file, spec);
    EXPECT_LT(layout.iccOffset, layout.stripOffset);
    EXPECT_EQ(layout.stripOffset % 2, 0u);

    TiffHandle tiff = openWithLibtiff(file);
    ASSERT_TRUE(tiff);
    uint32_t iccSize = 0;
    void* icc = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc));
    const auto* iccBytes = static_cast<const uint8_t*>(icc);
    EXPECT_EQ(std::vector<uint8_t>(iccBytes, iccBytes + iccSize), spec.iccProfile);
    char* software = nullptr;
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_SOFTWARE, &software));
    EXPECT_STREQ(software, "korvane test");
    uint16_t orientation = 0;
    ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_ORIENTATION, &orientation));
    EXPECT_EQ(orientation, 6);
}

// Crafted fixtures rely on entryOffset() and putU32() landing on the right bytes.
TEST(TiffWriter, PatchingAnEntryChangesWhatLibtiffSees) {
    TiffSpec spec;
    spec.littleEndian = false;
    spec.omitTags = {284};
    std::vector<uint8_t> bytes = tiffBytes(spec);
    putU32(bytes, layoutOf(spec).entryOffset(256) + 8, 3, spec.littleEndian);
    EXPECT_THROW(layoutOf(spec).entryOffset(284), std::out_of_range);
    EXPECT_THROW(putU32(bytes, bytes.size() - 3, 0, true), std::out_of_range);

    const fs::path file = tempFile("patched");
    writeAll(file, bytes);
    TiffHandle tiff = openWithLibtiff(file);
    ASSERT_TRUE(tiff);
    uint32_t width = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 3u);
}

// The offsets of a pixel table lie where valueOffset() says, 4 or 8 bytes
// each: pointing tile 1 at tile 0's bytes makes libtiff read tile 0 twice.
TEST(TiffWriter, PatchingATileOffsetChangesWhatLibtiffReads) {
    for (const bool bigTiff : {false, true}) {
        SCOPED_TRACE(bigTiff ? "BigTIFF" : "classic");
        TiffSpec spec = imageSpec(20, 8, 8, 3, false);
        spec.tileWidth = 16;
        spec.tileLength = 16;
        spec.bigTiff = bigTiff;
        std::vector<uint8_t> bytes = tiffBytes(spec);
        const TiffLayout layout = layoutOf(spec);
        ASSERT_EQ(layout.pieceOffsets.size(), 2u);
        EXPECT_EQ(layout.entrySize, bigTiff ? 20u : 12u);
        const uint64_t second = layout.valueOffset(324) + (bigTiff ? 8 : 4);
        if (bigTiff) {
            putU64(bytes, second, layout.pieceOffsets[0], spec.littleEndian);
        } else {
            putU32(bytes, second, static_cast<uint32_t>(layout.pieceOffsets[0]), spec.littleEndian);
        }
        EXPECT_THROW(putU64(bytes, bytes.size() - 7, 0, true), std::out_of_range);

        const fs::path file = tempFile(bigTiff ? "patched_bigtiff_tiles" : "patched_tiles");
        writeAll(file, bytes);
        TiffHandle tiff = openWithLibtiff(file);
        ASSERT_TRUE(tiff);
        std::vector<uint8_t> first(layout.tileBytes), again(layout.tileBytes);
        ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), 0, first.data(), static_cast<tmsize_t>(first.size())),
                  static_cast<tmsize_t>(first.size()));
        ASSERT_EQ(TIFFReadEncodedTile(tiff.get(), 1, again.data(), static_cast<tmsize_t>(again.size())),
                  static_cast<tmsize_t>(again.size()));
        EXPECT_EQ(first, again);
    }
}

// A BigTIFF file of several GB is planned without a pixel, its strip tables
// as Long8; the same image is refused as a classic file, and so are Long
// tables whose values do not fit.
TEST(TiffWriter, BigTiffLiftsTheClassicLimit) {
    TiffSpec spec = imageSpec(40000, 30000, 16, 3, true);
    spec.rowsPerStrip = 10000;
    EXPECT_THROW(layoutOf(spec), std::invalid_argument);
    spec.bigTiff = true;
    const TiffLayout layout = layoutOf(spec);
    const uint64_t stripBytes = uint64_t{40000} * 10000 * 6;
    EXPECT_EQ(layout.stripBytes, 3 * stripBytes);
    ASSERT_EQ(layout.pieceOffsets.size(), 3u);
    EXPECT_EQ(layout.pieceOffsets[2], layout.stripOffset + 2 * stripBytes);
    EXPECT_GT(layout.pieceOffsets[2], uint64_t{1} << 32);
    EXPECT_EQ(layout.ifdOffset, layout.stripOffset + 3 * stripBytes);
    spec.bigTiffLongTables = true;
    EXPECT_THROW(layoutOf(spec), std::invalid_argument);
}

struct RefusedCase {
    std::string name;
    std::function<void(TiffSpec&)> craft;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class TiffWriterRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TiffWriterRefuses, WhatItCannotWrite) {
    TiffSpec spec;
    GetParam().craft(spec);
    EXPECT_THROW(tiffBytes(spec), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Unwritable, TiffWriterRefuses,
    ::testing::Values(RefusedCase{"tile_width_alone", [](TiffSpec& s) { s.tileWidth = 16; }},
                      RefusedCase{"tile_length_alone", [](TiffSpec& s) { s.tileLength = 16; }},
                      RefusedCase{"negative_tile_width",
                                  [](TiffSpec& s) {
                                      s.tileWidth = -16;
                                      s.tileLength = 16;
                                  }},
                      // Padding is checked like the image's samples.
                      RefusedCase{"padding_too_big_for_its_bits",
                                  [](TiffSpec& s) {
                                      s.tileWidth = 16;
                                      s.tileLength = 16;
                                      s.padding = [](int64_t, int64_t, int) -> uint32_t { return 256; };
                                  }},
                      RefusedCase{"short_tile_sizes_too_big",
                                  [](TiffSpec& s) {
                                      s.tileWidth = 65536;
                                      s.tileLength = 16;
                                      s.widthAsShort = true;
                                  }},
                      RefusedCase{"predictor_on_uncompressed_tiles",
                                  [](TiffSpec& s) {
                                      s.tileWidth = 16;
                                      s.tileLength = 16;
                                      s.predictor = 2;
                                  }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// Differencing means nothing to a reader of uncompressed strips, and a
// predictor other than 2 is crafted with extraTags: both are refused.
TEST(TiffWriter, PredictorNeedsLzwOrDeflate) {
    TiffSpec spec;
    spec.predictor = 2;
    EXPECT_THROW(layoutOf(spec), std::invalid_argument);
    spec.compression = 5;
    EXPECT_NO_THROW(layoutOf(spec));
    spec.bits = 12;
    EXPECT_THROW(layoutOf(spec), std::invalid_argument);
    spec.bits = 8;
    spec.predictor = 3;
    EXPECT_THROW(layoutOf(spec), std::invalid_argument);
}

TEST(TiffWriter, FailedWriteLeavesNoFile) {
    TiffSpec spec;
    spec.bits = 8;
    spec.pixel = [](int64_t x, int64_t y, int) -> uint32_t { return x == 2 && y == 3 ? 256 : 0; };
    const fs::path file = tempFile("refused");
    EXPECT_THROW(writeTiff(file, spec), std::invalid_argument);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THROW(writeTiff(fs::path(::testing::TempDir()) / "no such folder" / "x.tif", TiffSpec{}),
                 std::runtime_error);
}

} // namespace
} // namespace korvane::fixtures
