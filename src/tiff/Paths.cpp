/*
 * Converts paths to and from UTF-8 by copying code units between char and char8_t strings,
 * unvalidated, and joins names to folders.
 */
#include "Paths.h"

namespace korvane {

std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8ToPath(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path nameInFolder(const std::filesystem::path& folder, const std::filesystem::path& name) {
#ifdef _WIN32
    const std::wstring& text = folder.native();
    const std::size_t last = text.find_last_of(L"/\\");
    // Only the last separator counts: "C:/a\b" falls through to operator/, as does "C:/out/",
    // where last + 1 is 7, the size.
    if (last != std::wstring::npos && last + 1 < text.size() && text[last] == L'/')
        return std::filesystem::path(text + L'/' + name.native());
#endif
    return folder / name;
}

} // namespace korvane
