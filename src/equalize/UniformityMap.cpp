#include "UniformityMap.h"

#include "base/BitmapFont.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace korvane {

namespace {

constexpr std::uint32_t kBlack = Picture::rgb(0, 0, 0);
constexpr std::uint32_t kWhite = Picture::rgb(255, 255, 255);

// Green through yellow to red, light enough in the middle for black figures
// and dark enough at both ends for white ones.
constexpr LightnessBand kBands[] = {
    {0.0, Picture::rgb(26, 152, 80), kWhite, U"≥ 0"},   {0.5, Picture::rgb(145, 207, 96), kBlack, U"≥ 0.5"},
    {1.0, Picture::rgb(217, 239, 139), kBlack, U"≥ 1"}, {2.0, Picture::rgb(254, 224, 139), kBlack, U"≥ 2"},
    {4.0, Picture::rgb(252, 141, 89), kBlack, U"≥ 4"},  {8.0, Picture::rgb(215, 48, 39), kWhite, U"≥ 8"},
};

// A verdict's swatch: the scale's ends for met and not met, grey for unknown.
constexpr std::uint32_t kMetColour = Picture::rgb(26, 152, 80);
constexpr std::uint32_t kNotMetColour = Picture::rgb(215, 48, 39);
constexpr std::uint32_t kUnknownColour = Picture::rgb(170, 170, 170);
constexpr std::uint32_t kSwatchEdge = Picture::rgb(64, 64, 64);

// The legend's measures in cells of the font; a cell is scale x scale pixels.
constexpr int kMargin = 6;      // around the legend
constexpr int kSwatchWidth = 9; // a swatch, as high as a glyph
constexpr int kSwatchGap = 3;   // between a swatch and its text
constexpr int kEntryGap = 14;   // between two entries of a row: twice a space
constexpr int kRowGap = 5;      // between rows of entries
constexpr int kSectionGap = 9;  // between the scale, the figures and the limits

std::u32string widen(const std::string& text) {
    std::u32string wide;
    for (const char c : text)
        wide += char32_t(c);
    return wide;
}

std::u32string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return widen(text);
}

// A limit as short as it is exact to two decimals: "10.0", "2.25".
std::u32string limitText(double limit) {
    std::u32string text = fixed(limit, 2);
    if (text.size() > 1 && text.back() == U'0')
        text.pop_back();
    return text;
}

int textCells(std::u32string_view text) { return textWidth(text, 1); }

// One entry of the legend: a swatch or none, and its text after it.
struct Entry {
    enum class Swatch { None, Band, Verdict, Frame };
    Swatch swatch = Swatch::None;
    std::uint32_t colour = kWhite; // a band's or verdict's colour; inside the frame
    std::u32string mark;           // one glyph drawn in a verdict's swatch
    std::u32string text;

    int cells() const { return (swatch == Swatch::None ? 0 : kSwatchWidth + kSwatchGap) + textCells(text); }
};

void drawEntry(Picture& map, int x, int y, int s, const Entry& e) {
    switch (e.swatch) {
    case Entry::Swatch::None:
        break;
    case Entry::Swatch::Band:
        fillRect(map, x, y, s * kSwatchWidth, s * kGlyphHeight, kSwatchEdge);
        fillRect(map, x + s, y + s, s * (kSwatchWidth - 2), s * (kGlyphHeight - 2), e.colour);
        break;
    case Entry::Swatch::Verdict:
        fillRect(map, x, y, s * kSwatchWidth, s * kGlyphHeight, e.colour);
        drawText(map, x + s * (kSwatchWidth - kGlyphWidth) / 2, y, e.mark, s, kWhite);
        break;
    case Entry::Swatch::Frame: // the darkest cell's frame, in small
        fillRect(map, x, y, s * kSwatchWidth, s * kGlyphHeight, kBlack);
        fillRect(map, x + s, y + s, s * (kSwatchWidth - 2), s * (kGlyphHeight - 2), kWhite);
        fillRect(map, x + 2 * s, y + 2 * s, s * (kSwatchWidth - 4), s * (kGlyphHeight - 4), e.colour);
        break;
    }
    const int textX = x + (e.swatch == Entry::Swatch::None ? 0 : s * (kSwatchWidth + kSwatchGap));
    drawText(map, textX, y, e.text, s, kBlack);
}

const char32_t* figureName(MapFigure figure) {
    switch (figure) {
    case MapFigure::NonUniformity:
        return U"NU";
    case MapFigure::DeltaL:
        return U"DELTA L";
    case MapFigure::ColourSpread:
        return U"COLOUR";
    }
    return U"";
}

bool inPercent(MapFigure figure) { return figure != MapFigure::DeltaL; }

// The legend's three sections, each starting a row of its own.
std::vector<std::vector<Entry>> legendSections(const UniformityFigures& figures,
                                               std::span<const MapLimit> limits) {
    std::vector<std::vector<Entry>> sections(1);
    sections[0].push_back({Entry::Swatch::None, kWhite, U"", figureName(MapFigure::DeltaL)});
    for (const LightnessBand& band : kBands)
        sections[0].push_back({Entry::Swatch::Band, band.colour, U"", band.label});

    std::vector<Entry>& found = sections.emplace_back();
    found.push_back({Entry::Swatch::None, kWhite, U"", U"NU " + fixed(figures.nonUniformity, 1) + U"%"});
    found.push_back({Entry::Swatch::None, kWhite, U"", U"DELTA L " + fixed(figures.deltaL, 1)});
    found.push_back({Entry::Swatch::Frame, lightnessBandOf(figures.deltaL).colour, U"",
                     U"LOW " + fixed(figures.darkestPercent, 1) + U"%"});
    if (figures.colourSpread)
        found.push_back(
            {Entry::Swatch::None, kWhite, U"", U"COLOUR " + fixed(*figures.colourSpread, 1) + U"%"});

    if (!limits.empty()) {
        std::vector<Entry>& verdicts = sections.emplace_back();
        for (const MapLimit& limit : limits) {
            const std::uint32_t colour = !limit.met   ? kUnknownColour
                                         : *limit.met ? kMetColour
                                                      : kNotMetColour;
            const std::u32string mark = !limit.met ? U"-" : *limit.met ? U"" : U"×";
            verdicts.push_back({Entry::Swatch::Verdict, colour, mark,
                                std::u32string(figureName(limit.figure)) + U" " + limitText(limit.limit) +
                                    (inPercent(limit.figure) ? U"%" : U"")});
        }
    }
    return sections;
}

// Where each entry goes, in cells from the legend's top left corner: as many
// a row as the width holds, each section from a new row.
struct Placed {
    const Entry* entry;
    int x, y;
};

std::vector<Placed> place(const std::vector<std::vector<Entry>>& sections, int cells, int& height) {
    std::vector<Placed> placed;
    int y = kMargin;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        if (k > 0)
            y += kGlyphHeight + kSectionGap;
        int x = kMargin;
        for (const Entry& e : sections[k]) {
            if (x > kMargin && x + e.cells() > kMargin + cells) {
                x = kMargin;
                y += kGlyphHeight + kRowGap;
            }
            placed.push_back({&e, x, y});
            x += e.cells() + kEntryGap;
        }
    }
    height = y + kGlyphHeight + kMargin;
    return placed;
}

// The first column (or row) of cell i of n over a side of length pixels.
int cellEdge(int i, int n, int length) { return int(std::int64_t(i) * length / n); }

} // namespace

std::span<const LightnessBand> lightnessBands() noexcept { return kBands; }

const LightnessBand& lightnessBandOf(double fall) noexcept {
    const LightnessBand* band = &kBands[0];
    for (const LightnessBand& b : kBands)
        if (fall >= b.lowest)
            band = &b;
    return *band;
}

Picture uniformityMapPicture(const UniformityGrid& grid, const UniformityFigures& figures,
                             std::span<const MapLimit> limits, std::int64_t imageWidth,
                             std::int64_t imageHeight, int side) {
    const int n = grid.cells;
    if (side < 1 || imageWidth < 1 || imageHeight < 1 || n < 1 ||
        figures.lightness.size() != std::size_t(n) * std::size_t(n))
        return Picture();
    // At least a pixel a cell, however narrow the image.
    const CardMapSize box = cardMapSize(imageWidth, imageHeight, side);
    const int gridWidth = std::max(box.width, n);
    const int gridHeight = std::max(box.height, n);

    const std::vector<std::vector<Entry>> sections = legendSections(figures, limits);
    int widest = 0;
    for (const std::vector<Entry>& section : sections)
        for (const Entry& e : section)
            widest = std::max(widest, e.cells());
    // The legend's figures grow with the map, so that they read alike at
    // every width; a narrow map widens until its widest entry fits.
    const int base = std::max(gridWidth, kCardMapMinWidth);
    const int s = std::max(1, base / 512);
    const int width = std::max(base, s * (widest + 2 * kMargin));
    int legendCells = 0;
    const std::vector<Placed> placed = place(sections, width / s - 2 * kMargin, legendCells);

    Picture map(width, gridHeight + s * legendCells);
    const int left = (width - gridWidth) / 2;

    // The narrowest and lowest cell decide whether the figures fit, and at
    // which scale, so that every cell is written alike or none is.
    int cellWidth = gridWidth, cellHeight = gridHeight;
    for (int i = 0; i < n; ++i) {
        cellWidth = std::min(cellWidth, cellEdge(i + 1, n, gridWidth) - cellEdge(i, n, gridWidth));
        cellHeight = std::min(cellHeight, cellEdge(i + 1, n, gridHeight) - cellEdge(i, n, gridHeight));
    }
    std::vector<std::u32string> texts;
    std::size_t longest = 0;
    for (const double lightness : figures.lightness) {
        texts.push_back(fixed(lightness, 1));
        longest = std::max(longest, texts.back().size());
    }
    const int frame = std::max(1, std::min(cellWidth, cellHeight) / 20);
    int textScale = 0;
    for (int t = 2 * s; t >= 1 && textScale == 0; --t) {
        const int edge = std::max(t, 2 * frame);
        if (int(longest) * kGlyphAdvance * t - t + 2 * edge <= cellWidth &&
            kGlyphHeight * t + 2 * edge <= cellHeight)
            textScale = t;
    }

    for (int j = 0; j < n; ++j) {
        const int top = cellEdge(j, n, gridHeight), bottom = cellEdge(j + 1, n, gridHeight);
        for (int i = 0; i < n; ++i) {
            const int x0 = left + cellEdge(i, n, gridWidth), x1 = left + cellEdge(i + 1, n, gridWidth);
            const std::size_t k = std::size_t(j) * std::size_t(n) + std::size_t(i);
            const LightnessBand& band = lightnessBandOf(100.0 - figures.lightness[k]);
            fillRect(map, x0, top, x1 - x0, bottom - top, band.colour);
            if (i == figures.darkestX && j == figures.darkestY && x1 - x0 >= 4 * frame + 1 &&
                bottom - top >= 4 * frame + 1) {
                fillRect(map, x0, top, x1 - x0, bottom - top, kBlack);
                fillRect(map, x0 + frame, top + frame, x1 - x0 - 2 * frame, bottom - top - 2 * frame, kWhite);
                fillRect(map, x0 + 2 * frame, top + 2 * frame, x1 - x0 - 4 * frame, bottom - top - 4 * frame,
                         band.colour);
            }
            if (textScale > 0)
                drawText(map, x0 + (x1 - x0 - textWidth(texts[k], textScale)) / 2,
                         top + (bottom - top - kGlyphHeight * textScale) / 2, texts[k], textScale, band.ink);
        }
    }

    for (const Placed& p : placed)
        drawEntry(map, s * p.x, gridHeight + s * p.y, s, *p.entry);
    return map;
}

} // namespace korvane
