// The map of a white card: the card's samples as the preview takes them,
// scaled to the map's width, the tone map's bands over them, and a legend
// drawn with the built-in font.

#include "EngineTestSupport.h"

#include "base/BitmapFont.h"
#include "equalize/CardMap.h"
#include "equalize/Preview.h"
#include "equalize/ToneMap.h"
#include "tiff/TiffFile.h"

#include <map>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

using fixtures::TiffSpec;
using PixelFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int channel)>;

void openOrFail(TiffFile& tiff, const fs::path& file) {
    tiff.fi = file;
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    ASSERT_EQ(tiff.StripsProblem().message, "");
}

// Every pixel its own colour on the 8-bit scale; a 16-bit sample adds less
// than 257 to the level times 257, which the preview's v / 257 drops.
std::uint32_t level8(std::int64_t x, std::int64_t y, int channel) {
    switch (channel) {
    case 0:
        return std::uint32_t(x % 256);
    case 1:
        return std::uint32_t(y % 256);
    case 2:
        return std::uint32_t((x * 7 + y * 3) % 256);
    }
    return 255;
}

PixelFn levels(int bits) {
    return [bits](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        if (c == 3)
            return bits == 16 ? 65535 : 255;
        const std::uint32_t v = level8(x, y, c);
        // 255 * 257 is the top already.
        return bits == 16 ? v * 257 + (v < 255 ? std::uint32_t((x + y + c) % 257) : 0u) : v;
    };
}

std::uint32_t colourAt(std::int64_t x, std::int64_t y) {
    return Picture::rgb(int(level8(x, y, 0)), int(level8(x, y, 1)), int(level8(x, y, 2)));
}

// ---- The sample grid -----------------------------------------------------------

struct GridCase {
    std::string name;
    std::int64_t width, height;
    int bits, samples;
    bool littleEndian;
    std::int64_t rowsPerStrip;
    std::int64_t step;
    int gridWidth, gridHeight;
};

void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

class SampleGrid : public ::testing::TestWithParam<GridCase> {};

// The grid holds every step-th pixel of every step-th row, rows from step - 1
// for 8-bit images and from 0 for 16-bit ones, as the preview picks them: a
// preview at the same step shows the very same pixels.
TEST_P(SampleGrid, TakesThePreviewsPixelsAndAllOfThem) {
    const GridCase& c = GetParam();
    TempFolder folder;
    TiffSpec spec = imageSpec(c.width, c.height, c.bits, c.samples, c.littleEndian, levels(c.bits));
    spec.rowsPerStrip = c.rowsPerStrip;
    writeTiff(folder / "card.tif", spec);
    TiffFile card;
    openOrFail(card, folder / "card.tif");

    FaultGuard reads;
    const Picture grid = SampleGridDisk(card, c.step);
    EXPECT_LE(faults::largestRead(), std::size_t(card.BytesPerRow)) << "the grid is read row by row";
    ASSERT_EQ(grid.width(), c.gridWidth);
    ASSERT_EQ(grid.height(), c.gridHeight);
    const std::int64_t firstRow = c.bits == 16 ? 0 : c.step - 1;
    for (int y = 0; y < grid.height(); ++y)
        for (int x = 0; x < grid.width(); ++x)
            ASSERT_EQ(grid.pixel(x, y), colourAt(x * c.step, firstRow + y * c.step)) << x << ", " << y;

    // A preview whose width makes it take the same step (the cases' heights
    // give it the same step in rows).
    const Picture preview = MakeScaledPictureDisk(card, int(c.width / c.step), int(c.height));
    ASSERT_FALSE(preview.isNull());
    for (int y = 0; y < std::min(preview.height(), grid.height()); ++y)
        for (int x = 0; x < std::min(preview.width(), grid.width()); ++x)
            ASSERT_EQ(preview.pixel(x, y), grid.pixel(x, y)) << x << ", " << y;
}

INSTANTIATE_TEST_SUITE_P(
    Cards, SampleGrid,
    ::testing::Values(GridCase{"EveryPixel8", 7, 5, 8, 3, true, 0, 1, 7, 5},
                      GridCase{"EveryPixel16", 7, 5, 16, 3, false, 0, 1, 7, 5},
                      // 8-bit: columns 0, 5, ... 45, rows 4, 9, ... 29; 16-bit rows 0, 5, ... 30.
                      // 53 x 31 in steps of 4: columns 0 ... 52, rows 3 ... 27 or 0 ... 28.
                      GridCase{"StepFive8", 50, 32, 8, 3, true, 0, 5, 10, 6},
                      GridCase{"StepFive16Alpha", 50, 32, 16, 4, false, 0, 5, 10, 7},
                      GridCase{"Ragged8InStrips", 53, 31, 8, 4, false, 4, 4, 14, 7},
                      GridCase{"Ragged16InStrips", 53, 31, 16, 3, true, 3, 4, 14, 8}),
    [](const auto& info) { return info.param.name; });

// ---- The card's picture at the map's width --------------------------------------

struct MapPictureCase {
    std::string name;
    std::int64_t width, height;
    int bits;
    PixelFn pixel;
    int mapWidth;
    int pictureHeight;
    // Where map pixels come from in the card, as (map x, map y, card x, card y).
    std::vector<std::array<std::int64_t, 4>> from;
    bool everyPixelSampled = false; // every map pixel shows a sampled pixel
    int pictureWidth = 0;           // 0: mapWidth
};

void PrintTo(const MapPictureCase& c, std::ostream* out) { *out << c.name; }

class MapPicture : public ::testing::TestWithParam<MapPictureCase> {};

// Green 250 on the rows and columns the preview samples (rows from step - 1
// for 8-bit cards, from 0 for 16-bit ones), 100 everywhere else.
PixelFn onTheGrid(std::int64_t step, int bits) {
    return [step, bits](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        const std::int64_t first = bits == 16 ? 0 : step - 1;
        const bool sampled = x % step == 0 && y >= first && (y - first) % step == 0;
        const std::uint32_t level = c == 1 && sampled ? 250 : 100;
        return bits == 16 ? level * 257 : level;
    };
}

TEST_P(MapPicture, ShowsTheCardAtTheMapsWidth) {
    const MapPictureCase& c = GetParam();
    TempFolder folder;
    writeTiff(folder / "card.tif", imageSpec(c.width, c.height, c.bits, 3, true, c.pixel));
    TiffFile card;
    openOrFail(card, folder / "card.tif");

    FaultGuard reads;
    const Picture picture = cardMapPicture(card, c.mapWidth);
    EXPECT_LE(faults::largestRead(), std::size_t(card.BytesPerRow));
    ASSERT_EQ(picture.width(), c.pictureWidth > 0 ? c.pictureWidth : c.mapWidth);
    ASSERT_EQ(picture.height(), c.pictureHeight);
    for (const auto& [mx, my, cx, cy] : c.from)
        EXPECT_EQ(picture.pixel(int(mx), int(my)), colourAt(cx, cy))
            << "map (" << mx << ", " << my << ") shows card (" << cx << ", " << cy << ")";
    if (!c.everyPixelSampled)
        return;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            ASSERT_EQ(Picture::green(picture.pixel(x, y)), 250) << "map (" << x << ", " << y << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Cards, MapPicture,
    ::testing::Values(
        // Twice as wide as the card: each card pixel becomes 2 x 2.
        MapPictureCase{"SmallCardEnlarged",
                       40,
                       20,
                       8,
                       levels(8),
                       80,
                       40,
                       {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {79, 39, 39, 19}, {37, 12, 18, 6}}},
        MapPictureCase{"SmallCardEnlarged16",
                       40,
                       20,
                       16,
                       levels(16),
                       80,
                       40,
                       {{0, 0, 0, 0}, {3, 2, 1, 1}, {79, 39, 39, 19}}},
        // 300 / 64 rounds to a step of 5: a 60 x 6 grid shown 64 x 6, and
        // every map pixel one of the samples.
        MapPictureCase{"LargeCardSampledAsThePreview8", 300, 30, 8, onTheGrid(5, 8), 64, 6, {}, true},
        MapPictureCase{"LargeCardSampledAsThePreview16", 300, 30, 16, onTheGrid(5, 16), 64, 6, {}, true},
        MapPictureCase{
            "ExactFit", 64, 16, 8, levels(8), 64, 16, {{0, 0, 0, 0}, {63, 15, 63, 15}, {30, 7, 30, 7}}},
        // A tall card fits the box by its height: 64 rows, 10 / 200 x 64 = 3.2
        // columns, sampled at the step of 3 that width takes.
        MapPictureCase{
            "TallCardFitsTheBox", 10, 200, 8, levels(8), 64, 64, {{0, 0, 0, 2}, {2, 63, 9, 197}}, false, 3},
        // At the widest map a narrow, tall card makes a picture 8192 high, not
        // 8192 wide and 51 times as high.
        MapPictureCase{
            "NarrowTallCardAtTheWidest", 16, 4000, 8, levels(8), 8192, 8192, {{0, 0, 0, 0}}, false, 33}),
    [](const auto& info) { return info.param.name; });

// ---- The composed map ---------------------------------------------------------

// The colours of the eleven bands, lowest first.
std::vector<std::uint32_t> bandColours() {
    std::vector<std::uint32_t> colours;
    for (int level = 200; level <= 250; level += 5)
        colours.push_back(*ToneBandColour(level));
    return colours;
}

// A picture in vertical stripes of greens 252, 237, 212 and 150 (grey, below
// the bands), each stripe width / 4 wide.
Picture stripes(int width, int height) {
    Picture picture(width, height);
    const int greens[] = {252, 237, 212, 150};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int g = greens[std::min(3, x * 4 / width)];
            picture.setPixel(x, y, g == 150 ? 150 : 90, g, g == 150 ? 150 : 90);
        }
    return picture;
}

TEST(CardMapComposition, BandsOverThePictureAndALegendThatFits) {
    const std::vector<std::uint32_t> colours = bandColours();
    for (const int width : {kCardMapMinWidth, 100, 333, kCardMapDefaultWidth, 3000})
        for (const bool sixteenBit : {false, true}) {
            SCOPED_TRACE(::testing::Message() << width << " pixels, " << (sixteenBit ? 16 : 8) << " bits");
            const Picture picture = stripes(width, 20);
            const Picture map = composeCardMap(picture, sixteenBit);
            ASSERT_EQ(map.width(), width);
            ASSERT_GT(map.height(), 20);
            // Over the picture: the bands of 250, 235 and 210, and grey below 200.
            const int quarter = width / 4;
            EXPECT_EQ(map.pixel(quarter / 2, 10), colours[10]);
            EXPECT_EQ(map.pixel(quarter + quarter / 2, 5), colours[7]);
            EXPECT_EQ(map.pixel(2 * quarter + quarter / 2, 0), colours[2]);
            EXPECT_EQ(map.pixel(width - 1, 19), Picture::rgb(150, 150, 150));

            // Below it every band has a swatch of the same size, wholly
            // inside the map, in ascending order; and there is ink for the levels.
            std::map<std::uint32_t, int> swatchPixels;
            std::vector<std::uint32_t> order;
            int ink = 0;
            for (int y = 20; y < map.height(); ++y)
                for (int x = 0; x < map.width(); ++x) {
                    const std::uint32_t p = map.pixel(x, y);
                    ink += p == Picture::rgb(0, 0, 0);
                    if (std::find(colours.begin(), colours.end(), p) == colours.end())
                        continue;
                    EXPECT_LT(x, map.width() - 1) << "a swatch reaches the right edge";
                    if (swatchPixels[p]++ == 0)
                        order.push_back(p);
                }
            ASSERT_EQ(swatchPixels.size(), colours.size());
            for (const auto& [colour, count] : swatchPixels)
                EXPECT_EQ(count, swatchPixels.begin()->second) << std::hex << colour;
            // Read row by row, the first pixels of each swatch come lowest band first.
            std::vector<std::uint32_t> sortedByBand = order;
            std::sort(sortedByBand.begin(), sortedByBand.end(), [&](std::uint32_t a, std::uint32_t b) {
                return std::find(colours.begin(), colours.end(), a) <
                       std::find(colours.begin(), colours.end(), b);
            });
            EXPECT_EQ(order, sortedByBand);
            EXPECT_GT(ink, 0);
            // The 16-bit levels take a second line of text.
            if (sixteenBit) {
                EXPECT_GT(map.height(), composeCardMap(picture, false).height());
            }
            // Nothing drawn in the bottom right corner: the legend's margin.
            EXPECT_EQ(map.pixel(width - 1, map.height() - 1), Picture::rgb(255, 255, 255));
        }
}

// A picture narrower than the least map width is centred in it.
TEST(CardMapComposition, ANarrowPictureIsCentred) {
    const Picture picture = stripes(16, 4);
    const Picture map = composeCardMap(picture, false);
    ASSERT_EQ(map.width(), kCardMapMinWidth);
    const int left = (kCardMapMinWidth - 16) / 2;
    EXPECT_EQ(map.pixel(left - 1, 0), Picture::rgb(255, 255, 255));
    EXPECT_EQ(map.pixel(left, 0), *ToneBandColour(252));
    EXPECT_EQ(map.pixel(left + 15, 3), Picture::rgb(150, 150, 150));
    EXPECT_EQ(map.pixel(left + 16, 3), Picture::rgb(255, 255, 255));
}

// ---- The font ------------------------------------------------------------------

// Every glyph the legend needs is there, stays inside its 5 x 7 cells, and
// differs from every other; a character without one draws nothing.
TEST(BitmapFont, DrawsEveryGlyphInsideItsCellsAndEachItsOwn) {
    const std::u32string characters = U"0123456789 ≥<>()-.%×ABCDELNORTUWY";
    std::vector<std::vector<bool>> drawn;
    for (const int scale : {1, 3}) {
        for (const char32_t c : characters) {
            SCOPED_TRACE(::testing::Message()
                         << "U+" << std::hex << std::uint32_t(c) << " at scale " << scale);
            EXPECT_TRUE(hasGlyph(c));
            Picture picture(20 * scale, 20 * scale);
            drawText(picture, 2 * scale, 3 * scale, std::u32string(1, c), scale, Picture::rgb(0, 0, 0));
            std::vector<bool> cells;
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x) {
                    const bool ink = picture.pixel(x, y) == Picture::rgb(0, 0, 0);
                    const bool inside = x >= 2 * scale && x < (2 + kGlyphWidth) * scale && y >= 3 * scale &&
                                        y < (3 + kGlyphHeight) * scale;
                    if (ink && !inside)
                        ADD_FAILURE() << "ink outside the glyph's cells at " << x << ", " << y;
                    if (inside && (x - 2 * scale) % scale == 0 && (y - 3 * scale) % scale == 0)
                        cells.push_back(ink);
                }
            if (scale == 1) {
                for (std::size_t k = 0; k < drawn.size(); ++k)
                    EXPECT_NE(cells, drawn[k])
                        << "the same as U+" << std::hex << std::uint32_t(characters[k]);
                drawn.push_back(cells);
            } else {
                EXPECT_EQ(cells, drawn[characters.find(c)]) << "scaled, the glyph keeps its shape";
            }
        }
    }
    EXPECT_FALSE(hasGlyph(U'Q'));
    Picture blank(20, 20);
    drawText(blank, 0, 0, U"Q", 1, Picture::rgb(0, 0, 0));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(blank.pixel(x, y), Picture::rgb(255, 255, 255));
    EXPECT_EQ(textWidth(U"≥ 250", 1), 29);
    EXPECT_EQ(textWidth(U"≥ 250", 2), 58);
    EXPECT_EQ(textWidth(U"", 4), 0);
}

// Text that runs over the picture's edges is cut there, not written past them.
TEST(BitmapFont, ClipsAtThePicturesEdges) {
    constexpr std::uint32_t ink = Picture::rgb(0, 0, 0);
    Picture picture(8, 8);
    // An "8" at scale 2 from (-3, -4): its third row (10001) covers y 0 and 1,
    // its last cell x 5 and 6. From (5, 6) its first row (01110) starts at x 7.
    drawText(picture, -3, -4, U"888", 2, ink);
    drawText(picture, 5, 6, U"888", 2, ink);
    EXPECT_EQ(picture.pixel(5, 0), ink);
    EXPECT_EQ(picture.pixel(6, 1), ink);
    EXPECT_EQ(picture.pixel(4, 0), Picture::rgb(255, 255, 255));
    EXPECT_EQ(picture.pixel(7, 7), ink);
    fillRect(picture, -10, 3, 100, 1, Picture::rgb(1, 2, 3));
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(picture.pixel(x, 3), Picture::rgb(1, 2, 3));
    EXPECT_NE(picture.pixel(0, 4), Picture::rgb(1, 2, 3));
}

} // namespace
} // namespace korvane::fixtures
