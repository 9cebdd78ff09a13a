#pragma once

// Writes baseline TIFF files for tests, sample images and benchmarks.
// Uncompressed rows are produced and written one at a time, so a writer never
// holds a whole image: a 6000 x 4000 16-bit RGB file costs one row of memory.
// Tiles are produced a row of tiles at a time. LZW and Deflate strips and
// tiles are encoded in memory first, since their sizes go into the directory;
// they are meant for small fixtures. A classic file ends at 4 GiB; a BigTIFF
// file of several GB is written in strips with the same one row of memory.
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
    Long8 = 16, // 8-byte counts and offsets, which BigTIFF files use
    Ifd8 = 18,
};

// A directory entry beyond the writer's own. Values are numbers, one per
// element, encoded in the file's byte order by type; a Rational takes two
// values (numerator, denominator) per element. An extra tag whose number the
// writer would write itself replaces the writer's entry, which is how a test
// crafts, say, a BitsPerSample of 8,16,8. A Long8 or Ifd8 holds values up
// to 2^32 - 1 here; a larger one is patched in with putU64().
struct ExtraTag {
    uint16_t tag = 0;
    TagType type = TagType::Short;
    std::vector<uint32_t> values;
};

// An Ascii entry holding text and its terminating zero.
ExtraTag asciiTag(uint16_t tag, std::string_view text);
// A Rational entry of one value, numerator / denominator.
ExtraTag rationalTag(uint16_t tag, uint32_t numerator, uint32_t denominator);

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
    // Both 0: strips. Both set: tiles of this size instead (TileWidth,
    // TileLength, TileOffsets, TileByteCounts; no strip tags, rowsPerStrip
    // unused), in row-major order, each compressed on its own and each
    // predicted row one tile wide. Any size is written, multiples of 16 or
    // not, so that a reader's refusal can be crafted. Tiles at the right and
    // bottom edges are whole: their pixels beyond the image come from
    // `padding`.
    int64_t tileWidth = 0;
    int64_t tileLength = 0;
    // BigTIFF: version 43, 8-byte offsets, 20-byte entries with 8-byte counts
    // and values, and the strip or tile tables as Long8. No 4 GiB limit.
    bool bigTiff = false;
    bool bigTiffLongTables = false; // a BigTIFF's strip or tile tables as Long; their values must fit
    // The Compression tag. 5 (LZW), 8 and 32946 (Deflate) encode the strips
    // for real, with the engine's own encoders; any other value is written as
    // the tag alone over uncompressed strips, to craft a file a reader must
    // refuse.
    int compression = 1;
    bool rawStrips = false; // uncompressed strips under any Compression: strips that do not decode
    // 1, or 2 for horizontal differencing before LZW or Deflate, of 8-, 16-
    // or 32-bit samples; the Predictor tag is written only for 2.
    int predictor = 1;
    bool shortStripTables = false; // strip or tile offsets and byte counts as Short; their values must fit
    int photometric = 2;
    int planar = 1;                    // the tag's value only: pixels are always written interleaved
    int sampleFormat = 0;              // 0: no SampleFormat tag
    bool bitsInline = false;           // BitsPerSample with count 1, in the entry itself
    bool widthAsShort = false;         // ImageWidth, ImageLength and the tile sizes as Short instead of Long
    bool reverseTagOrder = false;      // directory sorted descending, which readers must tolerate or refuse
    bool pixelsBeforeDirectory = true; // strips right after the header (and ICC profile), directory last
    std::vector<uint8_t> iccProfile;   // tag 34675 when not empty, stored before the strips
    std::vector<ExtraTag> extraTags;
    // When not empty, an Exif directory (34665 in the first directory points
    // to it) holding these entries, written after the first directory's values.
    std::vector<ExtraTag> exifTags;
    std::vector<uint16_t> omitTags; // tags left out of the directory, even the writer's own

    // Sample values, asked for in file order. `row` fills one row of
    // width * samples interleaved values and wins over `pixel`; with neither,
    // defaultPixel() is used. A value that does not fit in `bits` is refused.
    std::function<uint32_t(int64_t x, int64_t y, int channel)> pixel;
    std::function<void(int64_t y, std::span<uint32_t> samples)> row;
    // The samples of an edge tile beyond the image (x >= width or
    // y >= height); defaultPadding() when empty. Refused as `pixel` when too
    // big for `bits`.
    std::function<uint32_t(int64_t x, int64_t y, int channel)> padding;
};

// A spec in one call: size, depth, samples per pixel, byte order and pixels
// (the default pattern when none are given).
TiffSpec imageSpec(int64_t width, int64_t height, int bits, int samples, bool littleEndian,
                   std::function<uint32_t(int64_t x, int64_t y, int channel)> pixel = {});

// The deterministic pattern used when a spec gives no pixels: it varies in x,
// y and channel and always fits in `bits`.
uint32_t defaultPixel(int64_t x, int64_t y, int channel, int bits);

// The padding of edge tiles without a padding callback: never 0, another
// pattern than defaultPixel(), so that a reader or a copy that drops, zeroes
// or invents padding shows.
uint32_t defaultPadding(int64_t x, int64_t y, int channel, int bits);

// Where things land in the file, for tests that patch crafted bytes.
struct TiffLayout {
    uint64_t ifdOffset = 0;   // the directory's entry count
    uint64_t stripOffset = 0; // the first strip or tile; they follow one another without gaps
    uint64_t stripBytes = 0;  // all strips or tiles together, as stored (encoded, when compressed)
    uint64_t rowBytes = 0;    // one row of the image
    // Tiles only (all 0 for strips): one whole tile uncompressed, its rows
    // padded like the image's, and how many tiles lie across and down.
    uint64_t tileBytes = 0;
    uint64_t tilesAcross = 0;
    uint64_t tilesDown = 0;
    // Where each strip or tile lies and its size as stored, in table order.
    std::vector<uint64_t> pieceOffsets;
    std::vector<uint64_t> pieceBytes;
    uint64_t iccOffset = 0; // 0 without an ICC profile
    uint64_t fileSize = 0;
    uint64_t entrySize = 12;                   // 20 in a BigTIFF file
    std::map<uint16_t, uint64_t> entryOffsets; // tag -> its directory entry
    // tag -> its first value: in the entry's value field when the values fit
    // there, otherwise where the entry points.
    std::map<uint16_t, uint64_t> valueOffsets;

    // The entry of `tag`, and its first value; throw std::out_of_range when
    // it was not written.
    uint64_t entryOffset(uint16_t tag) const { return entryOffsets.at(tag); }
    uint64_t valueOffset(uint16_t tag) const { return valueOffsets.at(tag); }
};

// The layout that writeTiff() and tiffBytes() produce for `spec`, without
// producing any pixels when the strips are uncompressed (compressed ones are
// encoded to learn their sizes). Throws std::invalid_argument for a spec that
// cannot be written (a value that does not fit its field, a classic file
// beyond 4 GiB, a predictor without LZW or Deflate, one tile size without the
// other).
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
void putU64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, bool littleEndian);

} // namespace korvane::fixtures
