#pragma once

// Reading and writing whole image rows, in the file's byte order on disk and
// the machine's in memory.

#include "BinaryStream.h"

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

inline bool nativeLittleEndian() noexcept { return std::endian::native == std::endian::little; }

inline std::span<std::uint8_t> asBytes(std::span<std::uint16_t> samples) noexcept {
    return {reinterpret_cast<std::uint8_t*>(samples.data()), samples.size_bytes()};
}

inline std::span<const std::uint8_t> asBytes(std::span<const std::uint16_t> samples) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

// Reads the next row; throws IoError when the file ends first.
inline void readRow(BinaryStream& stream, std::span<std::uint8_t> row) { stream.readExact(row); }

void readRow(BinaryStream& stream, std::span<std::uint16_t> row);

} // namespace korvane
