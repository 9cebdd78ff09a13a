#include "TestSupport.h"

#include <algorithm>
#include <atomic>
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

#include <zlib.h>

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

void PrintTo(const Storage& storage, std::ostream* out) {
    *out << "compression " << storage.compression << ", predictor " << storage.predictor << ", "
         << (storage.littleEndian ? "little" : "big") << "-endian, " << storage.strips << " strips of "
         << storage.rowsPerStrip << " rows";
}

#if KORVANE_READBACK_LIBTIFF

namespace {

// libtiff's samples, already in native order.
void appendNative(DecodedImage& image, const std::uint8_t* row, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (image.bits == 16) {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            image.values.push_back(v);
        } else {
            image.values.push_back(row[i]);
        }
    }
}

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF*)>;

TiffHandle openWithLibtiff(const fs::path& file, const char* mode) {
    TIFFSetWarningHandler(nullptr);
    return TiffHandle(TIFFOpen(file.c_str(), mode), [](TIFF* t) {
        if (t)
            TIFFClose(t);
    });
}

// The storage as the file holds it: opened without strip chopping ("c"),
// which would otherwise cut a large uncompressed strip into pieces of
// libtiff's own and report those.
Storage storageWithLibtiff(const fs::path& file) {
    Storage storage;
    const TiffHandle tiff = openWithLibtiff(file, "rc");
    if (!tiff)
        return storage;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &storage.compression);
    TIFFGetField(tiff.get(), TIFFTAG_PREDICTOR, &storage.predictor);
    storage.littleEndian = TIFFIsBigEndian(tiff.get()) == 0;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &storage.rowsPerStrip);
    storage.strips = TIFFNumberOfStrips(tiff.get());
    return storage;
}

} // namespace

const char* independentReaderName() { return "libtiff"; }
bool readsWithLibtiff() { return true; }

DecodedImage readIndependently(const fs::path& file) {
    DecodedImage image;
    const TiffHandle tiff = openWithLibtiff(file, "r");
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
    image.storage = storageWithLibtiff(file);
    const std::size_t perRow = std::size_t(image.width) * image.samples;
    std::vector<std::uint8_t> scanline(std::size_t(TIFFScanlineSize(tiff.get())));
    image.values.reserve(perRow * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tiff.get(), scanline.data(), y, 0) != 1) {
            ADD_FAILURE() << "libtiff cannot read row " << y << " of " << file;
            break;
        }
        appendNative(image, scanline.data(), perRow);
    }
    return image;
}

#else

const char* independentReaderName() { return "the tests' baseline decoder"; }
bool readsWithLibtiff() { return false; }

DecodedImage readIndependently(const fs::path& file) { return readWithBaselineDecoder(file); }

#endif

// ---- The baseline decoder ---------------------------------------------------------
//
// No libtiff is packaged for the Windows cross build, so there the tests read
// our output with this decoder. It is written from the TIFF 6.0 description
// alone and shares no code with the engine's reader or codecs, so a mistake
// in one is not hidden by the same mistake in the other.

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

// LZW as TIFF 6.0 describes it: codes of 9 to 12 bits, the first bit of a
// code the highest; 256 clears the table, 257 ends the strip; entries from
// 258 on are a known string and one more byte, and the codes widen one code
// early, once the table holds 511, 1023 and 2047 entries. Appends the strip's
// bytes to out; false when the data is not LZW or decodes to more than
// `expected` bytes.
bool decodeLzw(const std::uint8_t* in, std::size_t size, std::size_t expected,
               std::vector<std::uint8_t>& out) {
    constexpr std::uint32_t kClear = 256, kEnd = 257, kFirstFree = 258, kNone = 0xFFFFFFFF;
    struct String {
        std::uint32_t prefix; // the entry this one extends
        std::uint8_t last;
        std::uint8_t first;
        std::uint32_t length;
    };
    std::vector<String> table(4096);
    for (std::uint32_t i = 0; i < 256; ++i)
        table[i] = {kNone, std::uint8_t(i), std::uint8_t(i), 1};
    std::uint32_t next = kFirstFree, width = 9, previous = kNone;
    std::uint64_t bit = 0;
    const std::uint64_t bits = std::uint64_t(size) * 8;
    const std::size_t begin = out.size();

    auto emit = [&](std::uint32_t code) {
        const std::size_t at = out.size();
        out.resize(at + table[code].length);
        for (std::size_t i = out.size(); i-- > at; code = table[code].prefix)
            out[i] = table[code].last;
    };
    auto add = [&](std::uint32_t prefix, std::uint8_t byte) {
        if (next < table.size()) {
            table[next] = {prefix, byte, table[prefix].first, table[prefix].length + 1};
            ++next;
        }
        if (next + 1 >= (1u << width) && width < 12)
            ++width;
    };

    // A strip may lack its end code: the data ends there too.
    while (bit + width <= bits) {
        std::uint32_t code = 0;
        for (std::uint32_t i = 0; i < width; ++i, ++bit)
            code = code << 1 | ((in[bit / 8] >> (7 - bit % 8)) & 1);
        if (code == kEnd)
            break;
        if (code == kClear) {
            next = kFirstFree;
            width = 9;
            previous = kNone;
            continue;
        }
        if (previous == kNone) {
            if (code > 255)
                return false;
            emit(code);
        } else if (code < next) {
            emit(code);
            add(previous, table[code].first);
        } else if (code == next) {
            // The string just being defined: the previous one and its own first byte.
            add(previous, table[previous].first);
            emit(code);
        } else {
            return false;
        }
        previous = code;
        if (out.size() - begin > expected)
            return false;
    }
    return true;
}

// A Deflate strip is a zlib stream (Compression 8, or 32946 as older writers
// mark it).
bool decodeDeflate(const std::uint8_t* in, std::size_t size, std::size_t expected,
                   std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    const std::size_t begin = out.size();
    out.resize(begin + expected + 1); // one byte more tells a strip that holds more
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(size);
    z.next_out = out.data() + begin;
    z.avail_out = uInt(expected + 1);
    const int result = inflate(&z, Z_FINISH);
    const std::size_t produced = z.total_out;
    inflateEnd(&z);
    out.resize(begin + produced);
    return result == Z_STREAM_END;
}

} // namespace

DecodedImage readWithBaselineDecoder(const fs::path& file) {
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
    Storage& storage = image.storage;
    storage.compression = std::uint16_t(first(259, 1));
    const bool compressed = storage.compression != 1;
    // A predictor means something to LZW and Deflate only, as libtiff reads it.
    storage.predictor = compressed ? std::uint16_t(first(317, 1)) : 1;
    storage.littleEndian = d.little;
    storage.rowsPerStrip = first(278, 0xFFFFFFFF);
    const std::vector<std::uint32_t> offsets = tags[273];
    const std::vector<std::uint32_t> counts = tags[279];
    storage.strips = std::uint32_t(offsets.size());

    const bool lzw = storage.compression == 5;
    const bool deflate = storage.compression == 8 || storage.compression == 32946;
    if ((compressed && !lzw && !deflate) || first(284, 1) != 1 || (image.bits != 8 && image.bits != 16) ||
        storage.predictor > 2) {
        ADD_FAILURE() << "the baseline decoder reads only uncompressed, LZW or Deflate chunky 8- or 16-bit "
                         "images without a predictor or with horizontal differencing: "
                      << file;
        return image;
    }
    if (compressed && counts.size() != offsets.size()) {
        ADD_FAILURE() << "StripByteCounts do not match StripOffsets in " << file;
        return image;
    }
    const std::uint32_t rowsPerStrip = storage.rowsPerStrip == 0 || storage.rowsPerStrip > image.height
                                           ? image.height
                                           : storage.rowsPerStrip;
    const std::size_t bytesPerSample = image.bits / 8;
    const std::size_t perRow = std::size_t(image.width) * image.samples;
    const std::size_t rowBytes = perRow * bytesPerSample;
    const std::uint32_t mask = image.bits == 16 ? 0xFFFF : 0xFF;
    image.values.reserve(perRow * image.height);
    std::vector<std::uint8_t> strip;
    for (std::uint32_t y0 = 0, s = 0; y0 < image.height; y0 += rowsPerStrip, ++s) {
        const std::uint32_t rows = std::min(rowsPerStrip, image.height - y0);
        const std::size_t expected = rows * rowBytes;
        if (s >= offsets.size()) {
            ADD_FAILURE() << "no strip for row " << y0 << " of " << file;
            break;
        }
        const std::uint64_t at = offsets[s];
        const std::uint64_t stored = compressed ? counts[s] : expected;
        if (at > d.bytes.size() || stored > d.bytes.size() - at) {
            ADD_FAILURE() << "strip " << s << " runs past the end of " << file;
            break;
        }
        const std::uint8_t* data = d.bytes.data() + at;
        strip.clear();
        if (!compressed)
            strip.assign(data, data + expected);
        else if (!(lzw ? decodeLzw(data, std::size_t(stored), expected, strip)
                       : decodeDeflate(data, std::size_t(stored), expected, strip)) ||
                 strip.size() != expected) {
            ADD_FAILURE() << "strip " << s << " of " << file << " does not decode to its " << rows
                          << " rows (" << strip.size() << " bytes of " << expected << ")";
            break;
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint8_t* row = strip.data() + r * rowBytes;
            const std::size_t base = image.values.size();
            for (std::size_t i = 0; i < perRow; ++i) {
                const std::uint8_t* b = row + i * bytesPerSample;
                std::uint32_t v = b[0];
                if (bytesPerSample == 2)
                    v = d.little ? std::uint32_t(b[0] | b[1] << 8) : std::uint32_t(b[0] << 8 | b[1]);
                image.values.push_back(v);
            }
            // Horizontal differencing: each sample was stored as its difference
            // from the same sample of the pixel to its left, modulo its range.
            if (storage.predictor == 2)
                for (std::size_t i = image.samples; i < perRow; ++i)
                    image.values[base + i] =
                        (image.values[base + i] + image.values[base + i - image.samples]) & mask;
        }
    }
    return image;
}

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
