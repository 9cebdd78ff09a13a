// The small pieces around a run: output names, the tone map bands and the
// result preview built from corrected rows as they pass.

#include "equalize/Equalize.h"
#include "tiff/FileOps.h"
#include "tiff/Paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

// ---- Output names ----------------------------------------------------------------

TEST(OutputName, ReplacesEverythingFromTheFirstTif) {
    struct Case {
        std::string name, expected;
    };
    // The cut falls at the first ".tif" anywhere in the name, in any letter case, not at the
    // extension: "my.tifs.tif" is cut after "my", and "archive.tif.bak" loses ".bak" too. With no
    // ".tif", as in "photo.ti", the whole name stays and "_eq.tif" is added.
    for (const Case& c : std::vector<Case>{
             {"Photo.TIF", "Photo_eq.tif"},
             {"scan.tiff", "scan_eq.tif"},
             {"a.tif.tif", "a_eq.tif"},
             {"my.tifs.tif", "my_eq.tif"},
             {"readme", "readme_eq.tif"},
             {"Mixed.TiFf", "Mixed_eq.tif"},
             {".tif", "_eq.tif"},
             {"", "_eq.tif"},
             {"photo.ti", "photo.ti_eq.tif"},
             {"photo_eq.tif", "photo_eq_eq.tif"},
             {"x.jfx", "x.jfx_eq.tif"},
             {"archive.tif.bak", "archive_eq.tif"},
             {"\xC3\x89t\xC3\xA9.TIF", "\xC3\x89t\xC3\xA9_eq.tif"}, // non-ASCII letters survive
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateOutputFileName(c.name), c.expected);
        // The path overload has to agree with the string one; both sides go through utf8ToPath, so
        // the accented name is compared in the platform's own path encoding.
        EXPECT_EQ(CreateOutputFileName(utf8ToPath(c.name)), utf8ToPath(c.expected));
    }
}

// An output's name is joined to its folder with the separator the folder was
// written with, so a report never mixes them; a backslash is a separator on
// Windows only.
TEST(OutputName, JoinsTheFolderWithItsOwnSeparator) {
    // The last separator in the folder decides: "C:\photos/out" gets a slash and "C:/photos\out" a
    // backslash on Windows. A folder that already ends in a separator gets no second one, and one
    // without any gets the platform's own. Elsewhere a backslash is an ordinary character of the
    // name, so a slash follows it.
    const struct {
        const char* folder;
        const char* windows;
        const char* elsewhere;
    } cases[] = {
        {"C:/photos/out", "C:/photos/out/one_eq.tif", "C:/photos/out/one_eq.tif"},
        {"C:/photos/out/", "C:/photos/out/one_eq.tif", "C:/photos/out/one_eq.tif"},
        {"C:\\photos\\out", "C:\\photos\\out\\one_eq.tif", "C:\\photos\\out/one_eq.tif"},
        {"C:\\photos\\out\\", "C:\\photos\\out\\one_eq.tif", "C:\\photos\\out\\/one_eq.tif"},
        {"C:\\photos/out", "C:\\photos/out/one_eq.tif", "C:\\photos/out/one_eq.tif"},
        {"C:/photos\\out", "C:/photos\\out\\one_eq.tif", "C:/photos\\out/one_eq.tif"},
        {"out", "out\\one_eq.tif", "out/one_eq.tif"},
        {"//server/share/out", "//server/share/out/one_eq.tif", "//server/share/out/one_eq.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
#ifdef _WIN32
        const char* expected = c.windows;
#else
        const char* expected = c.elsewhere;
#endif
        // Compared as text, because two std::filesystem paths on Windows are equal even when their
        // separators differ, which is the very thing under test.
        EXPECT_EQ(pathToUtf8(nameInFolder(utf8ToPath(c.folder), utf8ToPath("one_eq.tif"))), expected);
    }
}

// ---- Tone map ----------------------------------------------------------------------

// The bands written out level by level, as a person reads the table.
std::optional<std::uint32_t> band(int g) {
    // The tests run from the highest level down, so each needs only its lower bound: 247 fails the
    // first and stops at 245, giving (255, 128, 0). A new band must keep this order.
    if (g >= 250)
        return Picture::rgb(255, 0, 0);
    if (g >= 245)
        return Picture::rgb(255, 128, 0);
    if (g >= 240)
        return Picture::rgb(255, 192, 0);
    if (g >= 235)
        return Picture::rgb(255, 255, 0);
    if (g >= 230)
        return Picture::rgb(204, 240, 0);
    if (g >= 225)
        return Picture::rgb(0, 224, 0);
    if (g >= 220)
        return Picture::rgb(0, 240, 176);
    if (g >= 215)
        return Picture::rgb(0, 255, 255);
    if (g >= 210)
        return Picture::rgb(0, 192, 255);
    if (g >= 205)
        return Picture::rgb(0, 128, 255);
    if (g >= 200)
        return Picture::rgb(0, 0, 255);
    // Below 200 there is no band; for such pixels the tone map keeps the preview's own colour.
    return std::nullopt;
}

TEST(ToneMap, EveryGreenLevelFindsItsBand) {
    for (int g = 0; g <= 255; ++g)
        EXPECT_EQ(ToneBandColour(g), band(g)) << "green " << g;
}

TEST(ToneMap, PaintsBrightPixelsAndCopiesTheRest) {
    struct Case {
        const char* name;
        std::uint32_t preview, tone;
    };
    // Green alone picks the band: magenta has full red and blue, but its green of 100 leaves it
    // copied. The levels 199/200, 204/205 and 249/250 sit on either side of a band's edge.
    const std::vector<Case> cases = {
        {"Green199Copied", Picture::rgb(10, 199, 20), Picture::rgb(10, 199, 20)},
        {"Green200", Picture::rgb(10, 200, 20), Picture::rgb(0, 0, 255)},
        {"Green204", Picture::rgb(0, 204, 0), Picture::rgb(0, 0, 255)},
        {"Green205", Picture::rgb(0, 205, 0), Picture::rgb(0, 128, 255)},
        {"Green249", Picture::rgb(0, 249, 0), Picture::rgb(255, 128, 0)},
        {"Green250", Picture::rgb(0, 250, 0), Picture::rgb(255, 0, 0)},
        {"Green255", Picture::rgb(0, 255, 0), Picture::rgb(255, 0, 0)},
        {"GreyCopied", Picture::rgb(123, 123, 123), Picture::rgb(123, 123, 123)},
        {"MagentaCopied", Picture::rgb(255, 100, 255), Picture::rgb(255, 100, 255)},
        {"BlackCopied", Picture::rgb(0, 0, 0), Picture::rgb(0, 0, 0)},
    };
    // One column for each case, and the same colours in both rows, so that a mistake in stepping
    // from row to row shows up as well.
    Picture preview(int(cases.size()), 2);
    for (int x = 0; x < preview.width(); ++x) {
        preview.setPixel(x, 0, cases[std::size_t(x)].preview);
        preview.setPixel(x, 1, cases[std::size_t(x)].preview);
    }
    Picture tone(preview.width(), preview.height());
    // No case expects this colour, so a pixel that ComputeToneMap fails to write cannot pass by
    // chance.
    tone.fill(Picture::rgb(1, 2, 3));
    ComputeToneMap(preview, tone);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < preview.width(); ++x)
            EXPECT_EQ(tone.pixel(x, y), cases[std::size_t(x)].tone)
                << cases[std::size_t(x)].name << ", row " << y;
}

// ---- Result preview ----------------------------------------------------------------

struct SubjectShape {
    std::int64_t width, height;
    int bits, samples;
    bool littleEndian;
};

// Fills in the geometry alone, with no file behind it; the rows are handed to the preview
// directly. Four 16-bit samples give 8 bytes per pixel, and a width of 4000 then gives 32000 bytes
// per row.
TiffFile describe(const SubjectShape& s) {
    TiffFile t;
    t.ImageWidth = s.width;
    t.ImageHeight = s.height;
    t.BitsPerSample = s.bits;
    t.SamplesPerPixel = s.samples;
    t.BytesPerPixel = s.bits / 8 * s.samples;
    t.BytesPerRow = t.BytesPerPixel * s.width;
    t.RowsPerStrip = s.height;
    t.LittleEndian = s.littleEndian;
    return t;
}

// A row of samples that tells rows and columns apart; 16-bit samples are
// stored in the file's byte order.
std::vector<std::uint8_t> rowBytes(const SubjectShape& s, std::int64_t y) {
    std::vector<std::uint8_t> row;
    for (std::int64_t x = 0; x < s.width; ++x)
        for (int c = 0; c < s.samples; ++c) {
            // Each channel has its own slope and offset, so swapped channels show too. Column 1,
            // row 2, channel 1 gives 1 * 4 + 2 * 9 + 40 = 62; in 8 bits larger values wrap at 256.
            const std::uint32_t v = std::uint32_t(x * (3 + c) + y * (7 + 2 * c) + 40 * c);
            if (s.bits == 8) {
                row.push_back(std::uint8_t(v));
            } else {
                // Spreads the value over both bytes, so that a wrong byte order changes the
                // colour: 62 becomes 15562, or 0x3CCA, stored as CA 3C in little-endian order.
                // Products above 65535 wrap.
                const std::uint16_t w = std::uint16_t(v * 251);
                row.push_back(std::uint8_t(s.littleEndian ? w : w >> 8));
                row.push_back(std::uint8_t(s.littleEndian ? w >> 8 : w));
            }
        }
    return row;
}

// Works out the expected colour from the raw bytes, apart from the code under test. Only the first
// three samples count; a fourth merely widens the pixel, so column 17 of a 16-bit, four-sample row
// starts at byte 136.
std::uint32_t colourAt(const SubjectShape& s, const std::vector<std::uint8_t>& row, std::int64_t x) {
    const std::size_t o = std::size_t(x) * std::size_t(s.bits / 8 * s.samples);
    if (s.bits == 8)
        return Picture::rgb(row[o], row[o + 1], row[o + 2]);
    auto sample = [&](std::size_t at) {
        const unsigned v = s.littleEndian ? row[at] | (row[at + 1] << 8) : (row[at] << 8) | row[at + 1];
        // The conversion to int drops the fraction: 15562 / 257 is 60.55 and gives 60.
        return int(v / 257.0);
    };
    return Picture::rgb(sample(o), sample(o + 2), sample(o + 4));
}

// The canvas is square, with this side; width, height and the two steps are what the preview is
// expected to choose for the shape.
struct ResultCase {
    std::string name;
    SubjectShape shape;
    int canvas;
    int width, height;
    std::int64_t columnStep, rowStep;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the case.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class ResultPreviewSizes : public ::testing::TestWithParam<ResultCase> {};

// Rows 0, step, 2 step... and columns 0, step, 2 step...; whatever falls
// outside the picture is dropped.
TEST_P(ResultPreviewSizes, SamplesEveryStepFromRowZero) {
    const ResultCase& c = GetParam();
    ResultPreview preview(describe(c.shape), c.canvas, c.canvas);
    ASSERT_EQ(preview.picture().width(), c.width);
    ASSERT_EQ(preview.picture().height(), c.height);
    std::vector<std::vector<std::uint8_t>> sampled;
    // Every row is passed in order, including those between the steps, as in a run over a whole
    // image.
    for (std::int64_t y = 0; y < c.shape.height; ++y) {
        std::vector<std::uint8_t> row = rowBytes(c.shape, y);
        preview.addRow(y, row, true);
        // Entry n of this list is image row n * rowStep. The row may be moved from here only
        // because addRow has already had it.
        if (y % c.rowStep == 0)
            sampled.push_back(std::move(row));
    }
    const Picture& p = preview.picture();
    for (int y = 0; y < p.height(); ++y)
        for (int x = 0; x < p.width(); ++x) {
            const std::int64_t column = x * c.columnStep;
            // White is what an unfilled pixel shows. With step 3, 1000 rows give 334 samples: in a
            // picture 380 high, rows 334 to 379 stay white, while in one 300 high the last 34
            // samples have no place. The bounds are tested first, so colourAt never reads past the
            // samples.
            const std::uint32_t want = std::size_t(y) < sampled.size() && column < c.shape.width
                                           ? colourAt(c.shape, sampled[std::size_t(y)], column)
                                           : Picture::rgb(255, 255, 255);
            if (p.pixel(x, y) != want) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") should show image column " << column
                              << ", row " << y * c.rowStep;
                // Stops at the first wrong pixel, since one wrong step could otherwise report many
                // thousands.
                return;
            }
        }
}

// The smaller ratio of canvas to image sets the scale, and it never enlarges: 100 x 80 stays as it
// is. For 4000 x 3000 on 230 the height is 3000 * 0.0575 = 172.5, cut to 172, and the step is 1 /
// 0.0575 = 17.39, rounded to 17.
std::vector<ResultCase> resultCases() {
    return {
        // Scale 0.0575: 230 x 172, both steps 17.
        {"Large8", {4000, 3000, 8, 3, true}, 230, 230, 172, 17, 17},
        {"Large16Big", {4000, 3000, 16, 3, false}, 230, 230, 172, 17, 17},
        {"Large16LittleAlpha", {4000, 3000, 16, 4, true}, 230, 230, 172, 17, 17},
        {"Small", {100, 80, 8, 3, true}, 230, 100, 80, 1, 1},
        {"SmallAlpha8", {100, 80, 8, 4, false}, 230, 100, 80, 1, 1},
        // Steps 3 from 2.63: a margin of unfilled columns and rows.
        {"RoundedUp", {1000, 1000, 16, 3, true}, 380, 380, 380, 3, 3},
        // Steps 3 from 3.33: more samples than room.
        {"RoundedDown", {1000, 1000, 8, 3, true}, 300, 300, 300, 3, 3},
    };
}

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Subjects, ResultPreviewSizes, ::testing::ValuesIn(resultCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ResultPreview, SixteenBitSamplesAreDividedBy257) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        TiffFile t = describe({2, 1, 16, 3, little});
        ResultPreview preview(t, 230, 230);
        // Two pixels whose values tell cutting from rounding: 256 / 257 must give 0, not 1, and
        // 65277 / 257 = 253.996 must give 253, not 254. The exact multiples 65535, 257 and 514
        // give 255, 1 and 2.
        const std::uint16_t samples[] = {65535, 257, 256, 0, 514, 65277};
        std::vector<std::uint8_t> row;
        for (std::uint16_t v : samples) {
            row.push_back(std::uint8_t(little ? v : v >> 8));
            row.push_back(std::uint8_t(little ? v >> 8 : v));
        }
        preview.addRow(0, row, true);
        EXPECT_EQ(preview.picture().pixel(0, 0), Picture::rgb(255, 1, 0));
        EXPECT_EQ(preview.picture().pixel(1, 0), Picture::rgb(0, 2, 253));
    }
}

// With previews off the rows are still counted, so switching them on in the
// middle of a file draws later rows in their own places.
TEST(ResultPreview, RowsNotDrawnStillCount) {
    const SubjectShape shape{460, 460, 8, 3, true};
    ResultPreview preview(describe(shape), 230, 230); // steps 2
    // The last argument says whether the row is drawn; here drawing starts at row 100.
    for (std::int64_t y = 0; y < shape.height; ++y)
        preview.addRow(y, rowBytes(shape, y), y >= 100);
    const Picture& p = preview.picture();
    EXPECT_EQ(p.pixel(3, 49), Picture::rgb(255, 255, 255)) << "row 98 was not drawn";
    // Image row 100 belongs in picture row 100 / 2 = 50, and picture column 3 shows image column
    // 6. Had the undrawn rows not been counted, row 100 would have landed at the top.
    EXPECT_EQ(p.pixel(3, 50), colourAt(shape, rowBytes(shape, 100), 6));
    EXPECT_EQ(p.pixel(229, 229), colourAt(shape, rowBytes(shape, 458), 458));
}

TEST(ResultPreview, DegenerateSubjectsGiveAnEmptyPicture) {
    // Either a side is zero already or scaling cuts it to zero: 1 x 1000 has scale 0.23 and a
    // width of 0.23, and 5000 x 1 has scale 0.046 and a height of 0.046.
    for (const SubjectShape& s : {SubjectShape{1, 1000, 8, 3, true}, SubjectShape{5000, 1, 16, 3, true},
                                  SubjectShape{0, 10, 8, 3, true}, SubjectShape{10, 0, 8, 3, true}}) {
        SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height);
        ResultPreview preview(describe(s), 230, 230);
        EXPECT_TRUE(preview.picture().isNull());
        // Rows still arrive when there is no picture to draw on, and addRow has to accept them; at
        // width 0 they are empty.
        for (std::int64_t y = 0; y < s.height; ++y)
            preview.addRow(y, rowBytes(s, y), true);
    }
}

} // namespace
} // namespace korvane
