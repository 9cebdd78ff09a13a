#pragma once

// Reading and writing whole image rows, in the file's byte order on disk and
// the machine's in memory.

#include "BinaryStream.h"
#include "base/ByteOrder.h"

#include <cstdint>
#include <span>

namespace korvane {

// Reads the next row; throws IoError when the file ends first.
inline void readRow(BinaryStream& stream, std::span<std::uint8_t> row) { stream.readExact(row); }

void readRow(BinaryStream& stream, std::span<std::uint16_t> row);

} // namespace korvane
