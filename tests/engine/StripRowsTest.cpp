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

constexpr std::uint64_t kHeaderBytes = 1000; // stands for the header, directory and tags
constexpr std::uint64_t kOffsetsTable = 100, kCountsTable = 400;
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

// A 16-bit RGB image kWidth wide in strips of kRowsPerStrip rows, without
// its strip places.
korvane::TiffLayout rgb16Layout(std::int64_t height, bool littleEndian, std::int64_t compression,
                                std::int64_t predictor) {
    korvane::TiffLayout layout;
    layout.LittleEndian = littleEndian;
    layout.ImageWidth = kWidth;
    layout.ImageHeight = height;
    layout.BitsPerSample = 16;
    layout.SamplesPerPixel = 3;
    layout.BytesPerPixel = 6;
    layout.BytesPerRow = 6 * kWidth;
    layout.RowsPerStrip = kRowsPerStrip;
    layout.rowsPerStripGiven = true;
    layout.Compression = compression;
    layout.Predictor = predictor;
    return layout;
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

    korvane::TiffLayout layout = rgb16Layout(height, c.littleEndian, c.compression, c.predictor);
    std::uint64_t at = kHeaderBytes;
    for (const std::uint64_t size : c.places) {
        layout.stripOffsets.push_back(at);
        layout.stripCounts.push_back(size);
        at += size;
    }
    const std::uint64_t endOfCopy = at + c.padding;
    const std::uint16_t type = c.shortTables ? 3 : 4;
    layout.offsetsEntry = {true, type, std::uint32_t(strips), {}, 0};
    layout.countsEntry = {true, type, std::uint32_t(strips), {}, 0};
    for (auto [entry, table] :
         {std::pair{&layout.offsetsEntry, kOffsetsTable}, {&layout.countsEntry, kCountsTable}}) {
        entry->fieldAt = table - 8; // a made-up entry whose value field points at the table
        for (std::size_t b = 0; b < 4; ++b)
            entry->field[b] = std::uint8_t(table >> (8 * (c.littleEndian ? b : 3 - b)));
    }

    Bytes before(endOfCopy, kKept);
    std::fill(before.begin() + std::ptrdiff_t(kHeaderBytes), before.begin() + std::ptrdiff_t(at), kOldPixels);
    const fs::path file = folder / "copy.tif";
    writeBytes(file, before);

    std::mt19937 random(11);
    std::vector<Bytes> rows(static_cast<std::size_t>(height), Bytes(std::size_t(layout.BytesPerRow)));
    for (std::int64_t y = 0; y < height; ++y)
        for (std::size_t i = 0; i < rows[std::size_t(y)].size(); ++i)
            rows[std::size_t(y)][i] = c.noise ? std::uint8_t(random()) : std::uint8_t(i / 6 + std::size_t(y));

    Problem problem;
    {
        BinaryStream out(file, BinaryStream::Mode::ReadWrite);
        RowWriter writer(layout, out, endOfCopy);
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
    // Values that fit in four bytes lie in the entry's own field.
    const std::size_t size = c.shortTables ? 2 : 4;
    const bool inField = size * strips <= 4;
    const std::uint64_t offsetsAt = inField ? kOffsetsTable - 8 : kOffsetsTable;
    const std::uint64_t countsAt = inField ? kCountsTable - 8 : kCountsTable;
    std::vector<std::uint64_t> offsets, counts;
    for (std::uint64_t k = 0; k < strips; ++k) {
        offsets.push_back(valueAt(after, offsetsAt + size * k, size, c.littleEndian));
        counts.push_back(valueAt(after, countsAt + size * k, size, c.littleEndian));
    }
    std::vector<bool> inNewStrip(after.size(), false);
    for (std::uint64_t k = 0; k < strips; ++k) {
        const bool moved = offsets[k] >= endOfCopy;
        EXPECT_TRUE(moved ? offsets[k] % 2 == 0
                          : offsets[k] == layout.stripOffsets[k] && counts[k] <= layout.stripCounts[k])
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
            Bytes row(std::size_t(layout.BytesPerRow));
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
        if (before[i] == kKept && !table)
            changed += after[i] != kKept ? 1 : 0;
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
    korvane::TiffLayout layout = rgb16Layout(height, c.littleEndian, c.compression, c.predictor);

    // The model: samples as values, stored in the file's order, differenced
    // by hand when the predictor asks for it.
    auto sample = [](std::int64_t y, std::size_t i) {
        return std::uint16_t((y * 7919 + std::int64_t(i) * 104729) % 65536);
    };
    auto storedRow = [&](std::int64_t y) {
        Bytes row(std::size_t(layout.BytesPerRow));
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
    Bytes file(64, 0);
    for (std::uint64_t k = 0; k * kRowsPerStrip < std::uint64_t(height); ++k) {
        const std::int64_t first = std::int64_t(k) * kRowsPerStrip;
        const std::int64_t rows =
            std::min<std::int64_t>(kRowsPerStrip, height - first) + (int(k) == c.brokenStrip ? 1 : 0);
        layout.stripOffsets.push_back(file.size());
        auto encoder = StripEncoder::create(compression, [&](std::span<const std::uint8_t> b) {
            file.insert(file.end(), b.begin(), b.end());
        });
        for (std::int64_t y = first; y < first + rows; ++y)
            encoder->put(storedRow(y));
        encoder->finish();
        layout.stripCounts.push_back(file.size() - layout.stripOffsets.back());
    }
    writeBytes(folder / "strips.tif", file);
    BinaryStream stream(folder / "strips.tif", BinaryStream::Mode::Read);
    RowReader reader(layout, stream);
    std::vector<std::uint16_t> row(std::size_t(layout.BytesPerRow) / 2);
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

} // namespace
} // namespace korvane::fixtures
