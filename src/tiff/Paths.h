#pragma once

#include <filesystem>
#include <string>

namespace korvane {

// UTF-8 text of a path, and a path from UTF-8 text, on every platform.
std::string pathToUtf8(const std::filesystem::path& path);
std::filesystem::path utf8ToPath(const std::string& text);

} // namespace korvane
