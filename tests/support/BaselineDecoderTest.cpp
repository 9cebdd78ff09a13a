// The baseline decoder, the only reader of the Windows build, on tiled and
// BigTIFF files, RGB and greyscale: it must find the samples a fixture was
// made of, with the edge tiles' padding dropped, and where libtiff is at hand
// decode every file as libtiff does. Strips of classic files meet it in
// tests/cli/CombinationTest.cpp.

#include "TestSupport.h"
#include "TiffWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::fixtures {
namespace {

struct DecoderCase {
    std::string name;
    int bits;
    int samples;
    bool littleEndian;
    std::int64_t tileWidth, tileLength; // 0: strips of rowsPerStrip rows
    std::int64_t rowsPerStrip;
    int compression;
    int predictor;
    bool bigTiff;
    bool shortStripTables = false;
    bool bigTiffLongTables = false;
    std::int64_t width = 40, height = 30;
};

void PrintTo(const DecoderCase& c, std::ostream* out) { *out << c.name; }

// Noise in every bit of a sample, so that a sample read from a neighbour's
// place, a swapped byte or a predictor undone across a tile's edge shows.
std::uint32_t sampleOf(std::int64_t x, std::int64_t y, int channel, int bits) {
    std::uint32_t h =
        std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ std::uint32_t((channel + 1) * 83492791);
    h ^= h >> 15;
    h *= 0x2c1b3c6dU;
    h ^= h >> 12;
    return h & (bits == 16 ? 0xFFFFu : 0xFFu);
}

// What a reader must find in the file written for c.
Storage storageOf(const DecoderCase& c) {
    Storage s;
    s.compression = std::uint16_t(c.compression);
    s.predictor = std::uint16_t(c.predictor);
    s.littleEndian = c.littleEndian;
    s.bigTiff = c.bigTiff;
    if (c.tileWidth != 0) {
        s.tileWidth = std::uint32_t(c.tileWidth);
        s.tileLength = std::uint32_t(c.tileLength);
        s.strips = std::uint32_t(((c.width + c.tileWidth - 1) / c.tileWidth) *
                                 ((c.height + c.tileLength - 1) / c.tileLength));
    } else {
        const std::int64_t rows = c.rowsPerStrip == 0 ? c.height : c.rowsPerStrip;
        s.rowsPerStrip = std::uint32_t(rows);
        s.strips = std::uint32_t((c.height + rows - 1) / rows);
    }
    return s;
}

class BaselineDecoder : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(BaselineDecoder, ReadsTheSamplesWrittenAsLibtiffDoes) {
    const DecoderCase& c = GetParam();
    TempFolder folder;
    TiffSpec spec = imageSpec(c.width, c.height, c.bits, c.samples, c.littleEndian,
                              [bits = c.bits](std::int64_t x, std::int64_t y, int channel) {
                                  return sampleOf(x, y, channel, bits);
                              });
    spec.tileWidth = c.tileWidth;
    spec.tileLength = c.tileLength;
    spec.rowsPerStrip = c.rowsPerStrip;
    spec.compression = c.compression;
    spec.predictor = c.predictor;
    spec.bigTiff = c.bigTiff;
    spec.shortStripTables = c.shortStripTables;
    spec.bigTiffLongTables = c.bigTiffLongTables;
    // One sample a pixel, or two, is greyscale with black at 0.
    const std::uint16_t photometric = c.samples <= 2 ? 1 : 2;
    spec.photometric = photometric;
    const fs::path file = folder / "image.tif";
    writeTiff(file, spec);

    const DecodedImage image = readWithBaselineDecoder(file);
    EXPECT_EQ(image.storage, storageOf(c));
    ASSERT_EQ(image.width, std::uint32_t(c.width));
    ASSERT_EQ(image.height, std::uint32_t(c.height));
    EXPECT_EQ(image.bits, c.bits);
    ASSERT_EQ(image.samples, c.samples);
    EXPECT_EQ(image.photometric, photometric);
    ASSERT_EQ(image.values.size(), std::size_t(c.width * c.height * c.samples));
    std::size_t differ = 0;
    for (std::int64_t y = 0; y < c.height; ++y)
        for (std::int64_t x = 0; x < c.width; ++x)
            for (int ch = 0; ch < c.samples; ++ch)
                if (image.at(x, y, ch) != sampleOf(x, y, ch, c.bits) && ++differ <= 3)
                    ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << image.at(x, y, ch)
                                  << " instead of " << sampleOf(x, y, ch, c.bits);
    EXPECT_EQ(differ, 0u);

    if (readsWithLibtiff()) {
        SCOPED_TRACE("against libtiff");
        const DecodedImage reference = readIndependently(file);
        EXPECT_EQ(image.storage, reference.storage);
        EXPECT_TRUE(image == reference) << "the baseline decoder and libtiff differ";
    }
}

// 40 x 30 pixels unless told: 16 x 16 tiles leave edge tiles on the right and
// at the bottom, 8 x 10 divide the image, 48 x 32 hold it in one tile whose
// tables fit in their entries.
INSTANTIATE_TEST_SUITE_P(
    TilesAndBigTiff, BaselineDecoder,
    ::testing::Values(
        DecoderCase{"Rgb8Tiles16x16", 8, 3, true, 16, 16, 0, 1, 1, false},
        DecoderCase{"Rgb16BigEndianTiles16x16", 16, 3, false, 16, 16, 0, 1, 1, false},
        DecoderCase{"Rgba8Tiles8x10", 8, 4, true, 8, 10, 0, 1, 1, false},
        DecoderCase{"Rgb8LzwTiles32x16ShortTables", 8, 3, true, 32, 16, 0, 5, 1, false, true},
        DecoderCase{"Rgba16BigEndianLzwPredictorTiles16x16", 16, 4, false, 16, 16, 0, 5, 2, false},
        DecoderCase{"Rgb16DeflatePredictorOneTile48x32", 16, 3, true, 48, 32, 0, 8, 2, false},
        DecoderCase{"Rgba8OldDeflatePredictorTiles16x32", 8, 4, false, 16, 32, 0, 32946, 2, false},
        // 240 x 100 samples of noise in one tile: its LZW table fills and is
        // cleared several times.
        DecoderCase{"Rgb16LzwOneTileTableFills", 16, 3, false, 256, 112, 0, 5, 1, false, false, false, 240,
                    100},
        // BigTIFF: one strip's tables inline in their 8-byte value fields,
        // several strips' tables apart, as Long8, Long or Short.
        DecoderCase{"Rgb8BigTiffOneStrip", 8, 3, true, 0, 0, 0, 1, 1, true},
        DecoderCase{"Rgb16BigEndianBigTiffStrips", 16, 3, false, 0, 0, 7, 1, 1, true},
        DecoderCase{"Rgba8BigTiffLzwPredictorStrips", 8, 4, true, 0, 0, 4, 5, 2, true},
        DecoderCase{"Rgb16BigTiffDeflateLongTables", 16, 3, true, 0, 0, 8, 8, 1, true, false, true},
        DecoderCase{"Rgb8BigEndianBigTiffShortTables", 8, 3, false, 0, 0, 16, 1, 1, true, true},
        DecoderCase{"Rgb16BigTiffTiles16x16", 16, 3, true, 16, 16, 0, 1, 1, true},
        DecoderCase{"Rgba16BigEndianBigTiffLzwPredictorTiles32x16", 16, 4, false, 32, 16, 0, 5, 2, true},
        DecoderCase{"Rgb8BigTiffDeflateTiles16x32LongTables", 8, 3, true, 16, 32, 0, 8, 1, true, false, true},
        // Greyscale: one sample a pixel or two, which the predictor and the
        // edge tiles' rows count by.
        DecoderCase{"Grey8Tiles16x16", 8, 1, true, 16, 16, 0, 1, 1, false},
        DecoderCase{"Grey16BigEndianLzwPredictorTiles32x16", 16, 1, false, 32, 16, 0, 5, 2, false},
        DecoderCase{"GreyAlpha8DeflatePredictorTiles16x32", 8, 2, true, 16, 32, 0, 8, 2, false},
        DecoderCase{"GreyAlpha16BigEndianTiles8x10", 16, 2, false, 8, 10, 0, 1, 1, false},
        DecoderCase{"Grey8LzwPredictorOneTileTableFills", 8, 1, true, 256, 112, 0, 5, 2, false, false, false,
                    240, 100},
        DecoderCase{"Grey16BigTiffDeflatePredictorStrips", 16, 1, true, 0, 0, 7, 8, 2, true},
        DecoderCase{"GreyAlpha8BigEndianBigTiffShortTables", 8, 2, false, 0, 0, 16, 1, 1, true, true},
        DecoderCase{"GreyAlpha16BigTiffLzwPredictorTiles16x16LongTables", 16, 2, true, 16, 16, 0, 5, 2, true,
                    false, true}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
