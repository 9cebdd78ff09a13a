#include "TiffWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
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

Plan makePlan(const TiffSpec& spec) {
    if (spec.bits < 1 || spec.bits > 32) {
        throw std::invalid_argument("bits must be 1 to 32, not " + std::to_string(spec.bits));
    }
    if (spec.samples < 1) {
        throw std::invalid_argument("samples must be at least 1");
    }
    if (spec.rowsPerStrip < 0) {
        throw std::invalid_argument("rowsPerStrip must not be negative; leave the tag out with omitTags");
    }
    const uint32_t width = checkedU32(spec.width, "width");
    const uint32_t height = checkedU32(spec.height, "height");

    Plan plan;
    TiffLayout& layout = plan.layout;
    layout.rowBytes =
        (uint64_t{width} * static_cast<uint64_t>(spec.samples) * static_cast<uint64_t>(spec.bits) + 7) / 8;
    layout.stripBytes = layout.rowBytes * height;
    plan.rowsPerStrip = spec.rowsPerStrip == 0 ? height : static_cast<uint64_t>(spec.rowsPerStrip);
    const uint64_t stripCount =
        plan.rowsPerStrip == 0 ? 1
                               : std::max<uint64_t>(1, (height + plan.rowsPerStrip - 1) / plan.rowsPerStrip);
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
    put(kStripOffsets, TagType::Long, std::vector<uint32_t>(stripCount, 0));
    put(kSamplesPerPixel, TagType::Short, {samples});
    put(kRowsPerStrip, TagType::Long, {checkedU32(static_cast<int64_t>(plan.rowsPerStrip), "rowsPerStrip")});
    put(kStripByteCounts, TagType::Long, std::vector<uint32_t>(stripCount, 0));
    // libtiff warns about files without a resolution.
    put(kXResolution, TagType::Rational, {72, 1});
    put(kYResolution, TagType::Rational, {72, 1});
    put(kPlanarConfiguration, TagType::Short, {checkedU32(spec.planar, "planar")});
    put(kResolutionUnit, TagType::Short, {2});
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
        if (entry.tag == kStripOffsets || entry.tag == kStripByteCounts) {
            // Only the writer's own strip tags describe the real strips.
            if (entry.values.size() != stripCount || entry.type != TagType::Long) {
                continue;
            }
            for (uint64_t s = 0; s < stripCount; ++s) {
                const uint64_t firstRow = s * plan.rowsPerStrip;
                const uint64_t rows =
                    std::min<uint64_t>(plan.rowsPerStrip, height - std::min<uint64_t>(height, firstRow));
                entry.values[s] = static_cast<uint32_t>(entry.tag == kStripOffsets
                                                            ? layout.stripOffset + firstRow * layout.rowBytes
                                                            : rows * layout.rowBytes);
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

TiffLayout layoutOf(const TiffSpec& spec) { return makePlan(spec).layout; }

TiffLayout writeTiff(const std::filesystem::path& file, const TiffSpec& spec) {
    const Plan plan = makePlan(spec);
    const TiffLayout& layout = plan.layout;
    const uint64_t pixelsEnd = layout.stripOffset + layout.stripBytes;
    const std::vector<uint8_t> before = metadata(plan, spec, 0, layout.stripOffset);
    const std::vector<uint8_t> after = metadata(plan, spec, pixelsEnd, layout.fileSize);
    File out(file);
    try {
        out.write(before.data(), before.size());
        writePixels(spec, layout, [&](const uint8_t* data, size_t size) { out.write(data, size); });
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
    const Plan plan = makePlan(spec);
    const TiffLayout& layout = plan.layout;
    std::vector<uint8_t> bytes = metadata(plan, spec, 0, layout.stripOffset);
    bytes.reserve(layout.fileSize);
    writePixels(spec, layout,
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
