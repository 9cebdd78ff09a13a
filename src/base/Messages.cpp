#include "Messages.h"

namespace korvane::msg {

std::string stripCountDiffers(const char* what, std::uint64_t listed, std::uint64_t strips) {
    return "The file lists " + std::to_string(listed) + " " + what +
           " where its height and rows per strip make " + std::to_string(strips) + " strips.";
}

std::string stripBytesDiffer(std::uint64_t strip, std::uint64_t bytes, std::uint64_t rows,
                             std::uint64_t needed) {
    return "Strip " + std::to_string(strip) + " holds " + std::to_string(bytes) + " bytes where its " +
           std::to_string(rows) + " rows need " + std::to_string(needed) + ".";
}

std::string differentSize(std::int64_t whiteWidth, std::int64_t whiteHeight, std::int64_t width,
                          std::int64_t height) {
    return kDifferentSize + std::to_string(whiteWidth) + "x" + std::to_string(whiteHeight) + "  " +
           "Image: " + std::to_string(width) + "x" + std::to_string(height);
}

std::string notOneStrip(std::int64_t height, std::int64_t rowsPerStrip) {
    // No separator between the height and "Rows per strip": the message has
    // always read so.
    return kNotOneStrip + std::to_string(height) + "Rows per strip: " + std::to_string(rowsPerStrip);
}

} // namespace korvane::msg
