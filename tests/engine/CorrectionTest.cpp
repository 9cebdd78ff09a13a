// The correction of a subject's strip against a white card, checked through
// an independent reader against a plain model of the factor and the corrected sample.

#include "EngineTestSupport.h"

#include "equalize/Equalize.h"
#include "tiff/IoError.h"
#include "tiff/RowsAhead.h"
#include "tiff/TiffFile.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

using fixtures::TiffSpec;
using PixelFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int channel)>;

// ---- The model -----------------------------------------------------------------

// The factor by which a card sample w falls short of the target, never below
// 1; a card sample of 0 lifts every positive sample to the top.
double modelFactor(double target, double w) {
    // Dividing by 0 has to be avoided here. A positive target gives infinity, which carries every
    // positive sample past the top; a target of 0 gives 1, since 0 / 0 would be NaN.
    if (w == 0.0)
        return target > 0.0 ? std::numeric_limits<double>::infinity() : 1.0;
    // The lower bound of 1 means a correction never darkens: target 150 over a card sample of 200
    // is 0.75 and becomes 1.
    return std::max(target / w, 1.0);
}

// Cuts the fraction off instead of rounding and holds the result at the top: v = 200 with f =
// 1.273 gives 254.6, stored as 254.
std::uint32_t modelSample(std::uint32_t v, double f, double top) {
    // Black must leave before the multiplication. An infinite factor times 0 is NaN, every
    // comparison with NaN is false, and the last line would then return the top instead of 0.
    if (v == 0)
        return 0;
    const double product = f * double(v);
    // The comparison comes before the cast because converting a double beyond the range of
    // uint32_t, infinity included, is undefined. A product equal to the top takes the second
    // branch, with the same result.
    return product < top ? std::uint32_t(product) : std::uint32_t(top);
}

// ---- Fixtures ----------------------------------------------------------------

using fixtures::imageSpec;

// Every pixel the same; an alpha sample, if any, is 77 (or 7777).
PixelFn uniform(std::array<std::uint32_t, 3> rgb) {
    // The colour is captured by value because the returned function outlives this call; it is
    // stored in a spec and asked for pixels later.
    return [rgb](std::int64_t, std::int64_t, int c) -> std::uint32_t {
        return c < 3 ? rgb[std::size_t(c)] : 77;
    };
}

// Green from a list per column; red and blue vary and must not matter.
PixelFn cardColumns(std::vector<std::uint32_t> greens) {
    // The list repeats across the width, so {180, 90, 120} gives column 3 the green 180 again, and
    // every row has the same greens. It must hold at least one value, as its size is the divisor
    // of the remainder.
    return [greens](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        if (c == 1)
            return greens[std::size_t(x) % greens.size()];
        // The mask keeps red and blue within 8 bits, so the same pattern fits cards of either
        // depth. Pixel (1, 0) gets red 37 and blue 37 + 202 = 239.
        return std::uint32_t(x * 37 + y * 11 + c * 101) & 0xFF;
    };
}

// The default pattern with green kept above 0.
PixelFn positiveGreens(int bits) {
    // Raising a green of 0 to 1 keeps the card's minimum positive, so no pixel of such a card
    // takes the infinite factor. The other channels pass through as they are.
    return [bits](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        const std::uint32_t v = fixtures::defaultPixel(x, y, c, bits);
        return c == 1 && v == 0 ? 1 : v;
    };
}

// The bytes only have to be recognisable, not a usable profile. They wrap at 256 (index 8 gives
// 235, index 9 gives 264 - 256 = 8), and as 29 is odd, no two of the 37 are equal.
std::vector<std::uint8_t> iccBlob() {
    std::vector<std::uint8_t> icc(37);
    for (std::size_t i = 0; i < icc.size(); ++i)
        icc[i] = std::uint8_t(i * 29 + 3);
    return icc;
}

// The red, green and blue expected at one pixel of the output, written as plain numbers so that
// they do not depend on the model functions. Alpha is compared only in the loop over the whole
// image.
struct PixelCheck {
    std::int64_t x, y;
    std::array<std::uint32_t, 3> rgb;
};

// One row of the table below, filled by position, so the order of the fields matters to every
// entry. Fields left off the end keep their defaults, and an empty optional means that there is no
// such check, or no fixed target.
struct CorrectionCase {
    std::string name;
    TiffSpec subject;
    TiffSpec card;
    // Where the target lies between the card's smallest green (0) and its largest (1); values
    // above 1 go beyond the largest. It has no effect when target is set.
    double amount = 1.0;
    std::optional<double> target; // instead of the card's own levels
    std::vector<PixelCheck> checks;
    // Set where every factor comes to 1; the output must then equal the subject byte for byte,
    // strip included.
    bool stripUnchanged = false;
    // Worked out by hand, beside the model's figures.
    std::optional<std::uint64_t> clipped = {};
    std::optional<double> largestFactor = {};
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CorrectionCase. A failure then shows the case's name rather than a dump of the struct.
void PrintTo(const CorrectionCase& c, std::ostream* out) { *out << c.name; }

struct Files {
    fs::path subject, card, output;
};

// Opens subject and card as a run does, copies the subject to the output and
// corrects the copy in place.
using CancelQuery = std::function<bool()>;
using RowSink = std::function<void(std::int64_t row, std::span<const std::uint8_t> bytes)>;

// The caller owns both TiffFile objects, so a test can inspect them afterwards or pass the same
// card again. The callbacks and stats may be left out. The checks in here are EXPECT, not ASSERT,
// because ASSERT can only return from a function without a result; a failed opening is recorded
// and the code goes on.
Outcome correct(const Files& f, double target, TiffFile& subject, TiffFile& card,
                const CancelQuery& cancel = {}, const RowSink& sink = {}, const RowProgress& progress = {},
                CorrectionStats* stats = nullptr) {
    // The paths have to be set before OpenTIFF, which takes no argument and reports failure by
    // returning true, with its message in errstr.
    subject.fi = f.subject;
    card.fi = f.card;
    EXPECT_FALSE(subject.OpenTIFF()) << subject.errstr;
    EXPECT_FALSE(card.OpenTIFF()) << card.errstr;
    fs::copy_file(f.subject, f.output, fs::copy_options::overwrite_existing);
    // The stream is opened on the finished copy for reading and writing, so the header, the
    // directory and the ICC profile are already in place and only samples need to be replaced.
    BinaryStream out(f.output, BinaryStream::Mode::ReadWrite);
    // The copied header still declares the subject's byte order, so 16-bit samples written in
    // another order would be read back with their bytes swapped.
    out.setLittleEndian(subject.LittleEndian);
    // Turns the three optional functions into the observer that the engine calls. It holds
    // references to the parameters of correct, so it must not outlive this call. Each function is
    // tested before use, because calling an empty std::function throws.
    struct Calls : CorrectionObserver {
        const CancelQuery& cancel;
        const RowSink& sink;
        const RowProgress& progress;
        Calls(const CancelQuery& c, const RowSink& s, const RowProgress& p)
            : cancel(c), sink(s), progress(p) {}
        void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) override {
            if (sink)
                sink(row, bytes);
        }
        void rowWritten(std::int64_t row) override {
            if (progress)
                progress(row);
        }
        // With no query given this answers false, so the run goes through to the last row.
        bool cancelRequested() override { return cancel && cancel(); }
    } calls(cancel, sink, progress);
    // Takes the figures when the caller did not ask for them, as the engine is handed a reference
    // and needs an object to fill.
    CorrectionStats unused;
    const Outcome outcome = EqualizeImageDisk(subject, card, target, out, calls, stats ? *stats : unused);
    // Closed before returning, since the tests open the output again through a reader of their own
    // as soon as this call is over.
    out.close();
    return outcome;
}

// Carries only the parameter; each test makes its own folder and files, so the cases share no
// state.
class Correction : public ::testing::TestWithParam<CorrectionCase> {};

// Writes subject and card, corrects a copy, and compares it in three ways: every sample against
// the model, chosen pixels and figures against numbers worked out by hand, and every byte outside
// the strip against the subject. The expected values come from the files as the independent reader
// sees them, not from the engine.
TEST_P(Correction, MatchesTheModelAndKeepsEveryOtherByte) {
    const CorrectionCase& c = GetParam();
    TempFolder folder;
    const Files files{folder / "subject.tif", folder / "card.tif", folder / "out.tif"};
    TiffSpec subjectSpec = c.subject;
    subjectSpec.iccProfile = iccBlob();
    const fixtures::TiffLayout layout = fixtures::writeTiff(files.subject, subjectSpec);
    fixtures::writeTiff(files.card, c.card);

    const DecodedImage in = readIndependently(files.subject);
    const DecodedImage card = readIndependently(files.card);
    // The start value for min only has to lie above every possible sample, and the largest 16-bit
    // one is 65535.
    double max = 0, min = 9999999.9;
    for (std::uint32_t y = 0; y < card.height; ++y)
        for (std::uint32_t x = 0; x < card.width; ++x) {
            max = std::max<double>(max, card.at(x, y, 1));
            min = std::min<double>(min, card.at(x, y, 1));
        }
    // With greens from 100 to 200 and an amount of 1.5 this gives 100 + 100 * 1.5 = 250, above the
    // brightest card sample.
    const double target = c.target ? *c.target : min + (max - min) * c.amount;

    TiffFile subjectFile, cardFile;
    CorrectionStats stats;
    ASSERT_EQ(correct(files, target, subjectFile, cardFile, {}, {}, {}, &stats), Outcome::Written);

    const DecodedImage out = readIndependently(files.output);
    // The size and layout are asserted first, because the loops below index the output by the
    // subject's width, height and channels.
    ASSERT_EQ(out.width, in.width);
    ASSERT_EQ(out.height, in.height);
    ASSERT_EQ(out.bits, in.bits);
    ASSERT_EQ(out.samples, in.samples);
    const double top = in.bits == 8 ? 255.0 : 65535.0;
    int mismatches = 0;
    std::uint64_t clipped = 0;
    double largestFactor = 1.0;
    for (std::uint32_t y = 0; y < in.height; ++y)
        for (std::uint32_t x = 0; x < in.width; ++x) {
            const double f = modelFactor(target, card.at(x, y, 1));
            largestFactor = std::max(largestFactor, f);
            for (int ch = 0; ch < 3; ++ch) {
                const std::uint32_t v = in.at(x, y, ch);
                // Counts a sample only if the correction brings it to the top: 204 under a factor
                // of 2.5 counts, while 255 was there before and does not. The loop over three
                // channels leaves alpha out.
                clipped += v < top && modelSample(v, f, top) == top;
            }
        }
    // A card sample of 0 is reported as the cap: no larger factor changes any sample.
    largestFactor = std::min(largestFactor, 65536.0);
    EXPECT_EQ(stats.clipped, clipped);
    // Compared without tolerance, so the engine must arrive at exactly the same double as target /
    // w, or at the cap.
    EXPECT_EQ(stats.largestFactor, largestFactor);
    // Three samples a pixel even when the subject has alpha, so a share of clipped samples refers
    // to colour alone.
    EXPECT_EQ(stats.samples, std::uint64_t(in.width) * in.height * 3);
    if (c.clipped) {
        EXPECT_EQ(stats.clipped, *c.clipped);
    }
    // A second opinion beside the model: an error made alike in the model and the engine would
    // pass the comparison above but not this one.
    if (c.largestFactor) {
        EXPECT_DOUBLE_EQ(stats.largestFactor, *c.largestFactor);
    }
    // Stops after the pixel in which the fifth mismatch falls, so a wholly wrong image gives a few
    // readable failures instead of one for every sample.
    for (std::uint32_t y = 0; y < in.height && mismatches < 5; ++y)
        for (std::uint32_t x = 0; x < in.width && mismatches < 5; ++x) {
            const double f = modelFactor(target, card.at(x, y, 1));
            for (int ch = 0; ch < in.samples; ++ch) {
                // Alpha is expected exactly as it was in the subject, whatever the factor of its
                // pixel.
                const std::uint32_t want = ch == 3 ? in.at(x, y, 3) : modelSample(in.at(x, y, ch), f, top);
                if (out.at(x, y, ch) != want) {
                    ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << out.at(x, y, ch)
                                  << " instead of " << want << " (subject " << in.at(x, y, ch)
                                  << ", card green " << card.at(x, y, 1) << ", target " << target << ")";
                    ++mismatches;
                }
            }
        }
    for (const PixelCheck& p : c.checks)
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(out.at(std::uint32_t(p.x), std::uint32_t(p.y), ch), p.rgb[std::size_t(ch)])
                << "(" << p.x << ", " << p.y << ") channel " << ch;
    EXPECT_EQ(out.icc, subjectSpec.iccProfile) << "the ICC profile travels with the copy";

    // Only the strip may differ; the header keeps the subject's byte order.
    const std::vector<std::uint8_t> before = readBytes(files.subject);
    const std::vector<std::uint8_t> after = readBytes(files.output);
    // Both files must have the same length before they are walked with one index; a longer or
    // shorter output is a failure in itself.
    ASSERT_EQ(after.size(), before.size());
    const std::size_t stripBegin = layout.stripOffset, stripEnd = layout.stripOffset + layout.stripBytes;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (i < stripBegin || i >= stripEnd) {
            // ASSERT ends the test at the first differing byte, as shifted content would otherwise
            // report nearly every byte that follows.
            ASSERT_EQ(after[i], before[i]) << "byte " << i << " lies outside the strip";
        }
    if (c.stripUnchanged) {
        EXPECT_EQ(after, before) << "every factor is 1";
    }
}

// Each entry gives the name, subject, card, amount, target, pixel checks, and then the optional
// figures. An empty target takes the level from the card's greens and the amount. Entries without
// pixel checks rest on the model alone.
std::vector<CorrectionCase> correctionCases() {
    std::vector<CorrectionCase> cases;
    // Card greens 180, 90, 120 per column: 100 % lifts them all to 180.
    cases.push_back({"HundredPercent8",
                     imageSpec(3, 4, 8, 3, true, uniform({100, 60, 200})),
                     imageSpec(3, 4, 8, 3, false, cardColumns({180, 90, 120})),
                     1.0,
                     {},
                     {{0, 0, {100, 60, 200}}, {1, 2, {200, 120, 255}}, {2, 3, {150, 90, 255}}}});
    // At an amount of 0 the target is the card's smallest green. No card sample lies below it, so
    // target / w is at most 1 everywhere and no sample may change.
    cases.push_back({"ZeroPercent8",
                     imageSpec(9, 7, 8, 3, true),
                     imageSpec(9, 7, 8, 3, true, positiveGreens(8)),
                     0.0,
                     {},
                     {},
                     true});
    // The same with two bytes a sample and the two files in opposite byte orders: a card sample
    // read with its bytes swapped could fall below the target and change the strip.
    cases.push_back({"ZeroPercent16",
                     imageSpec(9, 7, 16, 3, false),
                     imageSpec(9, 7, 16, 3, true, positiveGreens(16)),
                     0.0,
                     {},
                     {},
                     true});
    // Max 240, min 160, 50 %: target 200; a card green of 100 doubles, blue clips.
    cases.push_back({"HalfwayTarget",
                     imageSpec(2, 2, 8, 3, true, uniform({50, 100, 130})),
                     imageSpec(2, 2, 8, 3, true, cardColumns({100, 240})),
                     0.5,
                     160.0 + (240.0 - 160.0) * 0.5,
                     {{0, 0, {100, 200, 255}}, {1, 1, {50, 100, 130}}}});
    // 1.273 * 200 = 254.6 is stored as 254, not rounded to 255.
    cases.push_back({"Truncates8",
                     imageSpec(1, 1, 8, 3, true, uniform({200, 200, 100})),
                     imageSpec(1, 1, 8, 3, true, cardColumns({100})),
                     1.0,
                     127.3,
                     {{0, 0, {254, 254, 127}}}});
    // 51471 * 1.273 is 65522.58, stored as 65522 where rounding would give 65523.
    cases.push_back({"Truncates16",
                     imageSpec(1, 1, 16, 3, false, uniform({51471, 1000, 0})),
                     imageSpec(1, 1, 16, 3, false, cardColumns({1000})),
                     1.0,
                     1273.0,
                     {{0, 0, {65522, 1273, 0}}}});
    // The bare factors would be 150 / 200 = 0.75 and 150 / 250 = 0.6; both are held at 1, so the
    // subject stays as it is.
    cases.push_back({"CardBrighterThanTarget",
                     imageSpec(2, 1, 8, 3, true, uniform({10, 20, 30})),
                     imageSpec(2, 1, 8, 3, true, cardColumns({200, 250})),
                     1.0,
                     150.0,
                     {{0, 0, {10, 20, 30}}, {1, 0, {10, 20, 30}}}});
    // The target is 250, so the columns have factors 1.25 and 2.5. In the second, 200 would become
    // 500 and stops at 255, while 40 becomes 100.
    cases.push_back({"AmountAbove100",
                     imageSpec(2, 1, 8, 3, true, uniform({100, 200, 40})),
                     imageSpec(2, 1, 8, 3, true, cardColumns({200, 100})),
                     1.5,
                     {},
                     {{0, 0, {125, 250, 50}}, {1, 0, {250, 255, 100}}}});
    // Column 0 has a card green of 0: the 10 goes to the top and the zeros beside it stay 0.
    // Column 1 has factor 1 and is untouched.
    cases.push_back({"CardGreenZero8",
                     imageSpec(2, 2, 8, 3, true, uniform({0, 10, 0})),
                     imageSpec(2, 2, 8, 3, true, cardColumns({0, 100})),
                     1.0,
                     100.0,
                     {{0, 1, {0, 255, 0}}, {1, 1, {0, 10, 0}}}});
    cases.push_back({"CardGreenZero16",
                     imageSpec(2, 2, 16, 3, false, uniform({0, 10, 0})),
                     imageSpec(2, 2, 16, 3, true, cardColumns({0, 100})),
                     1.0,
                     100.0,
                     {{0, 0, {0, 65535, 0}}, {1, 0, {0, 10, 0}}}});
    // Smallest and largest green are both 0, and so is the target. This is the 0 / 0 case, which
    // must count as a factor of 1 and not lift anything.
    cases.push_back({"CardAllZeroTargetZero",
                     imageSpec(4, 3, 8, 3, true),
                     imageSpec(4, 3, 8, 3, true, cardColumns({0})),
                     1.0,
                     {},
                     {},
                     true});
    // Red and blue of the card vary from pixel to pixel; green alone decides.
    cases.push_back({"CardRedAndBlueIgnored",
                     imageSpec(6, 5, 8, 3, true, uniform({10, 20, 30})),
                     imageSpec(6, 5, 8, 3, true, cardColumns({100})),
                     1.0,
                     200.0,
                     {{0, 0, {20, 40, 60}}, {5, 4, {20, 40, 60}}, {3, 2, {20, 40, 60}}}});
    // The factors are 32768 / 16384 = 2 and 1. Doubled, 40000 passes 65535 and is held there.
    cases.push_back({"Sixteen",
                     imageSpec(2, 2, 16, 3, true, uniform({1000, 40000, 16000})),
                     imageSpec(2, 2, 16, 3, true, cardColumns({16384, 32768})),
                     1.0,
                     {},
                     {{0, 0, {2000, 65535, 32000}}, {1, 0, {1000, 40000, 16000}}}});
    // Runs through all four pairings of byte order, since subject and card each have to be decoded
    // by their own header and the result written in the subject's order.
    for (bool subjectLittle : {true, false})
        for (bool cardLittle : {true, false}) {
            const std::string name = std::string("Subject") + (subjectLittle ? "Little" : "Big") + "Card" +
                                     (cardLittle ? "Little" : "Big");
            cases.push_back({name + "16",
                             imageSpec(23, 11, 16, 3, subjectLittle),
                             imageSpec(23, 11, 16, 3, cardLittle, positiveGreens(16)),
                             0.8,
                             {},
                             {}});
        }
    // The factor is a ratio of two card levels, so the card's depth cancels out: 200 / 100 doubles
    // a 16-bit sample just as 50000 / 25000 doubles an 8-bit one in the next case.
    cases.push_back({"Card8Subject16",
                     imageSpec(2, 2, 16, 3, false, uniform({30000, 1000, 40000})),
                     imageSpec(2, 2, 8, 3, true, cardColumns({200, 100})),
                     1.0,
                     {},
                     {{0, 0, {30000, 1000, 40000}}, {1, 0, {60000, 2000, 65535}}}});
    cases.push_back({"Card16Subject8",
                     imageSpec(2, 2, 8, 3, true, uniform({100, 10, 200})),
                     imageSpec(2, 2, 16, 3, false, cardColumns({50000, 25000})),
                     1.0,
                     {},
                     {{0, 0, {100, 10, 200}}, {1, 1, {200, 20, 255}}}});
    // From here to AlphaBoth16 subject and card have three or four samples a pixel in different
    // combinations. Stepping through both rows with one stride would pair a pixel with the wrong
    // card green from the second column on.
    cases.push_back({"AlphaSubject8",
                     imageSpec(13, 6, 8, 4, true),
                     imageSpec(13, 6, 8, 3, true, positiveGreens(8)),
                     1.0,
                     {},
                     {}});
    cases.push_back({"AlphaSubject16",
                     imageSpec(13, 6, 16, 4, false),
                     imageSpec(13, 6, 16, 3, true, positiveGreens(16)),
                     1.0,
                     {},
                     {}});
    cases.push_back({"AlphaCard8",
                     imageSpec(13, 6, 8, 3, false),
                     imageSpec(13, 6, 8, 4, true, positiveGreens(8)),
                     1.0,
                     {},
                     {}});
    cases.push_back({"AlphaBoth16",
                     imageSpec(13, 6, 16, 4, true),
                     imageSpec(13, 6, 16, 4, false, positiveGreens(16)),
                     1.0,
                     {},
                     {}});
    // Both files have four samples but differ in depth, so their rows differ in bytes. The card
    // does without positiveGreens, so a green of 0 in its pattern would count as it is.
    cases.push_back(
        {"AlphaSubject16Card8", imageSpec(31, 9, 16, 4, true), imageSpec(31, 9, 8, 4, false), 0.73, {}, {}});
    cases.push_back(
        {"CardWithZeros", imageSpec(31, 9, 8, 3, false), imageSpec(31, 9, 8, 3, true), 1.0, {}, {}});
    // Card greens 100, 200, 250 under a target of 250: factors 2.5, 1.25 and 1.
    // Red sits at the top already and alpha too: neither counts. Green 204
    // clips under 2.5 and lands exactly on the top under 1.25 (both count);
    // blue 102 reaches the top exactly under 2.5 (counts). 2 pixels a column.
    auto atTop = [](std::uint32_t top, std::uint32_t green, std::uint32_t blue) -> PixelFn {
        return [=](std::int64_t, std::int64_t, int c) -> std::uint32_t {
            return c == 0 || c == 3 ? top : c == 1 ? green : blue;
        };
    };
    // Each row has two clipped samples in the first column (green and blue), one in the second
    // (green) and none in the third; over two rows that makes 6.
    cases.push_back({"AlreadyAtTopNotCounted8",
                     imageSpec(3, 2, 8, 4, true, atTop(255, 204, 102)),
                     imageSpec(3, 2, 8, 3, true, cardColumns({100, 200, 250})),
                     1.0,
                     250.0,
                     {{0, 0, {255, 255, 255}}, {1, 1, {255, 255, 127}}, {2, 0, {255, 204, 102}}},
                     false,
                     6,
                     2.5});
    // The same ratios at 16 bits: 64250 / 25700 = 2.5 and 64250 / 51400 = 1.25. Blue 26214 reaches
    // 65535 exactly under the first and is cut from 32767.5 to 32767 under the second.
    cases.push_back({"AlreadyAtTopNotCounted16",
                     imageSpec(3, 2, 16, 4, false, atTop(65535, 52428, 26214)),
                     imageSpec(3, 2, 16, 3, true, cardColumns({25700, 51400, 64250})),
                     1.0,
                     64250.0,
                     {{0, 0, {65535, 65535, 65535}}, {1, 1, {65535, 65535, 32767}}},
                     false,
                     6,
                     2.5});
    // Nothing reaches the top: the largest factor is the darkest card green's.
    cases.push_back({"NothingClipped",
                     imageSpec(4, 3, 8, 3, true, uniform({10, 20, 30})),
                     imageSpec(4, 3, 8, 3, true, cardColumns({160, 200, 80, 240})),
                     1.0,
                     240.0,
                     {{2, 1, {30, 60, 90}}},
                     false,
                     0,
                     3.0});
    return cases;
}

// The case name becomes part of the test's name, so names in the table must be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, Correction, ::testing::ValuesIn(correctionCases()),
                         [](const auto& info) { return info.param.name; });

// ---- The report of a correction --------------------------------------------------

// Figures as people read them: a factor to two decimals, a share to one, and
// never "0.0 %" or "100.0 %" for some but not all.
TEST(CorrectionReport, ReadsAsPeopleReadFigures) {
    // The edges are the shares that rounding would falsify: 1 of 100000 is 0.001 % and reads "<
    // 0.1 %", 99999 of 100000 is 99.999 % and reads "> 99.9 %". Only 0 and the full count may read
    // as none and 100 %.
    const struct {
        double factor;
        std::uint64_t clipped, samples;
        const char* text;
    } lifts[] = {
        {1.0, 0, 300, "lifted up to × 1.00, no samples clipped"},
        {1.5, 3, 1000, "lifted up to × 1.50, 0.3 % of samples clipped"},
        {1.5238, 146, 1000, "lifted up to × 1.52, 14.6 % of samples clipped"},
        {1.999, 1, 100000, "lifted up to × 2.00, < 0.1 % of samples clipped"},
        {2.0, 1, 1000, "lifted up to × 2.00, 0.1 % of samples clipped"},
        {3.0, 99999, 100000, "lifted up to × 3.00, > 99.9 % of samples clipped"},
        {65536.0, 12, 12, "lifted up to × 65536.00, 100 % of samples clipped"},
    };
    for (const auto& c : lifts)
        EXPECT_EQ(msg::liftAndClip(c.factor, c.clipped, c.samples), c.text);

    // The limit is shown with just the decimals it needs, from "5 %" to "2.25 %", and a tiny one
    // such as 0.00001 must not turn into exponent notation.
    const struct {
        std::uint64_t clipped, samples;
        double limit;
        const char* text;
    } refusals[] = {
        {146, 1000, 5.0, "The correction would clip 14.6 % of the samples, more than the 5 % allowed."},
        {1, 100000, 0.0, "The correction would clip < 0.1 % of the samples, more than the 0 % allowed."},
        {25, 1000, 2.25, "The correction would clip 2.5 % of the samples, more than the 2.25 % allowed."},
        // Rounded to one decimal the figure would not show that it is above the limit.
        {501, 10000, 5.0, "The correction would clip 5.01 % of the samples, more than the 5 % allowed."},
        {3, 2000, 0.1, "The correction would clip 0.15 % of the samples, more than the 0.1 % allowed."},
        {7, 7, 99.5, "The correction would clip 100 % of the samples, more than the 99.5 % allowed."},
        {1, 1000, 0.00001,
         "The correction would clip 0.1 % of the samples, more than the 0.00001 % allowed."},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(msg::clipsTooMuch(c.clipped, c.samples, c.limit), c.text);
}

// ---- The loop around the kernel ------------------------------------------------

struct RowLog {
    // One list for each callback, so that a row missing from either, or out of order, shows up.
    // The entries of bytes run parallel to sunk.
    std::vector<std::int64_t> sunk, written;
    std::vector<std::vector<std::uint8_t>> bytes;
};

TEST(CorrectionLoop, HandsEachRowOverAsItIsWritten) {
    TempFolder folder;
    const Files files{folder / "subject.tif", folder / "card.tif", folder / "out.tif"};
    // The subject is big-endian at 16 bits and the card little-endian, so bytes handed over in any
    // other order than the file's would not match below.
    const fixtures::TiffLayout layout = fixtures::writeTiff(files.subject, imageSpec(7, 10, 16, 3, false));
    fixtures::writeTiff(files.card, imageSpec(7, 10, 16, 3, true, positiveGreens(16)));

    RowLog log;
    TiffFile subject, card;
    ASSERT_EQ(correct(
                  files, 60000.0, subject, card, [] { return false; },
                  [&](std::int64_t row, std::span<const std::uint8_t> bytes) {
                      log.sunk.push_back(row);
                      // The bytes are copied because the span only refers to memory that belongs
                      // to the caller of the sink.
                      log.bytes.emplace_back(bytes.begin(), bytes.end());
                  },
                  [&](std::int64_t row) { log.written.push_back(row); }),
              Outcome::Written);
    const std::vector<std::uint8_t> out = readBytes(files.output);
    // Asserted before the loop, which indexes both logs up to 9.
    ASSERT_EQ(log.sunk.size(), 10u);
    ASSERT_EQ(log.written.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(log.sunk[i], std::int64_t(i));
        EXPECT_EQ(log.written[i], std::int64_t(i));
        // Rows lie one after another in the strip without gaps, so row i starts i * rowBytes after
        // the strip's offset.
        const auto row = out.begin() + std::ptrdiff_t(layout.stripOffset + i * layout.rowBytes);
        EXPECT_TRUE(
            std::equal(log.bytes[i].begin(), log.bytes[i].end(), row, row + std::ptrdiff_t(layout.rowBytes)))
            << "row " << i << " reaches the sink in the file's byte order";
    }
}

// A cancel that arrives while row 4 is being shown stops before row 5: rows 0
// to 4 are corrected, the rest keep the subject's samples.
TEST(CorrectionLoop, CancelKeepsTheRowsWrittenBefore) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits");
        TempFolder folder;
        const Files files{folder / "subject.tif", folder / "card.tif", folder / "out.tif"};
        fixtures::writeTiff(files.subject, imageSpec(5, 10, bits, 3, true, uniform({10, 20, 30})));
        // A card green of 50 under the target of 100 gives a factor of 2 everywhere: a corrected
        // row shows green 40 and an untouched one 20.
        fixtures::writeTiff(files.card, imageSpec(5, 10, bits, 3, false, cardColumns({50})));

        bool cancel = false;
        std::vector<std::int64_t> sunk;
        TiffFile subject, card;
        // The flag is raised in the progress callback of row 4, after that row was written, and
        // stays raised. The outcome must say Cancelled even though half of the image was
        // corrected.
        EXPECT_EQ(correct(
                      files, 100.0, subject, card, [&] { return cancel; },
                      [&](std::int64_t row, std::span<const std::uint8_t>) { sunk.push_back(row); },
                      [&](std::int64_t row) { cancel = cancel || row == 4; }),
                  Outcome::Cancelled);
        EXPECT_EQ(sunk, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
        const DecodedImage out = readIndependently(files.output);
        for (std::uint32_t y = 0; y < 10; ++y)
            for (std::uint32_t x = 0; x < 5; ++x)
                EXPECT_EQ(out.at(x, y, 1), y < 5 ? 40u : 20u) << "(" << x << ", " << y << ")";
    }
}

// A row of the subject takes 2000 * 4 * 2 = 16000 bytes and the image 640000, so reading it whole
// would stand out clearly from reading in slots.
TEST(CorrectionLoop, StreamsRowByRow) {
    TempFolder folder;
    const Files files{folder / "subject.tif", folder / "card.tif", folder / "out.tif"};
    fixtures::writeTiff(files.subject, imageSpec(2000, 40, 16, 4, true));
    fixtures::writeTiff(files.card, imageSpec(2000, 40, 8, 3, false, positiveGreens(8)));
    TiffFile subject, card;
    subject.fi = files.subject;
    card.fi = files.card;
    ASSERT_FALSE(subject.OpenTIFF());
    ASSERT_FALSE(card.OpenTIFF());
    fs::copy_file(files.subject, files.output);
    BinaryStream out(files.output, BinaryStream::Mode::ReadWrite);
    // Set up after both files are opened and the copy is made, directly before the correction
    // whose largest read is checked.
    FaultGuard reads;
    ASSERT_EQ(EqualizeImageDisk(subject, card, 200.0, out), Outcome::Written);
    // Rows are read a slot at a time, never the image at once.
    EXPECT_LE(faults::largestRead(), RowsAhead::mostReadAtOnce(std::size_t(subject.BytesPerRow)));
    // Holds independently of the slot size: should mostReadAtOnce ever grow to a whole image, the
    // check above would still pass and this one would not.
    EXPECT_LT(faults::largestRead(), std::size_t(subject.BytesPerRow * subject.ImageHeight));
}

// One card stream serves every subject: each correction starts from the
// card's first row again.
TEST(CorrectionLoop, ReusesTheCardForTheNextSubject) {
    // Both subjects are to be doubled, as the card's green is 100 and the target 200. They differ
    // in depth and byte order, so nothing kept from the first may leak into the second.
    TempFolder folder;
    fixtures::writeTiff(folder / "card.tif", imageSpec(4, 3, 8, 3, true, cardColumns({100})));
    fixtures::writeTiff(folder / "a.tif", imageSpec(4, 3, 8, 3, true, uniform({10, 20, 30})));
    fixtures::writeTiff(folder / "b.tif", imageSpec(4, 3, 16, 3, false, uniform({1000, 2000, 3000})));
    // Declared outside the loop, so the second round starts with objects that have already been
    // through a complete correction.
    TiffFile card, subject;
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        const Files files{folder / (std::string(name) + ".tif"), folder / "card.tif",
                          folder / (std::string(name) + "_out.tif")};
        ASSERT_EQ(correct(files, 200.0, subject, card), Outcome::Written);
        const DecodedImage out = readIndependently(files.output);
        const DecodedImage in = readIndependently(files.subject);
        // Blue goes from 30 to 60 and from 3000 to 6000, well below the top at either depth, so
        // plain doubling is the right expectation.
        for (std::uint32_t y = 0; y < 3; ++y)
            EXPECT_EQ(out.at(3, y, 2), 2 * in.at(3, y, 2)) << "row " << y;
    }
}

TEST(CorrectionLoop, ShortCardIsAnIoError) {
    TempFolder folder;
    const Files files{folder / "subject.tif", folder / "card.tif", folder / "out.tif"};
    fixtures::writeTiff(files.subject, imageSpec(6, 6, 8, 3, true));
    TiffSpec cardSpec = imageSpec(6, 6, 8, 3, true);
    // With the pixels after the directory, cutting the end of the file shortens the strip and
    // leaves the directory whole. The card therefore still opens, and the failure comes only while
    // its rows are read.
    cardSpec.pixelsBeforeDirectory = false;
    std::vector<std::uint8_t> bytes = fixtures::tiffBytes(cardSpec);
    // Three bytes are one 8-bit pixel, so only the last row of the card is incomplete.
    bytes.resize(bytes.size() - 3);
    writeBytes(files.card, bytes);
    TiffFile subject, card;
    EXPECT_THROW(correct(files, 200.0, subject, card), IoError);
}

} // namespace
} // namespace korvane::fixtures
