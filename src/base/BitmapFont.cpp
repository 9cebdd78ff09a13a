/*
 * Draws short texts into a Picture from a constant table of bit patterns. drawText() looks each
 * character up with glyphOf() and paints every set bit as a square through fillRect(), which does
 * all the clipping, so drawing may start or end outside the picture. textWidth() uses the same
 * advance per character as drawText(), and the two must stay in step for measured text to fit.
 * Nothing is allocated or changed besides the picture's pixels.
 */
#include "BitmapFont.h"

#include <algorithm>

namespace korvane {

namespace {

struct Glyph {
    char32_t c;
    // One row a line, top first; bit 4 is the leftmost cell.
    std::uint8_t rows[kGlyphHeight];
};

// Searched from the front, in no required order. The space has an empty entry of its own, so
// hasGlyph() accepts it.
constexpr Glyph kGlyphs[] = {
    {U'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {U'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {U'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {U'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {U'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {U'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {U'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {U'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {U'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {U'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {U' ', {0, 0, 0, 0, 0, 0, 0}},
    {U'≥', {0b10000, 0b01100, 0b00011, 0b01100, 0b10000, 0b00000, 0b11111}},
    {U'<', {0b00010, 0b00100, 0b01000, 0b10000, 0b01000, 0b00100, 0b00010}},
    {U'>', {0b01000, 0b00100, 0b00010, 0b00001, 0b00010, 0b00100, 0b01000}},
    {U'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {U')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {U'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {U'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
    {U'%', {0b11000, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b00011}},
    {U'×', {0b00000, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b00000}},
    // The capitals of the colour map's legend.
    {U'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {U'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {U'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {U'D', {0b11110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11110}},
    {U'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {U'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {U'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {U'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {U'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {U'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {U'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {U'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {U'Y', {0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100, 0b00100}},
};

// The pointer refers to the constant table and stays valid; null means that the font lacks the
// character.
const Glyph* glyphOf(char32_t c) noexcept {
    for (const Glyph& g : kGlyphs)
        if (g.c == c)
            return &g;
    return nullptr;
}

} // namespace

bool hasGlyph(char32_t c) noexcept { return glyphOf(c) != nullptr; }

int textWidth(std::u32string_view text, int scale) noexcept {
    if (text.empty())
        return 0;
    // Three characters at scale 2 give (3 x 6 - 1) x 2 = 34 pixels. Characters without a glyph
    // count too, as drawText() leaves their space.
    return (int(text.size()) * kGlyphAdvance - (kGlyphAdvance - kGlyphWidth)) * scale;
}

void fillRect(Picture& picture, int x, int y, int width, int height, std::uint32_t colour) noexcept {
    const int left = std::max(x, 0), top = std::max(y, 0);
    // Right and bottom are exclusive. With x = -2 and width 5, columns 0 to 2 are filled; a
    // rectangle wholly outside, or of no size, leaves the loops nothing to do.
    const int right = std::min(x + width, picture.width()), bottom = std::min(y + height, picture.height());
    for (int row = top; row < bottom; ++row)
        for (int column = left; column < right; ++column)
            picture.setPixel(column, row, colour);
}

void drawText(Picture& picture, int x, int y, std::u32string_view text, int scale,
              std::uint32_t colour) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Glyph* glyph = glyphOf(text[i]);
        if (!glyph)
            continue;
        // Taken from the index, not from the glyphs drawn so far, so a skipped character still
        // moves the rest on: at scale 2 the third starts at x + 24.
        const int left = x + int(i) * kGlyphAdvance * scale;
        // Cell 0 tests bit 4 and cell 4 tests bit 0, matching the table's left-to-right patterns.
        for (int row = 0; row < kGlyphHeight; ++row)
            for (int cell = 0; cell < kGlyphWidth; ++cell)
                if (glyph->rows[row] & (1u << (kGlyphWidth - 1 - cell)))
                    fillRect(picture, left + cell * scale, y + row * scale, scale, scale, colour);
    }
}

} // namespace korvane
