#pragma once

#include <filesystem>
#include <string>

namespace korvane {

// The subject's name with everything from its first ".tif" (any letter case)
// replaced by "_eq.tif", or with "_eq.tif" appended when it has none.
std::string CreateOutputFileName(const std::string& name);
std::filesystem::path CreateOutputFileName(const std::filesystem::path& name);

} // namespace korvane
