#pragma once

// Writes baseline TIFF files for tests, sample images and benchmarks.
// Uncompressed rows are produced and written one at a time, so a writer never
// holds a whole image: a 6000 x 4000 16-bit RGB file costs one row of memory.
// LZW and Deflate strips are encoded in memory first, since their sizes go
// into the directory; they are meant for small fixtures.
//
// Every knob exists to build a file that a reader must accept or refuse; the
// defaults give a small, valid 8-bit RGB file that libtiff reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::fixtures {

// Field types the writer can encode.
enum class TagType : uint16_t {
    Byte = 1,
    Ascii = 2,
    Short = 3,
    Long = 4,
    Rational = 5,
    Undefined = 7,
};

// A directory entry beyond the writer's own. Values are numbers, one per
// element, encoded in the file's byte order by type; a Rational takes two
// values (numerator, denominator) per element. An extra tag whose number the
// writer would write itself replaces the writer's entry, which is how a test
// crafts, say, a BitsPerSample of 8,16,8.
struct ExtraTag {
    uint16_t tag = 0;
    TagType type = TagType::Short;
    std::vector<uint32_t> values;
};

// An Ascii entry holding text and its terminating zero.
ExtraTag asciiTag(uint16_t tag, std::string_view text);

struct TiffSpec {
    int64_t width = 4;
    int64_t height = 4;
    // BitsPerSample, 1 to 32: 8, 16 and 32 are words in the file's byte order,
    // other depths are packed from the high bit down with each row ending on a
    // byte. A value outside that range is crafted through extraTags.
    int bits = 8;
    int samples = 3; // SamplesPerPixel
    bool littleEndian = true;
    // 0: the whole image in one strip; otherwise strips of this many rows,
    // with StripOffsets and StripByteCounts as arrays when there are several.
    int64_t rowsPerStrip = 0;
    // The Compression tag. 5 (LZW), 8 and 32946 (Deflate) encode the strips
    // for real, with the engine's own encoders; any other value is written as
    // the tag alone over uncompressed strips, to craft a file a reader must
    // refuse.
    int compression = 1;
    bool rawStrips = false; // uncompressed strips under any Compression: strips that do not decode
    // 1, or 2 for horizontal differencing before LZW or Deflate, of 8-, 16-
    // or 32-bit samples; the Predictor tag is written only for 2.
    int predictor = 1;
    bool shortStripTables = false; // StripOffsets and StripByteCounts as Short; their values must fit
    int photometric = 2;
    int planar = 1;                    // the tag's value only: pixels are always written interleaved
    int sampleFormat = 0;              // 0: no SampleFormat tag
    bool bitsInline = false;           // BitsPerSample with count 1, in the entry itself
    bool widthAsShort = false;         // ImageWidth and ImageLength as Short instead of Long
    bool reverseTagOrder = false;      // directory sorted descending, which readers must tolerate or refuse
    bool pixelsBeforeDirectory = true; // strips right after the header (and ICC profile), directory last
    std::vector<uint8_t> iccProfile;   // tag 34675 when not empty, stored before the strips
    std::vector<ExtraTag> extraTags;
    std::vector<uint16_t> omitTags; // tags left out of the directory, even the writer's own

    // Sample values, asked for in file order. `row` fills one row of
    // width * samples interleaved values and wins over `pixel`; with neither,
    // defaultPixel() is used. A value that does not fit in `bits` is refused.
    std::function<uint32_t(int64_t x, int64_t y, int channel)> pixel;
    std::function<void(int64_t y, std::span<uint32_t> samples)> row;
};

// A spec in one call: size, depth, samples per pixel, byte order and pixels
// (the default pattern when none are given).
TiffSpec imageSpec(int64_t width, int64_t height, int bits, int samples, bool littleEndian,
                   std::function<uint32_t(int64_t x, int64_t y, int channel)> pixel = {});

// The deterministic pattern used when a spec gives no pixels: it varies in x,
// y and channel and always fits in `bits`.
uint32_t defaultPixel(int64_t x, int64_t y, int channel, int bits);

// Where things land in the file, for tests that patch crafted bytes.
struct TiffLayout {
    uint64_t ifdOffset = 0;   // the directory's entry count
    uint64_t stripOffset = 0; // first strip; the strips follow one another without gaps
    uint64_t stripBytes = 0;  // all strips together, as stored (encoded, when compressed)
    uint64_t rowBytes = 0;
    uint64_t iccOffset = 0; // 0 without an ICC profile
    uint64_t fileSize = 0;
    std::map<uint16_t, uint64_t> entryOffsets; // tag -> its 12-byte directory entry

    // The entry of `tag`; throws std::out_of_range when it was not written.
    uint64_t entryOffset(uint16_t tag) const { return entryOffsets.at(tag); }
};

// The layout that writeTiff() and tiffBytes() produce for `spec`, without
// producing any pixels when the strips are uncompressed (compressed ones are
// encoded to learn their sizes). Throws std::invalid_argument for a spec that
// cannot be written (a value that does not fit its field, a file beyond 4
// GiB, a predictor without LZW or Deflate).
TiffLayout layoutOf(const TiffSpec& spec);

// Writes `spec` to `file`, replacing it. Throws std::invalid_argument as
// layoutOf() does and for a sample value too big for `bits`, and
// std::runtime_error with the system's reason when the file cannot be written
// completely; a file left half written is removed.
TiffLayout writeTiff(const std::filesystem::path& file, const TiffSpec& spec);

// The same bytes in memory, for small crafted fixtures.
std::vector<uint8_t> tiffBytes(const TiffSpec& spec);

// Put a value at `offset` of `bytes` in the given byte order, to patch a
// crafted file. Throw std::out_of_range when it does not fit.
void putU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value, bool littleEndian);
void putU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value, bool littleEndian);

} // namespace korvane::fixtures
