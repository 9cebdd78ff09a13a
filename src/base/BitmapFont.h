#pragma once

// A tiny font built in, for the figures that pictures carry (the levels of a
// map's legend): no font library, no files. Glyphs are 5 x 7 cells with one
// cell between them, and every cell is scale x scale pixels.

#include "Picture.h"

#include <cstdint>
#include <string_view>

namespace korvane {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6;

// True for the characters the font draws: the digits, space, '≥', '<', '>',
// '(', ')', '-', '.', '%', '×' and the capitals of the colour map's legend
// (A, B, C, D, E, L, N, O, R, T, U, W, Y).
bool hasGlyph(char32_t c) noexcept;

// The width in pixels of text drawn at scale, without the space after its
// last glyph.
int textWidth(std::u32string_view text, int scale) noexcept;

// Draws text in colour with its top left corner at (x, y); what falls outside
// the picture is left out. A character without a glyph leaves its space empty.
void drawText(Picture& picture, int x, int y, std::u32string_view text, int scale,
              std::uint32_t colour) noexcept;

// Fills the rectangle of width x height pixels at (x, y), as far as it lies
// inside the picture.
void fillRect(Picture& picture, int x, int y, int width, int height, std::uint32_t colour) noexcept;

} // namespace korvane
