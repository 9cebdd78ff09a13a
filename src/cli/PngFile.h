#pragma once

// Pictures as PNG files: the one place where korvane-cli uses libpng.

#include "base/Picture.h"

#include <filesystem>

namespace korvane::cli {

// True when this build writes PNG files. The Windows cross build has no
// libpng to link, and so no PNG.
bool canWritePng() noexcept;

// Writes picture to file as an 8-bit RGB PNG: into a temporary file in the
// file's folder, flushed to the disk, then given the name in one step,
// replacing a file of that name. Leaves nothing behind when it fails.
// Throws IoError with the system's reason when the file cannot be written,
// and when this build writes no PNG.
void writePng(const Picture& picture, const std::filesystem::path& file);

} // namespace korvane::cli
