// Reading two images in step on a thread of their own: every row arrives
// whole, in order and in the machine's byte order, across strips and slots,
// and a file that ends early fails at the row it ends in, not before.

#include "EngineTestSupport.h"

#include "tiff/IoError.h"
#include "tiff/RowsAhead.h"
#include "tiff/StripRows.h"
#include "tiff/TiffFile.h"

#include <algorithm>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

struct AheadCase {
    std::string name;
    TiffSpec first, second;
};

void PrintTo(const AheadCase& c, std::ostream* out) { *out << c.name; }

TiffSpec inStrips(TiffSpec spec, std::int64_t rowsPerStrip) {
    spec.rowsPerStrip = rowsPerStrip;
    return spec;
}

TiffSpec compressed(TiffSpec spec, int compression, int predictor) {
    spec.compression = compression;
    spec.predictor = predictor;
    return spec;
}

class RowsAheadLayouts : public ::testing::TestWithParam<AheadCase> {};

template <typename S>
void expectRow(RowsAhead& ahead, std::size_t image, const DecodedImage& model, std::int64_t y) {
    const std::span<const S> row = ahead.samples<S>(image);
    ASSERT_EQ(row.size(), std::size_t(model.width) * model.samples);
    for (std::size_t i = 0; i < row.size(); ++i)
        ASSERT_EQ(std::uint32_t(row[i]), model.values[std::size_t(y) * row.size() + i])
            << "image " << image << ", row " << y << ", sample " << i;
}

void expectRowOf(RowsAhead& ahead, std::size_t image, const DecodedImage& model, std::int64_t y) {
    if (model.bits == 16)
        expectRow<std::uint16_t>(ahead, image, model, y);
    else
        expectRow<std::uint8_t>(ahead, image, model, y);
}

TEST_P(RowsAheadLayouts, HandsOverEveryRowAsTheFileHoldsIt) {
    const AheadCase& c = GetParam();
    TempFolder folder;
    writeTiff(folder / "first.tif", c.first);
    writeTiff(folder / "second.tif", c.second);
    const DecodedImage first = readIndependently(folder / "first.tif");
    const DecodedImage second = readIndependently(folder / "second.tif");

    TiffFile a, b;
    a.fi = folder / "first.tif";
    b.fi = folder / "second.tif";
    ASSERT_FALSE(a.OpenTIFF(StripRule::Strips)) << a.errstr;
    ASSERT_FALSE(b.OpenTIFF(StripRule::Strips)) << b.errstr;
    ASSERT_EQ(a.StripsProblem().message, "");
    ASSERT_EQ(b.StripsProblem().message, "");
    RowsAhead ahead({&a, &b});
    for (std::int64_t y = 0; y < c.first.height; ++y) {
        ahead.advance(y);
        expectRowOf(ahead, 0, first, y);
        expectRowOf(ahead, 1, second, y);
    }
}

std::vector<AheadCase> aheadCases() {
    // 2 x 300 pixels: many rows a slot, so the slots are used over and over.
    const TiffSpec tall16be = imageSpec(2, 300, 16, 3, false);
    const TiffSpec tall8le = imageSpec(2, 300, 8, 4, true);
    return {
        {"OneStripEach", imageSpec(5, 4, 8, 3, true), imageSpec(5, 4, 16, 3, false)},
        {"StripsOfTheirOwn", inStrips(imageSpec(5, 9, 16, 4, true), 2),
         inStrips(imageSpec(5, 9, 8, 3, false), 4)},
        {"ManySlots", tall16be, inStrips(tall8le, 7)},
        {"OneRow", imageSpec(3, 1, 16, 3, false), imageSpec(3, 1, 8, 3, true)},
        {"Compressed", compressed(inStrips(tall16be, 16), 5, 2), compressed(inStrips(tall8le, 9), 8, 1)},
    };
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowsAheadLayouts, ::testing::ValuesIn(aheadCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RowsAhead, AFileThatEndsEarlyFailsAtTheRowItEndsIn) {
    for (const std::int64_t cutRow : {0, 1, 150, 299}) {
        SCOPED_TRACE("cut in row " + std::to_string(cutRow));
        TempFolder folder;
        const TiffLayout layout = writeTiff(folder / "image.tif", imageSpec(2, 300, 16, 3, true));
        const DecodedImage model = readIndependently(folder / "image.tif");
        TiffFile t;
        t.fi = folder / "image.tif";
        ASSERT_FALSE(t.OpenTIFF()) << t.errstr;
        ASSERT_EQ(t.StripProblem().message, "");
        // Another program shortens the file after it was checked.
        fs::resize_file(t.fi, layout.stripOffset + std::uint64_t(cutRow) * layout.rowBytes + 1);

        RowsAhead ahead({&t});
        for (std::int64_t y = 0; y < cutRow; ++y) {
            ahead.advance(y);
            expectRow<std::uint16_t>(ahead, 0, model, y);
        }
        EXPECT_THROW(ahead.advance(cutRow), EndOfFile);
    }
}

// Rows that lie one after another are read at once; strips stored in
// another order than their rows break those runs, and each row still comes
// from its own strip.
TEST(RowsAhead, StripsStoredOutOfOrder) {
    TempFolder folder;
    const fs::path file = folder / "image.tif";
    const TiffLayout layout = writeTiff(file, inStrips(imageSpec(4, 300, 16, 3, true), 10));
    const DecodedImage model = readIndependently(file);
    // Strips 0 and 1 change places in the file, and in StripOffsets.
    std::vector<std::uint8_t> bytes = readBytes(file);
    const std::size_t strip = std::size_t(layout.rowBytes * 10);
    std::swap_ranges(bytes.begin() + std::ptrdiff_t(layout.stripOffset),
                     bytes.begin() + std::ptrdiff_t(layout.stripOffset + strip),
                     bytes.begin() + std::ptrdiff_t(layout.stripOffset + strip));
    const std::size_t entry = std::size_t(layout.entryOffset(273));
    const std::size_t values = std::size_t(bytes[entry + 8]) | std::size_t(bytes[entry + 9]) << 8 |
                               std::size_t(bytes[entry + 10]) << 16 | std::size_t(bytes[entry + 11]) << 24;
    std::swap_ranges(bytes.begin() + std::ptrdiff_t(values), bytes.begin() + std::ptrdiff_t(values + 4),
                     bytes.begin() + std::ptrdiff_t(values + 4));
    writeBytes(file, bytes);

    TiffFile t;
    t.fi = file;
    ASSERT_FALSE(t.OpenTIFF()) << t.errstr;
    ASSERT_EQ(t.StripsProblem().message, "");
    RowsAhead ahead({&t});
    for (std::int64_t y = 0; y < 300; ++y) {
        ahead.advance(y);
        expectRow<std::uint16_t>(ahead, 0, model, y);
    }
}

// The card's checks and its smoothing read one file side by side.
TEST(RowsAhead, TwoReadOneFileAtOnce) {
    TempFolder folder;
    writeTiff(folder / "image.tif", imageSpec(3, 400, 16, 3, false));
    const DecodedImage model = readIndependently(folder / "image.tif");
    TiffFile t;
    t.fi = folder / "image.tif";
    ASSERT_FALSE(t.OpenTIFF()) << t.errstr;
    ASSERT_EQ(t.StripProblem().message, "");
    RowsAhead first({&t});
    RowsAhead second({&t});
    for (std::int64_t y = 0; y < 400; ++y) {
        first.advance(y);
        expectRow<std::uint16_t>(first, 0, model, y);
        second.advance(y);
        expectRow<std::uint16_t>(second, 0, model, y);
    }
}

TEST(RowsAhead, StopsWhenLeftEarly) {
    TempFolder folder;
    writeTiff(folder / "image.tif", imageSpec(2, 300, 8, 3, true));
    TiffFile t;
    t.fi = folder / "image.tif";
    ASSERT_FALSE(t.OpenTIFF()) << t.errstr;
    ASSERT_EQ(t.StripProblem().message, "");
    {
        RowsAhead ahead({&t});
        ahead.advance(0);
    }
    // The stream is the caller's again and reads where it is told.
    RowReader reader(t);
    std::vector<std::uint8_t> row(std::size_t(t.BytesPerRow));
    EXPECT_NO_THROW(reader.read(299, row));
}

} // namespace
} // namespace korvane::fixtures
