// Writing compressed strips back into a copy: each corrected strip goes where
// its old strip lay while it fits there and after the end of the copy once it
// does not, the rest of the old place is zeroed, every other byte stays, and
// the strip tables get the new places and sizes in the file's byte order. The
// written strips are read back as the rows that were given.

#include "EngineTestSupport.h"

#include "base/Predictor.h"
#include "tiff/BinaryStream.h"
#include "tiff/IoError.h"
#include "tiff/StripCodec.h"
#include "tiff/StripRows.h"

#include <random>

namespace korvane::fixtures {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kHeaderBytes = 1000;                     // stands for the header, directory and tags
constexpr std::uint64_t kOffsetsTable = 200, kCountsTable = 500; // after the directory
constexpr std::uint8_t kKept = 0x11, kOldPixels = 0xEE;

struct WriteCase {
    std::string name;
    std::int64_t compression; // TIFF's value
    int predictor;
    bool littleEndian;
    bool noise;                        // rows that compress badly, else smooth ones
    std::vector<std::uint64_t> places; // each old strip's size
    bool shortTables;
    std::uint64_t padding = 0; // bytes after the strips, before the end of the copy
    bool refused = false;      // strip-table-short
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

constexpr std::int64_t kWidth = 37, kRowsPerStrip = 5;
constexpr std::uint64_t kBitsAt = 160;

void put(Bytes& file, std::uint64_t at, std::uint64_t value, std::size_t size, bool little) {
    for (std::size_t b = 0; b < size; ++b)
        file[at + b] = std::uint8_t(value >> (8 * (little ? b : size - 1 - b)));
}

// The first kHeaderBytes of a file of a 16-bit RGB image kWidth wide in
// strips of kRowsPerStrip rows, whose strips lie at offsets with counts bytes
// each: the header, one directory, BitsPerSample's values and the strip
// tables (at kOffsetsTable and kCountsTable, or in their entries when they fit
// there); every other byte kKept. offsetsAt and countsAt: where the tables'
// values lie.
struct StripDirectory {
    Bytes bytes;
    std::uint64_t offsetsAt = 0, countsAt = 0;
};

StripDirectory stripDirectory(std::int64_t height, bool little, std::int64_t compression, int predictor,
                              const std::vector<std::uint64_t>& offsets,
                              const std::vector<std::uint64_t>& counts, bool shortTables) {
    StripDirectory d;
    Bytes& f = d.bytes;
    f.assign(kHeaderBytes, kKept);
    f[0] = f[1] = little ? 'I' : 'M';
    put(f, 2, 42, 2, little);
    put(f, 4, 8, 4, little);
    const std::uint16_t tableType = shortTables ? 3 : 4;
    const std::size_t tableSize = shortTables ? 2 : 4;
    const auto strips = std::uint32_t(offsets.size());
    struct Field {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::uint64_t value; // the value, or where the values lie
    };
    const std::vector<Field> fields = {
        {256, 4, 1, std::uint64_t(kWidth)},
        {257, 4, 1, std::uint64_t(height)},
        {258, 3, 3, kBitsAt},
        {259, 3, 1, std::uint64_t(compression)},
        {262, 3, 1, 2},
        {273, tableType, strips, kOffsetsTable},
        {277, 3, 1, 3},
        {278, 4, 1, std::uint64_t(kRowsPerStrip)},
        {279, tableType, strips, kCountsTable},
        {317, 3, 1, std::uint64_t(predictor)},
    };
    put(f, 8, fields.size(), 2, little);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& e = fields[i];
        const std::uint64_t entry = 10 + 12 * i;
        put(f, entry, e.tag, 2, little);
        put(f, entry + 2, e.type, 2, little);
        put(f, entry + 4, e.count, 4, little);
        std::fill_n(f.begin() + std::ptrdiff_t(entry + 8), 4, 0);
        const bool table = e.tag == 273 || e.tag == 279;
        if (!table) {
            put(f, entry + 8, e.value, e.type == 3 && e.count == 1 ? 2 : 4, little);
            continue;
        }
        const bool inField = tableSize * strips <= 4;
        const std::uint64_t at = inField ? entry + 8 : e.value;
        if (!inField)
            put(f, entry + 8, e.value, 4, little);
        (e.tag == 273 ? d.offsetsAt : d.countsAt) = at;
        const std::vector<std::uint64_t>& values = e.tag == 273 ? offsets : counts;
        for (std::size_t k = 0; k < strips; ++k)
            put(f, at + tableSize * k, values[k], tableSize, little);
    }
    put(f, 10 + 12 * fields.size(), 0, 4, little); // no next directory
    for (std::uint64_t k = 0; k < 3; ++k)
        put(f, kBitsAt + 2 * k, 16, 2, little);
    return d;
}

// Opens a crafted file as korvane-cli does, its strips checked.
void openStrips(TiffFile& file, const fs::path& name) {
    file.fi = name;
    const Problem problem = OpenChecked(file, StripRule::Strips);
    ASSERT_FALSE(problem) << problem.message;
}

std::uint64_t valueAt(const Bytes& file, std::uint64_t at, std::size_t size, bool little) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < size; ++b)
        v |= std::uint64_t(file[at + b]) << (8 * (little ? b : size - 1 - b));
    return v;
}

class StripWriting : public ::testing::TestWithParam<WriteCase> {};

TEST_P(StripWriting, StripsGoInPlaceOrAfterTheCopyAndReadBack) {
    const WriteCase& c = GetParam();
    TempFolder folder;
    const std::uint64_t strips = c.places.size();
    const std::int64_t height = std::int64_t(strips) * kRowsPerStrip - 2; // a short last strip

    std::vector<std::uint64_t> oldOffsets;
    std::uint64_t at = kHeaderBytes;
    for (const std::uint64_t size : c.places) {
        oldOffsets.push_back(at);
        at += size;
    }
    const std::uint64_t endOfCopy = at + c.padding;
    const StripDirectory directory = stripDirectory(height, c.littleEndian, c.compression, c.predictor,
                                                    oldOffsets, c.places, c.shortTables);
    Bytes before = directory.bytes;
    before.resize(endOfCopy, kKept);
    std::fill(before.begin() + std::ptrdiff_t(kHeaderBytes), before.begin() + std::ptrdiff_t(at), kOldPixels);
    const fs::path file = folder / "copy.tif";
    writeBytes(file, before);
    TiffFile source;
    openStrips(source, file);
    if (HasFatalFailure())
        return;
    const std::int64_t bytesPerRow = source.BytesPerRow;

    std::mt19937 random(11);
    std::vector<Bytes> rows(static_cast<std::size_t>(height), Bytes(std::size_t(bytesPerRow)));
    for (std::int64_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < rows[std::size_t(y)].size(); ++i)
            rows[std::size_t(y)][i] = c.noise ? std::uint8_t(random()) : std::uint8_t(i / 6 + std::size_t(y));

    Problem problem;
    {
        BinaryStream out(file, BinaryStream::Mode::ReadWrite);
        RowWriter writer(source, out);
        for (std::int64_t y = 0; y < height; ++y)
            writer.write(y, rows[std::size_t(y)]);
        problem = writer.finish();
        out.close();
    }
    const Bytes after = readBytes(file);
    if (c.refused) {
        EXPECT_EQ(problem.code, ProblemCode::StripTableShort);
        return;
    }
    ASSERT_FALSE(problem) << problem.message;

    // The tables, read as the file's byte order and type have them.
    const std::size_t size = c.shortTables ? 2 : 4;
    const std::uint64_t offsetsAt = directory.offsetsAt;
    const std::uint64_t countsAt = directory.countsAt;
    std::vector<std::uint64_t> offsets, counts;
    for (std::uint64_t k = 0; k < strips; ++k) {
        offsets.push_back(valueAt(after, offsetsAt + size * k, size, c.littleEndian));
        counts.push_back(valueAt(after, countsAt + size * k, size, c.littleEndian));
    }
    std::vector<bool> inNewStrip(after.size(), false);
    for (std::uint64_t k = 0; k < strips; ++k) {
        const bool moved = offsets[k] >= endOfCopy;
        EXPECT_TRUE(moved ? offsets[k] % 2 == 0 : offsets[k] == oldOffsets[k] && counts[k] <= c.places[k])
            << "strip " << k << " at " << offsets[k] << ", " << counts[k] << " bytes";
        ASSERT_LE(offsets[k] + counts[k], after.size());
        for (std::uint64_t i = offsets[k]; i < offsets[k] + counts[k]; ++i)
            inNewStrip[i] = true;

        // Each strip decodes to its rows, the predictor undone by the plain model.
        const Bytes stream(after.begin() + std::ptrdiff_t(offsets[k]),
                           after.begin() + std::ptrdiff_t(offsets[k] + counts[k]));
        std::size_t read = 0;
        StripCompression compression;
        ASSERT_TRUE(stripCompressionOf(c.compression, compression));
        auto decoder = StripDecoder::create(compression, [&](std::span<std::uint8_t> buffer) {
            const std::size_t n = std::min(buffer.size(), stream.size() - read);
            std::copy_n(stream.begin() + std::ptrdiff_t(read), n, buffer.begin());
            read += n;
            return n;
        });
        for (std::int64_t y = std::int64_t(k) * kRowsPerStrip;
             y < std::min(height, std::int64_t(k + 1) * kRowsPerStrip); ++y) {
            Bytes row(static_cast<std::size_t>(bytesPerRow));
            ASSERT_TRUE(decoder->next(row)) << "row " << y;
            if (c.predictor == 2)
                for (std::size_t i = 6; i < row.size(); i += 2) {
                    const std::size_t hi = c.littleEndian ? 1 : 0;
                    const unsigned sum = (unsigned(row[i + hi]) << 8 | row[i + 1 - hi]) +
                                         (unsigned(row[i - 6 + hi]) << 8 | row[i - 6 + 1 - hi]);
                    row[i + hi] = std::uint8_t(sum >> 8);
                    row[i + 1 - hi] = std::uint8_t(sum);
                }
            EXPECT_TRUE(row == rows[std::size_t(y)]) << "row " << y;
        }
        EXPECT_TRUE(decoder->atEnd()) << "strip " << k;
    }

    // Every byte but the strips and the tables stays; old places hold new
    // strips or zeros.
    std::size_t changed = 0, leftOver = 0;
    for (std::uint64_t i = 0; i < endOfCopy; ++i) {
        const bool table = (i >= offsetsAt && i < offsetsAt + std::max<std::uint64_t>(size * strips, 4)) ||
                           (i >= countsAt && i < countsAt + std::max<std::uint64_t>(size * strips, 4));
        if (before[i] != kOldPixels && !table)
            changed += after[i] != before[i] ? 1 : 0;
        if (before[i] == kOldPixels && !inNewStrip[i])
            leftOver += after[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(leftOver, 0u);
}

std::vector<WriteCase> writeCases() {
    return {
        {"DeflateFitsInPlace", 8, 1, true, false, {4000, 4000, 4000}, false},
        {"LzwOutgrowsEveryPlace", 5, 1, true, true, {10, 10, 10, 10}, false},
        {"LzwSomeFitSomeMove", 5, 2, false, true, {10, 5000, 3, 5000}, false},
        {"DeflateMovedAfterOddEnd", 32946, 2, true, true, {20, 20}, false, 3},
        {"EmptyOldPlaces", 8, 1, false, false, {0, 0}, false},
        {"OneStripTablesInTheirEntries", 5, 2, false, true, {10}, false},
        // Three SHORT values do not fit in the entry: the tables lie at an offset.
        {"ShortTablesThatHold", 5, 2, true, true, {10, 10, 10}, true},
        {"ShortTablesThatCannot", 5, 1, true, true, {10, 10, 10}, true, 70000, true},
        {"ShortTablesKeepingTheirPlaces", 8, 1, false, false, {4000, 4000, 4000}, true, 70000},
    };
}

INSTANTIATE_TEST_SUITE_P(Compressed, StripWriting, ::testing::ValuesIn(writeCases()),
                         [](const auto& info) { return info.param.name; });

// Reading: rows asked for in any increasing order, skipped rows decoded on
// the way, an earlier row starting its strip again; a strip whose data does
// not hold exactly its rows is named when it is reached.
struct ReadCase {
    std::string name;
    std::int64_t compression;
    int predictor;
    bool littleEndian;
    std::vector<std::int64_t> order; // the rows read, in this order
    int brokenStrip = -1;            // this strip's data holds one row too many
    std::uint64_t corruptStrip = 0;  // the strip CorruptStrip names (from 1); 0: none
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class StripReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StripReading, RowsComeOutAsTheyWentIn) {
    const ReadCase& c = GetParam();
    TempFolder folder;
    constexpr std::int64_t height = 17; // strips of 5, 5, 5 and 2 rows
    const std::size_t bytesPerRow = 6 * kWidth;

    // The model: samples as values, stored in the file's order, differenced
    // by hand when the predictor asks for it.
    auto sample = [](std::int64_t y, std::size_t i) {
        return std::uint16_t((y * 7919 + std::int64_t(i) * 104729) % 65536);
    };
    auto storedRow = [&](std::int64_t y) {
        Bytes row(bytesPerRow);
        for (std::size_t i = 0; i < row.size() / 2; ++i) {
            std::uint16_t v = sample(y, i);
            if (c.predictor == 2 && i >= 3)
                v = std::uint16_t(v - sample(y, i - 3));
            row[2 * i + (c.littleEndian ? 0 : 1)] = std::uint8_t(v);
            row[2 * i + (c.littleEndian ? 1 : 0)] = std::uint8_t(v >> 8);
        }
        return row;
    };
    StripCompression compression;
    ASSERT_TRUE(stripCompressionOf(c.compression, compression));
    Bytes file(kHeaderBytes, 0);
    std::vector<std::uint64_t> offsets, counts;
    for (std::uint64_t k = 0; k * kRowsPerStrip < std::uint64_t(height); ++k) {
        const std::int64_t first = std::int64_t(k) * kRowsPerStrip;
        const std::int64_t rows =
            std::min<std::int64_t>(kRowsPerStrip, height - first) + (int(k) == c.brokenStrip ? 1 : 0);
        offsets.push_back(file.size());
        auto encoder = StripEncoder::create(compression, [&](std::span<const std::uint8_t> b) {
            file.insert(file.end(), b.begin(), b.end());
        });
        for (std::int64_t y = first; y < first + rows; ++y)
            encoder->put(storedRow(y));
        encoder->finish();
        counts.push_back(file.size() - offsets.back());
    }
    const Bytes directory =
        stripDirectory(height, c.littleEndian, c.compression, c.predictor, offsets, counts, false).bytes;
    std::copy(directory.begin(), directory.end(), file.begin());
    writeBytes(folder / "strips.tif", file);
    TiffFile strips;
    openStrips(strips, folder / "strips.tif");
    if (HasFatalFailure())
        return;
    RowReader reader(strips);
    std::vector<std::uint16_t> row(bytesPerRow / 2);
    try {
        for (const std::int64_t y : c.order) {
            reader.read(y, std::span<std::uint16_t>(row));
            for (std::size_t i = 0; i < row.size(); ++i)
                ASSERT_EQ(row[i], sample(y, i)) << "row " << y << ", sample " << i;
        }
        EXPECT_EQ(c.corruptStrip, 0u) << "no strip was found corrupt";
    } catch (const CorruptStrip& e) {
        EXPECT_EQ(e.strip(), c.corruptStrip) << e.what();
        EXPECT_EQ(std::string(e.what()),
                  "Strip " + std::to_string(c.corruptStrip) + " of the image cannot be decoded.");
    }
}

std::vector<ReadCase> readCases() {
    const std::vector<std::int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return {
        {"LzwEveryRow", 5, 1, true, all},
        {"DeflatePredictorBigEndianEveryRow", 8, 2, false, all},
        {"LzwPredictorSkippingRows", 5, 2, true, {2, 4, 11, 16}},
        {"DeflateBackToAnEarlierRow", 32946, 1, false, {8, 3, 9, 0, 16}},
        {"LzwStripTooLongFoundAtItsLastRow", 5, 1, true, all, 1, 2},
        {"DeflateStripTooLongNotReachedIsNotRead", 8, 2, true, {0, 1, 2}, 3, 0},
    };
}

INSTANTIATE_TEST_SUITE_P(Compressed, StripReading, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return info.param.name; });

// Uncompressed rows go to the disk on a thread of their own (or here, when
// no thread can be had): a write that fails is thrown at a later write, at
// writeHeld() or at finish(), and no byte after it reaches the file; the rows
// before a stop are in the file once writeHeld() returns.
struct HandOverCase {
    std::string name;
    std::int64_t failAfterRows; // the rows wholly written before the disk fills; -1: it never does
    std::int64_t stopAfterRows; // the rows written before writeHeld() stops the copy; -1: no stop
    bool noThread;
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class RunHandOver : public ::testing::TestWithParam<HandOverCase> {};

TEST_P(RunHandOver, RowsReachTheFileInOrderAndFailuresComeBack) {
    const HandOverCase& c = GetParam();
    TempFolder folder;
    // Rows of 24000 bytes: many runs of 256 KB, more than may wait at once.
    constexpr std::int64_t kRows = 400;
    const TiffLayout layout = writeTiff(folder / "subject.tif", imageSpec(4000, kRows, 16, 3, true));
    const Bytes before = readBytes(folder / "subject.tif");
    writeBytes(folder / "copy.tif", before);
    TiffFile source;
    openStrips(source, folder / "subject.tif");
    if (HasFatalFailure())
        return;
    const auto rowBytes = std::size_t(layout.rowBytes);
    const auto newRow = [](std::int64_t y) { return std::uint8_t(0x40 + y % 61); };

    faults::Plan plan;
    plan.refuseThreads = c.noThread;
    // Part of the failing row is written, as a full disk takes what it can.
    if (c.failAfterRows >= 0)
        plan.writeBytesBeforeError = std::int64_t(c.failAfterRows) * std::int64_t(rowBytes) + 7;
    const std::int64_t rows = c.stopAfterRows >= 0 ? c.stopAfterRows : kRows;
    bool failed = false;
    Bytes held;
    {
        FaultGuard faults(plan);
        BinaryStream out(folder / "copy.tif", BinaryStream::Mode::ReadWrite);
        try {
            RowWriter writer(source, out);
            Bytes row(rowBytes);
            for (std::int64_t y = 0; y < rows; ++y) {
                std::fill(row.begin(), row.end(), newRow(y));
                writer.write(y, row);
            }
            if (c.stopAfterRows >= 0) {
                writer.writeHeld();
                // Read before the writer goes: writeHeld() is the promise.
                held = readBytes(folder / "copy.tif");
            } else {
                EXPECT_FALSE(writer.finish());
            }
        } catch (const IoError&) {
            failed = true;
        }
        out.close();
    }
    const Bytes after = c.stopAfterRows >= 0 && !failed ? held : readBytes(folder / "copy.tif");
    EXPECT_EQ(failed, c.failAfterRows >= 0 && c.failAfterRows < rows);
    ASSERT_EQ(after.size(), before.size());
    const std::uint64_t pixels = layout.stripOffset;
    std::uint64_t reached = pixels + std::uint64_t(rows) * rowBytes;
    if (failed)
        reached = pixels + std::uint64_t(c.failAfterRows) * rowBytes + 7;
    for (std::uint64_t at = 0; at < after.size(); ++at) {
        const bool isNew = at >= pixels && at < reached;
        const std::uint8_t expected = isNew ? newRow(std::int64_t((at - pixels) / rowBytes)) : before[at];
        if (after[at] != expected) {
            ADD_FAILURE() << "byte " << at << (isNew ? " should hold the new row" : " should be as it was");
            break;
        }
    }
}

std::vector<HandOverCase> handOverCases() {
    std::vector<HandOverCase> cases;
    for (const bool noThread : {false, true}) {
        const std::string how = noThread ? "WithoutAThread" : "OnItsThread";
        cases.push_back({"EveryRow" + how, -1, -1, noThread});
        cases.push_back({"DiskFullInTheFirstRun" + how, 3, -1, noThread});
        cases.push_back({"DiskFullInALaterRun" + how, 301, -1, noThread});
        cases.push_back({"DiskFullInTheLastRow" + how, 399, -1, noThread});
        cases.push_back({"StoppedHalfWay" + how, -1, 150, noThread});
        cases.push_back({"DiskFullBeforeTheStop" + how, 100, 150, noThread});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Uncompressed, RunHandOver, ::testing::ValuesIn(handOverCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
