/*
 * Recolours a preview by brightness: ComputeToneMap() looks up each pixel's green level in the
 * table of bands that toneBands() also hands out, so both share the same bounds and colours.
 */
#include "ToneMap.h"

namespace korvane {

namespace {

// Tested from the top: the first band whose lower bound the level reaches.
constexpr ToneBand kBands[] = {
    {250, Picture::rgb(255, 0, 0)},   {245, Picture::rgb(255, 128, 0)}, {240, Picture::rgb(255, 192, 0)},
    {235, Picture::rgb(255, 255, 0)}, {230, Picture::rgb(204, 240, 0)}, {225, Picture::rgb(0, 224, 0)},
    {220, Picture::rgb(0, 240, 176)}, {215, Picture::rgb(0, 255, 255)}, {210, Picture::rgb(0, 192, 255)},
    {205, Picture::rgb(0, 128, 255)}, {200, Picture::rgb(0, 0, 255)},
};

} // namespace

std::span<const ToneBand> toneBands() noexcept { return kBands; }

// Relies on the table's descending order: 247 misses 250 and stops at 245. With 200 first, every
// higher level would get its colour.
std::optional<std::uint32_t> ToneBandColour(int green) noexcept {
    for (const ToneBand& band : kBands)
        if (green >= band.lowest)
            return band.colour;
    return std::nullopt;
}

void ComputeToneMap(const Picture& preview, Picture& tone) noexcept {
    for (int y = 0; y < tone.height(); ++y)
        for (int x = 0; x < tone.width(); ++x) {
            const std::uint32_t p = preview.pixel(x, y);
            // Green alone picks the band; red and blue survive only below 200, where p is written
            // back.
            tone.setPixel(x, y, ToneBandColour(Picture::green(p)).value_or(p));
        }
}

} // namespace korvane
