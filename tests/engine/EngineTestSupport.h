#pragma once

// Shared by the engine tests: a private temporary folder per test, whole-file
// reads and writes, and libtiff as the independent reader of our output.

#include "TiffWriter.h"
#include "tiff/FileOps.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace korvane::enginetest {

namespace fs = std::filesystem;

// A folder of its own for the running test, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "korvane";
        for (char& c : name)
            if (c == '/' || c == '\\' || c == ' ')
                c = '_';
        static std::atomic<int> counter{0};
        mPath = fs::path(::testing::TempDir()) /
                ("korvane_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(mPath);
        fs::create_directories(mPath);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(mPath, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& path() const { return mPath; }
    fs::path operator/(const std::string& name) const { return mPath / name; }

    // Names of every file in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(mPath))
            result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    fs::path mPath;
};

inline std::vector<std::uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(fs::file_size(file));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_EQ(in.gcount(), std::streamsize(bytes.size())) << file;
    return bytes;
}

inline void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
}

// An image as libtiff decodes it: samples in native order, row after row.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples = 0;
    std::vector<std::uint32_t> values; // width * samples per row
    std::vector<std::uint8_t> icc;

    std::uint32_t at(std::uint32_t x, std::uint32_t y, int channel) const {
        return values[(std::size_t(y) * width + x) * samples + std::size_t(channel)];
    }
};

// Reads an 8- or 16-bit contiguous image with libtiff; fails the test when
// libtiff cannot.
inline DecodedImage readWithLibtiff(const fs::path& file) {
    DecodedImage image;
    TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(file.c_str(), "r"), [](TIFF* t) {
        if (t)
            TIFFClose(t);
    });
    EXPECT_TRUE(tiff) << "libtiff cannot open " << file;
    if (!tiff)
        return image;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &image.height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &image.bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &image.samples);
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc))
        image.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + iccSize);
    const std::size_t perRow = std::size_t(image.width) * image.samples;
    std::vector<std::uint8_t> scanline(std::size_t(TIFFScanlineSize(tiff.get())));
    image.values.reserve(perRow * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        EXPECT_EQ(TIFFReadScanline(tiff.get(), scanline.data(), y, 0), 1) << "row " << y;
        for (std::size_t i = 0; i < perRow; ++i) {
            if (image.bits == 16) {
                std::uint16_t v;
                std::memcpy(&v, scanline.data() + 2 * i, 2);
                image.values.push_back(v);
            } else {
                image.values.push_back(scanline[i]);
            }
        }
    }
    return image;
}

// Clears injected faults and read records when a test ends, however it ends.
struct FaultGuard {
    FaultGuard() { korvane::faults::clear(); }
    explicit FaultGuard(const korvane::faults::Plan& plan) { korvane::faults::set(plan); }
    ~FaultGuard() { korvane::faults::clear(); }
    FaultGuard(const FaultGuard&) = delete;
    FaultGuard& operator=(const FaultGuard&) = delete;
};

} // namespace korvane::enginetest
