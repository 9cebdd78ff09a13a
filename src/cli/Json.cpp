#include "Json.h"

#include <algorithm>
#include <cstdint>

namespace korvane::cli {

namespace {

bool isUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

} // namespace

std::string base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    result.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            result += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return result;
}

// File names on POSIX are bytes, not text; JSON strings are text.
void putName(Json& object, const std::string& key, const std::string& name) {
    object[key] = name;
    if (!isUtf8(name))
        object[key + "_base64"] = base64(name);
}

std::string jsonLine(const Json& object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace korvane::cli
