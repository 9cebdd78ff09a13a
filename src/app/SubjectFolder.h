#pragma once

#include <QString>

#include <filesystem>
#include <system_error>
#include <vector>

namespace korvane {

// The names of the TIFF files (by the declared file type's extensions) in
// folder, in the order the folder lists them; folders are passed over. A
// failure to read the folder ends the list and is kept in error.
std::vector<QString> tiffFilesIn(const std::filesystem::path& folder, std::error_code& error);

} // namespace korvane
