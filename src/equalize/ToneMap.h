#pragma once

#include "base/Picture.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// A band of the tone map: the preview's green levels from lowest up to the
// next band's, shown in colour.
struct ToneBand {
    int lowest;
    std::uint32_t colour;
};

// The eleven bands, from the top (250 and above) down to 200.
std::span<const ToneBand> toneBands() noexcept;

// The false colour of a preview pixel's green level g, or nullopt below 200,
// where the pixel keeps its own colour.
std::optional<std::uint32_t> ToneBandColour(int green) noexcept;
// Writes the tone map of preview into tone; both must have the same size.
void ComputeToneMap(const Picture& preview, Picture& tone) noexcept;

} // namespace korvane
