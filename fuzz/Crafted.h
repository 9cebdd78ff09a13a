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

// Greyscale files, which korvane-cli reads and the window refuses: one
// sample a pixel or two with alpha, 8 and 16 bits, in strips, compressed with
// the predictor and in tiles, and one with white at 0. Seeds of the corpus.
std::vector<CraftedFile> greyFiles();

} // namespace korvane::crafted
