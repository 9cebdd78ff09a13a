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

// A row of samples in native order as the bytes a file holds: 16-bit
// samples are swapped in place first when the file's order is not the
// machine's (swap); 8-bit rows have no order.
inline std::span<const std::uint8_t> inFileOrder(std::span<std::uint8_t> row, bool) noexcept { return row; }

inline std::span<const std::uint8_t> inFileOrder(std::span<std::uint16_t> row, bool swap) noexcept {
    if (swap)
        swapBytes(row);
    return asBytes(std::span<const std::uint16_t>(row));
}

} // namespace korvane
