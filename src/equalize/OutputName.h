#pragma once

#include <filesystem>
#include <string>

namespace korvane {

// The subject's name with everything from its first ".tif" (any letter case)
// replaced by "_eq.tif", or with "_eq.tif" appended when it has none.
std::string CreateOutputFileName(const std::string& name);
std::filesystem::path CreateOutputFileName(const std::filesystem::path& name);

// Where a subject's correction goes: CreateOutputFileName() of its file name
// in folder, joined with the separator the folder was given with.
std::filesystem::path outputPathFor(const std::filesystem::path& folder,
                                    const std::filesystem::path& subject);

} // namespace korvane
