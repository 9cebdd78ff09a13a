#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#if KORVANE_READBACK_LIBTIFF
#include <tiffio.h>
#endif

namespace korvane::fixtures {

namespace {

unsigned long processId() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

} // namespace

TempFolder::TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "korvane";
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ' ')
            c = '_';
    static std::atomic<int> counter{0};
    mPath = fs::path(::testing::TempDir()) /
            ("korvane_" + name + "_" + std::to_string(processId()) + "_" + std::to_string(counter++));
    fs::remove_all(mPath);
    fs::create_directories(mPath);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

std::vector<std::string> TempFolder::names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(mPath))
        result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes(fs::file_size(file));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_EQ(in.gcount(), std::streamsize(bytes.size())) << file;
    return bytes;
}

void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << file;
}

namespace {

void appendSamples(DecodedImage& image, const std::uint8_t* row, std::size_t count, bool swap) {
    for (std::size_t i = 0; i < count; ++i) {
        if (image.bits == 16) {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            if (swap)
                v = std::uint16_t((v >> 8) | (v << 8));
            image.values.push_back(v);
        } else {
            image.values.push_back(row[i]);
        }
    }
}

} // namespace

#if KORVANE_READBACK_LIBTIFF

const char* independentReaderName() { return "libtiff"; }

DecodedImage readIndependently(const fs::path& file) {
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
        if (TIFFReadScanline(tiff.get(), scanline.data(), y, 0) != 1) {
            ADD_FAILURE() << "libtiff cannot read row " << y << " of " << file;
            break;
        }
        // libtiff has already put the samples in native order.
        appendSamples(image, scanline.data(), perRow, false);
    }
    return image;
}

#else

// No libtiff is packaged for the Windows cross build, so there the tests read
// our output with this plain decoder of baseline TIFF: one directory,
// uncompressed, chunky, 8 or 16 bits, in strips. It is written from the format
// alone and shares no code with the engine's reader, so a mistake in one is
// not hidden by the same mistake in the other.
const char* independentReaderName() { return "the tests' baseline decoder"; }

namespace {

struct Decoder {
    std::vector<std::uint8_t> bytes;
    bool little = true;
    bool ok = true;

    std::uint32_t get(std::uint64_t at, int size) {
        if (at + std::uint64_t(size) > bytes.size()) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint32_t b = bytes[std::size_t(at) + std::size_t(i)];
            v |= little ? b << (8 * i) : b << (8 * (size - 1 - i));
        }
        return v;
    }

    // The values of one directory entry (SHORT or LONG), or the bytes of an
    // UNDEFINED one, wherever they are stored.
    std::vector<std::uint32_t> values(std::uint64_t entry) {
        const std::uint32_t type = get(entry + 2, 2);
        const std::uint32_t count = get(entry + 4, 4);
        const int size = type == 3 ? 2 : type == 4 ? 4 : 1;
        std::uint64_t at = entry + 8;
        if (std::uint64_t(count) * std::uint64_t(size) > 4)
            at = get(entry + 8, 4);
        std::vector<std::uint32_t> result;
        for (std::uint32_t i = 0; i < count && ok; ++i)
            result.push_back(get(at + std::uint64_t(i) * std::uint64_t(size), size));
        return result;
    }
};

} // namespace

DecodedImage readIndependently(const fs::path& file) {
    DecodedImage image;
    Decoder d;
    d.bytes = readBytes(file);
    if (d.bytes.size() < 8 || (d.bytes[0] != d.bytes[1]) || (d.bytes[0] != 'I' && d.bytes[0] != 'M')) {
        ADD_FAILURE() << "not a TIFF file: " << file;
        return image;
    }
    d.little = d.bytes[0] == 'I';
    if (d.get(2, 2) != 42) {
        ADD_FAILURE() << "not a TIFF file: " << file;
        return image;
    }
    const std::uint64_t directory = d.get(4, 4);
    const std::uint32_t entries = d.get(directory, 2);
    std::map<std::uint32_t, std::vector<std::uint32_t>> tags;
    for (std::uint32_t i = 0; i < entries && d.ok; ++i) {
        const std::uint64_t entry = directory + 2 + 12 * std::uint64_t(i);
        tags[d.get(entry, 2)] = d.values(entry);
    }
    if (!d.ok) {
        ADD_FAILURE() << "the directory runs past the end of " << file;
        return image;
    }
    auto first = [&](std::uint32_t tag, std::uint32_t fallback) {
        const auto it = tags.find(tag);
        return it == tags.end() || it->second.empty() ? fallback : it->second.front();
    };
    image.width = first(256, 0);
    image.height = first(257, 0);
    image.bits = std::uint16_t(first(258, 1));
    image.samples = std::uint16_t(first(277, 1));
    if (const auto icc = tags.find(34675); icc != tags.end())
        image.icc.assign(icc->second.begin(), icc->second.end());
    if (first(259, 1) != 1 || first(284, 1) != 1 || (image.bits != 8 && image.bits != 16)) {
        ADD_FAILURE() << "the baseline decoder reads only uncompressed chunky 8- or 16-bit images: " << file;
        return image;
    }
    const std::vector<std::uint32_t> offsets = tags[273];
    const std::uint32_t rowsPerStrip = first(278, image.height);
    const std::size_t rowBytes = std::size_t(image.width) * image.samples * (image.bits / 8);
    const std::size_t perRow = std::size_t(image.width) * image.samples;
    const bool swap = image.bits == 16 && d.little != (std::endian::native == std::endian::little);
    image.values.reserve(perRow * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::size_t strip = rowsPerStrip == 0 ? 0 : y / rowsPerStrip;
        if (strip >= offsets.size()) {
            ADD_FAILURE() << "no strip for row " << y << " of " << file;
            break;
        }
        const std::uint64_t at = offsets[strip] + std::uint64_t(y - strip * rowsPerStrip) * rowBytes;
        if (at + rowBytes > d.bytes.size()) {
            ADD_FAILURE() << "row " << y << " runs past the end of " << file;
            break;
        }
        appendSamples(image, d.bytes.data() + at, perRow, swap);
    }
    return image;
}

#endif

const SystemErrors& systemErrors() {
#ifdef _WIN32
    static const SystemErrors errors{ERROR_DISK_FULL, ERROR_WRITE_FAULT, ERROR_NOT_SAME_DEVICE,
                                     ERROR_PATH_NOT_FOUND};
#else
    static const SystemErrors errors{ENOSPC, EIO, EXDEV, ENOENT};
#endif
    return errors;
}

std::string systemReason(int error) {
#ifdef _WIN32
    return std::system_category().message(error);
#else
    return std::strerror(error);
#endif
}

} // namespace korvane::fixtures
