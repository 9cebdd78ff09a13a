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

using korvane::fixtures::TiffSpec;
using korvane::fixtures::writeTiff;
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

// Figures for the legend, 4 x 7 pixels: only those that the levels use.
constexpr int kFigureWidth = 4;
constexpr int kFigureHeight = 7;
using Figure = std::array<std::string_view, kFigureHeight>;
constexpr std::array<Figure, 6> kFigures = {{
    {".##.", "#..#", "#..#", "#..#", "#..#", "#..#", ".##."}, // 0
    {"..#.", ".##.", "..#.", "..#.", "..#.", "..#.", ".###"}, // 1
    {".##.", "#..#", "...#", "..#.", ".#..", "#...", "####"}, // 2
    {".##.", "#..#", "...#", ".##.", "...#", "#..#", ".##."}, // 3
    {"..#.", ".##.", "#.#.", "#.#.", "####", "..#.", "..#."}, // 4
    {"####", "#...", "###.", "...#", "...#", "#..#", ".##."}, // 5
}};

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

// Whether pixel (x, y) of a band is ink of its level's figures: three figures
// with a pixel between them, in the middle of the band.
bool figureInk(int level, int64_t x, int64_t y) {
    constexpr int64_t textWidth = 3 * kFigureWidth + 2;
    constexpr int64_t left = (kBandWidth - textWidth) / 2;
    constexpr int64_t top = (kToneHeight - kFigureHeight) / 2;
    const int64_t column = x - left;
    const int64_t row = y - top;
    if (column < 0 || column >= textWidth || row < 0 || row >= kFigureHeight)
        return false;
    const int64_t place = column / (kFigureWidth + 1);
    const int64_t inFigure = column % (kFigureWidth + 1);
    if (inFigure == kFigureWidth)
        return false;
    const int digits[3] = {level / 100, level / 10 % 10, level % 10};
    const Figure& figure = kFigures[static_cast<size_t>(digits[place])];
    return figure[static_cast<size_t>(row)][static_cast<size_t>(inFigure)] == '#';
}

void writeToneScale(const std::filesystem::path& file) {
    // Eleven bands of 20 pixels with a 1-pixel separator between each pair:
    // 11 * 20 + 10 = 230 pixels. Each band carries the lowest level it
    // stands for, in black, or in white where the band is dark.
    constexpr int64_t stride = kBandWidth + 1;
    const int64_t bands = static_cast<int64_t>(kToneBands.size());
    TiffSpec spec = rgb8(bands * stride - 1, kToneHeight);
    spec.pixel = [](int64_t x, int64_t y, int channel) {
        if (x % stride == kBandWidth) {
            return kSeparator[channel];
        }
        const size_t band = static_cast<size_t>(x / stride);
        const Rgb& colour = kToneBands[band];
        if (figureInk(200 + 5 * static_cast<int>(band), x % stride, y)) {
            const uint32_t luma = (299 * colour[0] + 587 * colour[1] + 114 * colour[2]) / 1000;
            return luma < 128 ? kWhite[channel] : uint32_t(0);
        }
        return colour[channel];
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
