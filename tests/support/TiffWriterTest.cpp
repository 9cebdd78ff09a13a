#include "TiffWriter.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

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
    }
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
        LayoutCase{"gray16_deflate_predictor_odd_directory", 16, 1, true, 3, false, true, 8, 2}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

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
