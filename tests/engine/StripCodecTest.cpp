// The strip codecs, row by row: what our encoder writes decodes to the same
// bytes, whatever the row size the data is cut into; where libtiff is at
// hand, strips libtiff's own codecs write (LZW, Deflate, with and without
// horizontal differencing) decode exactly, and strips ours write libtiff
// reads back exactly. Broken strips are told apart from good ones.

#include "tiff/StripCodec.h"
#include "base/Predictor.h"

#include <gtest/gtest.h>

#if KORVANE_CODEC_LIBTIFF
#include <tiffio.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(StripCompression compression, const Bytes& data, std::size_t piece) {
    Bytes out;
    auto encoder = StripEncoder::create(
        compression, [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
    for (std::size_t at = 0; at < data.size(); at += piece)
        encoder->put(std::span<const std::uint8_t>(data).subspan(at, std::min(piece, data.size() - at)));
    encoder->finish();
    return out;
}

// A source over a buffer, handing out at most `chunk` bytes a call.
CompressedSource sourceOf(const Bytes& data, std::size_t chunk = 1000) {
    auto at = std::make_shared<std::size_t>(0);
    return [&data, at, chunk](std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min({buffer.size(), data.size() - *at, chunk});
        std::copy_n(data.begin() + std::ptrdiff_t(*at), n, buffer.begin());
        *at += n;
        return n;
    };
}

// Decodes `rows` rows of `rowBytes`; false when a row or the end fails.
bool decode(StripCompression compression, const Bytes& stream, std::size_t rowBytes, std::size_t rows,
            Bytes& out) {
    auto decoder = StripDecoder::create(compression, sourceOf(stream));
    out.assign(rowBytes * rows, 0);
    for (std::size_t r = 0; r < rows; ++r)
        if (!decoder->next(std::span<std::uint8_t>(out).subspan(r * rowBytes, rowBytes)))
            return false;
    return decoder->atEnd();
}

enum class Pattern { Noise, Gradient, Constant, Stripes };

Bytes makeData(Pattern pattern, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        switch (pattern) {
        case Pattern::Noise:
            data[i] = std::uint8_t(random());
            break;
        case Pattern::Gradient:
            data[i] = std::uint8_t((i / 7) + (random() % 3));
            break;
        case Pattern::Constant:
            data[i] = 0x5A;
            break;
        case Pattern::Stripes:
            data[i] = std::uint8_t((i / 331) % 5 * 40);
            break;
        }
    }
    return data;
}

const char* nameOf(StripCompression c) { return c == StripCompression::Lzw ? "Lzw" : "Deflate"; }
const char* nameOf(Pattern p) {
    switch (p) {
    case Pattern::Noise:
        return "Noise";
    case Pattern::Gradient:
        return "Gradient";
    case Pattern::Constant:
        return "Constant";
    case Pattern::Stripes:
        return "Stripes";
    }
    return "";
}

struct RoundTrip {
    StripCompression compression;
    Pattern pattern;
    std::size_t rowBytes, rows;
    std::size_t piece; // how the encoder is fed
};

void PrintTo(const RoundTrip& c, std::ostream* out) {
    *out << nameOf(c.compression) << nameOf(c.pattern) << "_" << c.rowBytes << "x" << c.rows << "_by"
         << c.piece;
}

class CodecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTrip, DecodesRowByRowToWhatWasEncoded) {
    const RoundTrip c = GetParam();
    const Bytes data = makeData(c.pattern, c.rowBytes * c.rows, 7);
    const Bytes stream = encode(c.compression, data, c.piece);
    Bytes back;
    ASSERT_TRUE(decode(c.compression, stream, c.rowBytes, c.rows, back));
    EXPECT_TRUE(back == data);
}

std::vector<RoundTrip> roundTrips() {
    std::vector<RoundTrip> cases;
    for (auto compression : {StripCompression::Lzw, StripCompression::Deflate}) {
        for (auto pattern : {Pattern::Noise, Pattern::Gradient, Pattern::Constant, Pattern::Stripes}) {
            // One row of one pixel; many short rows; rows of odd size fed in
            // other sizes; and strips long enough that LZW fills its 4096
            // entries many times over (noise fills it every few kilobytes).
            cases.push_back({compression, pattern, 3, 1, 3});
            cases.push_back({compression, pattern, 6 * 5, 200, 6 * 5});
            cases.push_back({compression, pattern, 6 * 1001, 37, 4096});
            cases.push_back({compression, pattern, 3 * 4000, 170, 3 * 4000});
        }
    }
    // A constant run makes the longest LZW strings, up to the table's size.
    cases.push_back({StripCompression::Lzw, Pattern::Constant, 1 << 20, 12, 1 << 20});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip, ::testing::ValuesIn(roundTrips()), [](const auto& info) {
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
});

// An LZW stream written code by code, 9 bits each: the short streams below
// never widen.
Bytes lzwCodes(const std::vector<int>& codes) {
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (int code : codes) {
        bits = (bits << 9) | std::uint32_t(code);
        count += 9;
        while (count >= 8) {
            count -= 8;
            out.push_back(std::uint8_t(bits >> count));
        }
    }
    if (count > 0)
        out.push_back(std::uint8_t(bits << (8 - count)));
    return out;
}

struct Broken {
    std::string name;
    StripCompression compression;
    Bytes stream;
    std::size_t rowBytes, rows;
    bool good;
};

void PrintTo(const Broken& c, std::ostream* out) { *out << c.name; }

class BrokenStrips : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenStrips, AreToldFromGoodOnes) {
    const Broken& c = GetParam();
    Bytes out;
    EXPECT_EQ(decode(c.compression, c.stream, c.rowBytes, c.rows, out), c.good);
}

std::vector<Broken> brokenStrips() {
    const Bytes data = makeData(Pattern::Gradient, 600, 3);
    const Bytes lzw = encode(StripCompression::Lzw, data, 600);
    const Bytes zip = encode(StripCompression::Deflate, data, 600);
    Bytes lzwCut(lzw.begin(), lzw.begin() + std::ptrdiff_t(lzw.size() / 2));
    Bytes zipCut(zip.begin(), zip.begin() + std::ptrdiff_t(zip.size() / 2));
    Bytes zipNoCheck(zip.begin(), zip.end() - 4);
    Bytes zipBadCheck = zip;
    zipBadCheck.back() ^= 0xFF;
    Bytes garbage = makeData(Pattern::Noise, 300, 9);
    return {
        {"LzwWhole", StripCompression::Lzw, lzw, 60, 10, true},
        {"LzwTooShort", StripCompression::Lzw, lzwCut, 60, 10, false},
        {"LzwTooLong", StripCompression::Lzw, lzw, 60, 9, false},
        {"LzwWithoutEndCode", StripCompression::Lzw, lzwCodes({256, 'a', 'b', 'c', 258}), 5, 1, true},
        {"LzwEndCodeEarly", StripCompression::Lzw, lzwCodes({256, 'a', 257, 'b'}), 2, 1, false},
        {"LzwClearBeforeEnd", StripCompression::Lzw, lzwCodes({256, 'a', 'b', 256, 257}), 2, 1, true},
        {"LzwCodeBeyondTable", StripCompression::Lzw, lzwCodes({256, 'a', 300, 257}), 4, 1, false},
        {"LzwStringFirst", StripCompression::Lzw, lzwCodes({256, 258, 257}), 2, 1, false},
        {"LzwGarbage", StripCompression::Lzw, garbage, 60, 10, false},
        {"LzwEmpty", StripCompression::Lzw, {}, 60, 1, false},
        {"DeflateWhole", StripCompression::Deflate, zip, 60, 10, true},
        {"DeflateTooShort", StripCompression::Deflate, zipCut, 60, 10, false},
        {"DeflateTooLong", StripCompression::Deflate, zip, 60, 9, false},
        {"DeflateWithoutCheckValue", StripCompression::Deflate, zipNoCheck, 60, 10, true},
        {"DeflateWrongCheckValue", StripCompression::Deflate, zipBadCheck, 60, 10, false},
        {"DeflateGarbage", StripCompression::Deflate, garbage, 60, 10, false},
        {"DeflateEmpty", StripCompression::Deflate, {}, 60, 1, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Codecs, BrokenStrips, ::testing::ValuesIn(brokenStrips()),
                         [](const auto& info) { return info.param.name; });

// The plain model of horizontal differencing: each sample minus the same
// sample of the pixel to its left, written out one sample at a time.
TEST(HorizontalDifferencing, MatchesThePlainModelAndUndoesItself) {
    const std::vector<std::uint16_t> row = {1, 2, 3, 65535, 0, 7, 10, 65534, 5, 0, 0, 0};
    std::vector<std::uint16_t> model(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
        model[i] = i < 3 ? row[i] : std::uint16_t((row[i] + 65536 - row[i - 3]) % 65536);
    std::vector<std::uint16_t> diff = row;
    applyHorizontalDifferencing<std::uint16_t>(diff, 3);
    EXPECT_EQ(diff, model);
    undoHorizontalDifferencing<std::uint16_t>(diff, 3);
    EXPECT_EQ(diff, row);
}

#if KORVANE_CODEC_LIBTIFF

// Against libtiff's own codecs: a strip of an image libtiff writes, read raw,
// and a strip we encode, written raw and read by libtiff.
struct AgainstLibtiff {
    StripCompression compression;
    int predictor;
    int bits;
    bool bigEndian;
    std::uint32_t width, rows;
};

void PrintTo(const AgainstLibtiff& c, std::ostream* out) {
    *out << nameOf(c.compression) << "_pred" << c.predictor << "_" << c.bits << "bit_"
         << (c.bigEndian ? "MM" : "II") << "_" << c.width << "x" << c.rows;
}

class CodecAgainstLibtiff : public ::testing::TestWithParam<AgainstLibtiff> {
protected:
    std::filesystem::path file() const {
        std::ostringstream name;
        PrintTo(GetParam(), &name);
        return std::filesystem::path(::testing::TempDir()) / ("korvane_codec_" + name.str() + ".tif");
    }
};

TIFF* openForWriting(const std::filesystem::path& path, const AgainstLibtiff& c) {
    TIFF* tif = TIFFOpen(path.string().c_str(), c.bigEndian ? "wb" : "wl");
    if (!tif)
        return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows);
    TIFFSetField(tif, TIFFTAG_COMPRESSION,
                 c.compression == StripCompression::Lzw ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    return tif;
}

// Samples of a whole strip in the file's byte order, the predictor applied
// by the plain model above when asked.
Bytes stored(const Bytes& samples, const AgainstLibtiff& c) {
    Bytes out = samples;
    const std::size_t rowBytes = std::size_t(c.width) * 3 * std::size_t(c.bits / 8);
    for (std::size_t r = 0; r < c.rows; ++r) {
        std::uint8_t* row = out.data() + r * rowBytes;
        if (c.bits == 8) {
            std::vector<std::uint8_t> v(row, row + rowBytes);
            if (c.predictor == 2)
                applyHorizontalDifferencing<std::uint8_t>(v, 3);
            std::copy(v.begin(), v.end(), row);
        } else {
            std::vector<std::uint16_t> v(rowBytes / 2);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = std::uint16_t(row[2 * i] | (row[2 * i + 1] << 8)); // samples are kept little-endian
            if (c.predictor == 2)
                applyHorizontalDifferencing<std::uint16_t>(v, 3);
            for (std::size_t i = 0; i < v.size(); ++i) {
                row[2 * i] = std::uint8_t(c.bigEndian ? v[i] >> 8 : v[i]);
                row[2 * i + 1] = std::uint8_t(c.bigEndian ? v[i] : v[i] >> 8);
            }
        }
    }
    return out;
}

// The test's samples as libtiff takes them: 16-bit ones in the machine's order.
Bytes native(const Bytes& samples, int bits) {
    if (bits == 8)
        return samples;
    Bytes out(samples.size());
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const std::uint16_t v = std::uint16_t(samples[i] | (samples[i + 1] << 8));
        std::memcpy(out.data() + i, &v, 2);
    }
    return out;
}

TEST_P(CodecAgainstLibtiff, LibtiffStripsDecodeAndOursAreReadBack) {
    const AgainstLibtiff c = GetParam();
    const std::size_t rowBytes = std::size_t(c.width) * 3 * std::size_t(c.bits / 8);
    const Bytes samples = makeData(Pattern::Gradient, rowBytes * c.rows, 5); // 16-bit: little-endian pairs
    const Bytes expected = stored(samples, c);
    const auto path = file();

    // libtiff writes, we decode the raw strip.
    TIFF* tif = openForWriting(path, c);
    ASSERT_NE(tif, nullptr);
    const Bytes given = native(samples, c.bits);
    Bytes handed = given; // libtiff may swap the bytes it is handed in place
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, handed.data(), tmsize_t(handed.size())), 0);
    TIFFClose(tif);
    tif = TIFFOpen(path.string().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Bytes raw(std::size_t(TIFFRawStripSize(tif, 0)));
    ASSERT_EQ(TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
    TIFFClose(tif);
    Bytes decoded;
    ASSERT_TRUE(decode(c.compression, raw, rowBytes, c.rows, decoded));
    EXPECT_TRUE(decoded == expected) << "libtiff's strip decodes to other bytes";

    // We encode, libtiff reads.
    const Bytes ours = encode(c.compression, expected, rowBytes);
    tif = openForWriting(path, c);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, const_cast<std::uint8_t*>(ours.data()), tmsize_t(ours.size())),
              tmsize_t(ours.size()));
    TIFFClose(tif);
    tif = TIFFOpen(path.string().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Bytes back(given.size());
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, back.data(), tmsize_t(back.size())), tmsize_t(back.size()));
    TIFFClose(tif);
    EXPECT_TRUE(back == given) << "libtiff reads our strip as other samples";
    std::filesystem::remove(path);
}

std::vector<AgainstLibtiff> againstLibtiff() {
    std::vector<AgainstLibtiff> cases;
    for (auto compression : {StripCompression::Lzw, StripCompression::Deflate})
        for (int predictor : {1, 2})
            for (int bits : {8, 16})
                for (bool big : {false, true}) {
                    cases.push_back({compression, predictor, bits, big, 1, 1});
                    cases.push_back({compression, predictor, bits, big, 701, 40});
                }
    // Long strips: the LZW table fills and clears many times over.
    cases.push_back({StripCompression::Lzw, 1, 16, false, 2000, 300});
    cases.push_back({StripCompression::Lzw, 2, 8, true, 3001, 200});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecAgainstLibtiff, ::testing::ValuesIn(againstLibtiff()),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

#endif

} // namespace
} // namespace korvane
