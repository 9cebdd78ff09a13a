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
constexpr uint16_t kSampleFormat = 339;
constexpr uint16_t kIccProfile = 34675;

constexpr uint64_t kEntrySize = 12;
constexpr uint64_t kMaxClassicOffset = std::numeric_limits<uint32_t>::max();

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
    std::vector<uint32_t> values;
    uint32_t count = 0;
    std::vector<uint8_t> bytes; // the encoded value, whatever its size
    uint64_t valueOffset = 0;   // where `bytes` live when they do not fit in the entry
    bool beforeStrips = false;  // the ICC profile goes ahead of the pixels
    bool stripTable = false;    // the writer's own StripOffsets or StripByteCounts, filled in last

    bool isInline() const { return bytes.size() <= 4; }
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
        return 8;
    }
    throw std::invalid_argument("unknown TIFF field type " + std::to_string(static_cast<int>(type)));
}

void encode(Entry& entry, bool littleEndian) {
    const int size = typeSize(entry.type);
    const bool rational = entry.type == TagType::Rational;
    if (rational && entry.values.size() % 2 != 0) {
        throw std::invalid_argument("tag " + std::to_string(entry.tag) + ": a Rational needs value pairs");
    }
    const uint64_t count = rational ? entry.values.size() / 2 : entry.values.size();
    if (count > kMaxClassicOffset) {
        throw std::invalid_argument("tag " + std::to_string(entry.tag) + " has too many values");
    }
    entry.count = static_cast<uint32_t>(count);
    const int valueSize = rational ? 4 : size;
    const uint64_t limit = valueSize == 4 ? kMaxClassicOffset : (uint64_t{1} << (8 * valueSize)) - 1;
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
    TiffLayout layout;
    std::vector<Entry> entries; // in directory order
    uint64_t rowsPerStrip = 0;
};

// The strips of a spec with this Compression are encoded, not only tagged;
// `compression` says how.
bool encodes(const TiffSpec& spec, korvane::StripCompression& compression) {
    return !spec.rawStrips && korvane::stripCompressionOf(spec.compression, compression);
}

bool encodes(const TiffSpec& spec) {
    korvane::StripCompression compression;
    return encodes(spec, compression);
}

// `encodedSizes`: the size of each strip as encoded, or empty for strips
// stored as they are.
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
    TiffLayout& layout = plan.layout;
    layout.rowBytes =
        (uint64_t{width} * static_cast<uint64_t>(spec.samples) * static_cast<uint64_t>(spec.bits) + 7) / 8;
    plan.rowsPerStrip = spec.rowsPerStrip == 0 ? height : static_cast<uint64_t>(spec.rowsPerStrip);
    const uint64_t stripCount =
        plan.rowsPerStrip == 0 ? 1
                               : std::max<uint64_t>(1, (height + plan.rowsPerStrip - 1) / plan.rowsPerStrip);
    std::vector<uint64_t> stripSizes = encodedSizes;
    if (stripSizes.empty()) {
        for (uint64_t s = 0; s < stripCount; ++s) {
            const uint64_t firstRow = s * plan.rowsPerStrip;
            stripSizes.push_back(
                std::min<uint64_t>(plan.rowsPerStrip, height - std::min<uint64_t>(height, firstRow)) *
                layout.rowBytes);
        }
    } else if (stripSizes.size() != stripCount) {
        throw std::logic_error("encoded strips do not match the spec's");
    }
    layout.stripBytes = std::accumulate(stripSizes.begin(), stripSizes.end(), uint64_t{0});
    if (stripCount > kMaxClassicOffset || layout.stripBytes > kMaxClassicOffset) {
        throw std::invalid_argument("image too big for a classic TIFF file");
    }

    // Keyed by tag so that an extra tag replaces the writer's own.
    std::map<uint16_t, Entry> byTag;
    auto put = [&](uint16_t tag, TagType type, std::vector<uint32_t> values) {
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
        spec.bitsInline ? std::vector<uint32_t>{bits} : std::vector<uint32_t>(samples, bits));
    put(kCompression, TagType::Short, {checkedU32(spec.compression, "compression")});
    put(kPhotometric, TagType::Short, {checkedU32(spec.photometric, "photometric")});
    // Placeholders until the strips have a place; their sizes are final.
    const TagType tableType = spec.shortStripTables ? TagType::Short : TagType::Long;
    put(kStripOffsets, tableType, std::vector<uint32_t>(stripCount, 0));
    byTag[kStripOffsets].stripTable = true;
    put(kSamplesPerPixel, TagType::Short, {samples});
    put(kRowsPerStrip, TagType::Long, {checkedU32(static_cast<int64_t>(plan.rowsPerStrip), "rowsPerStrip")});
    put(kStripByteCounts, tableType, std::vector<uint32_t>(stripCount, 0));
    byTag[kStripByteCounts].stripTable = true;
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
            std::vector<uint32_t>(samples, checkedU32(spec.sampleFormat, "sampleFormat")));
    }
    if (!spec.iccProfile.empty()) {
        put(kIccProfile, TagType::Undefined,
            std::vector<uint32_t>(spec.iccProfile.begin(), spec.iccProfile.end()));
        byTag[kIccProfile].beforeStrips = true;
    }
    for (const ExtraTag& extra : spec.extraTags) {
        put(extra.tag, extra.type, extra.values);
    }
    for (uint16_t tag : spec.omitTags) {
        byTag.erase(tag);
    }
    for (auto& [tag, entry] : byTag) {
        plan.entries.push_back(std::move(entry));
    }
    if (spec.reverseTagOrder) {
        std::reverse(plan.entries.begin(), plan.entries.end());
    }
    for (Entry& entry : plan.entries) {
        encode(entry, spec.littleEndian);
    }

    const uint64_t ifdSize = 2 + kEntrySize * plan.entries.size() + 4;
    uint64_t pos = 8;
    auto placeValues = [&](bool beforeStrips) {
        for (Entry& entry : plan.entries) {
            if (!entry.isInline() && entry.beforeStrips == beforeStrips) {
                entry.valueOffset = pos;
                pos += padded(entry.bytes.size());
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
    if (layout.fileSize > kMaxClassicOffset) {
        throw std::invalid_argument("image too big for a classic TIFF file");
    }

    for (size_t i = 0; i < plan.entries.size(); ++i) {
        Entry& entry = plan.entries[i];
        layout.entryOffsets[entry.tag] = layout.ifdOffset + 2 + kEntrySize * i;
        if (entry.beforeStrips && !entry.isInline()) {
            layout.iccOffset = entry.valueOffset;
        }
        // Only the writer's own strip tags describe the real strips: an
        // extra tag that replaced one keeps its crafted values.
        if (entry.stripTable) {
            uint64_t offset = layout.stripOffset;
            for (uint64_t s = 0; s < stripCount; ++s) {
                entry.values[s] = static_cast<uint32_t>(entry.tag == kStripOffsets ? offset : stripSizes[s]);
                offset += stripSizes[s];
            }
            encode(entry, spec.littleEndian);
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
    const bool le = spec.littleEndian;
    uint8_t header[8] = {static_cast<uint8_t>(le ? 'I' : 'M'), static_cast<uint8_t>(le ? 'I' : 'M')};
    store(header + 2, 42, 2, le);
    store(header + 4, plan.layout.ifdOffset, 4, le);
    place(0, header, sizeof header);

    std::vector<uint8_t> ifd(2 + kEntrySize * plan.entries.size() + 4, 0);
    store(ifd.data(), plan.entries.size(), 2, le);
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        const Entry& entry = plan.entries[i];
        uint8_t* at = ifd.data() + 2 + kEntrySize * i;
        store(at, entry.tag, 2, le);
        store(at + 2, static_cast<uint16_t>(entry.type), 2, le);
        store(at + 4, entry.count, 4, le);
        if (entry.isInline()) {
            // Values that fit sit left-justified in the entry.
            std::copy(entry.bytes.begin(), entry.bytes.end(), at + 8);
        } else {
            store(at + 8, entry.valueOffset, 4, le);
            place(entry.valueOffset, entry.bytes.data(), entry.bytes.size());
        }
    }
    // The next-directory offset stays 0: one image per file.
    place(plan.layout.ifdOffset, ifd.data(), ifd.size());
    return bytes;
}

uint32_t sampleAt(const TiffSpec& spec, int64_t x, int64_t y, int channel) {
    return spec.pixel ? spec.pixel(x, y, channel) : defaultPixel(x, y, channel, spec.bits);
}

// Produces the pixels row by row and hands each encoded row to `sink`.
template <typename Sink> void writePixels(const TiffSpec& spec, const TiffLayout& layout, Sink&& sink) {
    const auto perRow = static_cast<size_t>(spec.width) * static_cast<size_t>(spec.samples);
    std::vector<uint32_t> values(perRow);
    std::vector<uint8_t> row(layout.rowBytes);
    const int bits = spec.bits;
    for (int64_t y = 0; y < spec.height; ++y) {
        if (spec.row) {
            spec.row(y, values);
        } else {
            for (size_t i = 0; i < perRow; ++i) {
                values[i] = sampleAt(spec, static_cast<int64_t>(i) / spec.samples, y,
                                     static_cast<int>(i % static_cast<size_t>(spec.samples)));
            }
        }
        if (bits < 32) {
            for (size_t i = 0; i < perRow; ++i) {
                if (values[i] >> bits != 0) {
                    throw std::invalid_argument("sample " + std::to_string(values[i]) + " at x " +
                                                std::to_string(static_cast<int64_t>(i) / spec.samples) +
                                                ", y " + std::to_string(y) + " does not fit in " +
                                                std::to_string(bits) + " bits");
                }
            }
        }
        if (spec.predictor == 2) {
            // Differences modulo 2^32 are the differences modulo 2^bits once masked.
            applyHorizontalDifferencing(std::span<uint32_t>(values), static_cast<size_t>(spec.samples));
            if (bits < 32) {
                for (uint32_t& v : values) {
                    v &= (uint32_t{1} << bits) - 1;
                }
            }
        }
        if (bits == 8 || bits == 16 || bits == 32) {
            const int size = bits / 8;
            for (size_t i = 0; i < perRow; ++i) {
                store(row.data() + i * size, values[i], size, spec.littleEndian);
            }
        } else {
            std::fill(row.begin(), row.end(), 0);
            uint64_t bit = 0;
            for (size_t i = 0; i < perRow; ++i) {
                for (int b = bits - 1; b >= 0; --b, ++bit) {
                    if ((values[i] >> b) & 1) {
                        row[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
                    }
                }
            }
        }
        sink(row.data(), row.size());
    }
}

// A spec's plan and, when its strips are compressed, the strips as encoded.
struct Prepared {
    Plan plan;
    std::vector<std::vector<uint8_t>> strips; // empty for uncompressed strips
};

Prepared prepare(const TiffSpec& spec) {
    Prepared prepared{makePlan(spec), {}};
    korvane::StripCompression compression;
    if (!encodes(spec, compression)) { // the tag alone
        return prepared;
    }
    const Plan& plain = prepared.plan;
    auto& strips = prepared.strips;
    const uint64_t rowsPerStrip = plain.rowsPerStrip;
    std::unique_ptr<korvane::StripEncoder> encoder;
    uint64_t rowsInStrip = 0;
    auto start = [&] {
        strips.emplace_back();
        encoder = korvane::StripEncoder::create(
            compression, [&strips, index = strips.size() - 1](std::span<const uint8_t> bytes) {
                strips[index].insert(strips[index].end(), bytes.begin(), bytes.end());
            });
        rowsInStrip = 0;
    };
    auto finish = [&] {
        encoder->finish();
        encoder.reset();
    };
    writePixels(spec, plain.layout, [&](const uint8_t* data, size_t size) {
        if (!encoder) {
            start();
        }
        encoder->put(std::span<const uint8_t>(data, size));
        if (++rowsInStrip == rowsPerStrip) {
            finish();
        }
    });
    if (encoder) {
        finish();
    }
    if (strips.empty()) {
        // An image without rows still has its one strip, empty once decoded.
        start();
        finish();
    }
    std::vector<uint64_t> sizes;
    for (const auto& strip : strips) {
        sizes.push_back(strip.size());
    }
    prepared.plan = makePlan(spec, sizes);
    return prepared;
}

// Hands the pixels to `sink` as they are stored: rows as they come, or the
// encoded strips one after another.
template <typename Sink> void writeStrips(const TiffSpec& spec, const Prepared& prepared, Sink&& sink) {
    if (prepared.strips.empty()) {
        writePixels(spec, prepared.plan.layout, sink);
        return;
    }
    for (const auto& strip : prepared.strips) {
        sink(strip.data(), strip.size());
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

// Uncompressed strips are planned without a pixel; compressed ones are encoded.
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
        writeStrips(spec, prepared, [&](const uint8_t* data, size_t size) { out.write(data, size); });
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
    writeStrips(spec, prepared,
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

} // namespace korvane::fixtures
