/*
 * Samples a card at a fixed step into a coarse grid, scales that grid to a box of the wanted side,
 * and sets such a picture above a legend of colour swatches. The plain, smoothed and colour cast
 * pictures fill the grid differently but share cardMapStep() and scaleCardGrid(), so that they
 * show the same places of the card. The smoothed and cast pictures go down the card through a
 * SmoothedCard, which must move on for every row, sampled or not. The compose functions work on a
 * finished picture and need no card; they settle the legend's layout first, because its height is
 * part of the map's.
 */
#include "CardMap.h"

#include "Preview.h"
#include "SmoothedCard.h"
#include "ToneMap.h"
#include "base/BitmapFont.h"
#include "base/Messages.h"
#include "tiff/IoError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

namespace korvane {

namespace {

// The legend's measures in cells of the font; a cell is scale x scale pixels.
constexpr int kMargin = 6;      // around the legend
constexpr int kSwatchWidth = 9; // a band's colour
constexpr int kSwatchGap = 3;   // between the colour and its level
constexpr int kLevelChars = 5;  // "≥ 250", and "64250" below it
constexpr int kEntryGap = 6;    // between two entries of a row
constexpr int kLineGap = 3;     // between the two levels of a 16-bit entry
constexpr int kRowGap = 5;      // between rows of entries
// The last character needs no gap after it, so the difference between advance and glyph width is
// taken off once.
constexpr int kLevelWidth = kLevelChars * kGlyphAdvance - (kGlyphAdvance - kGlyphWidth);
constexpr int kEntryWidth = kSwatchWidth + kSwatchGap + kLevelWidth;
constexpr std::uint32_t kInk = Picture::rgb(0, 0, 0);
constexpr std::uint32_t kSwatchEdge = Picture::rgb(64, 64, 64);

struct Legend {
    int scale = 1;
    int columns = 1;
    int rows = 1;
    int entryHeight = kGlyphHeight; // in cells
    int height = 0;                 // in pixels
};

// As many entries a row as the width holds, rows filled evenly; the figures
// grow with the map, so that they read alike at every width.
Legend legendFor(int width, bool sixteenBit) {
    const int bands = int(toneBands().size());
    Legend legend;
    // A width of 1023 gives scale 1 and 1024 gives 2. Below 512 the quotient is 0, which must be
    // raised to 1 because the next line divides by it.
    legend.scale = std::max(1, width / 512);
    const int cells = width / legend.scale - 2 * kMargin;
    // A row of n entries has n - 1 gaps, so one gap is added to the room before dividing by an
    // entry with its gap. The clamp keeps one column even where the width is too small for it.
    legend.columns = std::clamp((cells + kEntryGap) / (kEntryWidth + kEntryGap), 1, bands);
    legend.rows = (bands + legend.columns - 1) / legend.columns;
    // Evens out the rows without adding any: 6 bands with room for 5 columns need 2 rows, and 2
    // rows need just 3 columns, giving 3 and 3 instead of 5 and 1. The result is never wider than
    // what was found to fit.
    legend.columns = (bands + legend.rows - 1) / legend.rows;
    legend.entryHeight = sixteenBit ? 2 * kGlyphHeight + kLineGap : kGlyphHeight;
    legend.height =
        legend.scale * (2 * kMargin + legend.rows * legend.entryHeight + (legend.rows - 1) * kRowGap);
    return legend;
}

std::u32string digits(int value) {
    std::u32string text;
    for (const char c : std::to_string(value))
        text += char32_t(c);
    return text;
}

// Lowest band first, as the window's legend reads: blue 200 to red 250.
void drawLegend(Picture& map, int top, const Legend& legend, bool sixteenBit) {
    const std::span<const ToneBand> bands = toneBands();
    const int s = legend.scale;
    for (int k = 0; k < int(bands.size()); ++k) {
        // The bands are indexed from the back to put the lowest first, while k counts the places,
        // left to right and then down.
        const ToneBand& band = bands[bands.size() - 1 - std::size_t(k)];
        const int x = s * (kMargin + (k % legend.columns) * (kEntryWidth + kEntryGap));
        const int y = top + s * (kMargin + (k / legend.columns) * (legend.entryHeight + kRowGap));
        // The edge is a full rectangle that the band's colour then covers except for one cell on
        // every side, so the order of the two fills matters.
        fillRect(map, x, y, s * kSwatchWidth, s * kGlyphHeight, kSwatchEdge);
        fillRect(map, x + s, y + s, s * (kSwatchWidth - 2), s * (kGlyphHeight - 2), band.colour);
        const int textX = x + s * (kSwatchWidth + kSwatchGap);
        drawText(map, textX, y, U"≥ " + digits(band.lowest), s, kInk);
        // The preview shows a 16-bit level v as v / 257, truncated: band
        // 250 starts at 64250.
        if (sixteenBit)
            drawText(map, textX, y + s * (kGlyphHeight + kLineGap), digits(band.lowest * 257), s, kInk);
    }
}

} // namespace

// Rounds to the nearest whole step: 1000 columns for a map of 300 give 3, for a map of 400 (2.5)
// also 3. The grid can therefore be somewhat wider or narrower than the map, which scaleCardGrid()
// evens out. An image smaller than the map keeps step 1.
std::int64_t cardMapStep(std::int64_t imageWidth, int width) noexcept {
    if (imageWidth <= 0 || width <= 0)
        return 1;
    return std::max<std::int64_t>(1, std::int64_t(std::round(double(imageWidth) / double(width))));
}

// A card of 6000 x 4000 with side 1200 gives 1200 x 800. A very long, thin card would round to 0
// on its shorter side, so that side is held at 1 pixel or more. Small cards are enlarged to the
// box as well.
CardMapSize cardMapSize(std::int64_t imageWidth, std::int64_t imageHeight, int side) noexcept {
    if (side <= 0 || imageWidth <= 0 || imageHeight <= 0)
        return {};
    // The longer side fills the box, the shorter follows the proportions.
    auto shorter = [side](std::int64_t along, std::int64_t across) {
        return int(std::clamp(std::round(double(along) * double(side) / double(across)), 1.0, double(side)));
    };
    if (imageHeight > imageWidth)
        return {shorter(imageWidth, imageHeight), side};
    return {side, shorter(imageHeight, imageWidth)};
}

// The proportions come from the image's own size, not from the grid, whose rounded-up counts would
// distort them slightly. A null grid still gives a picture of the full map size, with no sample
// drawn into it.
Picture scaleCardGrid(const Picture& grid, std::int64_t imageWidth, std::int64_t imageHeight, int side) {
    const CardMapSize size = cardMapSize(imageWidth, imageHeight, side);
    if (size.width <= 0)
        return Picture();
    const int width = size.width;
    const int height = size.height;
    Picture picture(width, height);
    if (grid.isNull())
        return picture;
    // Each map pixel shows the sample nearest to its middle.
    for (int y = 0; y < height; ++y) {
        // Doubling both sides puts the half pixel into whole numbers: with 4 grid rows and 2 map
        // rows, y = 0 takes row 1 and y = 1 takes row 3. As 2y + 1 stays below 2 * height, the
        // index stays below the grid's height.
        const auto gy = int((2 * std::int64_t(y) + 1) * grid.height() / (2 * std::int64_t(height)));
        for (int x = 0; x < width; ++x) {
            const auto gx = int((2 * std::int64_t(x) + 1) * grid.width() / (2 * std::int64_t(width)));
            picture.setPixel(x, y, grid.pixel(gx, gy));
        }
    }
    return picture;
}

namespace {

// The grid SampleGridDisk() takes at the map's step, as rows and columns.
struct MapGrid {
    std::int64_t step = 1;
    std::int64_t firstRow = 0;
    std::int64_t columns = 0;
    std::int64_t rows = 0;
};

// Must agree with SampleGridDisk(), or the smoothed and cast maps would show other rows than the
// plain one. The callers have already ruled out empty cards and sides.
MapGrid mapGrid(const TiffFile& card, int side) {
    MapGrid g;
    g.step = cardMapStep(card.ImageWidth, cardMapSize(card.ImageWidth, card.ImageHeight, side).width);
    // An 8-bit card is sampled at the last row of each step, a 16-bit card at the first. With step
    // 4 and 10 rows that means rows 3 and 7, or rows 0, 4 and 8.
    g.firstRow = card.sixteenBit() ? 0 : g.step - 1;
    g.columns = (card.ImageWidth + g.step - 1) / g.step;
    // The step follows from the width alone, so a wide, low card can end before its first sampled
    // row; the count is then 0, not negative.
    g.rows = card.ImageHeight > g.firstRow ? (card.ImageHeight - g.firstRow + g.step - 1) / g.step : 0;
    // The callers narrow both counts to int for the Picture, so larger ones have to stop here.
    if (g.columns > std::numeric_limits<int>::max() || g.rows > std::numeric_limits<int>::max())
        throw IoError(msg::kTooLarge);
    return g;
}

// One table serves the map's pixels, its legend and colourCastEntries(), and its order is the
// legend's order. A label may have up to 7 characters, the room composeColourMap() reserves.
constexpr ColourCastEntry kColourCasts[] = {
    {ColourCast::Red, Picture::rgb(220, 40, 40), U"RED"},
    {ColourCast::Cyan, Picture::rgb(0, 190, 200), U"CYAN"},
    {ColourCast::Blue, Picture::rgb(40, 80, 230), U"BLUE"},
    {ColourCast::Yellow, Picture::rgb(235, 200, 0), U"YELLOW"},
    {ColourCast::Neutral, Picture::rgb(170, 170, 170), U"NEUTRAL"},
};

// A cast without an entry in the table gets the same colour as a pixel that has no green to
// compare with.
std::uint32_t colourOf(ColourCast cast) {
    for (const ColourCastEntry& e : kColourCasts)
        if (e.cast == cast)
            return e.colour;
    return kNoGreenColour;
}

} // namespace

Picture cardMapPicture(TiffFile& card, int side) {
    if (side <= 0 || card.ImageWidth <= 0 || card.ImageHeight <= 0)
        return Picture();
    const int width = cardMapSize(card.ImageWidth, card.ImageHeight, side).width;
    const Picture grid = SampleGridDisk(card, cardMapStep(card.ImageWidth, width));
    return scaleCardGrid(grid, card.ImageWidth, card.ImageHeight, side);
}

Picture smoothedCardMapPicture(TiffFile& card, int radius, int side) {
    if (side <= 0 || card.ImageWidth <= 0 || card.ImageHeight <= 0)
        return Picture();
    // The rows and columns SampleGridDisk() takes at the map's step.
    const MapGrid g = mapGrid(card, side);
    const std::int64_t step = g.step;
    const std::int64_t firstRow = g.firstRow;
    Picture grid{int(g.columns), int(g.rows)};
    // With no grid to fill, the card is not read, and the caller still gets a picture of the
    // expected size.
    if (grid.isNull())
        return scaleCardGrid(grid, card.ImageWidth, card.ImageHeight, side);
    SmoothedCard smoothed(card, radius);
    const double scale = card.sixteenBit() ? 257.0 : 1.0;
    int y = 0;
    // Every row enters the windows of its neighbours, so every row is read.
    for (std::int64_t r = 0; r < card.ImageHeight && y < grid.height(); ++r) {
        const std::span<const double> means = smoothed.next();
        // With step 3 and first row 2, rows 2, 5 and 8 pass. The loop ends once the grid is full,
        // so rows after the last sampled one are not asked for.
        if (r < firstRow || (r - firstRow) % step != 0)
            continue;
        for (int x = 0; x < grid.width(); ++x) {
            // Truncated like the legend's levels: a 16-bit mean of 64250 gives 250, while 64249
            // still gives 249. Rounding would move pixels into a band above the one the legend
            // names.
            const int level = int(means[std::size_t(x) * std::size_t(step)] / scale);
            grid.setPixel(x, y, level, level, level);
        }
        ++y;
    }
    return scaleCardGrid(grid, card.ImageWidth, card.ImageHeight, side);
}

std::span<const ColourCastEntry> colourCastEntries() noexcept { return kColourCasts; }

Picture colourCastMapPicture(TiffFile& card, const ReferenceColour& reference, int radius, int side) {
    if (side <= 0 || card.ImageWidth <= 0 || card.ImageHeight <= 0)
        return Picture();
    const MapGrid g = mapGrid(card, side);
    Picture grid{int(g.columns), int(g.rows)};
    if (grid.isNull())
        return scaleCardGrid(grid, card.ImageWidth, card.ImageHeight, side);
    SmoothedCard window(card, radius, true);
    // The card is judged against this colour, not against equal channels. For a reference of red
    // 110 and green 100 the ratio is 1.1, so a pixel with red 121 and green 100 comes out at 1.1
    // times the reference. A reference without green is caught at each pixel below.
    const double redReference = reference.red / reference.green;
    const double blueReference = reference.blue / reference.green;
    int y = 0;
    for (std::int64_t r = 0; r < card.ImageHeight && y < grid.height(); ++r) {
        // Comes before the test for sampled rows, because skipped rows also belong to the windows
        // of later ones.
        window.advance();
        if (r < g.firstRow || (r - g.firstRow) % g.step != 0)
            continue;
        const std::span<const double> red = window.means(SmoothedCard::Red);
        // Ratios of channels carry no scale, so 16-bit means need no division by 257 here.
        const std::span<const double> green = window.means();
        const std::span<const double> blue = window.means(SmoothedCard::Blue);
        for (int x = 0; x < grid.width(); ++x) {
            const std::size_t k = std::size_t(x) * std::size_t(g.step);
            // The same ratios as the spread's (addColourSpread()).
            grid.setPixel(x, y,
                          green[k] > 0.0 && reference.green > 0.0
                              ? colourOf(colourCastOf((red[k] / green[k]) / redReference,
                                                      (blue[k] / green[k]) / blueReference))
                              : kNoGreenColour);
        }
        ++y;
    }
    return scaleCardGrid(grid, card.ImageWidth, card.ImageHeight, side);
}

// Lays out its legend by the same rules as legendFor(), with measures of its own. A narrow picture
// is centred on a map of the minimum width, which leaves the legend more room.
Picture composeColourMap(const Picture& castPicture) {
    const int width = std::max(castPicture.width(), kCardMapMinWidth);
    // The legend's entries in rows, as many a row as fit; measures in cells.
    constexpr int margin = 4, labelChars = 7, entryGap = 6, rowGap = 5;
    constexpr int entryWidth =
        kSwatchWidth + kSwatchGap + labelChars * kGlyphAdvance - (kGlyphAdvance - kGlyphWidth);
    const int entries = int(std::size(kColourCasts));
    const int scale = std::max(1, width / 512);
    const int cells = width / scale - 2 * margin;
    int columns = std::clamp((cells + entryGap) / (entryWidth + entryGap), 1, entries);
    const int rows = (entries + columns - 1) / columns;
    // With 5 entries and room for 4, the 2 rows hold 3 and 2 entries instead of 4 and 1.
    columns = (entries + rows - 1) / rows;
    const int legendHeight = scale * (2 * margin + rows * kGlyphHeight + (rows - 1) * rowGap);

    Picture map(width, castPicture.height() + legendHeight);
    const int left = (width - castPicture.width()) / 2;
    for (int y = 0; y < castPicture.height(); ++y)
        for (int x = 0; x < castPicture.width(); ++x)
            map.setPixel(left + x, y, castPicture.pixel(x, y));
    for (int k = 0; k < entries; ++k) {
        const ColourCastEntry& e = kColourCasts[k];
        const int x = scale * (margin + (k % columns) * (entryWidth + entryGap));
        const int y = castPicture.height() + scale * (margin + (k / columns) * (kGlyphHeight + rowGap));
        fillRect(map, x, y, scale * kSwatchWidth, scale * kGlyphHeight, kSwatchEdge);
        fillRect(map, x + scale, y + scale, scale * (kSwatchWidth - 2), scale * (kGlyphHeight - 2), e.colour);
        drawText(map, x + scale * (kSwatchWidth + kSwatchGap), y, e.label, scale, kInk);
    }
    return map;
}

// The tone map is computed at the picture's own size and then copied to the middle of the map, an
// odd spare column going to the right.
Picture composeCardMap(const Picture& cardPicture, bool sixteenBit) {
    const int width = std::max(cardPicture.width(), kCardMapMinWidth);
    // Takes the widened width, not the picture's, and the same sixteenBit as drawLegend(), so that
    // the height reserved matches what is drawn.
    const Legend legend = legendFor(width, sixteenBit);
    Picture map(width, cardPicture.height() + legend.height);
    Picture tone(cardPicture.width(), cardPicture.height());
    ComputeToneMap(cardPicture, tone);
    const int left = (width - tone.width()) / 2;
    for (int y = 0; y < tone.height(); ++y)
        for (int x = 0; x < tone.width(); ++x)
            map.setPixel(left + x, y, tone.pixel(x, y));
    drawLegend(map, cardPicture.height(), legend, sixteenBit);
    return map;
}

} // namespace korvane
