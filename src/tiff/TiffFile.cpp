#include "TiffFile.h"

#include "FileOps.h"
#include "IoError.h"
#include "RowsAhead.h"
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
constexpr std::uint16_t kLong8 = 16;
constexpr std::uint16_t kIfd8 = 18;
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// A BigTIFF's counts are 64-bit: a crafted one must saturate, never wrap.
std::uint64_t satMul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMost / b ? kMost : a * b; }
std::uint64_t satAdd(std::uint64_t a, std::uint64_t b) { return a > kMost - b ? kMost : a + b; }

// An offset in a value field: four bytes in a classic TIFF, eight in a BigTIFF.
std::uint64_t fieldOffset(const std::uint8_t* field, bool littleEndian, bool big) {
    return big ? decodeU64(field, littleEndian) : decodeU32(field, littleEndian);
}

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
    case 16: // LONG8
    case 17: // SLONG8
    case 18: // IFD8
        return 8;
    default:
        return 0;
    }
}

constexpr std::uint64_t kMostExpansion = 1400;
// Directory entries a first directory may have, as many as a classic one
// can count: a BigTIFF's count is 64-bit.
constexpr std::uint64_t kMostEntries = 0xFFFF;
// Samples a pixel may have, as many as SamplesPerPixel can say.
constexpr std::uint64_t kMostSampleValues = 0xFFFF;

Problem stripsProblem(std::string message) { return {ProblemCode::Strips, std::move(message)}; }

} // namespace

struct DirectoryEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    const std::uint8_t* field; // the value field: four bytes, eight in a BigTIFF
    std::uint64_t fieldAt;     // where it lies in the file
    std::int64_t value;        // the field read as one SHORT, LONG8 or IFD8, or else as one LONG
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
    // A size beyond 2^32 - 1, which only a BigTIFF's LONG8 can say and no
    // reader's arithmetic takes.
    bool oversized = false;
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
                                                     const TiffLayout& layout, std::uint64_t fileSize) {
    const bool littleEndian = layout.LittleEndian;
    std::vector<std::uint16_t> values;
    const std::uint8_t* raw = e.field;
    std::vector<std::uint8_t> stored;
    if (e.count > kMostSampleValues)
        return std::nullopt;
    if (e.count > (layout.BigTiff ? 4u : 2u)) {
        const std::uint64_t at = fieldOffset(e.field, littleEndian, layout.BigTiff);
        if (satAdd(at, 2ull * e.count) > fileSize)
            return std::nullopt;
        stored.resize(2ull * e.count);
        s.seek(at);
        s.readExact(stored);
        raw = stored.data();
    }
    for (std::uint64_t i = 0; i < e.count; ++i)
        values.push_back(decodeU16(raw + 2 * i, littleEndian));
    return values;
}

// An entry of 12 bytes, or of 20 in a BigTIFF (its count and field of 8).
DirectoryEntry entryAt(const std::uint8_t* raw, std::uint64_t at, bool littleEndian, bool big) {
    const std::uint16_t type = decodeU16(raw + 2, littleEndian);
    const std::uint8_t* field = raw + (big ? 12 : 8);
    const std::uint64_t count = big ? decodeU64(raw + 4, littleEndian) : decodeU32(raw + 4, littleEndian);
    const std::uint64_t value = type == kShort                             ? decodeU16(field, littleEndian)
                                : big && (type == kLong8 || type == kIfd8) ? decodeU64(field, littleEndian)
                                                                           : decodeU32(field, littleEndian);
    return {decodeU16(raw, littleEndian), type, count, field, at + (big ? 12 : 8), std::int64_t(value)};
}

// BitsPerSample (the last of its values) or SampleFormat (unsigned integers
// when every value is 1) into layout; false when the values lie outside the
// file, or BitsPerSample has none.
bool readSampleTag(TiffLayout& layout, BinaryStream& s, const DirectoryEntry& e, std::uint64_t fileSize) {
    const auto values = readShorts(s, e, layout, fileSize);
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

// The photometric interpretation: RGB; for korvane-cli greyscale with black
// at 0 too. Greyscale with white at 0 is told as such rather than read
// inverted; a bilevel image of that kind is told its depth, a palette
// image that it is not RGB.
Problem photometricProblem(std::int64_t value, const TiffLayout& layout, StripRule rule) {
    if (value == 2)
        return {};
    if (rule == StripRule::OneStrip)
        return {ProblemCode::NotRgb, kNotRgb};
    if (value == 1)
        return {};
    if (value == 0)
        return layout.BitsPerSample == 8 || layout.BitsPerSample == 16
                   ? Problem(ProblemCode::MinIsWhite, kMinIsWhite)
                   : Problem(ProblemCode::Layout, kLayoutOrGrey);
    return {ProblemCode::NotRgb, kNotRgbOrGrey};
}

Problem saidProblem(const DirectoryFacts::Said& e, const TiffLayout& layout, StripRule rule) {
    if (!e.readable)
        return {ProblemCode::NotTiff, kNotTiff};
    if (e.tag == 262)
        return photometricProblem(e.value, layout, rule);
    if (e.tag == 284 && e.value != 1)
        return {ProblemCode::Planar, kPlanar};
    return {};
}

// What the file is (RGB or greyscale, interleaved), judged as its entries come.
Problem pixelsProblem(const TiffLayout& layout, const DirectoryFacts& facts, StripRule rule) {
    for (const DirectoryFacts::Said& e : facts.said)
        if (Problem problem = saidProblem(e, layout, rule))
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

// The window reads classic TIFF files alone: a BigTIFF is not one to it.
Problem bigTiffProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule rule) {
    return rule == StripRule::OneStrip && layout.BigTiff ? Problem(ProblemCode::NotTiff, kNotTiff)
                                                         : Problem();
}

// The window reads strips alone, and says so before the sample format;
// korvane-cli reads tiles, which StripsProblem() checks once the file is
// known to be one it reads, so that a tiled file gets its twin's refusal.
Problem windowTilesProblem(const TiffLayout&, const DirectoryFacts& facts, StripRule rule) {
    return rule == StripRule::OneStrip && facts.tiled ? Problem(ProblemCode::Tiled, kTiled) : Problem();
}

Problem sampleFormatProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule) {
    return layout.SampleFormat != 1 ? Problem(ProblemCode::SampleFormat, kSampleFormat) : Problem();
}

Problem layoutProblem(const TiffLayout& layout, const DirectoryFacts&, StripRule rule) {
    const bool grey = layout.Interpretation == 1;
    const std::int64_t colours = grey ? 1 : 3;
    const bool handled = (layout.BitsPerSample == 8 || layout.BitsPerSample == 16) &&
                         (layout.SamplesPerPixel == colours || layout.SamplesPerPixel == colours + 1);
    return handled ? Problem()
                   : Problem(ProblemCode::Layout, rule == StripRule::OneStrip ? kLayout : kLayoutOrGrey);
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

Problem sizeProblem(const TiffLayout&, const DirectoryFacts& facts, StripRule) {
    return facts.oversized ? Problem(ProblemCode::TooLarge, kTooLarge) : Problem();
}

using Check = Problem (*)(const TiffLayout&, const DirectoryFacts&, StripRule);
constexpr Check kChecks[] = {bigTiffProblem,     pixelsProblem,       compressionProblem,
                             windowTilesProblem, sampleFormatProblem, layoutProblem,
                             fillOrderProblem,   linksProblem,        sizeProblem};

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

bool TiffFile::openParsed(DirectoryFacts& facts) {
    forgetDescription();
    if (fi.empty())
        return false;
    imagefile = std::make_unique<BinaryStream>(fi, BinaryStream::Mode::Read);
    if (!imagefile->isRegularFile())
        return refuse(ProblemCode::NotRegular, kNotRegular);
    if (!parseFile(facts))
        return refuse(ProblemCode::NotTiff, kNotTiff);
    return false;
}

bool TiffFile::OpenTIFF(StripRule rule) {
    DirectoryFacts facts;
    if (openParsed(facts))
        return true;
    if (!imagefile) // no file named: nothing done
        return false;
    if (const Problem problem = firstRefusal(*this, facts, rule))
        return refuse(problem.code, problem.message);
    // Width is at most 2^32 - 1 and, once the layout is accepted,
    // BytesPerPixel at most 8: no overflow.
    StoredSamples = SamplesPerPixel;
    StoredBytesPerPixel = std::int64_t(double(BitsPerSample * SamplesPerPixel) / 8.0);
    StoredBytesPerRow = StoredBytesPerPixel * ImageWidth;
    // A greyscale image's rows come and go as RGB, its alpha after them.
    Grey = Interpretation == 1;
    if (Grey)
        SamplesPerPixel = StoredSamples + 2;
    BytesPerPixel = std::int64_t(double(BitsPerSample * SamplesPerPixel) / 8.0);
    BytesPerRow = BytesPerPixel * ImageWidth;
    return false;
}

bool TiffFile::OpenHeader() {
    DirectoryFacts facts;
    return openParsed(facts);
}

namespace {

// Longer texts are cut here: no camera's name comes near it, and a crafted
// count must not make the reader take the file whole.
constexpr std::uint64_t kMostTextBytes = 4096;

// The bytes of an entry's values: in its field when they fit, else where
// the field points; nullopt when they lie outside the file.
std::optional<std::vector<std::uint8_t>> valuesOf(BinaryStream& s, std::uint16_t type, std::uint64_t count,
                                                  const std::uint8_t* field, std::uint64_t fieldBytes,
                                                  bool littleEndian, std::uint64_t most,
                                                  std::uint64_t fileSize) {
    const std::uint64_t bytes = satMul(typeSize(type), count);
    if (bytes == 0)
        return std::nullopt;
    const std::uint64_t wanted = std::min(bytes, most);
    if (bytes <= fieldBytes)
        return std::vector<std::uint8_t>(field, field + wanted);
    const std::uint64_t at = fieldOffset(field, littleEndian, fieldBytes == 8);
    if (satAdd(at, wanted) > fileSize)
        return std::nullopt;
    std::vector<std::uint8_t> values(wanted);
    s.seek(at);
    s.readExact(values);
    return values;
}

std::optional<std::string> textOf(std::optional<std::vector<std::uint8_t>> bytes, std::uint16_t type) {
    if (!bytes || (type != 1 && type != 2 && type != 7))
        return std::nullopt;
    std::string text(bytes->begin(), std::find(bytes->begin(), bytes->end(), std::uint8_t(0)));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return text;
}

// A RATIONAL or SRATIONAL's first value; nullopt for 0, a denominator of 0
// or a value below 0.
std::optional<double> rationalOf(std::optional<std::vector<std::uint8_t>> bytes, std::uint16_t type,
                                 bool littleEndian) {
    if (!bytes || bytes->size() < 8 || (type != 5 && type != 10))
        return std::nullopt;
    const std::uint32_t numerator = decodeU32(bytes->data(), littleEndian);
    const std::uint32_t denominator = decodeU32(bytes->data() + 4, littleEndian);
    const double value = type == 5 ? double(numerator) / double(denominator)
                                   : double(std::int32_t(numerator)) / double(std::int32_t(denominator));
    if (denominator == 0 || !(value > 0.0))
        return std::nullopt;
    return value;
}

} // namespace

ShotTags TiffFile::shotTags() {
    BinaryStream& s = *imagefile;
    const std::uint64_t fileSize = s.size();
    auto text = [&](const ArrayEntry& e) -> std::optional<std::string> {
        if (!e.present)
            return std::nullopt;
        return textOf(valuesOf(s, e.type, e.count, e.field.data(), offsetBytes(), LittleEndian,
                               kMostTextBytes, fileSize),
                      e.type);
    };
    ShotTags tags;
    tags.make = text(makeEntry);
    tags.model = text(modelEntry);
    std::optional<std::string> original;
    // The Exif directory, when it lies whole inside the file; one that
    // does not tells nothing.
    const std::uint64_t at = exifDirectoryAt;
    if (at >= headerBytes() && satAdd(at, countBytes()) <= fileSize) {
        const std::uint64_t entries = entryCount(s, at);
        if (entries <= kMostEntries && entriesEnd(at, entries) <= fileSize) {
            std::vector<std::uint8_t> directory;
            readEntries(s, at, entries, directory);
            for (std::uint64_t i = 0; i < entries; ++i) {
                const DirectoryEntry e = entryAt(directory.data() + entryBytes() * i,
                                                 at + countBytes() + entryBytes() * i, LittleEndian, BigTiff);
                auto bytes = [&](std::uint64_t most) {
                    return valuesOf(s, e.type, e.count, e.field, offsetBytes(), LittleEndian, most, fileSize);
                };
                switch (e.tag) {
                case 0xA434:
                    tags.lensModel = textOf(bytes(kMostTextBytes), e.type);
                    break;
                case 0x920A:
                    tags.focalLength = rationalOf(bytes(8), e.type, LittleEndian);
                    break;
                case 0x829D:
                    tags.fNumber = rationalOf(bytes(8), e.type, LittleEndian);
                    break;
                case 0x9003:
                    original = textOf(bytes(kMostTextBytes), e.type);
                    break;
                default:
                    break;
                }
            }
        }
    }
    tags.dateTime = original ? original : text(dateTimeEntry);
    return tags;
}

bool TiffFile::parseFile(DirectoryFacts& facts) {
    BinaryStream& s = *imagefile;
    const std::uint64_t fileSize = s.size();
    std::vector<std::uint8_t> directory;
    if (!parseHeader(fileSize, directory))
        return false;
    const std::uint64_t entriesAt = std::uint64_t(DirectoryOffset) + countBytes();
    for (std::size_t i = 0; entryBytes() * i < directory.size(); ++i) {
        const DirectoryEntry e =
            entryAt(directory.data() + entryBytes() * i, entriesAt + entryBytes() * i, LittleEndian, BigTiff);
        noteValues(e.type, e.count, e.field);
        if (!noteLinks(s, fileSize, e, facts.linked, facts.images))
            facts.linksWithinBounds = false;
        parseEntry(e, fileSize, facts);
        notePlaces(e);
    }
    // The chain goes on from the pointer after the entries, when it lies
    // inside the file.
    if (std::uint64_t(DirectoryEnd) <= fileSize) {
        std::uint8_t next[8];
        s.seek(std::uint64_t(DirectoryEnd) - offsetBytes());
        s.readExact(std::span<std::uint8_t>(next, offsetBytes()));
        facts.linked.push_back(offsetAt(next));
        facts.images.push_back(facts.linked.back());
    }
    if (facts.linksWithinBounds)
        facts.linksWithinBounds =
            noteLinkedDirectories(s, fileSize, std::move(facts.linked), std::move(facts.images));
    return true;
}

bool TiffFile::parseHeader(std::uint64_t fileSize, std::vector<std::uint8_t>& directory) {
    BinaryStream& s = *imagefile;
    std::uint8_t header[16];
    if (fileSize < 8)
        return false;
    s.readExact(std::span<std::uint8_t>(header, 8));
    LittleEndian = header[0] == 0x49 && header[1] == 0x49;
    s.setLittleEndian(LittleEndian);
    const std::int16_t version = std::int16_t(decodeU16(header + 2, LittleEndian));
    std::uint64_t ifd = 0;
    if (version == 42) {
        ifd = decodeU32(header + 4, LittleEndian);
    } else if (version == 43) {
        // A BigTIFF: offsets of 8 bytes, said in the header, then the first
        // directory's offset in 8 bytes.
        BigTiff = true;
        if (fileSize < 16 || decodeU16(header + 4, LittleEndian) != 8 ||
            decodeU16(header + 6, LittleEndian) != 0)
            return false;
        s.readExact(std::span<std::uint8_t>(header + 8, 8));
        ifd = decodeU64(header + 8, LittleEndian);
    } else {
        return false;
    }

    // The whole directory must lie inside the file before any of it is trusted.
    if (ifd < headerBytes() || satAdd(ifd, countBytes()) > fileSize)
        return false;
    const std::uint64_t entries = entryCount(s, ifd);
    if (entries > kMostEntries || entriesEnd(ifd, entries) > fileSize)
        return false;
    readEntries(s, ifd, entries, directory);
    DirectoryOffset = std::int64_t(ifd);
    DirectoryEnd = std::int64_t(entriesEnd(ifd, entries) + offsetBytes());
    return true;
}

std::uint64_t TiffFile::entryCount(BinaryStream& s, std::uint64_t at) {
    std::uint8_t count[8];
    s.seek(at);
    s.readExact(std::span<std::uint8_t>(count, countBytes()));
    return BigTiff ? decodeU64(count, LittleEndian) : decodeU16(count, LittleEndian);
}

std::uint64_t TiffFile::entriesEnd(std::uint64_t at, std::uint64_t entries) const {
    return satAdd(at + countBytes(), satMul(entries, entryBytes()));
}

void TiffFile::readEntries(BinaryStream& s, std::uint64_t at, std::uint64_t entries,
                           std::vector<std::uint8_t>& directory) {
    directory.resize(std::size_t(entries * entryBytes()));
    s.seek(at + countBytes());
    s.readExact(directory);
}

// What the image is: a tag a file repeats has its last value.
void TiffFile::parseEntry(const DirectoryEntry& e, std::uint64_t fileSize, DirectoryFacts& facts) {
    const bool beyond32Bits = std::uint64_t(e.value) > 0xFFFFFFFFu;
    switch (e.tag) {
    case 256:
        ImageWidth = e.value;
        facts.oversized = facts.oversized || beyond32Bits;
        break;
    case 257:
        ImageHeight = e.value;
        facts.oversized = facts.oversized || beyond32Bits;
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
        TileWidth = e.value;
        facts.oversized = facts.oversized || beyond32Bits;
        facts.tiled = true;
        break;
    case 323: // TileLength
        TileLength = e.value;
        facts.oversized = facts.oversized || beyond32Bits;
        facts.tiled = true;
        break;
    case 324: // TileOffsets
    case 325: // TileByteCounts
        facts.tiled = true;
        break;
    default:
        break;
    }
    hasTileTags = hasTileTags || facts.tiled;
}

// Where things lie: the strip and tile tables, read when a rule asks for
// them; the ICC profile and the Exif directory.
void TiffFile::notePlaces(const DirectoryEntry& e) {
    ArrayEntry array{true, e.type, e.count, {}, offsetBytes(), e.fieldAt};
    std::copy(e.field, e.field + offsetBytes(), array.field.begin());
    switch (e.tag) {
    case 273:
        ImageOffset = e.value;
        offsetsEntry = array;
        break;
    case 279:
        countsEntry = array;
        break;
    case 324:
        tileOffsetsEntry = array;
        break;
    case 325:
        tileCountsEntry = array;
        break;
    case 34665: // a LONG or IFD offset, or LONG8 or IFD8 in a BigTIFF
        exifDirectoryAt = (e.type == 4 || e.type == 13 || e.type == kLong8 || e.type == kIfd8) && e.count == 1
                              ? std::uint64_t(e.value)
                              : 0;
        break;
    case 271:
        makeEntry = array;
        break;
    case 272:
        modelEntry = array;
        break;
    case 306:
        dateTimeEntry = array;
        break;
    case 34675: // bytes, in the field when they fit
        iccProfileBytes = satMul(typeSize(e.type), e.count);
        iccProfileAt = iccProfileBytes <= offsetBytes() ? e.fieldAt : offsetAt(e.field);
        break;
    default:
        break;
    }
}

void TiffFile::noteValues(std::uint16_t type, std::uint64_t count, const std::uint8_t* field) {
    if (const std::uint64_t bytes = satMul(typeSize(type), count); bytes > offsetBytes()) {
        const std::uint64_t at = offsetAt(field);
        keptRanges.emplace_back(at, satAdd(at, bytes));
    }
}

bool TiffFile::noteLinks(BinaryStream& s, std::uint64_t fileSize, const DirectoryEntry& e,
                         std::vector<std::uint64_t>& linked, std::vector<std::uint64_t>& images) {
    const std::uint16_t type = e.type;
    const std::uint64_t count = e.count;
    // Directory offsets are LONG or IFD values, or LONG8 or IFD8 ones;
    // anything else links nowhere.
    const bool wide = type == kLong8 || type == kIfd8;
    if (!linksDirectories(e.tag) || (type != 4 && type != 13 && !wide) || count == 0)
        return true;
    const std::uint64_t size = wide ? 8 : 4;
    const std::uint64_t bytes = satMul(size, count);
    std::vector<std::uint8_t> stored;
    if (bytes <= offsetBytes()) {
        stored.assign(e.field, e.field + bytes);
    } else {
        // A list that does not fit in the file links nowhere.
        const std::uint64_t at = offsetAt(e.field);
        if (satAdd(at, bytes) > fileSize)
            return true;
        if (count > kMaxLinksPerEntry)
            return false;
        stored.resize(std::size_t(bytes));
        s.seek(at);
        s.readExact(stored);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* value = stored.data() + size * i;
        linked.push_back(wide ? decodeU64(value, LittleEndian) : decodeU32(value, LittleEndian));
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
        if (at < headerBytes() || satAdd(at, countBytes()) > fileSize ||
            std::find(seen.begin(), seen.end(), at) != seen.end())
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
        const std::uint64_t entries = entryCount(s, at);
        const std::uint64_t end = entriesEnd(at, entries);
        keptRanges.emplace_back(at, std::min(satAdd(end, offsetBytes()), fileSize));
        // A directory that does not fit in the file is none: what of it lies
        // in the file is kept, and nothing it would link to is looked for.
        if (end > fileSize)
            continue;
        if (entries > kMaxLinkedEntries)
            return false;
        std::vector<std::uint8_t> directory;
        readEntries(s, at, entries, directory);
        for (std::uint64_t i = 0; i < entries; ++i) {
            const DirectoryEntry e = entryAt(directory.data() + entryBytes() * i,
                                             at + countBytes() + entryBytes() * i, LittleEndian, BigTiff);
            noteValues(e.type, e.count, e.field);
            if (!noteLinks(s, fileSize, e, pending, images))
                return false;
        }
        if (end + offsetBytes() <= fileSize) {
            std::uint8_t next[8];
            s.seek(end);
            s.readExact(std::span<std::uint8_t>(next, offsetBytes()));
            pending.push_back(offsetAt(next));
            if (image)
                images.push_back(pending.back());
        }
    }
    return true;
}

bool TiffFile::overlapsKeptBytes(std::uint64_t begin, std::uint64_t end) const {
    auto overlaps = [&](std::uint64_t b, std::uint64_t e) { return begin < e && b < end; };
    return overlaps(0, headerBytes()) ||
           overlaps(std::uint64_t(DirectoryOffset), std::uint64_t(DirectoryEnd)) ||
           std::any_of(keptRanges.begin(), keptRanges.end(),
                       [&](const auto& range) { return overlaps(range.first, range.second); });
}

Problem TiffFile::StripProblem() const {
    if (!imagefile)
        return {ProblemCode::CannotOpen, kNotOpen};
    if (ImageWidth < 0 || ImageHeight < 0 || StoredBytesPerRow < 0)
        return {ProblemCode::SizeInvalid, kSizeNotValid};
    // A BigTIFF's LONG8 can place the strip at 2^63 or beyond: past the end
    // of any file, not a size.
    if (ImageOffset < 0)
        return {ProblemCode::Truncated, kTruncated};
    const std::uint64_t fileSize = imagefile->size();
    const std::uint64_t offset = std::uint64_t(ImageOffset);
    const std::uint64_t rows = std::uint64_t(ImageHeight);
    const std::uint64_t rowBytes = std::uint64_t(StoredBytesPerRow);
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
    const std::uint64_t size = e.valueBytes();
    if (size == 0 || e.count > fileSize)
        return std::nullopt;
    const std::uint64_t bytes = size * e.count;
    std::vector<std::uint8_t> raw(e.field.begin(), e.field.begin() + std::ptrdiff_t(e.fieldBytes));
    if (bytes > e.fieldBytes) {
        const std::uint64_t at = e.valuesAt(LittleEndian);
        if (satAdd(at, bytes) > fileSize)
            return std::nullopt;
        raw.resize(std::size_t(bytes));
        imagefile->seek(at);
        imagefile->readExact(raw);
    }
    std::vector<std::uint64_t> values(std::size_t(e.count));
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint8_t* value = raw.data() + size * i;
        values[i] = size == 2   ? decodeU16(value, LittleEndian)
                    : size == 4 ? decodeU32(value, LittleEndian)
                                : decodeU64(value, LittleEndian);
    }
    return values;
}

Problem TiffFile::readTables(std::uint64_t pieces, bool tiles, std::vector<std::uint64_t>& offsets,
                             std::vector<std::uint64_t>& counts) {
    const std::uint64_t fileSize = imagefile->size();
    auto differs = [&](const char* what, std::uint64_t listed) {
        return stripsProblem(tiles ? tileCountDiffers(what, listed, pieces)
                                   : stripCountDiffers(what, listed, pieces));
    };
    if (!offsetsEntry.present || offsetsEntry.count != pieces)
        return differs(tiles ? "tile offsets" : "strip offsets", offsetsEntry.count);
    if (!countsEntry.present || countsEntry.count != pieces)
        return differs(tiles ? "tile byte counts" : "strip byte counts", countsEntry.count);
    std::optional<std::vector<std::uint64_t>> o = readArray(offsetsEntry, fileSize);
    if (!o)
        return {ProblemCode::Strips, tiles ? kBadTileOffsets : kBadStripOffsets};
    std::optional<std::vector<std::uint64_t>> c = readArray(countsEntry, fileSize);
    if (!c)
        return {ProblemCode::Strips, tiles ? kBadTileCounts : kBadStripCounts};
    offsets = std::move(*o);
    counts = std::move(*c);
    return {};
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
Problem stripsOverlap(std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents,
                      const char* message = kStripsOverlap) {
    std::sort(extents.begin(), extents.end());
    for (std::size_t k = 1; k < extents.size(); ++k)
        if (extents[k].first < extents[k - 1].second)
            return {ProblemCode::Strips, message};
    return {};
}
} // namespace

Problem TiffFile::StripsProblem() {
    stripOffsets.clear();
    stripCounts.clear();
    if (!imagefile)
        return {ProblemCode::CannotOpen, kNotOpen};
    if (ImageWidth < 0 || ImageHeight < 0 || StoredBytesPerRow < 0 || RowsPerStrip < 0)
        return {ProblemCode::SizeInvalid, kSizeNotValid};
    if (hasTileTags)
        return tilesProblem();
    if (compressed())
        return compressedStripsProblem();
    // A file whose rows fit in one strip is read as it always was; so is one
    // without RowsPerStrip and with one strip offset, as the format's default
    // (every row in one strip) has it.
    const bool oneByDefault = !rowsPerStripGiven && offsetsEntry.present && offsetsEntry.count == 1;
    if (InOneStrip() || StoredBytesPerRow == 0 || oneByDefault)
        return StripProblem();
    if (RowsPerStrip == 0)
        return {ProblemCode::Strips, kNoRowsPerStrip};

    const std::uint64_t fileSize = imagefile->size();
    const std::uint64_t rowBytes = std::uint64_t(StoredBytesPerRow);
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
    const std::uint64_t rowBytes = std::uint64_t(StoredBytesPerRow);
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
    std::vector<std::uint64_t> offsets, counts;
    if (Problem problem = readTables(strips, false, offsets, counts))
        return problem;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (std::uint64_t k = 0; k < strips; ++k) {
        if (Problem problem = stripExtent(offsets[k], counts[k], fileSize, extents))
            return problem;
    }
    if (Problem problem = stripsOverlap(extents))
        return problem;
    stripOffsets = std::move(offsets);
    stripCounts = std::move(counts);
    return {};
}

// Tiles, compressed or not: whole tiles, a size that is a multiple of 16 on
// each side, as many in each table as the image's size makes, each inside
// the file and clear of the others and of what the copy keeps. The tables
// become the strip tables of the layout, a tile a strip.
Problem TiffFile::tilesProblem() {
    if (TileWidth <= 0 || TileLength <= 0)
        return {ProblemCode::TileSize, kNoTileSize};
    if (TileWidth % 16 != 0 || TileLength % 16 != 0)
        return {ProblemCode::TileSize, tileSizeUnsupported(TileWidth, TileLength)};
    const std::uint64_t fileSize = imagefile->size();
    const std::uint64_t tileBytes = satMul(BytesPerTileRow(), std::uint64_t(TileLength));
    // A row of tiles is held in memory while it is worked on: an uncompressed
    // tile lies whole in the file, a compressed one decodes from no fewer
    // than its size over what the codecs can expand.
    const std::uint64_t tiles = TilesAcross() * TilesDown();
    // An image without pixels has no tiles to hold.
    if (tiles > 0 && (compressed() ? tileBytes / kMostExpansion > fileSize : tileBytes > fileSize))
        return {ProblemCode::Truncated, kTruncated};
    if (tiles > fileSize)
        return {ProblemCode::Truncated, kTruncated};
    offsetsEntry = tileOffsetsEntry;
    countsEntry = tileCountsEntry;
    std::vector<std::uint64_t> offsets, counts;
    if (Problem problem = readTables(tiles, true, offsets, counts))
        return problem;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (std::uint64_t k = 0; k < tiles; ++k) {
        if (!compressed() && counts[k] != tileBytes)
            return stripsProblem(tileBytesDiffer(k + 1, counts[k], TileWidth, TileLength, tileBytes));
        // Twice the codecs' expansion: room enough for any encoder, and a
        // bound on the memory a crafted count can ask for.
        if (compressed() && satMul(counts[k], 2 * kMostExpansion) < tileBytes)
            return stripsProblem(tileBytesTooFew(k + 1, counts[k], TileWidth, TileLength));
        if (Problem problem = stripExtent(offsets[k], counts[k], fileSize, extents))
            return problem;
    }
    if (Problem problem = stripsOverlap(extents, kTilesOverlap))
        return problem;
    stripOffsets = std::move(offsets);
    stripCounts = std::move(counts);
    return {};
}

std::uint64_t TiffLayout::ArrayEntry::valueBytes() const noexcept {
    return type == kShort ? 2 : type == 4 ? 4 : type == kLong8 ? 8 : 0;
}

std::uint64_t TiffLayout::ArrayEntry::valuesAt(bool littleEndian) const noexcept {
    return satMul(valueBytes(), count) <= fieldBytes
               ? fieldAt
               : fieldOffset(field.data(), littleEndian, fieldBytes == 8);
}

std::uint64_t TiffLayout::offsetAt(const std::uint8_t* bytes) const noexcept {
    return fieldOffset(bytes, LittleEndian, BigTiff);
}

std::uint64_t TiffLayout::TilesAcross() const noexcept {
    return TileWidth <= 0
               ? 0
               : (std::uint64_t(ImageWidth) + std::uint64_t(TileWidth) - 1) / std::uint64_t(TileWidth);
}

std::uint64_t TiffLayout::TilesDown() const noexcept {
    return TileLength <= 0
               ? 0
               : (std::uint64_t(ImageHeight) + std::uint64_t(TileLength) - 1) / std::uint64_t(TileLength);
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
        return std::uint64_t(ImageOffset) + r * std::uint64_t(StoredBytesPerRow);
    const auto perStrip = std::uint64_t(RowsPerStrip);
    return stripOffsets[std::size_t(r / perStrip)] + (r % perStrip) * std::uint64_t(StoredBytesPerRow);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> TiffLayout::PixelRanges() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    const auto height = std::uint64_t(std::max<std::int64_t>(ImageHeight, 0));
    const auto rowBytes = std::uint64_t(std::max<std::int64_t>(StoredBytesPerRow, 0));
    if (compressed() || tiled()) {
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
    // The next rows are read (or decoded) on another thread while these are
    // scanned, still one row a read.
    RowsAhead ahead({&t}, true);
    for (std::int64_t r = 0; r < t.ImageHeight; ++r) {
        ahead.advance(r);
        const GreenExtremes g = scanGreenRow<S, Channels>(ahead.samples<S>(0));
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

std::vector<std::uint8_t> TiffFile::iccProfile() const {
    const std::uint64_t fileSize = imagefile->size();
    if (iccProfileBytes == 0 || iccProfileAt > fileSize || iccProfileBytes > fileSize - iccProfileAt)
        return {};
    std::vector<std::uint8_t> profile(static_cast<std::size_t>(iccProfileBytes));
    // A stream of its own: the file's may be reading rows on another thread.
    const std::unique_ptr<BinaryStream> stream = imagefile->duplicate();
    stream->seek(iccProfileAt);
    stream->readExact(profile);
    return profile;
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
