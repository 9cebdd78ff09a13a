#pragma once

// Pictures as PNG files: the one place where korvane-cli encodes PNG (with
// stb_image_write, its Deflate done by zlib), the same on every platform.

#include "base/Picture.h"

#include <filesystem>

namespace korvane::cli {

// Writes picture to file as an 8-bit RGB PNG: into a temporary file in the
// file's folder, flushed to the disk, then given the name in one step,
// replacing a file of that name (and keeping its permission bits). Leaves
// nothing behind when it fails. Throws IoError with the system's reason when
// the file cannot be written, and kPngNotMade when the picture cannot be
// encoded.
void writePng(const Picture& picture, const std::filesystem::path& file);

} // namespace korvane::cli
