/*
 * Derives the path of a correction from its subject's: the file name is edited as UTF-8 text, then
 * joined to the folder.
 */
#include "OutputName.h"

#include "tiff/Paths.h"

namespace korvane {

std::string CreateOutputFileName(const std::string& name) {
    constexpr std::string_view tif = ".tif";
    // Adding to i, not subtracting from name.size(), keeps names under four bytes from wrapping
    // the unsigned size. The first match wins: a.TIFF.tif gives a_eq.tif.
    for (std::size_t i = 0; i + tif.size() <= name.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < tif.size() && match; ++k) {
            const char c = name[i + k];
            const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            match = lower == tif[k];
        }
        if (match)
            return name.substr(0, i) + "_eq.tif";
    }
    return name + "_eq.tif";
}

std::filesystem::path CreateOutputFileName(const std::filesystem::path& name) {
    return utf8ToPath(CreateOutputFileName(pathToUtf8(name)));
}

std::filesystem::path outputPathFor(const std::filesystem::path& folder,
                                    const std::filesystem::path& subject) {
    return nameInFolder(folder, CreateOutputFileName(subject.filename()));
}

} // namespace korvane
