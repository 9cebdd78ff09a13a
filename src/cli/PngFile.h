#pragma once

// Pictures as PNG files: the one place where korvane-cli encodes PNG (with
// stb_image_write, its Deflate done by zlib), the same on every platform.

#include "base/Picture.h"

#include <filesystem>
#include <string>

namespace korvane::cli {

// Writes picture to file as an 8-bit RGB PNG: into a temporary file in the
// file's folder, flushed to the disk, then given the name in one step,
// replacing a file of that name (and keeping its permission bits). Leaves
// nothing behind when it fails. Throws IoError with the system's reason when
// the file cannot be written, and kPngNotMade when the picture cannot be
// encoded.
void writePng(const Picture& picture, const std::filesystem::path& file);

// The maps of analyze --map and check --map, and the refusals they share.

// Writes a map to file with writePng(); why it could not, or an empty string.
std::string writeMap(const Picture& map, const std::filesystem::path& file);

// Why a map may not be written under file's name, or an empty string. A map
// replaces a plain file of its name and nothing else: a device, a FIFO, a
// socket or a link would be replaced by a PNG (or, as root, a node of the
// system removed); a folder cannot be.
std::string mapNameProblem(const std::filesystem::path& file);

// Where another map goes beside map: its name with suffix ("_smooth", "_2")
// before the extension (map.png, map_smooth.png). Names are UTF-8.
std::string besideMap(const std::string& map, const std::string& suffix);

} // namespace korvane::cli
