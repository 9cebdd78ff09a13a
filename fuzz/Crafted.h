#pragma once

// Hostile and odd TIFF files, each with what Korvane must make of it: the
// seeds of the fuzzer's corpus and the table of the crafted-file test.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::crafted {

struct CraftedFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // What opening it as a white card gives: empty when it is accepted.
    std::string whiteCardMessage;
};

std::vector<CraftedFile> craftedFiles();

// For test output: a crafted file is known by its name.
inline void PrintTo(const CraftedFile& f, std::ostream* os) { *os << f.name; }

// Small valid files: 8 and 16 bits, both byte orders, with and without extra
// tags, with alpha; all 16 x 8 pixels.
std::vector<CraftedFile> validFiles();

} // namespace korvane::crafted
