// The map of a uniformity check: cells in the colours of a fixed scale of
// lightness falls, their L* written in them where it fits, the darkest cell
// framed, and a legend of the scale, the figures and the limits. Read back
// from the picture and from its PNG file (with libpng, a reader that is not
// the writer, where the build has it); text is found by matching the
// built-in font's glyphs, the font being tested on its own.

#include "EngineTestSupport.h"

#include "PngFile.h"
#include "base/BitmapFont.h"
#include "equalize/UniformityMap.h"

#if KORVANE_TEST_LIBPNG
#include <png.h>
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

constexpr std::uint32_t kBlack = Picture::rgb(0, 0, 0);
constexpr std::uint32_t kWhite = Picture::rgb(255, 255, 255);

// The scale as the map's documentation gives it: where each band of falls
// (100 - L*) starts, its colour and the colour of figures written on it.
struct Band {
    double lowest;
    std::uint32_t colour;
    std::uint32_t ink;
    std::u32string label;
};
const std::vector<Band> kScale = {
    {0.0, Picture::rgb(26, 152, 80), kWhite, U"≥ 0"},   {0.5, Picture::rgb(145, 207, 96), kBlack, U"≥ 0.5"},
    {1.0, Picture::rgb(217, 239, 139), kBlack, U"≥ 1"}, {2.0, Picture::rgb(254, 224, 139), kBlack, U"≥ 2"},
    {4.0, Picture::rgb(252, 141, 89), kBlack, U"≥ 4"},  {8.0, Picture::rgb(215, 48, 39), kWhite, U"≥ 8"},
};
constexpr std::uint32_t kMet = Picture::rgb(26, 152, 80);
constexpr std::uint32_t kNotMet = Picture::rgb(215, 48, 39);
constexpr std::uint32_t kUnknown = Picture::rgb(170, 170, 170);

const Band& bandOf(double fall) {
    std::size_t k = 0;
    while (k + 1 < kScale.size() && fall >= kScale[k + 1].lowest)
        ++k;
    return kScale[k];
}

std::u32string wide(const std::string& text) {
    std::u32string w;
    for (const char c : text)
        w += char32_t(c);
    return w;
}

std::u32string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return wide(text);
}

// Pixels as 0xFFRRGGBB, from a Picture or from a decoded PNG.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;

    std::uint32_t at(int x, int y) const { return rgb[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    bool operator==(const Pixels&) const = default;
};

Pixels pixelsOf(const Picture& picture) {
    Pixels p{picture.width(), picture.height(), {}};
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            p.rgb.push_back(picture.pixel(x, y));
    return p;
}

#if KORVANE_TEST_LIBPNG
Pixels readPng(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.string().c_str())) {
        ADD_FAILURE() << "libpng cannot read " << file << ": " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng cannot read " << file << ": " << image.message;
        return {};
    }
    Pixels p{int(image.width), int(image.height), {}};
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3)
        p.rgb.push_back(Picture::rgb(bytes[i], bytes[i + 1], bytes[i + 2]));
    return p;
}
#endif

// The map as a reader sees it: from its PNG file where libpng can read it
// back, which must then hold the picture's every pixel.
Pixels readBack(const Picture& map) {
    const Pixels drawn = pixelsOf(map);
    TempFolder folder;
    const fs::path file = folder / "map.png";
    cli::writePng(map, file);
#if KORVANE_TEST_LIBPNG
    const Pixels decoded = readPng(file);
    EXPECT_TRUE(decoded == drawn) << "the PNG holds the picture, pixel for pixel";
    return decoded;
#else
    EXPECT_GT(fs::file_size(file), 8u);
    return drawn;
#endif
}

struct Rect {
    int x0, y0, x1, y1; // x1 and y1 past the last
};

struct Found {
    int x, y, scale;
};

// Where text lies in region drawn in ink at some scale from 1 to 8: every
// cell of its glyphs ink exactly where the font has ink, and nothing of ink
// in the region in the two cells before it nor in the after cells after it
// (ten, so that "DELTA L" is not found inside "DELTA L 4.5"). Cells are sampled at
// their first and last pixel, so that text is found where its cells begin.
std::vector<Found> findText(const Pixels& p, const Rect& region, std::u32string_view text, std::uint32_t ink,
                            int after = 10) {
    std::vector<Found> found;
    for (int s = 1; s <= 8; ++s) {
        const int cells = textWidth(text, 1);
        Picture pattern(cells, kGlyphHeight);
        drawText(pattern, 0, 0, text, 1, kBlack);
        auto isInk = [&](int x, int y) {
            return x >= region.x0 && x < region.x1 && p.inside(x, y) && p.at(x, y) == ink;
        };
        for (int y = region.y0; y + kGlyphHeight * s <= region.y1; ++y)
            for (int x = region.x0; x + cells * s <= region.x1; ++x) {
                bool match = true;
                for (int r = 0; r < kGlyphHeight && match; ++r)
                    for (int c = -2; c < cells + after && match; ++c) {
                        const bool want = c >= 0 && c < cells && pattern.pixel(c, r) == kBlack;
                        match = isInk(x + c * s, y + r * s) == want &&
                                isInk(x + c * s + s - 1, y + r * s + s - 1) == want;
                    }
                if (match)
                    found.push_back({x, y, s});
            }
        if (!found.empty())
            break;
    }
    return found;
}

// The single place of text in region, or a failure.
std::optional<Found> findOnce(const Pixels& p, const Rect& region, std::u32string_view text,
                              std::uint32_t ink) {
    const std::vector<Found> found = findText(p, region, text, ink);
    if (found.size() != 1) {
        std::string name;
        for (const char32_t c : text)
            name += c < 128 ? char(c) : '?';
        ADD_FAILURE() << "\"" << name << "\" found " << found.size() << " times";
        return std::nullopt;
    }
    return found[0];
}

// The colours met going left from (x, y) across at most distance pixels,
// each run of one colour once, white skipped.
std::vector<std::uint32_t> coloursLeftOf(const Pixels& p, int x, int y, int distance) {
    std::vector<std::uint32_t> colours;
    for (int k = x - 1; k >= std::max(0, x - distance); --k) {
        const std::uint32_t c = p.at(k, y);
        if (c != kWhite && (colours.empty() || colours.back() != c))
            colours.push_back(c);
    }
    return colours;
}

// ---- The grid and its legend ----------------------------------------------------

// The falls below the brightest cell that the cells take in turn, row after
// row: each band's edges from both sides, and one far past the last.
const std::vector<double> kFalls = {0.0, 0.49, 0.5, 0.99, 1.0, 1.99, 2.0, 3.99, 4.0, 7.99, 8.0, 25.0};

struct MapCase {
    std::string name;
    int cells;
    std::int64_t imageWidth, imageHeight;
    int side;
    int gridWidth, gridHeight; // of the grid's picture
    bool figuresInCells;
    std::optional<double> colourSpread;
    std::vector<MapLimit> limits;
};

void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

UniformityFigures figuresFor(const MapCase& c) {
    UniformityFigures f;
    const int n = c.cells;
    double largest = -1.0;
    for (int k = 0; k < n * n; ++k) {
        const double fall = kFalls[std::size_t(k) % kFalls.size()];
        f.lightness.push_back(100.0 - fall);
        if (fall > largest) {
            largest = fall;
            f.darkestX = k % n;
            f.darkestY = k / n;
        }
    }
    f.deltaL = largest;
    f.nonUniformity = 12.3;
    f.darkestPercent = 87.7;
    f.colourSpread = c.colourSpread;
    return f;
}

class UniformityMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(UniformityMap, ShowsEachCellsBandItsFigureTheDarkestAndTheLegend) {
    const MapCase& c = GetParam();
    UniformityGrid grid;
    grid.cells = c.cells;
    grid.means.assign(std::size_t(c.cells * c.cells), {0.5, 0.5, 0.5});
    const UniformityFigures figures = figuresFor(c);

    const Picture map = uniformityMapPicture(grid, figures, c.limits, c.imageWidth, c.imageHeight, c.side);
    ASSERT_FALSE(map.isNull());
    const Pixels p = readBack(map);
    ASSERT_GE(p.width, std::max(c.gridWidth, kCardMapMinWidth));
    if (c.gridWidth >= 512) {
        EXPECT_EQ(p.width, c.gridWidth) << "a wide grid leaves the legend room enough";
    }
    ASSERT_GT(p.height, c.gridHeight) << "a legend follows the grid";
    const int left = (p.width - c.gridWidth) / 2;
    if (left > 0) {
        EXPECT_EQ(p.at(left - 1, 0), kWhite) << "the grid is centred over a wider legend";
        EXPECT_EQ(p.at(left + c.gridWidth, 0), kWhite);
    }

    // Every cell in its band's colour, with nothing else in it but its figure
    // in the band's ink, or the darkest cell's frame.
    const int n = c.cells;
    int written = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(::testing::Message() << "cell " << i << ", " << j);
            const Rect cell{left + int(std::int64_t(i) * c.gridWidth / n),
                            int(std::int64_t(j) * c.gridHeight / n),
                            left + int(std::int64_t(i + 1) * c.gridWidth / n),
                            int(std::int64_t(j + 1) * c.gridHeight / n)};
            const double lightness = figures.lightness[std::size_t(j * n + i)];
            const Band& band = bandOf(100.0 - lightness);
            const bool darkest = i == figures.darkestX && j == figures.darkestY;
            std::map<std::uint32_t, int> counts;
            for (int y = cell.y0; y < cell.y1; ++y)
                for (int x = cell.x0; x < cell.x1; ++x)
                    ++counts[p.at(x, y)];
            ASSERT_FALSE(counts.empty()) << "at least a pixel a cell";
            const auto most =
                std::max_element(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
            EXPECT_EQ(most->first, band.colour) << std::hex << most->first;
            for (const auto& [colour, count] : counts)
                EXPECT_TRUE(colour == band.colour || colour == band.ink ||
                            (darkest && (colour == kBlack || colour == kWhite)))
                    << std::hex << colour;
            const bool roomy = cell.x1 - cell.x0 >= 5 && cell.y1 - cell.y0 >= 5;
            if (darkest && roomy) {
                EXPECT_EQ(p.at(cell.x0, cell.y0), kBlack) << "the darkest cell is framed";
                EXPECT_EQ(p.at(cell.x1 - 1, cell.y1 - 1), kBlack);
                EXPECT_EQ(p.at(cell.x0, (cell.y0 + cell.y1) / 2), kBlack);
            } else {
                EXPECT_EQ(p.at(cell.x0, cell.y0), band.colour) << "no other cell is framed";
            }
            if (c.figuresInCells) {
                const std::vector<Found> text = findText(p, cell, oneDecimal(lightness), band.ink, 2);
                ASSERT_EQ(text.size(), 1u) << "L* to one decimal in the cell";
                written += counts[band.ink] > 0;
            } else if (!darkest) {
                EXPECT_EQ(counts.count(band.ink), 0u) << "no figure where none fits";
            }
        }
    if (c.figuresInCells) {
        EXPECT_EQ(written, n * n);
    }

    // The frame of the darkest cell: black on its edge, white inside it,
    // then the cell's colour.
    {
        const int i = figures.darkestX, j = figures.darkestY;
        const int x0 = left + int(std::int64_t(i) * c.gridWidth / n);
        const int x1 = left + int(std::int64_t(i + 1) * c.gridWidth / n);
        const int y0 = int(std::int64_t(j) * c.gridHeight / n),
                  y1 = int(std::int64_t(j + 1) * c.gridHeight / n);
        if (x1 - x0 >= 5 && y1 - y0 >= 5) {
            std::vector<std::uint32_t> inward;
            for (int x = x0; x < x1 && inward.size() < 3; ++x)
                if (inward.empty() || inward.back() != p.at(x, y0 + (y1 - y0) / 4))
                    inward.push_back(p.at(x, y0 + (y1 - y0) / 4));
            EXPECT_EQ(inward, (std::vector<std::uint32_t>{kBlack, kWhite, bandOf(figures.deltaL).colour}));
        }
    }

    // The legend, below the grid on white.
    const Rect legend{0, c.gridHeight, p.width, p.height};
    for (int x = 0; x < p.width; ++x)
        ASSERT_EQ(p.at(x, c.gridHeight), kWhite) << "the legend's margin, at " << x;
    const std::optional<Found> title = findOnce(p, legend, U"DELTA L", kBlack);
    ASSERT_TRUE(title);
    const int s = title->scale;
    EXPECT_EQ(s, std::max(1, std::max(c.gridWidth, kCardMapMinWidth) / 512))
        << "the legend grows with the map";
    // Each band's label after a swatch of its colour, in a grey edge; in the
    // scale's order.
    Found last = *title;
    for (const Band& band : kScale) {
        const std::optional<Found> label = findOnce(p, legend, band.label, kBlack);
        ASSERT_TRUE(label);
        EXPECT_EQ(label->scale, s);
        const std::vector<std::uint32_t> before = coloursLeftOf(p, label->x, label->y + 3 * s, 8 * s);
        ASSERT_GE(before.size(), 2u);
        EXPECT_EQ(before[1], band.colour) << "a swatch of the band's colour before its label";
        EXPECT_TRUE(label->y > last.y || (label->y == last.y && label->x > last.x)) << "the scale in order";
        last = *label;
    }

    // The figures, in a row of their own.
    std::vector<std::u32string> texts{U"NU 12.3%", U"DELTA L " + oneDecimal(figures.deltaL), U"LOW 87.7%"};
    if (c.colourSpread)
        texts.push_back(U"COLOUR " + oneDecimal(*c.colourSpread) + U"%");
    else
        EXPECT_TRUE(findText(p, legend, U"COLOUR", kBlack).empty()) << "no colour spread, none shown";
    std::optional<Found> low;
    for (const std::u32string& text : texts) {
        const std::optional<Found> figure = findOnce(p, legend, text, kBlack);
        ASSERT_TRUE(figure);
        EXPECT_GT(figure->y, last.y) << "the figures below the scale";
        if (text.starts_with(U"LOW"))
            low = figure;
    }
    // The darkest cell's frame, in small, before its share of the light.
    ASSERT_TRUE(low);
    const std::vector<std::uint32_t> before = coloursLeftOf(p, low->x, low->y + 3 * s, 8 * s);
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(before[0], kBlack);
    EXPECT_EQ(before[1], bandOf(figures.deltaL).colour);

    // Each limit after its verdict's swatch, in the order given.
    std::optional<Found> previous;
    for (const MapLimit& limit : c.limits) {
        char number[32];
        std::snprintf(number, sizeof number, "%.2f", limit.limit);
        std::string value = number;
        if (value.back() == '0')
            value.pop_back();
        const std::u32string name = limit.figure == MapFigure::NonUniformity ? U"NU"
                                    : limit.figure == MapFigure::DeltaL      ? U"DELTA L"
                                                                             : U"COLOUR";
        const std::u32string text =
            name + U" " + wide(value) + (limit.figure == MapFigure::DeltaL ? U"" : U"%");
        const std::optional<Found> entry = findOnce(p, legend, text, kBlack);
        ASSERT_TRUE(entry);
        EXPECT_GT(entry->y, low->y) << "the limits below the figures";
        if (previous) {
            EXPECT_TRUE(entry->y > previous->y || (entry->y == previous->y && entry->x > previous->x));
        }
        previous = entry;
        const std::uint32_t colour = !limit.met ? kUnknown : *limit.met ? kMet : kNotMet;
        const Rect swatch{entry->x - 12 * s, entry->y, entry->x - 3 * s, entry->y + kGlyphHeight * s};
        int inColour = 0, marks = 0, other = 0;
        for (int y = swatch.y0; y < swatch.y1; ++y)
            for (int x = swatch.x0; x < swatch.x1; ++x) {
                const std::uint32_t q = p.at(x, y);
                inColour += q == colour;
                marks += q == kWhite;
                other += q != colour && q != kWhite;
            }
        EXPECT_EQ(other, 0);
        EXPECT_GT(inColour, marks);
        EXPECT_EQ(marks > 0, !limit.met || !*limit.met) << "a mark where the limit is not met";
        if (limit.met && !*limit.met) {
            EXPECT_EQ(findText(p, swatch, U"×", kWhite).size(), 1u);
        }
        if (!limit.met) {
            EXPECT_EQ(findText(p, swatch, U"-", kWhite).size(), 1u);
        }
    }

    // Nothing drawn in the bottom right corner: the legend's margin.
    EXPECT_EQ(p.at(p.width - 1, p.height - 1), kWhite);
}

const std::vector<MapLimit> kLimits = {
    {MapFigure::NonUniformity, 10.0, false},
    {MapFigure::DeltaL, 2.25, true},
    {MapFigure::ColourSpread, 5.0, std::nullopt},
    {MapFigure::NonUniformity, 15.0, true},
};

INSTANTIATE_TEST_SUITE_P(
    Grids, UniformityMap,
    ::testing::Values(
        // 93 pixels a cell: the figures at the largest scale that fits, 2.
        MapCase{"ElevenCellsAtTheDefaultWidth", 11, 4000, 4000, kCardMapDefaultWidth, 1024, 1024, true, 2.1,
                kLimits},
        MapCase{"ThreeLargeCells", 3, 5000, 5000, kCardMapDefaultWidth, 1024, 1024, true, std::nullopt,
                kLimits},
        // 16 x 12 pixels a cell hold no "100.0".
        MapCase{"SixtyFourCellsWithoutRoom", 64, 1024, 768, kCardMapDefaultWidth, 1024, 768, false, 0.5, {}},
        MapCase{"FiveCellsLandscape", 5, 3000, 2000, 300, 300, 200, true, 3.25, kLimits},
        MapCase{"FourCellsPortrait", 4, 1000, 2000, 512, 256, 512, true, std::nullopt, {kLimits[1]}},
        // The narrowest map: 21 pixels a cell, no figures, a legend wider
        // than the grid.
        MapCase{"ThreeCellsAtTheNarrowest", 3, 600, 600, kCardMapMinWidth, 64, 64, false, 12.5, kLimits},
        // A strip of an image: still a pixel a cell, too low for a frame.
        MapCase{"AStripStillAPixelACell", 3, 3000, 10, kCardMapMinWidth, 64, 3, false, std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

// ---- The scale and what cannot be drawn --------------------------------------------

TEST(UniformityMapScale, BandsAsDocumented) {
    const std::span<const LightnessBand> bands = lightnessBands();
    ASSERT_EQ(bands.size(), kScale.size());
    for (std::size_t k = 0; k < bands.size(); ++k) {
        EXPECT_EQ(bands[k].lowest, kScale[k].lowest);
        EXPECT_EQ(bands[k].colour, kScale[k].colour);
        EXPECT_EQ(bands[k].ink, kScale[k].ink);
        EXPECT_EQ(std::u32string(bands[k].label), kScale[k].label);
    }
    for (const double fall : {-1.0, 0.0, 0.4999, 0.5, 1.0, 1.5, 2.0, 3.9, 4.0, 7.999, 8.0, 100.0})
        EXPECT_EQ(lightnessBandOf(fall).colour, bandOf(fall).colour) << fall;
}

TEST(UniformityMapScale, NothingToDrawGivesANullPicture) {
    UniformityGrid grid;
    grid.cells = 3;
    grid.means.assign(9, {0.5, 0.5, 0.5});
    UniformityFigures figures;
    figures.lightness.assign(9, 100.0);
    EXPECT_FALSE(uniformityMapPicture(grid, figures, {}, 30, 30, 64).isNull());
    EXPECT_TRUE(uniformityMapPicture(grid, figures, {}, 30, 30, 0).isNull());
    EXPECT_TRUE(uniformityMapPicture(grid, figures, {}, 0, 30, 64).isNull());
    EXPECT_TRUE(uniformityMapPicture(grid, figures, {}, 30, 0, 64).isNull());
    figures.lightness.pop_back();
    EXPECT_TRUE(uniformityMapPicture(grid, figures, {}, 30, 30, 64).isNull());
}

} // namespace
} // namespace korvane::fixtures
