#include "Messages.h"

#include <array>
#include <charconv>
#include <cmath>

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

namespace {
std::string position(std::int64_t x, std::int64_t y) {
    return "(first at " + std::to_string(x) + ", " + std::to_string(y) + ")";
}
} // namespace

std::string percentText(double percent) {
    std::array<char, 64> text{};
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), percent, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(text.data(), end) : std::string("?");
}

std::string hotPixel(std::int64_t pixels, std::int64_t x, std::int64_t y, double percent) {
    return "The brightest level occurs at only " + std::to_string(pixels) +
           (pixels == 1 ? " pixel " : " pixels ") + position(x, y) + "; it lifts every correction by " +
           percentText(percent) + " %. A hot pixel or a reflection?";
}

std::string overexposed(std::int64_t pixels, std::uint32_t top) {
    return std::to_string(pixels) + (pixels == 1 ? " pixel is" : " pixels are") + " at the top level (" +
           std::to_string(top) + "); the falloff there cannot be measured.";
}

std::string specks(std::int64_t pixels, std::int64_t x, std::int64_t y) {
    return std::to_string(pixels) + (pixels == 1 ? " pixel lies" : " pixels lie") + " more than 10 % below " +
           (pixels == 1 ? "its" : "their") + " surroundings " + position(x, y) +
           ": dust, a speck or a crease?";
}

} // namespace korvane::msg
