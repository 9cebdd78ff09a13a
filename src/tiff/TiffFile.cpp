#include "TiffFile.h"

#include "FileOps.h"
#include "IoError.h"
#include "StripCodec.h"
#include "StripRows.h"

#include "base/Messages.h"

#include "base/Kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace korvane {

namespace {

using namespace msg;

constexpr std::uint16_t kShort = 3;

// Directories that a file may link to from its own: SubIFDs, the Exif, GPS
// and Interoperability directories. Bounds for walking them, so that a
// crafted file can neither loop nor make the reader walk for long. A file
// that goes beyond them is refused: a directory the walk does not reach is
// one the correction could write over.
constexpr std::uint16_t kSubImages = 330; // SubIFDs
bool linksDirectories(std::uint16_t tag) {
    return tag == kSubImages || tag == 34665 || tag == 34853 || tag == 40965;
}
constexpr std::uint16_t kMaxLinkedEntries = 4096;
constexpr int kMaxLinkedDirectories = 64;
constexpr std::uint32_t kMaxLinksPerEntry = 64;

// Bytes of one value of a TIFF field type; 0 for a type this reader does not know.
std::uint64_t typeSize(std::uint16_t type) {
    switch (type) {
    case 1: // BYTE
    case 2: // ASCII
    case 6: // SBYTE
    case 7: // UNDEFINED
        return 1;
    case 3: // SHORT
    case 8: // SSHORT
        return 2;
    case 4:  // LONG
    case 9:  // SLONG
    case 11: // FLOAT
    case 13: // IFD
        return 4;
    case 5:  // RATIONAL
    case 10: // SRATIONAL
    case 12: // DOUBLE
        return 8;
    default:
        return 0;
    }
}

constexpr std::uint64_t kMostExpansion = 1400;

Problem stripsProblem(std::string message) { return {ProblemCode::Strips, std::move(message)}; }

} // namespace

struct DirectoryEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    const std::uint8_t* field; // the four bytes of the value field
    std::uint64_t fieldAt;     // where they lie in the file
    std::int64_t value;        // the field read as one SHORT, or else as one LONG
};

struct DirectoryFacts {
    // The entries that say what the pixels are, in the directory's order,
    // for a file is refused for the first of them that fails: BitsPerSample
    // and SampleFormat (readable: their values lie inside the file),
    // Photometric and PlanarConfiguration (with their values).
    struct Said {
        std::uint16_t tag;
        std::int64_t value;
        bool readable;
    };
    std::vector<Said> said;
    bool tiled = false; // a tile tag, even beside strips
    // The directories the first links to (the chain, SubIFDs, Exif, GPS),
    // and whether the walk through them stayed within its bounds: a
    // directory it did not reach is one the correction could write over.
    std::vector<std::uint64_t> linked;
    std::vector<std::uint64_t> images; // those of them that are images: the chain, SubIFDs
    bool linksWithinBounds = true;
};

namespace {

// The SHORT values of an entry: in the value field when two fit, else at an
// offset. nullopt when they lie outside the file.
std::optional<std::vector<std::uint16_t>> readShorts(BinaryStream& s, const DirectoryEntry& e,
                                                     bool littleEndian, std::uint64_t fileSize) {
    std::vector<std::uint16_t> values;
    const std::uint8_t* raw = e.field;
    std::vector<std::uint8_t> stored;
    if (e.count > 2) {
        const std::uint64_t at = decodeU32(e.field, littleEndian);
        if (at + 2ull * e.count > fileSize)
            return std::nullopt;
        stored.resize(2ull * e.count);
        s.seek(at);
        s.readExact(stored);
        raw = stored.data();
    }
    for (std::uint32_t i = 0; i < e.count; ++i)
        values.push_back(decodeU16(raw + 2 * i, littleEndian));
    return values;
}

DirectoryEntry entryAt(const std::uint8_t* raw, std::uint64_t at, bool littleEndian) {
    const std::uint16_t type = decodeU16(raw + 2, littleEndian);
    const std::int64_t value =
        type == kShort ? decodeU16(raw + 8, littleEndian) : decodeU32(raw + 8, littleEndian);
    return {decodeU16(raw, littleEndian), type, decodeU32(raw + 4, littleEndian), raw + 8, at + 8, value};
}

// BitsPerSample (the last of its values) or SampleFormat (unsigned integers
// when every value is 1) into layout; false when the values lie outside the
// file, or BitsPerSample has none.
bool readSampleTag(TiffLayout& layout, BinaryStream& s, const DirectoryEntry& e, std::uint64_t fileSize) {
    const auto values = readShorts(s, e, layout.LittleEndian, fileSize);
    if (!values)
        return false;
    if (e.tag == 339) {
        const bool unsignedInts = std::all_of(values->begin(), values->end(), [](auto f) { return f == 1; });
        layout.SampleFormat = unsignedInts ? 1 : 0;
        return true;
    }
    if (values->empty())
        return false;
    layout.BitsPerSample = values->back();
    return true;
}

// ---- The checks of a parsed file, in the order that gives the first refusal.

Problem saidProblem(const DirectoryFacts::Said& e) {
    if (!e.readable)
        return {ProblemCode::NotTiff, kNotTiff};
    if (e.tag == 262 && e.value != 2)
        return {ProblemCode::NotRgb, kNotRgb};
    if (e.tag == 284 && e.value != 1)
        return {ProblemCode::Planar, kPlanar};
    return {};
}

// What the file is (RGB, interleaved), judged as its entries come.
Problem pixelsProblem(const TiffLayout&, const DirectoryFacts& facts, StripRule) {
    for (const DirectoryFacts::Said& e : facts.said)
        if (Problem problem = saidProblem(e))
            return problem;
    return {};
}

// How the file is stored is judged after what it is, so that a compressed
// greyscale file is told it is not RGB.
Problem compressionProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule rule) {
    if (!layout.compressed())
        return {};
    if (rule == StripRule::OneStrip)
        return {ProblemCode::Compressed, kCompressed};
    StripCompression known;
    if (!stripCompressionOf(layout.Compression, known))
        return {ProblemCode::CompressionUnsupported, compressionUnsupported(layout.Compression)};
    if (layout.Predictor != 1 && layout.Predictor != 2)
        return {ProblemCode::CompressionUnsupported, predictorUnsupported(layout.Predictor)};
    return {};
}

Problem tilesProblem(const TiffLayout&, const DirectoryFacts& facts, StripRule) {
    return facts.tiled ? Problem(ProblemCode::Tiled, kTiled) : Problem();
}

Problem sampleFormatProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule) {
    return layout.SampleFormat != 1 ? Problem(ProblemCode::SampleFormat, kSampleFormat) : Problem();
}

Problem layoutProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule) {
    const bool handled = (layout.BitsPerSample == 8 || layout.BitsPerSample == 16) &&
                         (layout.SamplesPerPixel == 3 || layout.SamplesPerPixel == 4);
    return handled ? Problem() : Problem(ProblemCode::Layout, kLayout);
}

// Bits stored from the lowest would be read as other samples, compressed or
// not. The window reads the strip as it stands.
Problem fillOrderProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule rule) {
    return rule == StripRule::Strips && layout.FillOrder == 2 ? Problem(ProblemCode::FillOrder, kFillOrder)
                                                              : Problem();
}

// The copy keeps every directory the file links to, and the correction
// writes over the strips: none may be left unwalked.
Problem linksProblem(const TiffLayout&, const DirectoryFacts& facts, StripRule) {
    return facts.linksWithinBounds ? Problem()
                                   : Problem(ProblemCode::TooManyDirectories, kDirectoriesBeyondWalk);
}

using Check = Problem (*)(const TiffLayout&, const DirectoryFacts&, StripRule);
constexpr Check kChecks[] = {pixelsProblem, compressionProblem, tilesProblem, sampleFormatProblem,
                             layoutProblem, fillOrderProblem,   linksProblem};

Problem firstRefusal(const TiffLayout& layout, const DirectoryFacts& facts, StripRule rule) {
    for (const Check check : kChecks)
        if (Problem problem = check(layout, facts, rule))
            return problem;
    return {};
}

} // namespace

bool TiffFile::refuse(ProblemCode code, const std::string& message) {
    errstr = message;
    mRefusalCode = code;
    close();
    return true;
}

void TiffFile::close() noexcept { imagefile.reset(); }

TiffFile TiffFile::share() const {
    TiffFile copy;
    static_cast<TiffLayout&>(copy) = *this;
    copy.fi = fi;
    copy.imagefile = imagefile ? imagefile->duplicate() : nullptr;
    copy.errstr = errstr;
    static_cast<LuminanceScan&>(copy) = *this;
    copy.mRefusalCode = mRefusalCode;
    return copy;
}

void TiffFile::forgetDescription() noexcept {
    // Everything but the file itself: a property that one file's directory
    // lacks must not keep the value of the file read before it.
    std::filesystem::path file = std::move(fi);
    *this = TiffFile();
    fi = std::move(file);
}

bool TiffFile::OpenTIFF(StripRule rule) {
    forgetDescription();
    if (fi.empty())
        return false;

    imagefile = std::make_unique<BinaryStream>(fi, BinaryStream::Mode::Read);
    if (!imagefile->isRegularFile())
        return refuse(ProblemCode::NotRegular, kNotRegular);
    DirectoryFacts facts;
    if (!parseFile(facts))
        return refuse(ProblemCode::NotTiff, kNotTiff);
    if (const Problem problem = firstRefusal(*this, facts, rule))
        return refuse(problem.code, problem.message);
    // Width is at most 2^32 - 1 and, once the layout is accepted,
    // BytesPerPixel at most 8: no overflow.
    BytesPerPixel = std::int64_t(double(BitsPerSample * SamplesPerPixel) / 8.0);
    BytesPerRow = BytesPerPixel * ImageWidth;
    return false;
}

bool TiffFile::parseFile(DirectoryFacts& facts) {
    BinaryStream& s = *imagefile;
    const std::uint64_t fileSize = s.size();
    std::vector<std::uint8_t> directory;
    if (!parseHeader(fileSize, directory))
        return false;
    const std::uint64_t entriesAt = std::uint64_t(DirectoryOffset) + 2;
    for (std::size_t i = 0; 12 * i < directory.size(); ++i) {
        const DirectoryEntry e = entryAt(directory.data() + 12 * i, entriesAt + 12 * i, LittleEndian);
        noteValues(e.type, e.count, e.field);
        if (!noteLinks(s, fileSize, e, facts.linked, facts.images))
            facts.linksWithinBounds = false;
        parseEntry(e, fileSize, facts);
        notePlaces(e);
    }
    // The chain goes on from the pointer after the entries, when it lies
    // inside the file.
    if (std::uint64_t(DirectoryEnd) <= fileSize) {
        std::uint8_t next[4];
        s.seek(std::uint64_t(DirectoryEnd) - 4);
        s.readExact(next);
        facts.linked.push_back(decodeU32(next, LittleEndian));
        facts.images.push_back(facts.linked.back());
    }
    if (facts.linksWithinBounds)
        facts.linksWithinBounds =
            noteLinkedDirectories(s, fileSize, std::move(facts.linked), std::move(facts.images));
    return true;
}

bool TiffFile::parseHeader(std::uint64_t fileSize, std::vector<std::uint8_t>& directory) {
    BinaryStream& s = *imagefile;
    std::uint8_t header[8];
    if (fileSize < sizeof header)
        return false;
    s.readExact(header);
    LittleEndian = header[0] == 0x49 && header[1] == 0x49;
    s.setLittleEndian(LittleEndian);
    if (std::int16_t(decodeU16(header + 2, LittleEndian)) != 42)
        return false;

    // The whole directory must lie inside the file before any of it is trusted.
    const std::uint64_t ifd = decodeU32(header + 4, LittleEndian);
    if (ifd < sizeof header || ifd + 2 > fileSize)
        return false;
    s.seek(ifd);
    const std::uint16_t entries = s.readU16();
    const std::uint64_t entriesEnd = ifd + 2 + 12ull * entries;
    if (entriesEnd > fileSize)
        return false;
    directory.resize(12ull * entries);
    s.readExact(directory);
    DirectoryOffset = std::int64_t(ifd);
    DirectoryEnd = std::int64_t(entriesEnd + 4);
    return true;
}

// What the image is: a tag a file repeats has its last value.
void TiffFile::parseEntry(const DirectoryEntry& e, std::uint64_t fileSize, DirectoryFacts& facts) {
    switch (e.tag) {
    case 256:
        ImageWidth = e.value;
        break;
    case 257:
        ImageHeight = e.value;
        break;
    case 258: // BitsPerSample
    case 339: // SampleFormat
        facts.said.push_back({e.tag, 0, readSampleTag(*this, *imagefile, e, fileSize)});
        break;
    case 259:
        Compression = e.value;
        break;
    case 262:
        Interpretation = e.value;
        facts.said.push_back({e.tag, e.value, true});
        break;
    case 277:
        SamplesPerPixel = e.value;
        break;
    case 278:
        RowsPerStrip = e.value;
        rowsPerStripGiven = true;
        break;
    case 284:
        Configuration = e.value;
        facts.said.push_back({e.tag, e.value, true});
        break;
    case 317:
        Predictor = e.value;
        break;
    case 266:
        FillOrder = e.value;
        break;
    case 322: // TileWidth
    case 323: // TileLength
    case 324: // TileOffsets
    case 325: // TileByteCounts
        facts.tiled = true;
        break;
    default:
        break;
    }
}

// Where things lie: the strip tables, read when a rule asks for the strips;
// the ICC profile and the Exif directory.
void TiffFile::notePlaces(const DirectoryEntry& e) {
    const ArrayEntry array{
        true, e.type, e.count, {e.field[0], e.field[1], e.field[2], e.field[3]}, e.fieldAt};
    switch (e.tag) {
    case 273:
        ImageOffset = e.value;
        offsetsEntry = array;
        break;
    case 279:
        countsEntry = array;
        break;
    case 34665: // a LONG or IFD offset
        exifDirectoryAt = (e.type == 4 || e.type == 13) && e.count == 1 ? std::uint64_t(e.value) : 0;
        break;
    case 34675: // bytes, in the field when they fit
        iccProfileBytes = typeSize(e.type) * e.count;
        iccProfileAt = iccProfileBytes <= 4 ? e.fieldAt : decodeU32(e.field, LittleEndian);
        break;
    default:
        break;
    }
}

void TiffFile::noteValues(std::uint16_t type, std::uint32_t count, const std::uint8_t* field) {
    if (const std::uint64_t bytes = typeSize(type) * count; bytes > 4) {
        const std::uint64_t at = decodeU32(field, LittleEndian);
        keptRanges.emplace_back(at, at + bytes);
    }
}

bool TiffFile::noteLinks(BinaryStream& s, std::uint64_t fileSize, const DirectoryEntry& e,
                         std::vector<std::uint64_t>& linked, std::vector<std::uint64_t>& images) {
    const std::uint16_t type = e.type;
    const std::uint32_t count = e.count;
    const std::uint8_t* field = e.field;
    // Directory offsets are LONG or IFD values; anything else links nowhere.
    if (!linksDirectories(e.tag) || (type != 4 && type != 13) || count == 0)
        return true;
    std::vector<std::uint8_t> stored;
    if (count == 1) {
        stored.assign(field, field + 4);
    } else {
        // A list that does not fit in the file links nowhere.
        const std::uint64_t at = decodeU32(field, LittleEndian);
        if (at + 4ull * count > fileSize)
            return true;
        if (count > kMaxLinksPerEntry)
            return false;
        stored.resize(4 * std::size_t(count));
        s.seek(at);
        s.readExact(stored);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        linked.push_back(decodeU32(stored.data() + 4 * i, LittleEndian));
        if (e.tag == kSubImages)
            images.push_back(linked.back());
    }
    return true;
}

bool TiffFile::noteLinkedDirectories(BinaryStream& s, std::uint64_t fileSize,
                                     std::vector<std::uint64_t> pending, std::vector<std::uint64_t> images) {
    std::vector<std::uint64_t> seen{std::uint64_t(DirectoryOffset)};
    int walked = 0;
    while (!pending.empty()) {
        const std::uint64_t at = pending.back();
        pending.pop_back();
        // 0 ends a chain; a directory outside the file is none the strip can cover.
        if (at < 8 || at + 2 > fileSize || std::find(seen.begin(), seen.end(), at) != seen.end())
            continue;
        if (walked == kMaxLinkedDirectories)
            return false;
        seen.push_back(at);
        ++walked;
        // An image's next directory and its SubIFDs are images too; an Exif
        // or GPS directory's are not.
        const bool image = std::find(images.begin(), images.end(), at) != images.end();
        if (image)
            ++OtherImages;
        s.seek(at);
        const std::uint16_t entries = s.readU16();
        const std::uint64_t entriesEnd = at + 2 + 12ull * entries;
        keptRanges.emplace_back(at, std::min(entriesEnd + 4, fileSize));
        // A directory that does not fit in the file is none: what of it lies
        // in the file is kept, and nothing it would link to is looked for.
        if (entriesEnd > fileSize)
            continue;
        if (entries > kMaxLinkedEntries)
            return false;
        std::vector<std::uint8_t> directory(12ull * entries);
        s.readExact(directory);
        for (std::uint16_t i = 0; i < entries; ++i) {
            const DirectoryEntry e = entryAt(directory.data() + 12 * i, at + 2 + 12ull * i, LittleEndian);
            noteValues(e.type, e.count, e.field);
            if (!noteLinks(s, fileSize, e, pending, images))
                return false;
        }
        if (entriesEnd + 4 <= fileSize) {
            std::uint8_t next[4];
            s.readExact(next);
            pending.push_back(decodeU32(next, LittleEndian));
            if (image)
                images.push_back(pending.back());
        }
    }
    return true;
}

bool TiffFile::overlapsKeptBytes(std::uint64_t begin, std::uint64_t end) const {
    auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return begin < e && b < end; };
    return overlaps(0, 8) || overlaps(std::uint64_t(DirectoryOffset), std::uint64_t(DirectoryEnd)) ||
           std::any_of(keptRanges.begin(), keptRanges.end(),
                       [&](const auto& range) { return overlaps(range.first, range.second); });
}

Problem TiffFile::StripProblem() const {
    if (!imagefile)
        return {ProblemCode::CannotOpen, kNotOpen};
    if (ImageWidth < 0 || ImageHeight < 0 || ImageOffset < 0 || BytesPerRow < 0)
        return {ProblemCode::SizeInvalid, kSizeNotValid};
    const std::uint64_t fileSize = imagefile->size();
    const std::uint64_t offset = std::uint64_t(ImageOffset);
    const std::uint64_t rows = std::uint64_t(ImageHeight);
    const std::uint64_t rowBytes = std::uint64_t(BytesPerRow);
    if (rowBytes != 0 && rows > (std::numeric_limits<std::uint64_t>::max() - offset) / rowBytes)
        return {ProblemCode::TooLarge, kTooLarge};
    const std::uint64_t stripBytes = rows * rowBytes;
    // A row is held in memory while it is worked on: even an image without rows
    // may not ask for a row buffer larger than the file.
    if (offset + stripBytes > fileSize || rowBytes > fileSize)
        return {ProblemCode::Truncated, kTruncated};
    if (stripBytes == 0)
        return {};
    if (overlapsKeptBytes(offset, offset + stripBytes))
        return {ProblemCode::Overlap, kOverlap};
    return {};
}

std::optional<std::vector<std::uint64_t>> TiffFile::readArray(const ArrayEntry& e, std::uint64_t fileSize) {
    const std::uint64_t size = e.type == kShort ? 2 : e.type == 4 ? 4 : 0;
    if (size == 0)
        return std::nullopt;
    const std::uint64_t bytes = size * e.count;
    std::vector<std::uint8_t> raw(e.field.begin(), e.field.end());
    if (bytes > 4) {
        const std::uint64_t at = decodeU32(e.field.data(), LittleEndian);
        if (at + bytes > fileSize)
            return std::nullopt;
        raw.resize(std::size_t(bytes));
        imagefile->seek(at);
        imagefile->readExact(raw);
    }
    std::vector<std::uint64_t> values(e.count);
    for (std::uint32_t i = 0; i < e.count; ++i)
        values[i] = size == 2 ? decodeU16(raw.data() + 2 * i, LittleEndian)
                              : decodeU32(raw.data() + 4 * i, LittleEndian);
    return values;
}

Problem TiffFile::stripExtent(std::uint64_t begin, std::uint64_t bytes, std::uint64_t fileSize,
                              std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) const {
    if (begin > fileSize || bytes > fileSize - begin)
        return {ProblemCode::Truncated, kTruncated};
    // An empty strip covers nothing.
    if (bytes == 0)
        return {};
    if (overlapsKeptBytes(begin, begin + bytes))
        return {ProblemCode::Overlap, kOverlap};
    extents.emplace_back(begin, begin + bytes);
    return {};
}

namespace {
Problem stripsOverlap(std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) {
    std::sort(extents.begin(), extents.end());
    for (std::size_t k = 1; k < extents.size(); ++k)
        if (extents[k].first < extents[k - 1].second)
            return {ProblemCode::Strips, kStripsOverlap};
    return {};
}
} // namespace

Problem TiffFile::StripsProblem() {
    stripOffsets.clear();
    stripCounts.clear();
    if (!imagefile)
        return {ProblemCode::CannotOpen, kNotOpen};
    if (ImageWidth < 0 || ImageHeight < 0 || ImageOffset < 0 || BytesPerRow < 0 || RowsPerStrip < 0)
        return {ProblemCode::SizeInvalid, kSizeNotValid};
    if (compressed())
        return compressedStripsProblem();
    // A file whose rows fit in one strip is read as it always was; so is one
    // without RowsPerStrip and with one strip offset, as the format's default
    // (every row in one strip) has it.
    const bool oneByDefault = !rowsPerStripGiven && offsetsEntry.present && offsetsEntry.count == 1;
    if (InOneStrip() || BytesPerRow == 0 || oneByDefault)
        return StripProblem();
    if (RowsPerStrip == 0)
        return {ProblemCode::Strips, kNoRowsPerStrip};

    const std::uint64_t fileSize = imagefile->size();
    const std::uint64_t rowBytes = std::uint64_t(BytesPerRow);
    const std::uint64_t height = std::uint64_t(ImageHeight);
    const std::uint64_t perStrip = std::uint64_t(RowsPerStrip);
    const std::uint64_t strips = (height + perStrip - 1) / perStrip;
    // Every strip holds a row at least: a file claiming more strips than its
    // size could hold rows is cut short, whatever its arrays say.
    if (rowBytes > fileSize || strips > fileSize / rowBytes)
        return {ProblemCode::Truncated, kTruncated};
    if (!offsetsEntry.present || offsetsEntry.count != strips)
        return stripsProblem(stripCountDiffers("strip offsets", offsetsEntry.count, strips));
    if (countsEntry.present && countsEntry.count != strips)
        return stripsProblem(stripCountDiffers("strip byte counts", countsEntry.count, strips));
    const std::optional<std::vector<std::uint64_t>> offsets = readArray(offsetsEntry, fileSize);
    if (!offsets)
        return {ProblemCode::Strips, kBadStripOffsets};
    std::optional<std::vector<std::uint64_t>> counts;
    if (countsEntry.present) {
        counts = readArray(countsEntry, fileSize);
        if (!counts)
            return {ProblemCode::Strips, kBadStripCounts};
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    extents.reserve(std::size_t(strips));
    for (std::uint64_t k = 0; k < strips; ++k) {
        const std::uint64_t rows = std::min(perStrip, height - k * perStrip);
        if (rows > fileSize / rowBytes)
            return {ProblemCode::Truncated, kTruncated};
        const std::uint64_t bytes = rows * rowBytes;
        if (counts && (*counts)[k] != bytes)
            return stripsProblem(stripBytesDiffer(k + 1, (*counts)[k], rows, bytes));
        if (Problem problem = stripExtent((*offsets)[k], bytes, fileSize, extents))
            return problem;
    }
    if (Problem problem = stripsOverlap(extents))
        return problem;
    stripOffsets = std::move(*offsets);
    return {};
}

Problem TiffFile::compressedStripsProblem() {
    const std::uint64_t fileSize = imagefile->size();
    const std::uint64_t height = std::uint64_t(ImageHeight);
    const std::uint64_t rowBytes = std::uint64_t(BytesPerRow);
    // A row is held in memory while it is worked on. Neither codec makes
    // more than about 1400 bytes of one (Deflate 1032, LZW's strings grow
    // by a byte a code): a row larger than that many times the file cannot
    // be in it.
    if (rowBytes / kMostExpansion > fileSize)
        return {ProblemCode::Truncated, kTruncated};
    const bool oneByDefault = !rowsPerStripGiven && offsetsEntry.present && offsetsEntry.count == 1;
    if (!InOneStrip() && !oneByDefault && RowsPerStrip == 0)
        return {ProblemCode::Strips, kNoRowsPerStrip};
    const std::uint64_t perStrip =
        InOneStrip() || oneByDefault ? std::max<std::uint64_t>(height, 1) : std::uint64_t(RowsPerStrip);
    if (oneByDefault)
        RowsPerStrip = ImageHeight;
    const std::uint64_t strips = (height + perStrip - 1) / perStrip;
    if (strips > fileSize)
        return {ProblemCode::Truncated, kTruncated};
    if (!offsetsEntry.present || offsetsEntry.count != strips)
        return stripsProblem(stripCountDiffers("strip offsets", offsetsEntry.count, strips));
    if (!countsEntry.present || countsEntry.count != strips)
        return stripsProblem(stripCountDiffers("strip byte counts", countsEntry.count, strips));
    std::optional<std::vector<std::uint64_t>> offsets = readArray(offsetsEntry, fileSize);
    if (!offsets)
        return {ProblemCode::Strips, kBadStripOffsets};
    std::optional<std::vector<std::uint64_t>> counts = readArray(countsEntry, fileSize);
    if (!counts)
        return {ProblemCode::Strips, kBadStripCounts};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (std::uint64_t k = 0; k < strips; ++k) {
        if (Problem problem = stripExtent((*offsets)[k], (*counts)[k], fileSize, extents))
            return problem;
    }
    if (Problem problem = stripsOverlap(extents))
        return problem;
    stripOffsets = std::move(*offsets);
    stripCounts = std::move(*counts);
    return {};
}

std::uint64_t TiffLayout::ArrayEntry::valuesAt(bool littleEndian) const noexcept {
    const std::uint64_t size = type == kShort ? 2 : 4;
    return size * count <= 4 ? fieldAt : decodeU32(field.data(), littleEndian);
}

std::int64_t TiffLayout::RowsPerStripOrAll() const noexcept {
    return InOneStrip() || RowsPerStrip <= 0 ? ImageHeight : RowsPerStrip;
}

std::int64_t TiffLayout::RowsInStrip(std::uint64_t k) const noexcept {
    const std::int64_t per = RowsPerStripOrAll();
    return std::min<std::int64_t>(per, ImageHeight - std::int64_t(k) * per);
}

std::uint64_t TiffLayout::RowOffset(std::int64_t row) const noexcept {
    const auto r = std::uint64_t(row);
    if (stripOffsets.size() <= 1)
        return std::uint64_t(ImageOffset) + r * std::uint64_t(BytesPerRow);
    const auto perStrip = std::uint64_t(RowsPerStrip);
    return stripOffsets[std::size_t(r / perStrip)] + (r % perStrip) * std::uint64_t(BytesPerRow);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> TiffLayout::PixelRanges() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    const auto height = std::uint64_t(std::max<std::int64_t>(ImageHeight, 0));
    const auto rowBytes = std::uint64_t(std::max<std::int64_t>(BytesPerRow, 0));
    if (compressed()) {
        for (std::size_t k = 0; k < stripOffsets.size(); ++k)
            if (stripCounts[k] > 0)
                ranges.emplace_back(stripOffsets[k], stripOffsets[k] + stripCounts[k]);
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }
    if (stripOffsets.size() <= 1) {
        ranges.emplace_back(std::uint64_t(ImageOffset), std::uint64_t(ImageOffset) + height * rowBytes);
        return ranges;
    }
    const auto perStrip = std::uint64_t(RowsPerStrip);
    for (std::size_t k = 0; k < stripOffsets.size(); ++k) {
        const std::uint64_t rows = std::min(perStrip, height - k * perStrip);
        ranges.emplace_back(stripOffsets[k], stripOffsets[k] + rows * rowBytes);
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

namespace {

template <typename S, int Channels> void scanRows(TiffFile& t, const RowProgress& progress, LevelScan& scan) {
    // Rows without pixels hold nothing to scan, however many a file claims:
    // one report of the last row is all the progress there is.
    if (t.BytesPerRow == 0) {
        if (progress && t.ImageHeight > 0)
            progress(t.ImageHeight - 1);
        return;
    }
    std::vector<S> row(std::size_t(t.BytesPerRow) / sizeof(S));
    RowReader reader(t);
    for (std::int64_t r = 0; r < t.ImageHeight; ++r) {
        reader.read(r, std::span<S>(row));
        const GreenExtremes g = scanGreenRow<S, Channels>(row);
        scan.add(double(g.max), double(g.min), [&] { return g.firstMax; });
        if (progress)
            progress(r);
    }
}

} // namespace

void TiffFile::FindMaxLuminanceDisk(const RowProgress& progress) {
    // The handle that was checked, not the name again: another program may
    // have put another file under it meanwhile.
    if (!imagefile)
        throw IoError(std::string(kNotOpen) + " " + pathToUtf8(fi));
    imagefile->setLittleEndian(LittleEndian);

    // An image without rows keeps the scan's starting values.
    LevelScan scan(0.0, 9999999.9);
    const bool four = SamplesPerPixel == 4;
    if (sixteenBit())
        four ? scanRows<std::uint16_t, 4>(*this, progress, scan)
             : scanRows<std::uint16_t, 3>(*this, progress, scan);
    else
        four ? scanRows<std::uint8_t, 4>(*this, progress, scan)
             : scanRows<std::uint8_t, 3>(*this, progress, scan);
    MaxLuminance = scan.max();
    MinLuminance = scan.min();
    pxmax = scan.x();
    pymax = scan.y();
}

Problem OpenChecked(TiffFile& file, StripRule rule, const std::optional<ExpectedSize>& size) {
    Problem problem;
    try {
        if (file.OpenTIFF(rule))
            return file.refusal();
    } catch (const IoError& e) {
        problem = problemOf(e, ProblemCode::CannotOpen, kCannotOpen);
    }
    if (!problem) {
        if (rule == StripRule::OneStrip && !file.InOneStrip())
            problem = {ProblemCode::NotOneStrip, notOneStrip(file.ImageHeight, file.RowsPerStrip)};
        else if (size && (file.ImageWidth != size->width || file.ImageHeight != size->height))
            problem = {ProblemCode::SizeMismatch,
                       differentSize(size->width, size->height, file.ImageWidth, file.ImageHeight)};
        else {
            try {
                problem = rule == StripRule::OneStrip ? file.StripProblem() : file.StripsProblem();
            } catch (const IoError& e) {
                problem = problemOf(e, ProblemCode::ReadFailed, kCannotRead);
            }
        }
    }
    if (problem)
        file.close();
    return problem;
}

} // namespace korvane
