// The smoothed card: SmoothedCard's rows against a plain model of the window
// mean, how it reads the card, and the correction that uses it.

#include "EngineTestSupport.h"
#include "WindowModel.h"

#include "equalize/Equalize.h"
#include "equalize/SmoothedCard.h"
#include "tiff/IoError.h"
#include "tiff/RowsAhead.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

// Greens that jump about, with 0 and the top value among them, so that a
// window that sums the wrong rows or columns shows.
std::uint32_t scatteredGreen(std::int64_t x, std::int64_t y, int bits) {
    const std::uint32_t top = bits == 16 ? 65535u : 255u;
    if ((x + 2 * y) % 11 == 0)
        return 0;
    if ((3 * x + y) % 13 == 0)
        return top;
    return std::uint32_t(x * 7919 + y * 104729 + x * y * 31) % (top + 1);
}

TiffSpec scatteredCard(std::int64_t width, std::int64_t height, int bits, int samples, bool littleEndian) {
    return imageSpec(width, height, bits, samples, littleEndian,
                     [bits](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
                         // Red, blue and alpha at the top: a window of the wrong sample shows.
                         return c == 1 ? scatteredGreen(x, y, bits) : (bits == 16 ? 65535u : 255u);
                     });
}

void openChecked(TiffFile& tiff, const fs::path& file) {
    tiff.fi = file;
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    ASSERT_EQ(tiff.StripsProblem().message, "");
}

struct StreamCase {
    std::string name;
    std::int64_t width, height;
    int bits, samples;
    bool littleEndian;
    std::int64_t rowsPerStrip; // 0: one strip
    int radius;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class SmoothedRows : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SmoothedRows, MatchTheModelRowByRow) {
    const StreamCase& c = GetParam();
    TempFolder folder;
    TiffSpec spec = scatteredCard(c.width, c.height, c.bits, c.samples, c.littleEndian);
    spec.rowsPerStrip = c.rowsPerStrip;
    writeTiff(folder / "card.tif", spec);
    const WindowModel model(c.width, c.height,
                            [&](std::int64_t x, std::int64_t y) { return scatteredGreen(x, y, c.bits); });

    TiffFile card;
    openChecked(card, folder / "card.tif");
    SmoothedCard smoothed(card, c.radius);
    for (std::int64_t y = 0; y < c.height; ++y) {
        SCOPED_TRACE(::testing::Message() << "row " << y);
        const std::span<const double> means = smoothed.next();
        ASSERT_EQ(smoothed.row(), y);
        ASSERT_EQ(means.size(), std::size_t(c.width));
        for (std::int64_t x = 0; x < c.width; ++x) {
            const WindowModel::Window w = model.window(x, y, c.radius);
            // Bit for bit: the same integers divided in double.
            ASSERT_EQ(means[std::size_t(x)], model.mean(x, y, c.radius)) << "column " << x;
            ASSERT_EQ(smoothed.sums()[std::size_t(x)], w.sum) << "column " << x;
            ASSERT_EQ(
                smoothed.rows() *
                    std::int64_t(
                        windowColumns(std::size_t(x), std::size_t(c.radius), std::size_t(c.width)).count()),
                w.count)
                << "column " << x;
            ASSERT_EQ(smoothed.green()[std::size_t(x)], scatteredGreen(x, y, c.bits)) << "column " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, SmoothedRows,
    ::testing::Values(StreamCase{"RadiusZeroIsTheCardItself", 23, 11, 8, 3, true, 0, 0},
                      StreamCase{"Radius1", 23, 11, 8, 3, true, 0, 1},
                      StreamCase{"Radius7", 23, 11, 16, 3, false, 0, 7},
                      // The window reaches past every edge of the card at once.
                      StreamCase{"CardSmallerThanTheWindow", 5, 3, 16, 3, true, 0, 7},
                      StreamCase{"OnePixel", 1, 1, 8, 3, true, 0, 3},
                      StreamCase{"OneColumn", 1, 17, 16, 4, true, 0, 2},
                      StreamCase{"OneRow", 40, 1, 8, 4, false, 0, 5},
                      // As tall as the ring: the first row to leave is the last row read.
                      StreamCase{"HeightOfTheWindow", 9, 7, 8, 3, true, 0, 3},
                      StreamCase{"Rgba16BigEndianInStrips", 31, 29, 16, 4, false, 4, 6},
                      StreamCase{"Rgb8InStripsOfOneRow", 12, 10, 8, 3, true, 1, 2}),
    [](const auto& info) { return info.param.name; });

// ---- The row kernels' shortcuts -------------------------------------------------------

// The extremes of a row of window means found from the sums, without a
// division for each inner column, against the extremes of the means
// themselves: the same levels and the same first brightest column, ties
// between an edge and the inner columns included.
TEST(WindowKernels, MeanExtremesFromSumsMatchTheMeans) {
    const struct {
        const char* name;
        std::vector<std::int64_t> sums;
        std::int64_t rows;
        std::size_t radius;
    } cases[] = {
        // A flat card: every mean is 100, the first column wins.
        {"flat", {300, 400, 500, 500, 500, 400, 300}, 1, 2},
        {"brightest at the left edge", {330, 400, 500, 500, 500, 400, 300}, 1, 2},
        {"brightest at the right edge", {300, 400, 500, 500, 500, 400, 330}, 1, 2},
        {"brightest inner twice", {300, 400, 500, 510, 500, 510, 400, 300}, 1, 2},
        {"darkest at the edges", {3, 400, 500, 500, 500, 400, 3}, 3, 2},
        {"darkest inner", {300, 400, 500, 20, 500, 400, 300}, 2, 2},
        {"no inner columns", {300, 400, 500}, 1, 2},
        {"one column", {70}, 4, 9},
        {"radius 0", {5, 9, 9, 2, 7}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> means(c.sums.size());
        windowMeans(c.sums, c.rows, c.radius, means);
        const LevelExtremes expected = levelExtremes(std::span<const double>(means));
        const LevelExtremes found = windowMeanExtremes(c.sums, c.rows, c.radius);
        EXPECT_EQ(found.max, expected.max);
        EXPECT_EQ(found.min, expected.min);
        EXPECT_EQ(found.firstMax, expected.firstMax);
    }
}

// The brightest levels counted as rows come, against a full histogram: the
// floor is the highest level that `needed` pixels reach or pass, and every
// count from it up is exact, in whatever order the levels come.
TEST(WindowKernels, TopLevelsMatchAFullHistogram) {
    auto scattered = [](std::size_t i) { return std::uint16_t((i * 40503u + 17u) % 1000u); };
    const struct {
        const char* name;
        std::size_t pixels;
        std::function<std::uint16_t(std::size_t i)> level;
        std::int64_t needed;
    } cases[] = {
        {"scattered", 5000, scattered, 7},
        {"rising", 3000, [](std::size_t i) { return std::uint16_t(i / 3); }, 10},
        {"falling", 3000, [](std::size_t i) { return std::uint16_t(3000 - i); }, 10},
        {"one level", 500, [](std::size_t) { return std::uint16_t(42); }, 3},
        {"one bright pixel last", 2000,
         [](std::size_t i) { return std::uint16_t(i == 1999 ? 65535 : 100 + i % 5); }, 2},
        {"every pixel needed", 300, scattered, 300},
        {"the top level", 400, [](std::size_t i) { return std::uint16_t(65535 - i % 2); }, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> histogram(65536);
        TopLevels top(65536, c.needed);
        // In rows of 37, as a card's rows come.
        std::vector<std::uint16_t> row;
        for (std::size_t i = 0; i < c.pixels; ++i) {
            row.push_back(c.level(i));
            ++histogram[row.back()];
            if (row.size() == 37 || i + 1 == c.pixels) {
                top.add(row);
                row.clear();
            }
        }
        std::uint32_t floor = 65535;
        for (std::int64_t reached = histogram[floor]; reached < c.needed;)
            reached += histogram[--floor];
        EXPECT_EQ(top.floor(), floor);
        for (std::uint32_t level = floor; level < 65536; ++level)
            ASSERT_EQ(top.count(level), histogram[level]) << "level " << level;
    }
}

TEST(WindowKernels, SumsBecomeDoublesExactly) {
    for (const std::int64_t v : {std::int64_t(0), std::int64_t(1), std::int64_t(65535),
                                 std::int64_t(1001) * 1001 * 65535, (std::int64_t(1) << 52) - 1})
        EXPECT_EQ(exactDouble(v), double(v)) << v;
}

// The promise that memory stays flat in the card's height: no read is larger
// than a slot of rows, whatever the radius, and the card is never read at once.
TEST(SmoothedCardStream, ReadsTheCardASlotAtATime) {
    TempFolder folder;
    writeTiff(folder / "card.tif", scatteredCard(2000, 40, 16, 4, true));
    TiffFile card;
    openChecked(card, folder / "card.tif");
    for (int radius : {1, 16, 500}) {
        SCOPED_TRACE(radius);
        FaultGuard reads;
        SmoothedCard smoothed(card, radius);
        for (std::int64_t y = 0; y < card.ImageHeight; ++y)
            smoothed.next();
        EXPECT_GT(faults::largestRead(), 0u);
        EXPECT_LE(faults::largestRead(), RowsAhead::mostReadAtOnce(std::size_t(card.BytesPerRow)));
        EXPECT_LT(faults::largestRead(), std::size_t(card.BytesPerRow * card.ImageHeight));
    }
}

// A card that ends early fails at the first row whose window needs the
// missing row, with the reader's error, not with zeros: rows are read only as
// windows reach them.
TEST(SmoothedCardStream, ShortCardFailsWhenAWindowReachesTheMissingRow) {
    TempFolder folder;
    TiffSpec spec = scatteredCard(6, 12, 8, 3, true);
    spec.pixelsBeforeDirectory = false;
    std::vector<std::uint8_t> bytes = tiffBytes(spec);
    bytes.resize(bytes.size() - 3); // the last row loses its last pixel
    writeBytes(folder / "card.tif", bytes);
    TiffFile card;
    card.fi = folder / "card.tif";
    ASSERT_FALSE(card.OpenTIFF()) << card.errstr;
    SmoothedCard smoothed(card, 4);
    for (std::int64_t y = 0; y < 12 - 1 - 4; ++y)
        EXPECT_NO_THROW(smoothed.next()) << "row " << y;
    EXPECT_THROW(smoothed.next(), EndOfFile);
}

// ---- The smoothed correction in its loop -------------------------------------------

struct Pair {
    fs::path subject, card, output;
};

Pair writePair(const TempFolder& folder, std::int64_t width, std::int64_t height) {
    Pair files{folder / "subject.tif", folder / "card.tif", folder / "out.tif"};
    writeTiff(files.subject, imageSpec(width, height, 16, 3, true));
    writeTiff(files.card, scatteredCard(width, height, 8, 3, false));
    fs::copy_file(files.subject, files.output);
    return files;
}

struct Opened {
    TiffFile subject, card;
    std::unique_ptr<BinaryStream> out;
};

void open(Opened& o, const Pair& files) {
    openChecked(o.subject, files.subject);
    openChecked(o.card, files.card);
    o.out = std::make_unique<BinaryStream>(files.output, BinaryStream::Mode::ReadWrite);
}

TEST(SmoothedCorrection, StreamsRowByRow) {
    TempFolder folder;
    const Pair files = writePair(folder, 2000, 100);
    Opened o;
    open(o, files);
    FaultGuard reads;
    CorrectionObserver quiet;
    ASSERT_EQ(EqualizeImageDisk(o.subject, o.card, {200.0, 32}, *o.out, quiet), Outcome::Written);
    // The subject a slot of rows at a time, the card row by row.
    EXPECT_LE(faults::largestRead(), RowsAhead::mostReadAtOnce(std::size_t(o.subject.BytesPerRow)));
    EXPECT_LT(faults::largestRead(), std::size_t(o.subject.BytesPerRow * o.subject.ImageHeight));
}

// A cancel asked for while row 3 is shown stops before row 4, as without
// smoothing.
TEST(SmoothedCorrection, CancelStopsAfterTheRowInWork) {
    TempFolder folder;
    const Pair files = writePair(folder, 7, 10);
    Opened o;
    open(o, files);
    struct CancelAfterRow3 : CorrectionObserver {
        std::vector<std::int64_t> written;
        void rowWritten(std::int64_t row) override { written.push_back(row); }
        bool cancelRequested() override { return !written.empty() && written.back() == 3; }
    } observer;
    EXPECT_EQ(EqualizeImageDisk(o.subject, o.card, {200.0, 2}, *o.out, observer), Outcome::Cancelled);
    EXPECT_EQ(observer.written, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

} // namespace
} // namespace korvane::fixtures
