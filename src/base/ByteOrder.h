#pragma once

// Samples in memory and on disk: the machine's byte order, a row of 16-bit
// samples seen as bytes, and swapping for rows stored the other way round.

#include <bit>
#include <cstdint>
#include <span>

namespace korvane {

inline bool nativeLittleEndian() noexcept { return std::endian::native == std::endian::little; }

inline std::span<std::uint8_t> asBytes(std::span<std::uint16_t> samples) noexcept {
    return {reinterpret_cast<std::uint8_t*>(samples.data()), samples.size_bytes()};
}

inline std::span<const std::uint8_t> asBytes(std::span<const std::uint16_t> samples) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

// Swaps the bytes of every 16-bit sample, for rows whose byte order is not
// the machine's.
inline void swapBytes(std::span<std::uint16_t> samples) noexcept {
    for (auto& v : samples)
        v = std::uint16_t((v >> 8) | (v << 8));
}

} // namespace korvane
