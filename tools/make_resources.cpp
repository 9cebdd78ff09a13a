// Writes the pictures that the desktop application compiles in: the check mark
// and cross that mark a good or refused file, and the tone scale that explains
// the colours of the result preview.
//
//   korvane-make-resources OUTDIR
//
// They are plain uncompressed 8-bit RGB in one little-endian strip, which
// every Qt image plugin reads.

#include "TiffWriter.h"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

namespace {

using korvane::testing::TiffSpec;
using korvane::testing::writeTiff;
using Rgb = std::array<uint32_t, 3>;

constexpr Rgb kWhite = {255, 255, 255};

// Drawn by hand rather than rasterized: at 12 pixels, no formula gives strokes
// this even without anti-aliasing.
constexpr int kIconSize = 12;
using Icon = std::array<std::string_view, kIconSize>;

constexpr Icon kCheck = {
    "............", //
    "............", //
    "..........#.", //
    ".........##.", //
    "........###.", //
    ".#.....###..", //
    ".##...###...", //
    ".###.###....", //
    "..#####.....", //
    "...###......", //
    "....#.......", //
    "............", //
};

constexpr Icon kCross = {
    "............", //
    ".##......##.", //
    ".###....###.", //
    "..###..###..", //
    "...######...", //
    "....####....", //
    "....####....", //
    "...######...", //
    "..###..###..", //
    ".###....###.", //
    ".##......##.", //
    "............", //
};

TiffSpec rgb8(int64_t width, int64_t height) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = 8;
    spec.samples = 3;
    spec.littleEndian = true;
    spec.rowsPerStrip = 0;
    return spec;
}

void writeIcon(const std::filesystem::path& file, const Icon& icon, Rgb ink) {
    TiffSpec spec = rgb8(kIconSize, kIconSize);
    spec.pixel = [&icon, ink](int64_t x, int64_t y, int channel) {
        return icon[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#' ? ink[channel] : kWhite[channel];
    };
    writeTiff(file, spec);
}

// The colours of the green levels of the preview, from the lowest band
// (200-204) up to the highest (250-255).
constexpr std::array<Rgb, 11> kToneBands = {{
    {0, 0, 255},   // 200-204
    {0, 128, 255}, // 205-209
    {0, 192, 255}, // 210-214
    {0, 255, 255}, // 215-219
    {0, 240, 176}, // 220-224
    {0, 224, 0},   // 225-229
    {204, 240, 0}, // 230-234
    {255, 255, 0}, // 235-239
    {255, 192, 0}, // 240-244
    {255, 128, 0}, // 245-249
    {255, 0, 0},   // 250-255
}};
constexpr int64_t kBandWidth = 20;
constexpr int64_t kToneHeight = 20;
constexpr Rgb kSeparator = {64, 64, 64};

void writeToneScale(const std::filesystem::path& file) {
    // Eleven bands of 20 pixels with a 1-pixel separator between each pair:
    // 11 * 20 + 10 = 230 pixels.
    constexpr int64_t stride = kBandWidth + 1;
    const int64_t bands = static_cast<int64_t>(kToneBands.size());
    TiffSpec spec = rgb8(bands * stride - 1, kToneHeight);
    spec.pixel = [](int64_t x, int64_t, int channel) {
        if (x % stride == kBandWidth) {
            return kSeparator[channel];
        }
        return kToneBands[static_cast<size_t>(x / stride)][channel];
    };
    writeTiff(file, spec);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-make-resources OUTDIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    try {
        std::filesystem::create_directories(dir);
        writeIcon(dir / "Check.tif", kCheck, {0, 160, 0});
        writeIcon(dir / "Cross.tif", kCross, {210, 0, 0});
        writeToneScale(dir / "tone_scale.tif");
    } catch (const std::exception& e) {
        std::cerr << "korvane-make-resources: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
