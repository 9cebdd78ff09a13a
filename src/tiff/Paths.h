#pragma once

#include <filesystem>
#include <string>

namespace korvane {

// UTF-8 text of a path, and a path from UTF-8 text, on every platform.
std::string pathToUtf8(const std::filesystem::path& path);
std::filesystem::path utf8ToPath(const std::string& text);

// name inside folder, joined with the separator the folder was written with:
// on Windows "C:/photos/out" gives "C:/photos/out/one_eq.tif", not the mixed
// "C:/photos/out\one_eq.tif" of path's operator/, which joins with a
// backslash whatever the folder used (and still does when it used none or
// ended in one). Elsewhere the same as folder / name.
std::filesystem::path nameInFolder(const std::filesystem::path& folder, const std::filesystem::path& name);

} // namespace korvane
