#pragma once

// Shared by the engine, command-line and robustness tests: a private temporary
// folder per test, whole-file reads and writes, an independent reader of our
// output, the system's own words for an error number, and what the process
// holds.

#include "ProcessCounters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::fixtures {

namespace fs = std::filesystem;

// A folder of its own for the running test, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return mPath; }
    fs::path operator/(const std::string& name) const { return mPath / name; }

    // Names of every file in the folder, sorted.
    std::vector<std::string> names() const;

private:
    fs::path mPath;
};

// Every byte of a file; fails the test on a short read.
std::vector<std::uint8_t> readBytes(const fs::path& file);
// Replaces a file with these bytes; fails the test when it cannot.
void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes);

// How a file stores its pixels, as a reader finds it in the directory: what
// an output must keep of its input.
struct Storage {
    std::uint16_t compression = 1;
    std::uint16_t predictor = 1; // 1 for uncompressed pixels, whatever a stray tag says
    bool littleEndian = true;
    std::uint32_t rowsPerStrip = 0; // the tag, 2^32 - 1 without it; 0 in a tiled image
    std::uint32_t strips = 0;       // or tiles, in a tiled image
    std::uint32_t tileWidth = 0;    // both 0 for strips
    std::uint32_t tileLength = 0;
    bool bigTiff = false;

    bool operator==(const Storage&) const = default;
};
void PrintTo(const Storage& storage, std::ostream* out);

// An image as an independent reader decodes it: samples in native order, row
// after row.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples = 0;
    // PhotometricInterpretation: 2 for RGB, 1 for greyscale with black at 0;
    // kNoPhotometric when the file does not say.
    std::uint16_t photometric = 0;
    static constexpr std::uint16_t kNoPhotometric = 0xFFFF;
    std::vector<std::uint32_t> values; // width * samples per row
    std::vector<std::uint8_t> icc;
    Storage storage;

    std::uint32_t at(std::int64_t x, std::int64_t y, int channel) const {
        return values[std::size_t((y * width + x) * samples + channel)];
    }
    bool operator==(const DecodedImage&) const = default;
};

// Reads an 8- or 16-bit contiguous image, RGB or greyscale (one sample a
// pixel, or two with alpha), in strips or tiles, classic TIFF or BigTIFF,
// with a reader that shares no code
// with the engine: libtiff where the build has it (KORVANE_READBACK_LIBTIFF),
// otherwise readWithBaselineDecoder(). Fails the test (and returns what it
// has) when the file cannot be read.
DecodedImage readIndependently(const fs::path& file);
// The reader that readIndependently() uses, for test logs.
const char* independentReaderName();
// True when readIndependently() is libtiff.
bool readsWithLibtiff();

// The tests' own decoder of baseline TIFF, written from the format alone:
// one directory of a classic or a BigTIFF file, chunky 8- or 16-bit samples,
// as many a pixel as the file says (RGB, greyscale, either with alpha), in
// strips or tiles (Short, Long or Long8 tables), uncompressed, Deflate
// (zlib) or LZW, with horizontal differencing; edge tiles are cropped.
// It shares no code with the engine's reader or codecs. Built everywhere, so
// that where libtiff is at hand it is checked against libtiff on the files
// the Windows build reads with it alone. Fails the test as readIndependently().
// With wholeTiles, a tiled image comes out in whole tiles, as wide and long
// as its tiles reach, the padding of its edge tiles included.
DecodedImage readWithBaselineDecoder(const fs::path& file, bool wholeTiles = false);

// The error numbers that tests inject into the file layer, in the numbering
// that the file layer reports on this system (errno values elsewhere, Windows
// error codes on Windows), and the system's text for any of them.
struct SystemErrors {
    int noSpace;
    int io;
    int crossDevice;
    int pathNotFound; // creating a file in a missing folder
};
const SystemErrors& systemErrors();
std::string systemReason(int error);

} // namespace korvane::fixtures
