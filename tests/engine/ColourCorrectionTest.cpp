// The colour correction, each channel against the card, checked through an
// independent reader against a plain model: the card's reference colour
// from its decoded samples, every factor and every sample from the formula.

#include "ColourModel.h"
#include "EngineTestSupport.h"

#include "base/Messages.h"
#include "equalize/Equalize.h"
#include "tiff/TiffFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

using PixelFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int channel)>;

// ---- Fixtures ----------------------------------------------------------------

// A card lit from the middle whose red rises to the right and whose blue
// falls towards the bottom, with a little noise, on the scale of bits.
PixelFn castCard(std::int64_t width, std::int64_t height, int bits) {
    return [=](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        if (c == 3)
            return bits == 16 ? 60000u : 200u;
        const double dx = double(x - width / 2) / double(width);
        const double dy = double(y - height / 3) / double(height);
        const double green = 0.85 - 0.5 * (dx * dx + dy * dy);
        const double tint = c == 0   ? 0.88 + 0.2 * double(x) / double(width)
                            : c == 2 ? 1.06 - 0.16 * double(y) / double(height)
                                     : 1.0;
        const double top = bits == 16 ? 65535.0 : 255.0;
        const double noise = double((x * 7 + y * 13 + c * 5) % 5) - 2.0;
        return std::uint32_t(
            std::clamp(green * tint * top * 0.95 + noise * (bits == 16 ? 40.0 : 1.0), 0.0, top));
    };
}

// The cast card with a 0 in one channel at a few places: red at (3, 2), blue
// at (5, 4), green at (7, 1), all three at (1, 5).
PixelFn withZeros(PixelFn base) {
    return [base](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        if ((x == 3 && y == 2 && c == 0) || (x == 5 && y == 4 && c == 2) || (x == 7 && y == 1 && c == 1) ||
            (x == 1 && y == 5 && c < 3))
            return 0;
        return base(x, y, c);
    };
}

// A subject of every level, some 0, some at the top.
PixelFn subjectPattern(int bits) {
    return [bits](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        if (c == 3)
            return bits == 16 ? 4321u : 77u;
        const std::uint32_t top = bits == 16 ? 65535u : 255u;
        if ((x + y + c) % 11 == 0)
            return 0;
        if ((x * 3 + y + c) % 13 == 0)
            return top;
        const std::uint32_t level8 = std::uint32_t((x * 37 + y * 11 + c * 53 + 5) % 256);
        return bits == 16 ? (level8 * 257u + std::uint32_t(x * 7 + c)) % 65536u : level8;
    };
}

// What equalize --colour --smooth radius asks of the card's analysis.
CardOptions colourOptions(int radius) {
    CardOptions options;
    options.smoothRadius = radius;
    options.colour = true;
    return options;
}

// ---- The cases -------------------------------------------------------------------

struct ColourCase {
    std::string name;
    std::int64_t width = 41, height = 37;
    int cardBits = 16, cardSamples = 3;
    bool cardLittle = true;
    int subjectBits = 16, subjectSamples = 3;
    bool subjectLittle = true;
    double amount = 1.0;
    int radius = 0;
    bool zeros = false;
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

std::vector<ColourCase> colourCases() {
    std::vector<ColourCase> cases;
    // Depths and byte orders at 100 %.
    for (int bits : {8, 16})
        for (bool little : {true, false}) {
            ColourCase c;
            c.name = std::to_string(bits) + (little ? "Little" : "Big");
            c.cardBits = c.subjectBits = bits;
            c.cardLittle = c.subjectLittle = little;
            cases.push_back(c);
        }
    // The amounts: 0 corrects the cast alone, 150 lifts beyond the card.
    for (int percent : {0, 70, 150}) {
        ColourCase c;
        c.name = "Amount" + std::to_string(percent);
        c.amount = percent / 100.0;
        cases.push_back(c);
    }
    // The card smoothed, its channels alike.
    for (int radius : {1, 3}) {
        ColourCase c;
        c.name = "Radius" + std::to_string(radius);
        c.radius = radius;
        c.amount = 0.7;
        c.subjectLittle = false;
        cases.push_back(c);
    }
    ColourCase c;
    c = {};
    c.name = "RgbaSubjectAndCard8";
    c.cardBits = c.subjectBits = 8;
    c.cardSamples = c.subjectSamples = 4;
    cases.push_back(c);
    c = {};
    c.name = "RgbaSubject16Radius3";
    c.subjectSamples = 4;
    c.radius = 3;
    cases.push_back(c);
    c = {};
    c.name = "Subject8Card16";
    c.subjectBits = 8;
    c.cardLittle = false;
    cases.push_back(c);
    c = {};
    c.name = "Subject16Card8Rgba";
    c.cardBits = 8;
    c.cardSamples = 4;
    cases.push_back(c);
    // A 0 in one channel of the card: the top for positive samples of that
    // channel alone; a green 0 sends all three to the top.
    for (int radius : {0, 1}) {
        c = {};
        c.name = "ZeroSamplesRadius" + std::to_string(radius);
        c.zeros = true;
        c.radius = radius;
        cases.push_back(c);
    }
    c = {};
    c.name = "ZeroSamples8Amount0";
    c.cardBits = c.subjectBits = 8;
    c.zeros = true;
    c.amount = 0.0;
    cases.push_back(c);
    // Rows longer than the blocks the correction works in, ending in a part
    // of one.
    for (int radius : {0, 2}) {
        c = {};
        c.name = "WideRowsRadius" + std::to_string(radius);
        c.width = 600;
        c.height = 6;
        c.subjectSamples = 4;
        c.radius = radius;
        c.zeros = radius == 0;
        cases.push_back(c);
    }
    // The brightest green near a corner: the reference's square is cut off.
    c = {};
    c.name = "SmallCard";
    c.width = 9;
    c.height = 7;
    c.cardBits = 8;
    c.subjectBits = 8;
    c.subjectSamples = 4;
    c.subjectLittle = false;
    c.radius = 1;
    cases.push_back(c);
    return cases;
}

class ColourCorrection : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourCorrection, MatchesTheModelAndKeepsGreenAsThePlainCorrection) {
    const ColourCase& c = GetParam();
    TempFolder folder;
    TiffSpec cardSpec = imageSpec(c.width, c.height, c.cardBits, c.cardSamples, c.cardLittle,
                                  castCard(c.width, c.height, c.cardBits));
    if (c.zeros)
        cardSpec.pixel = withZeros(cardSpec.pixel);
    const TiffSpec subjectSpec = imageSpec(c.width, c.height, c.subjectBits, c.subjectSamples,
                                           c.subjectLittle, subjectPattern(c.subjectBits));
    writeTiff(folder / "card.tif", cardSpec);
    writeTiff(folder / "subject.tif", subjectSpec);

    const DecodedImage cardImage = readIndependently(folder / "card.tif");
    const DecodedImage in = readIndependently(folder / "subject.tif");
    const CardModel model = modelCard(cardImage, c.radius);
    const double target = model.min + (model.max - model.min) * c.amount;

    TiffFile card;
    card.fi = folder / "card.tif";
    const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, colourOptions(c.radius));
    ASSERT_FALSE(analysis.refusal) << analysis.refusal.message;
    ASSERT_TRUE(analysis.report.reference);
    EXPECT_EQ(analysis.report.x, model.px);
    EXPECT_EQ(analysis.report.y, model.py);
    EXPECT_EQ(analysis.report.reference->red, model.reference.r);
    EXPECT_EQ(analysis.report.reference->green, model.reference.g);
    EXPECT_EQ(analysis.report.reference->blue, model.reference.b);
    ASSERT_EQ(analysis.report.target(c.amount), target);

    // The colour correction, and the plain one of the same card beside it.
    auto run = [&](const fs::path& output, const CorrectionSettings& settings, CorrectionStats& stats) {
        fs::copy_file(folder / "subject.tif", output);
        TiffFile subject;
        subject.fi = folder / "subject.tif";
        ASSERT_FALSE(OpenChecked(subject, StripRule::Strips)) << "subject";
        BinaryStream out(output, BinaryStream::Mode::ReadWrite);
        CorrectionObserver quiet;
        ASSERT_EQ(EqualizeImageDisk(subject, card, settings, out, quiet, stats), Outcome::Written);
        out.close();
    };
    CorrectionStats colourStats, plainStats;
    run(folder / "colour.tif", CorrectionSettings(target, c.radius, analysis.report.reference), colourStats);
    run(folder / "plain.tif", CorrectionSettings(target, c.radius), plainStats);
    const DecodedImage out = readIndependently(folder / "colour.tif");
    const DecodedImage plain = readIndependently(folder / "plain.tif");

    const double top = c.subjectBits == 16 ? 65535.0 : 255.0;
    int mismatches = 0;
    double lift = 0, lowest = std::numeric_limits<double>::infinity();
    std::uint64_t clipped = 0;
    for (std::int64_t y = 0; y < c.height; ++y)
        for (std::int64_t x = 0; x < c.width; ++x) {
            const Rgb& w = model.at(x, y);
            for (int ch = 0; ch < c.subjectSamples; ++ch) {
                const std::uint32_t v = in.at(x, y, ch);
                std::uint32_t want = v;
                if (ch < 3) {
                    const double f = colourFactor(w, model.reference, target, ch);
                    // The report gives the cap for the infinite ones.
                    lift = std::max(lift, std::min(f, 65536.0));
                    lowest = std::min(lowest, std::min(f, 65536.0));
                    want = colourSample(v, f, top);
                    clipped += v < top && want == top;
                }
                if (out.at(x, y, ch) != want && ++mismatches <= 5)
                    ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << out.at(x, y, ch)
                                  << " instead of " << want << " (subject " << v << ", card " << w.r << ", "
                                  << w.g << ", " << w.b << ", target " << target << ")";
                if (ch == 1 && out.at(x, y, 1) != plain.at(x, y, 1) && ++mismatches <= 5)
                    ADD_FAILURE() << "(" << x << ", " << y << ") green differs from the plain correction";
            }
        }
    EXPECT_EQ(colourStats.largestFactor, lift);
    ASSERT_TRUE(colourStats.lowestFactor);
    EXPECT_EQ(*colourStats.lowestFactor, lowest);
    EXPECT_EQ(colourStats.clipped, clipped);
    EXPECT_EQ(colourStats.samples, std::uint64_t(c.width * c.height * 3));
    EXPECT_FALSE(plainStats.lowestFactor) << "the plain correction reports no lowest factor";

    // Only the pixels differ from the subject.
    const std::vector<std::uint8_t> before = readBytes(folder / "subject.tif");
    const std::vector<std::uint8_t> after = readBytes(folder / "colour.tif");
    const fixtures::TiffLayout layout = layoutOf(subjectSpec);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(
        std::equal(before.begin(), before.begin() + std::ptrdiff_t(layout.stripOffset), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + std::ptrdiff_t(layout.stripOffset + layout.stripBytes),
                           before.end(),
                           after.begin() + std::ptrdiff_t(layout.stripOffset + layout.stripBytes)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ColourCorrection, ::testing::ValuesIn(colourCases()),
                         [](const auto& info) { return info.param.name; });

// The card corrected with itself at 100 % takes one colour: every pixel
// becomes (m_R, m_G, m_B) x max(T, w_G) / m_G, within the one level that
// truncation takes.
TEST(ColourCorrectionOfTheCard, MakesItOneColour) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits");
        TempFolder folder;
        const TiffSpec spec = imageSpec(57, 45, bits, 3, bits == 8, castCard(57, 45, bits));
        writeTiff(folder / "card.tif", spec);
        fs::copy_file(folder / "card.tif", folder / "out.tif");

        TiffFile card, subject;
        card.fi = folder / "card.tif";
        const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, colourOptions(0));
        ASSERT_FALSE(analysis.refusal);
        const ReferenceColour m = *analysis.report.reference;
        const double target = analysis.report.target(1.0);
        subject.fi = folder / "card.tif";
        ASSERT_FALSE(OpenChecked(subject, StripRule::Strips));
        BinaryStream out(folder / "out.tif", BinaryStream::Mode::ReadWrite);
        ASSERT_EQ(EqualizeImageDisk(subject, card, CorrectionSettings(target, 0, m), out), Outcome::Written);
        out.close();

        const DecodedImage in = readIndependently(folder / "card.tif");
        const DecodedImage corrected = readIndependently(folder / "out.tif");
        const double reference[3] = {m.red, m.green, m.blue};
        int mismatches = 0;
        for (std::uint32_t y = 0; y < in.height; ++y)
            for (std::uint32_t x = 0; x < in.width; ++x) {
                const double level = std::max(target, double(in.at(x, y, 1)));
                for (int ch = 0; ch < 3; ++ch) {
                    const double want = reference[ch] * level / m.green;
                    const double got = corrected.at(x, y, ch);
                    if (std::abs(got - want) > 1.0 && ++mismatches <= 5)
                        ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << got
                                      << ", not within one level of " << want;
                }
            }
    }
}

// A card without red, green or blue where it is brightest cannot correct
// colour: it is refused rather than wiping a channel, or (without green)
// sending red and blue to the top.
TEST(ColourReference, CardWithoutRedGreenOrBlueIsRefused) {
    const struct {
        const char* name;
        int channel; // the one that is 0 everywhere
        const char* message;
    } cases[] = {
        {"no red", 0,
         "The white card has no red around its brightest pixel, so it cannot correct colour: every red "
         "sample would be lost."},
        {"no blue", 2,
         "The white card has no blue around its brightest pixel, so it cannot correct colour: every blue "
         "sample would be lost."},
        {"no green", 1,
         "The white card has no green around its brightest pixel, so it cannot correct colour: it holds no "
         "colour to bring subjects to."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeTiff(folder / "card.tif",
                  imageSpec(20, 20, 8, 3, true, [&](std::int64_t x, std::int64_t y, int ch) {
                      return ch == c.channel ? 0u : std::uint32_t(100 + x + y);
                  }));
        TiffFile card;
        card.fi = folder / "card.tif";
        const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, colourOptions(0));
        EXPECT_EQ(analysis.refusal.code, ProblemCode::CardNoColour);
        EXPECT_STREQ(analysis.refusal.codeName(), "card-no-colour");
        EXPECT_EQ(analysis.refusal.message, c.message);
        // Without colour the same card is fine.
        TiffFile again;
        again.fi = folder / "card.tif";
        EXPECT_FALSE(AnalyzeWhiteCard(again, StripRule::Strips).refusal);
    }
}

// The spread as people read it: signed percentages to one decimal, and no
// sign on a stray too small to show.
TEST(ColourTexts, SpreadReadsAsSignedPercentages) {
    const struct {
        double low, high;
        const char* text;
    } cases[] = {
        {1.0, 1.0, "0.0 % to 0.0 % of the reference"},
        {0.99999, 1.00001, "0.0 % to 0.0 % of the reference"},
        {0.987, 1.041, "-1.3 % to +4.1 % of the reference"},
        {0.5, 2.0, "-50.0 % to +100.0 % of the reference"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msg::spreadText(c.low, c.high), c.text) << c.low << " " << c.high;
}

} // namespace
} // namespace korvane::fixtures
