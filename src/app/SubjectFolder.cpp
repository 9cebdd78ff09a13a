#include "SubjectFolder.h"

#include "Dialogs.h"
#include "FileTypes.h"

namespace korvane {

std::vector<QString> tiffFilesIn(const std::filesystem::path& folder, std::error_code& error) {
    std::vector<QString> names;
    const FileType& tiff = fileTypes().ImageTiff();
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code kindError;
        if (it->is_directory(kindError))
            continue;
        QString name = toQString(it->path().filename());
        if (tiff.matches(name))
            names.push_back(std::move(name));
    }
    return names;
}

} // namespace korvane
