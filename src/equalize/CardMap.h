#pragma once

// The tone map of a white card as a picture of its own, to keep beside the
// card or to compare with another: the card as the window's preview samples
// it, its brightest levels in the tone map's colour bands, and a legend of
// the bands' levels below.

#include "base/Kernels.h"
#include "base/Picture.h"
#include "base/WindowKernels.h"
#include "tiff/TiffFile.h"

#include <span>

namespace korvane {

// How wide a map may be, in pixels: below the least the legend no longer
// fits, and the most keeps the picture within a few hundred megabytes.
inline constexpr int kCardMapMinWidth = 64;
inline constexpr int kCardMapMaxWidth = 8192;
inline constexpr int kCardMapDefaultWidth = 1024;

// The size of the card's picture in a map of side pixels: it fits a square
// box of that side whatever the card's shape, its longer side filling the
// box and the shorter following the card's proportions (at least 1).
struct CardMapSize {
    int width = 0;
    int height = 0;
};
CardMapSize cardMapSize(std::int64_t imageWidth, std::int64_t imageHeight, int side) noexcept;

// The card as a map shows it, at cardMapSize(): the pixels the window's
// preview samples at the step it would take for the picture's width
// (TiffFile::SampleGridDisk() at cardMapStep()), each shown as a block of the
// size the picture leaves it; a card smaller than the box is enlarged. Reads
// card row by row through its open stream. Requires an accepted card without
// StripProblem() and 1 <= side. Throws IoError on a failing read.
Picture cardMapPicture(TiffFile& card, int side);

// The same picture of the card smoothed as SmoothedCard smooths it with
// radius: the same grid, each pixel the smoothed green on the 8-bit scale,
// in grey. Reads every row of the card once, in order. Requires what
// cardMapPicture() does and 0 <= radius.
Picture smoothedCardMapPicture(TiffFile& card, int radius, int side);

// The two halves of cardMapPicture(), for a grid taken otherwise (of a
// smoothed card, say): the step the preview takes for a picture width pixels
// wide of a card imageWidth wide, and a grid sampled at that step shown at
// cardMapSize() for a box of side pixels.
std::int64_t cardMapStep(std::int64_t imageWidth, int width) noexcept;
Picture scaleCardGrid(const Picture& grid, std::int64_t imageWidth, std::int64_t imageHeight, int side);

// The map of a card picture (cardMapPicture(), or another picture of the
// same card, such as one of a smoothed card): the picture with the tone
// map's bands over it, and below it a legend of the eleven bands, each with
// its colour and its lowest level ("≥ 250"), for a 16-bit card also on the
// 16-bit scale. The map is as wide as the picture, at least kCardMapMinWidth.
Picture composeCardMap(const Picture& cardPicture, bool sixteenBit);

// ---- The colour map: where the card strays from its reference colour ----------

// The colour each ColourCast is shown in, and its name in the legend, in the
// legend's order; and the colour of a pixel whose window has no green.
struct ColourCastEntry {
    ColourCast cast;
    std::uint32_t colour;
    const char32_t* label;
};
std::span<const ColourCastEntry> colourCastEntries() noexcept;
inline constexpr std::uint32_t kNoGreenColour = Picture::rgb(0, 0, 0);

// The card's colour against reference, on the same grid and at the same size
// as cardMapPicture(): each grid pixel shows colourCastOf() of the ratios of
// its window means (radius kColourRadius of WhiteCard.h, as analyze measures
// the spread) in its ColourCastEntry's colour. Reads every row of the card
// once, in order. Requires what cardMapPicture() does.
Picture colourCastMapPicture(TiffFile& card, const ReferenceColour& reference, int radius, int side);

// The colour map of such a picture: the picture, and below it a legend of
// the casts, each with its colour and name ("RED", "CYAN", "BLUE", "YELLOW",
// "NEUTRAL"). As wide as the picture, at least kCardMapMinWidth.
Picture composeColourMap(const Picture& castPicture);

} // namespace korvane
