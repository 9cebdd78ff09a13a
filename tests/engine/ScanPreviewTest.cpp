// The white card scan and the scaled preview, both read straight from files
// row by row.

#include "EngineTestSupport.h"

#include "equalize/Preview.h"
#include "tiff/IoError.h"
#include "tiff/TiffFile.h"

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

using fixtures::TiffSpec;

// Opens a file the writer made, as the white card loading does.
void openOrFail(TiffFile& tiff, const fs::path& file) {
    tiff.fi = file;
    ASSERT_FALSE(tiff.OpenTIFF()) << tiff.errstr;
    ASSERT_EQ(tiff.StripProblem().message, "");
}

// ---- Scan --------------------------------------------------------------------

using PixelFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int channel)>;

struct ScanCase {
    std::string name;
    std::int64_t width, height;
    int bits, samples;
    bool littleEndian;
    PixelFn pixel;
    double max, min;
    std::int64_t pxmax, pymax;
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.name; }

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, FindsTheGreenExtremesAndTheFirstBrightestPixel) {
    const ScanCase& c = GetParam();
    TempFolder folder;
    const TiffSpec spec = fixtures::imageSpec(c.width, c.height, c.bits, c.samples, c.littleEndian, c.pixel);
    fixtures::writeTiff(folder / "card.tif", spec);

    TiffFile card;
    openOrFail(card, folder / "card.tif");
    std::vector<std::int64_t> rows;
    FaultGuard reads;
    card.FindMaxLuminanceDisk([&](std::int64_t row) { rows.push_back(row); });

    EXPECT_EQ(card.MaxLuminance, c.max);
    EXPECT_EQ(card.MinLuminance, c.min);
    EXPECT_EQ(card.pxmax, c.pxmax);
    EXPECT_EQ(card.pymax, c.pymax);
    if (c.width > 0) {
        ASSERT_EQ(std::int64_t(rows.size()), c.height) << "one progress report per row";
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i], std::int64_t(i)) << "rows are numbered from 0";
    } else if (c.height > 0) {
        // Rows without pixels are not walked one by one: a file may claim
        // millions of them. The bar still ends full.
        EXPECT_EQ(rows, std::vector<std::int64_t>{c.height - 1});
    }
    EXPECT_LE(faults::largestRead(), std::size_t(card.BytesPerRow)) << "the scan reads one row at a time";
    EXPECT_TRUE(card.isOpen()) << "the stream stays open for the preview";
}

// Green g everywhere, red and blue 0, except where `at` says otherwise.
PixelFn greens(std::uint32_t g, std::vector<std::tuple<std::int64_t, std::int64_t, std::uint32_t>> at = {}) {
    return [g, at](std::int64_t x, std::int64_t y, int channel) -> std::uint32_t {
        if (channel != 1)
            return channel == 3 ? 0xFF : 0;
        for (const auto& [ax, ay, v] : at)
            if (ax == x && ay == y)
                return v;
        return g;
    };
}

std::vector<ScanCase> scanCases() {
    return {
        {"OneBrightPixel", 20, 5, 8, 3, true, greens(200, {{17, 3, 251}}), 251, 200, 17, 3},
        {"TieAcrossRowsTakesTheUpperRow", 10, 7, 8, 3, true, greens(100, {{1, 5, 180}, {8, 2, 180}}), 180,
         100, 8, 2},
        {"TieInOneRowTakesTheLeftmost", 10, 7, 8, 3, false,
         greens(100, {{6, 4, 180}, {2, 4, 180}, {9, 4, 180}}), 180, 100, 2, 4},
        {"MaximumInTheLastPixel", 9, 4, 16, 3, false, greens(1000, {{8, 3, 1001}}), 1001, 1000, 8, 3},
        {"OnlyGreenCounts", 8, 3, 8, 3, true,
         [](std::int64_t x, std::int64_t, int channel) -> std::uint32_t {
             if (x == 0)
                 return channel == 1 ? 0 : 255; // magenta: bright red and blue, no green
             return channel == 1 ? 50 : 0;
         },
         50, 0, 1, 0},
        {"AllZero", 6, 6, 8, 3, true, greens(0), 0, 0, 0, 0},
        {"AllZero16", 6, 6, 16, 3, false, greens(0), 0, 0, 0, 0},
        {"NoRows", 6, 0, 8, 3, true, greens(10), 0, 9999999.9, 0, 0},
        {"NoColumns", 0, 4, 16, 3, true, greens(10), 0, 9999999.9, 0, 0},
        // The bytes FF 00 are 65280 big-endian and 255 little-endian.
        {"BigEndianFF00", 5, 3, 16, 3, false, greens(0x00FF, {{3, 1, 0xFF00}}), 65280, 255, 3, 1},
        {"LittleEndianFF00", 5, 3, 16, 3, true, greens(0xFF00, {{3, 1, 0x00FF}}), 65280, 255, 0, 0},
        {"Top16", 5, 3, 16, 3, true, greens(65534, {{4, 2, 65535}, {0, 0, 7}}), 65535, 7, 4, 2},
        // The alpha sample is neither green nor part of the pixel step.
        {"Rgba8", 10, 3, 8, 4, true,
         [](std::int64_t x, std::int64_t y, int channel) -> std::uint32_t {
             return channel == 1 ? std::uint32_t(10 * x + y) : channel == 3 ? 255 : 0;
         },
         92, 0, 9, 2},
        {"Rgba16", 10, 3, 16, 4, false,
         [](std::int64_t x, std::int64_t y, int channel) -> std::uint32_t {
             return channel == 1 ? std::uint32_t(1000 * (9 - x) + y) : channel == 3 ? 65535 : 0;
         },
         9002, 0, 0, 2},
    };
}

INSTANTIATE_TEST_SUITE_P(Cards, Scan, ::testing::ValuesIn(scanCases()),
                         [](const auto& info) { return info.param.name; });

// A pattern scanned against a plain model of the scan: first strict maximum
// in reading order, minimum over every pixel.
TEST(Scan, MatchesAPlainModelOnAVariedCard) {
    for (const auto& [bits, samples, little] :
         {std::tuple{8, 3, true}, {16, 3, false}, {8, 4, false}, {16, 4, true}}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits, " << samples << " samples, "
                                          << (little ? "little" : "big") << "-endian");
        TempFolder folder;
        TiffSpec spec;
        spec.width = 37;
        spec.height = 23;
        spec.bits = bits;
        spec.samples = samples;
        spec.littleEndian = little;
        fixtures::writeTiff(folder / "card.tif", spec);

        double max = 0, min = 9999999.9;
        std::int64_t px = 0, py = 0;
        for (std::int64_t y = 0; y < spec.height; ++y)
            for (std::int64_t x = 0; x < spec.width; ++x) {
                const double g = fixtures::defaultPixel(x, y, 1, bits);
                min = std::min(min, g);
                if (g > max) {
                    max = g;
                    px = x;
                    py = y;
                }
            }

        TiffFile card;
        openOrFail(card, folder / "card.tif");
        card.FindMaxLuminanceDisk();
        EXPECT_EQ(card.MaxLuminance, max);
        EXPECT_EQ(card.MinLuminance, min);
        EXPECT_EQ(card.pxmax, px);
        EXPECT_EQ(card.pymax, py);
    }
}

// A file cut short inside its last row: the scan and the preview each find
// the short read instead of passing it off as zeros.
TEST(ScanAndPreview, TruncatedImageIsAnIoError) {
    TempFolder folder;
    TiffSpec spec;
    spec.width = 8;
    spec.height = 8;
    spec.pixelsBeforeDirectory = false;
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(spec);
    bytes.resize(bytes.size() - 5);
    writeBytes(folder / "image.tif", bytes);

    TiffFile tiff;
    tiff.fi = folder / "image.tif";
    ASSERT_FALSE(tiff.OpenTIFF());
    ASSERT_NE(tiff.StripProblem().message, "");
    EXPECT_THROW(tiff.FindMaxLuminanceDisk(), IoError) << "a short row must not pass as zeros";
    ASSERT_TRUE(tiff.isOpen());
    EXPECT_THROW(MakeScaledPictureDisk(tiff, 8, 8), IoError);
}

// ---- Scaled preview ------------------------------------------------------------

// A cheap pattern that tells rows and columns apart in every channel, so a
// preview pixel taken from the wrong row or column shows. 16-bit samples keep
// it in their high byte and vary their low byte too.
std::uint32_t pattern(std::int64_t x, std::int64_t y, int channel, int bits) {
    static constexpr std::uint32_t kx[] = {7, 11, 5, 3};
    static constexpr std::uint32_t ky[] = {13, 3, 17, 29};
    const std::uint32_t high =
        (std::uint32_t(x) * kx[channel] + std::uint32_t(y) * ky[channel] + 50u * std::uint32_t(channel)) &
        0xFF;
    if (bits == 8)
        return high;
    return (high << 8) | ((std::uint32_t(x) * 3 + std::uint32_t(y) * 5) & 0xFF);
}

void fillPatternRow(const TiffSpec& spec, std::int64_t y, std::span<std::uint32_t> samples) {
    const int n = spec.samples;
    for (std::int64_t x = 0; x < spec.width; ++x)
        for (int c = 0; c < n; ++c)
            samples[std::size_t(x * n + c)] = pattern(x, y, c, spec.bits);
}

// The preview as described: scale, truncated size, rounded steps; 8-bit
// images sample the step-th row counted from 1, 16-bit ones row 0, step, ...
struct PreviewModel {
    int width = 0, height = 0;
    std::int64_t columnStep = 0, rowStep = 0;

    PreviewModel(std::int64_t imageWidth, std::int64_t imageHeight, int spaceWidth, int spaceHeight) {
        const double scale = std::min(
            std::min(double(spaceWidth) / double(imageWidth), double(spaceHeight) / double(imageHeight)),
            1.0);
        width = int(double(imageWidth) * scale);
        height = int(double(imageHeight) * scale);
        if (width > 0 && height > 0) {
            columnStep = std::llround(double(imageWidth) / width);
            rowStep = std::llround(double(imageHeight) / height);
        }
    }

    // The image row drawn at picture row y, and the column at picture column x.
    std::int64_t imageRow(int y, int bits) const { return bits == 8 ? (y + 1) * rowStep - 1 : y * rowStep; }
    std::int64_t imageColumn(int x) const { return x * columnStep; }
};

std::uint32_t white() { return Picture::rgb(255, 255, 255); }

std::uint32_t expectedColour(std::int64_t x, std::int64_t y, int bits) {
    if (bits == 8)
        return Picture::rgb(int(pattern(x, y, 0, 8)), int(pattern(x, y, 1, 8)), int(pattern(x, y, 2, 8)));
    return Picture::rgb(int(pattern(x, y, 0, 16) / 257.0), int(pattern(x, y, 1, 16) / 257.0),
                        int(pattern(x, y, 2, 16) / 257.0));
}

struct PreviewCase {
    std::string name;
    std::int64_t imageWidth, imageHeight;
    int bits, samples;
    bool littleEndian;
    int spaceWidth, spaceHeight;
    int width, height;          // the picture
    std::int64_t filledColumns; // picture columns that receive a pixel
    std::int64_t filledRows;
};

void PrintTo(const PreviewCase& c, std::ostream* out) { *out << c.name; }

class Preview : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(Preview, SamplesTheRowsAndColumnsOfItsSteps) {
    const PreviewCase& c = GetParam();
    TempFolder folder;
    TiffSpec spec = fixtures::imageSpec(c.imageWidth, c.imageHeight, c.bits, c.samples, c.littleEndian);
    spec.row = [&spec](std::int64_t y, std::span<std::uint32_t> s) { fillPatternRow(spec, y, s); };
    fixtures::writeTiff(folder / "image.tif", spec);

    TiffFile tiff;
    openOrFail(tiff, folder / "image.tif");
    FaultGuard reads;
    const Picture picture = MakeScaledPictureDisk(tiff, c.spaceWidth, c.spaceHeight);
    EXPECT_LE(faults::largestRead(), std::size_t(tiff.BytesPerRow)) << "the preview reads one row at a time";

    ASSERT_EQ(picture.width(), c.width);
    ASSERT_EQ(picture.height(), c.height);
    const PreviewModel model(c.imageWidth, c.imageHeight, c.spaceWidth, c.spaceHeight);
    ASSERT_EQ(model.width, c.width) << "the model disagrees with the case";
    std::int64_t filledColumns = 0, filledRows = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const std::int64_t r = model.imageRow(y, c.bits);
        filledRows += r < c.imageHeight;
        for (int x = 0; x < picture.width(); ++x) {
            const std::int64_t col = model.imageColumn(x);
            if (y == 0)
                filledColumns += col < c.imageWidth;
            const std::uint32_t want =
                r < c.imageHeight && col < c.imageWidth ? expectedColour(col, r, c.bits) : white();
            if (picture.pixel(x, y) != want) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") should come from image column " << col
                              << ", row " << r << std::hex << ": 0x" << picture.pixel(x, y)
                              << " instead of 0x" << want;
                return;
            }
        }
    }
    EXPECT_EQ(filledColumns, c.filledColumns);
    EXPECT_EQ(filledRows, c.filledRows);
}

std::vector<PreviewCase> previewCases() {
    std::vector<PreviewCase> cases;
    auto both = [&](std::string name, std::int64_t iw, std::int64_t ih, int sw, int sh, int w, int h,
                    std::int64_t cols, std::int64_t rows8, std::int64_t rows16) {
        cases.push_back({name + "_8bit", iw, ih, 8, 3, true, sw, sh, w, h, cols, rows8});
        cases.push_back({name + "_16bitBig", iw, ih, 16, 3, false, sw, sh, w, h, cols, rows16});
    };
    // Steps 4: columns 0..996, rows 3..499 (8-bit) or 0..496 (16-bit).
    both("Wide1000x500In250", 1000, 500, 250, 250, 250, 125, 250, 125, 125);
    // 6000 * (230 / 6000) is just below 230; steps 26; the extra 16-bit row
    // and the columns past 229 are dropped.
    both("Large6000x4000In230", 6000, 4000, 230, 230, 229, 153, 229, 153, 153);
    both("Small100x80In300", 100, 80, 300, 300, 100, 80, 100, 80, 80);
    // Steps 3 from 3.33: 334 columns sampled, the first 300 drawn.
    both("Square1000In300", 1000, 1000, 300, 300, 300, 300, 300, 300, 300);
    // Steps 3 from 2.63: columns 334 to 379 stay white, and the rows from 333
    // (8-bit: rows 2, 5, ... 998) or 334 (16-bit: rows 0, 3, ... 999) on.
    both("Square1000In380", 1000, 1000, 380, 380, 380, 380, 334, 333, 334);
    cases.push_back({"Rgba8", 1000, 500, 8, 4, false, 250, 250, 250, 125, 250, 125});
    cases.push_back({"Rgba16", 100, 80, 16, 4, true, 300, 300, 100, 80, 100, 80});
    cases.push_back({"Rgb16Little", 1000, 500, 16, 3, true, 250, 250, 250, 125, 250, 125});
    cases.push_back({"OnePixelWide", 1, 100, 8, 3, true, 300, 300, 1, 100, 1, 100});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Preview, ::testing::ValuesIn(previewCases()),
                         [](const auto& info) { return info.param.name; });

// 16-bit samples become 8-bit by division by 257, truncated: in both byte orders.
TEST(Preview, SixteenBitSamplesAreDividedBy257AndTruncated) {
    const std::vector<std::array<std::uint32_t, 3>> samples = {
        {65535, 514, 257}, {256, 0, 65280}, {65277, 258, 1}};
    const std::vector<std::uint32_t> expected = {Picture::rgb(255, 2, 1), Picture::rgb(0, 0, 254),
                                                 Picture::rgb(253, 1, 0)};
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        TempFolder folder;
        TiffSpec spec;
        spec.width = 3;
        spec.height = 1;
        spec.bits = 16;
        spec.littleEndian = little;
        spec.pixel = [&](std::int64_t x, std::int64_t, int c) {
            return samples[std::size_t(x)][std::size_t(c)];
        };
        fixtures::writeTiff(folder / "image.tif", spec);
        TiffFile tiff;
        openOrFail(tiff, folder / "image.tif");
        const Picture picture = MakeScaledPictureDisk(tiff, 230, 230);
        ASSERT_EQ(picture.width(), 3);
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(picture.pixel(x, 0), expected[std::size_t(x)]) << "pixel " << x;
    }
}

// Images too small for the space give no picture at all instead of dividing by zero.
TEST(Preview, DegenerateSizesGiveAnEmptyPicture) {
    struct Case {
        const char* name;
        std::int64_t width, height;
        int spaceWidth, spaceHeight;
    };
    for (const Case& c : {Case{"OnePixelWideInSmallSpace", 1, 1000, 230, 230},
                          Case{"FlatLine", 5000, 1, 230, 230}, Case{"NoRows", 10, 0, 230, 230},
                          Case{"NoColumns", 0, 10, 230, 230}, Case{"NoSpace", 10, 10, 0, 0}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        TiffSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        fixtures::writeTiff(folder / "image.tif", spec);
        TiffFile tiff;
        openOrFail(tiff, folder / "image.tif");
        Picture picture;
        EXPECT_NO_THROW(picture = MakeScaledPictureDisk(tiff, c.spaceWidth, c.spaceHeight));
        EXPECT_TRUE(picture.isNull());
    }
}

} // namespace
} // namespace korvane::fixtures
