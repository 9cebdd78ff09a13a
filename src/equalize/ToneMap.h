#pragma once

#include "base/Picture.h"

#include <cstdint>
#include <optional>

namespace korvane {

// The false colour of a preview pixel's green level g, or nullopt below 200,
// where the pixel keeps its own colour.
std::optional<std::uint32_t> ToneBandColour(int green) noexcept;
// Writes the tone map of preview into tone; both must have the same size.
void ComputeToneMap(const Picture& preview, Picture& tone) noexcept;

} // namespace korvane
