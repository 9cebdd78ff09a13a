#pragma once

// The grid of a uniformity check as a picture a person reads at a glance:
// each cell in the colour of how far its lightness falls below the brightest
// cell's, its L* written in it where the figures fit, the darkest cell framed,
// and below the grid a legend of the scale, the figures and the limits met.

#include "CardMap.h"
#include "Uniformity.h"

#include "base/Picture.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// The scale of the cells: the fall of a cell's lightness below the
// brightest cell's, 100 - L*_k, in bands that double (0.5, 1, 2, 4, 8), from
// green through yellow to red. A fall of about 1 is the least a person sees
// side by side; each band twice the last keeps a gentle falloff apart from a
// flat image and still leaves red for a strong one. lowest is where a band
// starts (the first starts at 0, and the last takes every fall past its
// start); ink is the colour of text written on it; label is how the legend
// names it ("≥ 0.5").
struct LightnessBand {
    double lowest;
    std::uint32_t colour;
    std::uint32_t ink;
    const char32_t* label;
};
std::span<const LightnessBand> lightnessBands() noexcept; // lowest first

// The band of a fall of lightness (100 - L*): the last whose lowest it
// reaches; a fall below 0 counts as 0.
const LightnessBand& lightnessBandOf(double fall) noexcept;

// A figure a limit bounds, as the legend names it: "NU" (non-uniformity, in
// %), "DELTA L", "COLOUR" (the colour spread, in %). The font has no full
// alphabet, so the legend names a limit by its figure and its value, not by
// the guideline it comes from.
enum class MapFigure { NonUniformity, DeltaL, ColourSpread };

// One limit as the legend shows it: the figure it bounds, how far, and
// whether the image meets it (none: the image has no such figure, say a
// colour spread that cannot be taken).
struct MapLimit {
    MapFigure figure = MapFigure::NonUniformity;
    double limit = 0.0;
    std::optional<bool> met;
};

// The map of grid and its figures (uniformityFigures() of that grid) for an
// image of imageWidth x imageHeight pixels. The grid's picture fits a square
// box of side pixels as a card map does (cardMapSize(), at least one pixel a
// cell), cell (i, j) spanning the columns floor(i w / N) to floor((i + 1) w /
// N) - 1 of its width w and the rows likewise. Each cell is filled with its
// band's colour; its L* to one decimal is written in its middle in the
// band's ink when the widest of the cells' figures fits every cell (at the
// largest scale up to the legend's twice that fits), else no cell has one.
// The darkest cell (figures.darkestX, darkestY) is framed in black with a
// white line inside, where it has 5 pixels a side for that. Below the grid, in black on white: "DELTA L" and
// the bands' swatches; "NU" and figures.nonUniformity in %, "DELTA L" and figures.deltaL, a framed swatch
// with "LOW" and figures.darkestPercent in %, and with a colour spread "COLOUR" and it in %; then each of
// limits in its order, a swatch (green when met, red with "×" when not, grey with "-" when unknown) before
// its figure's name and the limit. The map is as wide as the grid's picture, at least kCardMapMinWidth and as
// wide as the legend's widest entry needs. Returns a null picture when side < 1, the image has no pixels, or
// figures.lightness does not hold N x N cells.
Picture uniformityMapPicture(const UniformityGrid& grid, const UniformityFigures& figures,
                             std::span<const MapLimit> limits, std::int64_t imageWidth,
                             std::int64_t imageHeight, int side);

} // namespace korvane
