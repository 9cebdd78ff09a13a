// Writing a tiled image back into a copy: the rows given land in the
// subject's tiles, uncompressed or encoded as the subject's are, in its
// tiling, byte order and kind of TIFF; the padding of edge tiles keeps the
// subject's samples; a SHORT tile table that cannot hold a moved tile, and a
// classic TIFF whose copy would outgrow 4 GB, are refused rather than
// written wrong. Read back by the tests' baseline decoder, in whole tiles.

#include "EngineTestSupport.h"

#include "tiff/Faults.h"
#include "tiff/IoError.h"
#include "tiff/PixelCopy.h"

#include <random>

namespace korvane::fixtures {
namespace {

enum class Expect { Written, TableShort, TooLarge };

struct TileCase {
    std::string name;
    int compression;
    int predictor;
    bool littleEndian;
    int bits;
    int samples;
    std::int64_t width, height;
    std::int64_t tile; // 0: strips of 8 rows
    bool noise;        // rows that compress worse than the subject's
    bool bigTiff;
    bool shortTables; // with tag values after the tiles, so that a moved tile lies beyond 65535
    bool lowLimit;    // a classic TIFF's addresses end just after the subject
    Expect expect = Expect::Written;
};

void PrintTo(const TileCase& c, std::ostream* out) { *out << c.name; }

std::uint32_t newSample(std::int64_t x, std::int64_t y, int channel, int bits, bool noise,
                        std::mt19937& random) {
    const std::uint32_t mask = bits == 16 ? 0xFFFF : 0xFF;
    return noise ? std::uint32_t(random()) & mask : std::uint32_t(x / 4 + y / 4 + channel * 7) & mask;
}

class TileWriting : public ::testing::TestWithParam<TileCase> {
protected:
    void TearDown() override { faults::clear(); }
};

TEST_P(TileWriting, RowsLandInTheSubjectsStorageAndEdgeTilesKeepTheirPadding) {
    const TileCase& c = GetParam();
    TempFolder folder;
    // A smooth subject, whose tiles or strips compress well.
    TiffSpec spec =
        imageSpec(c.width, c.height, c.bits, c.samples, c.littleEndian,
                  [](std::int64_t x, std::int64_t y, int ch) { return std::uint32_t(x + y + ch) & 0xFF; });
    spec.tileWidth = spec.tileLength = c.tile;
    spec.rowsPerStrip = c.tile == 0 ? 8 : 0;
    spec.compression = c.compression;
    spec.predictor = c.predictor;
    spec.bigTiff = c.bigTiff;
    spec.shortStripTables = c.shortTables;
    if (c.shortTables)
        spec.extraTags.push_back({65000, TagType::Undefined, std::vector<std::uint32_t>(70000, 0x5A)});
    const fs::path subject = folder / "subject.tif", output = folder / "copy.tif";
    writeTiff(subject, spec);

    TiffFile source;
    source.fi = subject;
    const Problem opened = OpenChecked(source, StripRule::Strips);
    ASSERT_FALSE(opened) << opened.message;
    if (c.lowLimit) {
        faults::Plan plan;
        plan.classicTiffEnd = fs::file_size(subject) + 64;
        faults::set(plan);
    }

    // The new rows, as samples and in the file's byte order.
    std::mt19937 random(7);
    const auto perRow = std::size_t(c.width * c.samples);
    std::vector<std::uint32_t> samples(perRow * std::size_t(c.height));
    for (std::int64_t y = 0; y < c.height; ++y)
        for (std::int64_t x = 0; x < c.width; ++x)
            for (int ch = 0; ch < c.samples; ++ch)
                samples[std::size_t(y) * perRow + std::size_t(x * c.samples + ch)] =
                    newSample(x, y, ch, c.bits, c.noise, random);
    auto rowBytes = [&](std::int64_t y) {
        std::vector<std::uint8_t> row;
        for (std::size_t i = 0; i < perRow; ++i) {
            const std::uint32_t v = samples[std::size_t(y) * perRow + i];
            if (c.bits == 8)
                row.push_back(std::uint8_t(v));
            else if (c.littleEndian)
                row.insert(row.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
            else
                row.insert(row.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        }
        return row;
    };

    Problem problem;
    try {
        BinaryStream out(output, BinaryStream::Mode::CreateExclusive);
        PixelCopy copy(source, out);
        for (std::int64_t y = 0; y < c.height; ++y)
            copy.write(y, rowBytes(y));
        problem = copy.finish();
        out.close();
    } catch (const TooLargeForTiff& e) {
        problem = problemOf(e);
    }
    switch (c.expect) {
    case Expect::TooLarge:
        EXPECT_EQ(problem.code, ProblemCode::TooLargeForTiff) << problem.message;
        EXPECT_EQ(problem.message,
                  "The corrected copy would be larger than 4 GB, more than a classic TIFF file "
                  "can address; save the original as BigTIFF to correct it.");
        return;
    case Expect::TableShort:
        EXPECT_EQ(problem.code, ProblemCode::StripTableShort) << problem.message;
        EXPECT_EQ(problem.message.rfind("The tile table is of SHORT values and cannot hold where tile ", 0),
                  0u)
            << problem.message;
        return;
    case Expect::Written:
        break;
    }
    ASSERT_FALSE(problem) << problem.message;

    // The copy is stored as the subject is, and holds the new rows.
    const DecodedImage before = readIndependently(subject), after = readIndependently(output);
    EXPECT_EQ(after.storage, before.storage);
    EXPECT_EQ(after.width, std::uint32_t(c.width));
    EXPECT_EQ(after.height, std::uint32_t(c.height));
    EXPECT_TRUE(after.values == samples) << independentReaderName();
    if (c.tile == 0)
        return;

    // Whole tiles: inside the image the new rows, beyond it the subject's padding.
    const DecodedImage wholeBefore = readWithBaselineDecoder(subject, true);
    const DecodedImage wholeAfter = readWithBaselineDecoder(output, true);
    ASSERT_EQ(wholeAfter.width, wholeBefore.width);
    ASSERT_EQ(wholeAfter.height, wholeBefore.height);
    std::size_t padding = 0, wrong = 0;
    for (std::int64_t y = 0; y < std::int64_t(wholeAfter.height); ++y)
        for (std::int64_t x = 0; x < std::int64_t(wholeAfter.width); ++x)
            for (int ch = 0; ch < c.samples; ++ch) {
                const bool inside = x < c.width && y < c.height;
                const std::uint32_t expected =
                    inside ? samples[std::size_t(y) * perRow + std::size_t(x * c.samples + ch)]
                           : wholeBefore.at(x, y, ch);
                padding += inside ? 0 : 1;
                wrong += wholeAfter.at(x, y, ch) != expected ? 1 : 0;
            }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(padding > 0, c.width % c.tile != 0 || c.height % c.tile != 0);
}

std::vector<TileCase> tileCases() {
    using E = Expect;
    return {
        // Tiles of 16 that divide the image: no padding.
        {"UncompressedDividing", 1, 1, true, 8, 3, 48, 32, 16, false, false, false, false},
        // 37 x 21 in tiles of 16: padding at the right and at the bottom.
        {"UncompressedEdges", 1, 1, true, 16, 3, 37, 21, 16, false, false, false, false},
        {"UncompressedBigEndianAlpha", 1, 1, false, 16, 4, 37, 21, 32, false, false, false, false},
        {"DeflatePredictorEdgesFitInPlace", 8, 2, true, 16, 3, 37, 21, 16, false, false, false, false},
        {"LzwNoiseOutgrowsItsPlaces", 5, 1, true, 8, 4, 37, 21, 16, true, false, false, false},
        {"LzwPredictorBigEndian", 5, 2, false, 16, 4, 50, 40, 32, true, false, false, false},
        {"OldDeflateOneTileLargerThanTheImage", 32946, 2, true, 8, 3, 10, 7, 16, true, false, false, false},
        {"BigTiffTiledDeflate", 8, 2, true, 16, 3, 37, 21, 16, true, true, false, false},
        {"BigTiffTiledBigEndianUncompressed", 1, 1, false, 8, 3, 37, 21, 16, false, true, false, false},
        {"BigTiffStripsLzw", 5, 2, false, 16, 3, 37, 21, 0, true, true, false, false},
        {"ShortTileTablesThatHold", 8, 1, true, 8, 3, 37, 21, 16, false, false, true, false},
        {"ShortTileTablesThatCannot", 5, 1, true, 8, 3, 37, 21, 16, true, false, true, false, E::TableShort},
        // A copy that outgrows a classic TIFF's addresses fails, tiles or
        // strips; a BigTIFF has room.
        {"ClassicTilesPastTheirAddresses", 5, 1, true, 8, 3, 37, 21, 16, true, false, false, true,
         E::TooLarge},
        {"ClassicStripsPastTheirAddresses", 8, 1, false, 16, 3, 37, 21, 0, true, false, false, true,
         E::TooLarge},
        {"BigTiffPastAClassicTiffsAddresses", 5, 1, true, 8, 3, 37, 21, 16, true, true, false, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Tiles, TileWriting, ::testing::ValuesIn(tileCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
