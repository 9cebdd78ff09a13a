#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace korvane {

// The names of the TIFF files (by the declared file type's extensions) in
// folder, in the order the folder lists them, each as the folder gives it:
// a name that is not UTF-8 keeps its bytes, so that it still opens. Folders
// are passed over. A failure to read the folder ends the list and is kept in
// error.
std::vector<std::filesystem::path> tiffFilesIn(const std::filesystem::path& folder, std::error_code& error);

} // namespace korvane
