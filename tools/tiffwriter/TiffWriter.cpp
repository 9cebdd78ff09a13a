#include "TiffWriter.h"

#include "base/Predictor.h"
#include "tiff/StripCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvane::fixtures {

namespace {

constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kXResolution = 282;
constexpr uint16_t kYResolution = 283;
constexpr uint16_t kPlanarConfiguration = 284;
constexpr uint16_t kResolutionUnit = 296;
constexpr uint16_t kPredictor = 317;
constexpr uint16_t kTileWidth = 322;
constexpr uint16_t kTileLength = 323;
constexpr uint16_t kTileOffsets = 324;
constexpr uint16_t kTileByteCounts = 325;
constexpr uint16_t kSampleFormat = 339;
constexpr uint16_t kExifDirectory = 34665;
constexpr uint16_t kIccProfile = 34675;

constexpr uint64_t kMaxClassicOffset = std::numeric_limits<uint32_t>::max();

// What differs between a classic and a BigTIFF file's structure.
struct Format {
    bool big = false;
    uint64_t headerSize() const { return big ? 16 : 8; }
    uint64_t entrySize() const { return big ? 20 : 12; }
    int countSize() const { return big ? 8 : 4; }        // an entry's count, its value field, an offset
    uint64_t entriesSize() const { return big ? 8 : 2; } // the directory's entry count
    uint64_t directorySize(uint64_t entries) const {
        return entriesSize() + entrySize() * entries + static_cast<uint64_t>(countSize());
    }
};

uint64_t padded(uint64_t size) { return size + (size & 1); }

void store(uint8_t* at, uint64_t value, int size, bool littleEndian) {
    for (int i = 0; i < size; ++i) {
        const int shift = littleEndian ? 8 * i : 8 * (size - 1 - i);
        at[i] = static_cast<uint8_t>(value >> shift);
    }
}

struct Entry {
    uint16_t tag = 0;
    TagType type = TagType::Short;
    std::vector<uint64_t> values;
    uint64_t count = 0;
    std::vector<uint8_t> bytes; // the encoded value, whatever its size
    uint64_t valueOffset = 0;   // where `bytes` live when they do not fit in the entry
    bool beforeStrips = false;  // the ICC profile goes ahead of the pixels
    bool pixelTable = false;    // the writer's own strip or tile offsets or byte counts, filled in last

    bool isInline(const Format& format) const {
        return bytes.size() <= static_cast<size_t>(format.countSize());
    }
};

int typeSize(TagType type) {
    switch (type) {
    case TagType::Byte:
    case TagType::Ascii:
    case TagType::Undefined:
        return 1;
    case TagType::Short:
        return 2;
    case TagType::Long:
        return 4;
    case TagType::Rational:
    case TagType::Long8:
    case TagType::Ifd8:
        return 8;
    }
    throw std::invalid_argument("unknown TIFF field type " + std::to_string(static_cast<int>(type)));
}

void encode(Entry& entry, const Format& format, bool littleEndian) {
    const int size = typeSize(entry.type);
    const bool rational = entry.type == TagType::Rational;
    if (rational && entry.values.size() % 2 != 0) {
        throw std::invalid_argument("tag " + std::to_string(entry.tag) + ": a Rational needs value pairs");
    }
    const uint64_t count = rational ? entry.values.size() / 2 : entry.values.size();
    if (!format.big && count > kMaxClassicOffset) {
        throw std::invalid_argument("tag " + std::to_string(entry.tag) + " has too many values");
    }
    entry.count = count;
    const int valueSize = rational ? 4 : size;
    const uint64_t limit =
        valueSize == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * valueSize)) - 1;
    entry.bytes.assign(entry.values.size() * valueSize, 0);
    for (size_t i = 0; i < entry.values.size(); ++i) {
        if (entry.values[i] > limit) {
            throw std::invalid_argument("tag " + std::to_string(entry.tag) + ": value " +
                                        std::to_string(entry.values[i]) + " does not fit its type");
        }
        store(entry.bytes.data() + i * valueSize, entry.values[i], valueSize, littleEndian);
    }
}

uint32_t checkedU32(int64_t value, const char* what) {
    if (value < 0 || static_cast<uint64_t>(value) > kMaxClassicOffset) {
        throw std::invalid_argument(std::string(what) + " " + std::to_string(value) +
                                    " does not fit a TIFF field");
    }
    return static_cast<uint32_t>(value);
}

// Everything about a file except its pixels.
struct Plan {
    Format format;
    TiffLayout layout;
    std::vector<Entry> entries;     // in directory order
    std::vector<Entry> exifEntries; // the Exif directory's, in tag order
    uint64_t exifOffset = 0;
    uint64_t rowsPerStrip = 0;
    bool tiled = false;
    uint64_t tileRowBytes = 0; // one row of a tile
};

bool isTiled(const TiffSpec& spec) { return spec.tileWidth != 0 || spec.tileLength != 0; }

// The strips of a spec with this Compression are encoded, not only tagged;
// `compression` says how.
bool encodes(const TiffSpec& spec, korvane::StripCompression& compression) {
    return !spec.rawStrips && korvane::stripCompressionOf(spec.compression, compression);
}

bool encodes(const TiffSpec& spec) {
    korvane::StripCompression compression;
    return encodes(spec, compression);
}

// `encodedSizes`: the size of each strip or tile as encoded, or empty for
// pixels stored as they are.
Plan makePlan(const TiffSpec& spec, const std::vector<uint64_t>& encodedSizes = {}) {
    if (spec.bits < 1 || spec.bits > 32) {
        throw std::invalid_argument("bits must be 1 to 32, not " + std::to_string(spec.bits));
    }
    if (spec.samples < 1) {
        throw std::invalid_argument("samples must be at least 1");
    }
    if (spec.rowsPerStrip < 0) {
        throw std::invalid_argument("rowsPerStrip must not be negative; leave the tag out with omitTags");
    }
    if (isTiled(spec) && (spec.tileWidth <= 0 || spec.tileLength <= 0)) {
        throw std::invalid_argument("tileWidth and tileLength must both be positive, or both 0 for strips");
    }
    if (spec.predictor != 1 && spec.predictor != 2) {
        throw std::invalid_argument("predictor must be 1 or 2, not " + std::to_string(spec.predictor) +
                                    "; craft others with extraTags");
    }
    if (spec.predictor == 2 && (!encodes(spec) || (spec.bits != 8 && spec.bits != 16 && spec.bits != 32))) {
        throw std::invalid_argument("predictor 2 needs LZW or Deflate and 8, 16 or 32 bits");
    }
    const uint32_t width = checkedU32(spec.width, "width");
    const uint32_t height = checkedU32(spec.height, "height");

    Plan plan;
    plan.format.big = spec.bigTiff;
    const Format& format = plan.format;
    TiffLayout& layout = plan.layout;
    layout.entrySize = format.entrySize();
    const auto bitsPerPixel = static_cast<uint64_t>(spec.samples) * static_cast<uint64_t>(spec.bits);
    layout.rowBytes = (uint64_t{width} * bitsPerPixel + 7) / 8;
    std::vector<uint64_t> pieceSizes; // as stored uncompressed
    plan.tiled = isTiled(spec);
    if (plan.tiled) {
        const uint32_t tileWidth = checkedU32(spec.tileWidth, "tileWidth");
        const uint32_t tileLength = checkedU32(spec.tileLength, "tileLength");
        plan.tileRowBytes = (uint64_t{tileWidth} * bitsPerPixel + 7) / 8;
        layout.tileBytes = plan.tileRowBytes * tileLength;
        layout.tilesAcross = (uint64_t{width} + tileWidth - 1) / tileWidth;
        layout.tilesDown = (uint64_t{height} + tileLength - 1) / tileLength;
        pieceSizes.assign(layout.tilesAcross * layout.tilesDown, layout.tileBytes);
    } else {
        plan.rowsPerStrip = spec.rowsPerStrip == 0 ? height : static_cast<uint64_t>(spec.rowsPerStrip);
        const uint64_t stripCount =
            plan.rowsPerStrip == 0
                ? 1
                : std::max<uint64_t>(1, (height + plan.rowsPerStrip - 1) / plan.rowsPerStrip);
        for (uint64_t s = 0; s < stripCount; ++s) {
            const uint64_t firstRow = s * plan.rowsPerStrip;
            pieceSizes.push_back(
                std::min<uint64_t>(plan.rowsPerStrip, height - std::min<uint64_t>(height, firstRow)) *
                layout.rowBytes);
        }
    }
    const uint64_t pieceCount = pieceSizes.size();
    if (!encodedSizes.empty()) {
        if (encodedSizes.size() != pieceCount) {
            throw std::logic_error("encoded strips or tiles do not match the spec's");
        }
        pieceSizes = encodedSizes;
    }
    layout.stripBytes = std::accumulate(pieceSizes.begin(), pieceSizes.end(), uint64_t{0});
    if (!format.big && (pieceCount > kMaxClassicOffset || layout.stripBytes > kMaxClassicOffset)) {
        throw std::invalid_argument("image too big for a classic TIFF file");
    }

    // Keyed by tag so that an extra tag replaces the writer's own.
    std::map<uint16_t, Entry> byTag;
    auto put = [&](uint16_t tag, TagType type, std::vector<uint64_t> values) {
        Entry& entry = byTag[tag];
        entry = Entry();
        entry.tag = tag;
        entry.type = type;
        entry.values = std::move(values);
    };
    const TagType sizeType = spec.widthAsShort ? TagType::Short : TagType::Long;
    put(kImageWidth, sizeType, {width});
    put(kImageLength, sizeType, {height});
    const auto bits = static_cast<uint32_t>(spec.bits);
    const auto samples = static_cast<uint32_t>(spec.samples);
    put(kBitsPerSample, TagType::Short,
        spec.bitsInline ? std::vector<uint64_t>{bits} : std::vector<uint64_t>(samples, bits));
    put(kCompression, TagType::Short, {checkedU32(spec.compression, "compression")});
    put(kPhotometric, TagType::Short, {checkedU32(spec.photometric, "photometric")});
    // Placeholders until the pixels have a place; their sizes are final.
    const TagType tableType = spec.shortStripTables                     ? TagType::Short
                              : spec.bigTiff && !spec.bigTiffLongTables ? TagType::Long8
                                                                        : TagType::Long;
    const uint16_t offsetsTag = plan.tiled ? kTileOffsets : kStripOffsets;
    const uint16_t countsTag = plan.tiled ? kTileByteCounts : kStripByteCounts;
    put(offsetsTag, tableType, std::vector<uint64_t>(pieceCount, 0));
    byTag[offsetsTag].pixelTable = true;
    put(countsTag, tableType, std::vector<uint64_t>(pieceCount, 0));
    byTag[countsTag].pixelTable = true;
    put(kSamplesPerPixel, TagType::Short, {samples});
    if (plan.tiled) {
        put(kTileWidth, sizeType, {static_cast<uint64_t>(spec.tileWidth)});
        put(kTileLength, sizeType, {static_cast<uint64_t>(spec.tileLength)});
    } else {
        put(kRowsPerStrip, TagType::Long,
            {checkedU32(static_cast<int64_t>(plan.rowsPerStrip), "rowsPerStrip")});
    }
    // libtiff warns about files without a resolution.
    put(kXResolution, TagType::Rational, {72, 1});
    put(kYResolution, TagType::Rational, {72, 1});
    put(kPlanarConfiguration, TagType::Short, {checkedU32(spec.planar, "planar")});
    put(kResolutionUnit, TagType::Short, {2});
    if (spec.predictor != 1) {
        put(kPredictor, TagType::Short, {checkedU32(spec.predictor, "predictor")});
    }
    if (spec.sampleFormat != 0) {
        put(kSampleFormat, TagType::Short,
            std::vector<uint64_t>(samples, checkedU32(spec.sampleFormat, "sampleFormat")));
    }
    if (!spec.iccProfile.empty()) {
        put(kIccProfile, TagType::Undefined,
            std::vector<uint64_t>(spec.iccProfile.begin(), spec.iccProfile.end()));
        byTag[kIccProfile].beforeStrips = true;
    }
    for (const ExtraTag& extra : spec.extraTags) {
        put(extra.tag, extra.type, std::vector<uint64_t>(extra.values.begin(), extra.values.end()));
    }
    if (!spec.exifTags.empty()) {
        put(kExifDirectory, TagType::Long, {0}); // placed below
    }
    for (uint16_t tag : spec.omitTags) {
        byTag.erase(tag);
    }
    {
        std::map<uint16_t, Entry> exifByTag;
        for (const ExtraTag& extra : spec.exifTags) {
            Entry& entry = exifByTag[extra.tag];
            entry.tag = extra.tag;
            entry.type = extra.type;
            entry.values.assign(extra.values.begin(), extra.values.end());
        }
        for (auto& [tag, entry] : exifByTag) {
            encode(entry, format, spec.littleEndian);
            plan.exifEntries.push_back(std::move(entry));
        }
    }
    for (auto& [tag, entry] : byTag) {
        plan.entries.push_back(std::move(entry));
    }
    if (spec.reverseTagOrder) {
        std::reverse(plan.entries.begin(), plan.entries.end());
    }
    for (Entry& entry : plan.entries) {
        encode(entry, format, spec.littleEndian);
    }

    const uint64_t ifdSize = format.directorySize(plan.entries.size());
    uint64_t pos = format.headerSize();
    auto placeValues = [&](bool beforeStrips) {
        for (Entry& entry : plan.entries) {
            if (!entry.isInline(format) && entry.beforeStrips == beforeStrips) {
                entry.valueOffset = pos;
                pos += padded(entry.bytes.size());
            }
        }
        // The Exif directory and its values go with the directory's values.
        if (!beforeStrips && !plan.exifEntries.empty()) {
            plan.exifOffset = pos;
            pos += format.directorySize(plan.exifEntries.size());
            for (Entry& entry : plan.exifEntries) {
                if (!entry.isInline(format)) {
                    entry.valueOffset = pos;
                    pos += padded(entry.bytes.size());
                }
            }
        }
    };
    if (spec.pixelsBeforeDirectory) {
        placeValues(true);
        layout.stripOffset = pos;
        pos += padded(layout.stripBytes);
        layout.ifdOffset = pos;
        pos += ifdSize;
        placeValues(false);
        layout.fileSize = pos;
    } else {
        layout.ifdOffset = pos;
        pos += ifdSize;
        placeValues(false);
        placeValues(true);
        layout.stripOffset = pos;
        layout.fileSize = pos + layout.stripBytes;
    }
    if (!format.big && layout.fileSize > kMaxClassicOffset) {
        throw std::invalid_argument("image too big for a classic TIFF file");
    }

    uint64_t offset = layout.stripOffset;
    for (const uint64_t size : pieceSizes) {
        layout.pieceOffsets.push_back(offset);
        layout.pieceBytes.push_back(size);
        offset += size;
    }
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        Entry& entry = plan.entries[i];
        const uint64_t at = layout.ifdOffset + format.entriesSize() + format.entrySize() * i;
        layout.entryOffsets[entry.tag] = at;
        layout.valueOffsets[entry.tag] =
            entry.isInline(format) ? at + 4 + static_cast<uint64_t>(format.countSize()) : entry.valueOffset;
        if (entry.beforeStrips && !entry.isInline(format)) {
            layout.iccOffset = entry.valueOffset;
        }
        // Only the writer's own tables describe the real strips or tiles: an
        // extra tag that replaced one keeps its crafted values.
        if (entry.pixelTable) {
            entry.values = entry.tag == offsetsTag ? layout.pieceOffsets : layout.pieceBytes;
            encode(entry, format, spec.littleEndian);
        }
        if (entry.tag == kExifDirectory && !plan.exifEntries.empty()) {
            entry.values = {plan.exifOffset};
            encode(entry, format, spec.littleEndian);
        }
    }
    return plan;
}

// The bytes of [begin, end) of the file that are not pixels.
std::vector<uint8_t> metadata(const Plan& plan, const TiffSpec& spec, uint64_t begin, uint64_t end) {
    std::vector<uint8_t> bytes(end - begin, 0);
    auto place = [&](uint64_t offset, const uint8_t* data, uint64_t size) {
        if (offset >= begin && offset + size <= end) {
            std::copy(data, data + size, bytes.begin() + static_cast<std::ptrdiff_t>(offset - begin));
        }
    };
    const Format& format = plan.format;
    const int wide = format.countSize();
    const bool le = spec.littleEndian;
    uint8_t header[16] = {static_cast<uint8_t>(le ? 'I' : 'M'), static_cast<uint8_t>(le ? 'I' : 'M')};
    if (format.big) {
        store(header + 2, 43, 2, le);
        store(header + 4, 8, 2, le); // the size of an offset; two bytes of 0 follow
        store(header + 8, plan.layout.ifdOffset, 8, le);
    } else {
        store(header + 2, 42, 2, le);
        store(header + 4, plan.layout.ifdOffset, 4, le);
    }
    place(0, header, format.headerSize());

    auto placeDirectory = [&](const std::vector<Entry>& entries, uint64_t offset) {
        std::vector<uint8_t> ifd(format.directorySize(entries.size()), 0);
        store(ifd.data(), entries.size(), static_cast<int>(format.entriesSize()), le);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            uint8_t* at = ifd.data() + format.entriesSize() + format.entrySize() * i;
            store(at, entry.tag, 2, le);
            store(at + 2, static_cast<uint16_t>(entry.type), 2, le);
            store(at + 4, entry.count, wide, le);
            uint8_t* value = at + 4 + wide;
            if (entry.isInline(format)) {
                // Values that fit sit left-justified in the entry.
                std::copy(entry.bytes.begin(), entry.bytes.end(), value);
            } else {
                store(value, entry.valueOffset, wide, le);
                place(entry.valueOffset, entry.bytes.data(), entry.bytes.size());
            }
        }
        // The next-directory offset stays 0: one image per file.
        place(offset, ifd.data(), ifd.size());
    };
    placeDirectory(plan.entries, plan.layout.ifdOffset);
    if (!plan.exifEntries.empty()) {
        placeDirectory(plan.exifEntries, plan.exifOffset);
    }
    return bytes;
}

// One row of the image, width * samples values in file order.
void imageRow(const TiffSpec& spec, int64_t y, std::span<uint32_t> values) {
    if (spec.row) {
        spec.row(y, values);
        return;
    }
    const auto samples = static_cast<size_t>(spec.samples);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto x = static_cast<int64_t>(i / samples);
        const int channel = static_cast<int>(i % samples);
        values[i] = spec.pixel ? spec.pixel(x, y, channel) : defaultPixel(x, y, channel, spec.bits);
    }
}

uint32_t paddingAt(const TiffSpec& spec, int64_t x, int64_t y, int channel) {
    return spec.padding ? spec.padding(x, y, channel) : defaultPadding(x, y, channel, spec.bits);
}

// `values` hold whole pixels from pixel `x0` of row `y`, for the message.
void checkFits(const TiffSpec& spec, std::span<const uint32_t> values, int64_t x0, int64_t y) {
    if (spec.bits >= 32) {
        return;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] >> spec.bits != 0) {
            throw std::invalid_argument("sample " + std::to_string(values[i]) + " at x " +
                                        std::to_string(x0 + static_cast<int64_t>(i) / spec.samples) + ", y " +
                                        std::to_string(y) + " does not fit in " + std::to_string(spec.bits) +
                                        " bits");
        }
    }
}

// One stored row (of the image, or of a tile) from its values: differenced
// when the predictor asks, then as words or packed bits. `values` are
// overwritten by the differences.
void packRow(const TiffSpec& spec, std::span<uint32_t> values, std::span<uint8_t> row) {
    const int bits = spec.bits;
    if (spec.predictor == 2) {
        // Differences modulo 2^32 are the differences modulo 2^bits once masked.
        applyHorizontalDifferencing(values, static_cast<size_t>(spec.samples));
        if (bits < 32) {
            for (uint32_t& v : values) {
                v &= (uint32_t{1} << bits) - 1;
            }
        }
    }
    if (bits == 8 || bits == 16 || bits == 32) {
        const int size = bits / 8;
        for (size_t i = 0; i < values.size(); ++i) {
            store(row.data() + i * static_cast<size_t>(size), values[i], size, spec.littleEndian);
        }
        return;
    }
    std::fill(row.begin(), row.end(), 0);
    uint64_t bit = 0;
    for (const uint32_t value : values) {
        for (int b = bits - 1; b >= 0; --b, ++bit) {
            if ((value >> b) & 1) {
                row[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
        }
    }
}

// Produces the pixels of a striped image row by row and hands each stored row
// to `sink`.
template <typename Sink> void writeRows(const TiffSpec& spec, const Plan& plan, Sink&& sink) {
    const auto perRow = static_cast<size_t>(spec.width) * static_cast<size_t>(spec.samples);
    std::vector<uint32_t> values(perRow);
    std::vector<uint8_t> row(plan.layout.rowBytes);
    for (int64_t y = 0; y < spec.height; ++y) {
        imageRow(spec, y, values);
        checkFits(spec, values, 0, y);
        packRow(spec, values, row);
        sink(row.data(), row.size());
    }
}

// Produces the tiles of a tiled image one at a time, in row-major order, and
// hands each whole tile to `sink`. It holds one row of tiles: the image's
// rows they cover, padded to whole tiles.
template <typename Sink> void writeTiles(const TiffSpec& spec, const Plan& plan, Sink&& sink) {
    const TiffLayout& layout = plan.layout;
    const auto samples = static_cast<size_t>(spec.samples);
    const auto tileWidth = static_cast<size_t>(spec.tileWidth);
    const auto tileLength = static_cast<size_t>(spec.tileLength);
    const size_t bandWidth = layout.tilesAcross * tileWidth; // pixels of a padded row
    const auto width = static_cast<size_t>(spec.width);
    std::vector<uint32_t> band(tileLength * bandWidth * samples);
    std::vector<uint32_t> tileRow(tileWidth * samples);
    std::vector<uint8_t> tile(layout.tileBytes);
    for (uint64_t ty = 0; ty < layout.tilesDown; ++ty) {
        for (size_t r = 0; r < tileLength; ++r) {
            const auto y = static_cast<int64_t>(ty * tileLength + r);
            const std::span<uint32_t> padded(band.data() + r * bandWidth * samples, bandWidth * samples);
            const size_t inImage = y < spec.height ? width * samples : 0;
            if (inImage != 0) {
                imageRow(spec, y, padded.first(inImage));
                checkFits(spec, padded.first(inImage), 0, y);
            }
            for (size_t i = inImage; i < padded.size(); ++i) {
                padded[i] =
                    paddingAt(spec, static_cast<int64_t>(i / samples), y, static_cast<int>(i % samples));
            }
            checkFits(spec, padded.subspan(inImage), static_cast<int64_t>(inImage / samples), y);
        }
        for (uint64_t tx = 0; tx < layout.tilesAcross; ++tx) {
            for (size_t r = 0; r < tileLength; ++r) {
                const uint32_t* from = band.data() + (r * bandWidth + tx * tileWidth) * samples;
                std::copy(from, from + tileRow.size(), tileRow.begin());
                packRow(spec, tileRow,
                        std::span<uint8_t>(tile).subspan(r * plan.tileRowBytes, plan.tileRowBytes));
            }
            sink(tile.data(), tile.size());
        }
    }
}

// A spec's plan and, when its pixels are compressed, the strips or tiles as
// encoded.
struct Prepared {
    Plan plan;
    std::vector<std::vector<uint8_t>> pieces; // empty for uncompressed pixels
};

Prepared prepare(const TiffSpec& spec) {
    Prepared prepared{makePlan(spec), {}};
    korvane::StripCompression compression;
    if (!encodes(spec, compression)) { // the tag alone
        return prepared;
    }
    const Plan& plain = prepared.plan;
    auto& pieces = prepared.pieces;
    std::unique_ptr<korvane::StripEncoder> encoder;
    uint64_t rowsInStrip = 0;
    auto start = [&] {
        pieces.emplace_back();
        encoder = korvane::StripEncoder::create(
            compression, [&pieces, index = pieces.size() - 1](std::span<const uint8_t> bytes) {
                pieces[index].insert(pieces[index].end(), bytes.begin(), bytes.end());
            });
        rowsInStrip = 0;
    };
    auto finish = [&] {
        encoder->finish();
        encoder.reset();
    };
    if (plain.tiled) {
        writeTiles(spec, plain, [&](const uint8_t* data, size_t size) {
            start();
            encoder->put(std::span<const uint8_t>(data, size));
            finish();
        });
    } else {
        writeRows(spec, plain, [&](const uint8_t* data, size_t size) {
            if (!encoder) {
                start();
            }
            encoder->put(std::span<const uint8_t>(data, size));
            if (++rowsInStrip == plain.rowsPerStrip) {
                finish();
            }
        });
        if (encoder) {
            finish();
        }
        if (pieces.empty()) {
            // An image without rows still has its one strip, empty once decoded.
            start();
            finish();
        }
    }
    std::vector<uint64_t> sizes;
    for (const auto& piece : pieces) {
        sizes.push_back(piece.size());
    }
    prepared.plan = makePlan(spec, sizes);
    return prepared;
}

// Hands the pixels to `sink` as they are stored: rows or tiles as they come,
// or the encoded strips or tiles one after another.
template <typename Sink> void writePixels(const TiffSpec& spec, const Prepared& prepared, Sink&& sink) {
    if (!prepared.pieces.empty()) {
        for (const auto& piece : prepared.pieces) {
            sink(piece.data(), piece.size());
        }
    } else if (prepared.plan.tiled) {
        writeTiles(spec, prepared.plan, sink);
    } else {
        writeRows(spec, prepared.plan, sink);
    }
}

class File {
public:
    explicit File(const std::filesystem::path& path) : mPath(path) {
#ifdef _WIN32
        mFile = _wfopen(path.c_str(), L"wb");
#else
        mFile = std::fopen(path.c_str(), "wb");
#endif
        if (mFile == nullptr) {
            fail("cannot create");
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { discard(); }

    void write(const uint8_t* data, size_t size) {
        // An empty row of an image without columns has no buffer to pass on.
        if (size == 0) {
            return;
        }
        errno = 0;
        if (std::fwrite(data, 1, size, mFile) != size) {
            fail("cannot write");
        }
    }

    void close() {
        std::FILE* file = mFile;
        mFile = nullptr;
        errno = 0;
        if (std::fclose(file) != 0) {
            fail("cannot write");
        }
    }

    // Closes without a check, before a half-written file is removed.
    void discard() {
        if (mFile != nullptr) {
            std::fclose(mFile);
            mFile = nullptr;
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        // A short write without a system error still has to read as one.
        const int code = errno != 0 ? errno : EIO;
        throw std::system_error(code, std::generic_category(), what + " " + mPath.string());
    }

    std::filesystem::path mPath;
    std::FILE* mFile = nullptr;
};

} // namespace

ExtraTag asciiTag(uint16_t tag, std::string_view text) {
    ExtraTag extra{tag, TagType::Ascii, {}};
    for (char c : text) {
        extra.values.push_back(static_cast<uint8_t>(c));
    }
    extra.values.push_back(0);
    return extra;
}

ExtraTag rationalTag(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    return {tag, TagType::Rational, {numerator, denominator}};
}

TiffSpec imageSpec(int64_t width, int64_t height, int bits, int samples, bool littleEndian,
                   std::function<uint32_t(int64_t x, int64_t y, int channel)> pixel) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = bits;
    spec.samples = samples;
    spec.littleEndian = littleEndian;
    spec.pixel = std::move(pixel);
    return spec;
}

uint32_t defaultPixel(int64_t x, int64_t y, int channel, int bits) {
    // A hash rather than a ramp: both bytes of a 16-bit sample and every
    // channel differ from their neighbours, so swapped bytes, channels or rows
    // cannot go unnoticed.
    const uint64_t h = static_cast<uint64_t>(x) * 73856093u ^ static_cast<uint64_t>(y) * 19349663u ^
                       static_cast<uint64_t>(channel + 1) * 83492791u;
    const uint64_t mixed = h ^ (h >> 13);
    return bits >= 32 ? static_cast<uint32_t>(mixed)
                      : static_cast<uint32_t>(mixed & ((uint64_t{1} << bits) - 1));
}

uint32_t defaultPadding(int64_t x, int64_t y, int channel, int bits) {
    // Another hash than defaultPixel()'s, and from 1 up: zeroes, or image
    // samples in place of padding, cannot pass for it.
    const uint64_t h = static_cast<uint64_t>(x) * 2654435761u ^ static_cast<uint64_t>(y) * 40503u ^
                       static_cast<uint64_t>(channel + 1) * 2246822519u;
    const uint64_t mixed = h ^ (h >> 11);
    const uint64_t top = bits >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << bits) - 1;
    return static_cast<uint32_t>(1 + mixed % top);
}

// Uncompressed pixels are planned without a pixel; compressed ones are encoded.
TiffLayout layoutOf(const TiffSpec& spec) { return prepare(spec).plan.layout; }

TiffLayout writeTiff(const std::filesystem::path& file, const TiffSpec& spec) {
    const Prepared prepared = prepare(spec);
    const Plan& plan = prepared.plan;
    const TiffLayout& layout = plan.layout;
    const uint64_t pixelsEnd = layout.stripOffset + layout.stripBytes;
    const std::vector<uint8_t> before = metadata(plan, spec, 0, layout.stripOffset);
    const std::vector<uint8_t> after = metadata(plan, spec, pixelsEnd, layout.fileSize);
    File out(file);
    try {
        out.write(before.data(), before.size());
        writePixels(spec, prepared, [&](const uint8_t* data, size_t size) { out.write(data, size); });
        out.write(after.data(), after.size());
        out.close();
    } catch (...) {
        out.discard();
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        throw;
    }
    return layout;
}

std::vector<uint8_t> tiffBytes(const TiffSpec& spec) {
    const Prepared prepared = prepare(spec);
    const Plan& plan = prepared.plan;
    const TiffLayout& layout = plan.layout;
    std::vector<uint8_t> bytes = metadata(plan, spec, 0, layout.stripOffset);
    bytes.reserve(layout.fileSize);
    writePixels(spec, prepared,
                [&](const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); });
    const std::vector<uint8_t> after =
        metadata(plan, spec, layout.stripOffset + layout.stripBytes, layout.fileSize);
    bytes.insert(bytes.end(), after.begin(), after.end());
    return bytes;
}

void putU16(std::vector<uint8_t>& bytes, uint64_t offset, uint16_t value, bool littleEndian) {
    if (offset > bytes.size() || bytes.size() - offset < 2) {
        throw std::out_of_range("putU16 at " + std::to_string(offset) + " beyond " +
                                std::to_string(bytes.size()));
    }
    store(bytes.data() + offset, value, 2, littleEndian);
}

void putU32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value, bool littleEndian) {
    if (offset > bytes.size() || bytes.size() - offset < 4) {
        throw std::out_of_range("putU32 at " + std::to_string(offset) + " beyond " +
                                std::to_string(bytes.size()));
    }
    store(bytes.data() + offset, value, 4, littleEndian);
}

void putU64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value, bool littleEndian) {
    if (offset > bytes.size() || bytes.size() - offset < 8) {
        throw std::out_of_range("putU64 at " + std::to_string(offset) + " beyond " +
                                std::to_string(bytes.size()));
    }
    store(bytes.data() + offset, value, 8, littleEndian);
}

} // namespace korvane::fixtures
