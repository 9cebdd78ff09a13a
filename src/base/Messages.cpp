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

} // namespace korvane::msg
