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
    *out << (storage.bigTiff ? "BigTIFF, " : "") << "compression " << storage.compression << ", predictor "
         << storage.predictor << ", " << (storage.littleEndian ? "little" : "big") << "-endian, ";
    if (storage.tileWidth != 0 || storage.tileLength != 0)
        *out << storage.strips << " tiles of " << storage.tileWidth << " x " << storage.tileLength;
    else
        *out << storage.strips << " strips of " << storage.rowsPerStrip << " rows";
}

#if KORVANE_READBACK_LIBTIFF

namespace {

// libtiff's samples, already in native order.
void appendNative(std::vector<std::uint32_t>& values, int bits, const std::uint8_t* row, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (bits == 16) {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            values.push_back(v);
        } else {
            values.push_back(row[i]);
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
    storage.bigTiff = TIFFIsBigTIFF(tiff.get()) != 0;
    if (TIFFIsTiled(tiff.get())) {
        TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &storage.tileWidth);
        TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &storage.tileLength);
        storage.strips = TIFFNumberOfTiles(tiff.get());
        return storage;
    }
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
    if (!TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &image.photometric))
        image.photometric = DecodedImage::kNoPhotometric;
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc))
        image.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + iccSize);
    image.storage = storageWithLibtiff(file);
    const std::size_t perRow = std::size_t(image.width) * image.samples;
    if (TIFFIsTiled(tiff.get())) {
        // Each tile whole, as libtiff decodes it, and its pixels inside the image kept.
        const std::uint32_t tileWidth = image.storage.tileWidth, tileLength = image.storage.tileLength;
        const std::size_t tileRow = std::size_t(tileWidth) * image.samples;
        std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tiff.get())));
        std::vector<std::uint32_t> samples;
        image.values.assign(perRow * image.height, 0);
        for (std::uint32_t y0 = 0; y0 < image.height; y0 += tileLength)
            for (std::uint32_t x0 = 0; x0 < image.width; x0 += tileWidth) {
                if (TIFFReadTile(tiff.get(), tile.data(), x0, y0, 0, 0) != tmsize_t(tile.size())) {
                    ADD_FAILURE() << "libtiff cannot read the tile at (" << x0 << ", " << y0 << ") of "
                                  << file;
                    return image;
                }
                const std::size_t across = std::size_t(std::min(tileWidth, image.width - x0)) * image.samples;
                for (std::uint32_t r = 0; r < tileLength && y0 + r < image.height; ++r) {
                    samples.clear();
                    appendNative(samples, image.bits, tile.data() + r * tileRow * (image.bits / 8), across);
                    std::copy(samples.begin(), samples.end(),
                              image.values.begin() + std::ptrdiff_t((y0 + r) * perRow + x0 * image.samples));
                }
            }
        return image;
    }
    std::vector<std::uint8_t> scanline(std::size_t(TIFFScanlineSize(tiff.get())));
    image.values.reserve(perRow * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (TIFFReadScanline(tiff.get(), scanline.data(), y, 0) != 1) {
            ADD_FAILURE() << "libtiff cannot read row " << y << " of " << file;
            break;
        }
        appendNative(image.values, image.bits, scanline.data(), perRow);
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
    bool big = false; // BigTIFF: 8-byte counts and offsets, 20-byte entries
    bool ok = true;

    std::uint64_t get(std::uint64_t at, int size) {
        if (at > bytes.size() || std::uint64_t(size) > bytes.size() - at) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint64_t b = bytes[std::size_t(at) + std::size_t(i)];
            v |= little ? b << (8 * i) : b << (8 * (size - 1 - i));
        }
        return v;
    }

    // An offset, or an entry's count: 4 bytes, or 8 in a BigTIFF file.
    int wide() const { return big ? 8 : 4; }

    // The values of one directory entry (SHORT, LONG, LONG8 or IFD8), or the
    // bytes of an UNDEFINED one, wherever they are stored.
    std::vector<std::uint64_t> values(std::uint64_t entry) {
        const std::uint64_t type = get(entry + 2, 2);
        const std::uint64_t count = get(entry + 4, wide());
        const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 || type == 18 ? 8 : 1;
        std::uint64_t at = entry + 4 + std::uint64_t(wide());
        if (count > bytes.size()) {
            ok = false;
            return {};
        }
        if (count * std::uint64_t(size) > std::uint64_t(wide()))
            at = get(at, wide());
        std::vector<std::uint64_t> result;
        for (std::uint64_t i = 0; i < count && ok; ++i)
            result.push_back(get(at + i * std::uint64_t(size), size));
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

DecodedImage readWithBaselineDecoder(const fs::path& file, bool wholeTiles) {
    DecodedImage image;
    Decoder d;
    d.bytes = readBytes(file);
    if (d.bytes.size() < 8 || (d.bytes[0] != d.bytes[1]) || (d.bytes[0] != 'I' && d.bytes[0] != 'M')) {
        ADD_FAILURE() << "not a TIFF file: " << file;
        return image;
    }
    d.little = d.bytes[0] == 'I';
    // A BigTIFF header: version 43, offsets of 8 bytes, two bytes of 0, the
    // first directory's 8-byte offset.
    d.big = d.get(2, 2) == 43 && d.get(4, 2) == 8 && d.get(6, 2) == 0;
    if (d.get(2, 2) != 42 && !d.big) {
        ADD_FAILURE() << "not a TIFF file: " << file;
        return image;
    }
    const std::uint64_t directory = d.get(d.big ? 8 : 4, d.wide());
    const std::uint64_t entries = d.get(directory, d.big ? 8 : 2);
    const std::uint64_t entrySize = d.big ? 20 : 12;
    std::map<std::uint64_t, std::vector<std::uint64_t>> tags;
    for (std::uint64_t i = 0; i < entries && d.ok; ++i) {
        const std::uint64_t entry = directory + (d.big ? 8 : 2) + entrySize * i;
        tags[d.get(entry, 2)] = d.values(entry);
    }
    if (!d.ok) {
        ADD_FAILURE() << "the directory runs past the end of " << file;
        return image;
    }
    auto first = [&](std::uint64_t tag, std::uint64_t fallback) {
        const auto it = tags.find(tag);
        return it == tags.end() || it->second.empty() ? fallback : it->second.front();
    };
    image.width = std::uint32_t(first(256, 0));
    image.height = std::uint32_t(first(257, 0));
    image.bits = std::uint16_t(first(258, 1));
    image.samples = std::uint16_t(first(277, 1));
    image.photometric = std::uint16_t(first(262, DecodedImage::kNoPhotometric));
    if (const auto icc = tags.find(34675); icc != tags.end())
        for (const std::uint64_t byte : icc->second)
            image.icc.push_back(std::uint8_t(byte));
    Storage& storage = image.storage;
    storage.compression = std::uint16_t(first(259, 1));
    const bool compressed = storage.compression != 1;
    // A predictor means something to LZW and Deflate only, as libtiff reads it.
    storage.predictor = compressed ? std::uint16_t(first(317, 1)) : 1;
    storage.littleEndian = d.little;
    storage.bigTiff = d.big;
    // Strips are pieces as wide as the image; tiles pieces of their own width,
    // whole at the edges too, where what lies beyond the image is dropped.
    const bool tiled = tags.count(322) != 0 || tags.count(323) != 0;
    storage.rowsPerStrip = tiled ? 0 : std::uint32_t(first(278, 0xFFFFFFFF));
    storage.tileWidth = tiled ? std::uint32_t(first(322, 0)) : 0;
    storage.tileLength = tiled ? std::uint32_t(first(323, 0)) : 0;
    const std::vector<std::uint64_t> offsets = tags[tiled ? 324 : 273];
    const std::vector<std::uint64_t> counts = tags[tiled ? 325 : 279];
    storage.strips = std::uint32_t(offsets.size());

    const bool lzw = storage.compression == 5;
    const bool deflate = storage.compression == 8 || storage.compression == 32946;
    if ((compressed && !lzw && !deflate) || first(284, 1) != 1 || (image.bits != 8 && image.bits != 16) ||
        storage.predictor > 2 || (tiled && (storage.tileWidth == 0 || storage.tileLength == 0))) {
        ADD_FAILURE() << "the baseline decoder reads only uncompressed, LZW or Deflate chunky 8- or 16-bit "
                         "images in strips or tiles without a predictor or with horizontal differencing: "
                      << file;
        return image;
    }
    if (compressed && counts.size() != offsets.size()) {
        ADD_FAILURE() << "the byte counts do not match the offsets in " << file;
        return image;
    }
    const std::uint32_t pieceWidth = tiled ? storage.tileWidth : image.width;
    const std::uint32_t pieceLength = tiled ? storage.tileLength
                                      : storage.rowsPerStrip == 0 || storage.rowsPerStrip > image.height
                                          ? image.height
                                          : storage.rowsPerStrip;
    const std::size_t bytesPerSample = image.bits / 8;
    const std::size_t perPieceRow = std::size_t(pieceWidth) * image.samples;
    const std::size_t pieceRowBytes = perPieceRow * bytesPerSample;
    const std::uint32_t mask = image.bits == 16 ? 0xFFFF : 0xFF;
    const std::uint64_t across =
        pieceWidth == 0 ? 0 : (std::uint64_t(image.width) + pieceWidth - 1) / pieceWidth;
    const std::uint64_t down =
        pieceLength == 0 ? 0 : (std::uint64_t(image.height) + pieceLength - 1) / pieceLength;
    if (tiled && wholeTiles) {
        image.width = std::uint32_t(across * pieceWidth);
        image.height = std::uint32_t(down * pieceLength);
    }
    const std::size_t perRow = std::size_t(image.width) * image.samples;
    image.values.assign(perRow * image.height, 0);
    std::vector<std::uint8_t> piece;
    std::vector<std::uint32_t> row(perPieceRow);
    for (std::uint64_t p = 0; p < across * down; ++p) {
        const std::uint32_t x0 = std::uint32_t(p % across) * pieceWidth;
        const std::uint32_t y0 = std::uint32_t(p / across) * pieceLength;
        const std::uint32_t rows = tiled ? pieceLength : std::min(pieceLength, image.height - y0);
        const std::size_t expected = rows * pieceRowBytes;
        if (p >= offsets.size()) {
            ADD_FAILURE() << "no strip or tile for row " << y0 << ", column " << x0 << " of " << file;
            break;
        }
        const std::uint64_t at = offsets[p];
        const std::uint64_t stored = compressed ? counts[p] : expected;
        if (at > d.bytes.size() || stored > d.bytes.size() - at) {
            ADD_FAILURE() << "strip or tile " << p << " runs past the end of " << file;
            break;
        }
        const std::uint8_t* data = d.bytes.data() + at;
        piece.clear();
        if (!compressed)
            piece.assign(data, data + expected);
        else if (!(lzw ? decodeLzw(data, std::size_t(stored), expected, piece)
                       : decodeDeflate(data, std::size_t(stored), expected, piece)) ||
                 piece.size() != expected) {
            ADD_FAILURE() << "strip or tile " << p << " of " << file << " does not decode to its " << rows
                          << " rows (" << piece.size() << " bytes of " << expected << ")";
            break;
        }
        const std::size_t kept = std::size_t(std::min(pieceWidth, image.width - x0)) * image.samples;
        for (std::uint32_t r = 0; r < rows && y0 + r < image.height; ++r) {
            for (std::size_t i = 0; i < perPieceRow; ++i) {
                const std::uint8_t* b = piece.data() + r * pieceRowBytes + i * bytesPerSample;
                std::uint32_t v = b[0];
                if (bytesPerSample == 2)
                    v = d.little ? std::uint32_t(b[0] | b[1] << 8) : std::uint32_t(b[0] << 8 | b[1]);
                row[i] = v;
            }
            // Horizontal differencing: each sample was stored as its difference
            // from the same sample of the pixel to its left in the strip's or
            // tile's row, modulo its range.
            if (storage.predictor == 2)
                for (std::size_t i = image.samples; i < perPieceRow; ++i)
                    row[i] = (row[i] + row[i - image.samples]) & mask;
            std::copy(row.begin(), row.begin() + std::ptrdiff_t(kept),
                      image.values.begin() +
                          std::ptrdiff_t((y0 + r) * perRow + std::size_t(x0) * image.samples));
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
