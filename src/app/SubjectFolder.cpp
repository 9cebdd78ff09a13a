#include "SubjectFolder.h"

#include "Dialogs.h"
#include "FileTypes.h"

namespace korvane {

std::vector<std::filesystem::path> tiffFilesIn(const std::filesystem::path& folder, std::error_code& error) {
    std::vector<std::filesystem::path> names;
    const FileType& tiff = fileTypes().ImageTiff();
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kindError;
        if (it->is_directory(kindError))
            continue;
        // The extensions are ASCII: the text of the name, U+FFFD and all, tells them.
        std::filesystem::path name = it->path().filename();
        if (tiff.matches(toQString(name)))
            names.push_back(std::move(name));
    }
    return names;
}

} // namespace korvane
