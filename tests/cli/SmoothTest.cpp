// korvane-cli with a smoothed card (--smooth) against a plain model of the
// window mean, and analyze's warnings about a card, each card carrying one
// fault.

#include "CliTestSupport.h"
#include "WindowModel.h"

#include "equalize/Equalize.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace korvane::fixtures {
namespace {

using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

struct SmoothCase {
    const char* name;
    std::int64_t width, height;
    int cardBits, cardSamples;
    bool cardLittleEndian;
    int subjectBits, subjectSamples;
    bool subjectLittleEndian;
    int radius;
    const char* amount; // nullptr: the default
    double percent;
    std::int64_t rowsPerStrip = 0; // both images
    bool zeroBlock = false;        // card green 0 in a 3 x 3 block around (4, 3)
};

void PrintTo(const SmoothCase& c, std::ostream* os) { *os << c.name; }

class SmoothedEqualize : public ::testing::TestWithParam<SmoothCase> {
protected:
    TiffSpec card() const {
        const SmoothCase& c = GetParam();
        TiffSpec spec = cardSpec(c.width, c.height, c.cardBits, c.cardSamples, c.cardLittleEndian);
        if (c.zeroBlock)
            spec.pixel = [base = spec.pixel](std::int64_t x, std::int64_t y, int channel) {
                const bool inBlock = x >= 3 && x <= 5 && y >= 2 && y <= 4;
                return channel == 1 && inBlock ? 0u : base(x, y, channel);
            };
        spec.rowsPerStrip = c.rowsPerStrip;
        return spec;
    }
    TempFolder mFolder;
};

TEST_P(SmoothedEqualize, MatchesTheModelOfTheWindowMean) {
    const SmoothCase& c = GetParam();
    const TiffSpec cardImage = card();
    writeTiff(mFolder / "card.tif", cardImage);
    TiffSpec subject = subjectSpec(c.width, c.height, c.subjectBits, c.subjectSamples, c.subjectLittleEndian);
    subject.rowsPerStrip = c.rowsPerStrip;
    subject.iccProfile = {0, 0, 1, 44, 'k', 'o', 'r', 'v', 1, 2, 3};
    writeTiff(mFolder / "subject.tif", subject);

    std::vector<std::string> args = {"equalize",
                                     "--white",
                                     text(mFolder / "card.tif"),
                                     "--out",
                                     text(mFolder / "out"),
                                     "--smooth",
                                     std::to_string(c.radius)};
    if (c.amount) {
        args.push_back("-a");
        args.push_back(c.amount);
    }
    args.push_back(text(mFolder / "subject.tif"));
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    const WindowModel model(c.width, c.height,
                            [&](std::int64_t x, std::int64_t y) { return cardImage.pixel(x, y, 1); });
    const WindowModel::Extremes e = model.extremes(c.radius);
    const double target = e.min + (e.max - e.min) * (c.percent / 100.0);
    // Every pixel against the model; everything but the pixels is the
    // subject's, byte for byte.
    expectEqualizedBy(
        mFolder / "out" / "subject_eq.tif", mFolder / "subject.tif", subject,
        [&](std::int64_t x, std::int64_t y) { return model.mean(x, y, c.radius); }, target);

    // analyze reports the same smoothed card the correction used.
    const CliRun analyze =
        runCli({"analyze", "--json", "--smooth", std::to_string(c.radius), text(mFolder / "card.tif")});
    ASSERT_EQ(analyze.code, 0) << analyze.err;
    const json report = json::parse(analyze.out);
    EXPECT_EQ(report["max"].get<double>(), e.max);
    EXPECT_EQ(report["min"].get<double>(), e.min);
    EXPECT_EQ(report["x"], e.x);
    EXPECT_EQ(report["y"], e.y);
    if (c.radius > 0) {
        EXPECT_EQ(report["smooth"], c.radius);
        EXPECT_EQ(report["target"].get<double>(), e.max) << "at 100 %";
    } else {
        EXPECT_FALSE(report.contains("smooth")) << "--smooth 0 is no smoothing";
        EXPECT_FALSE(report.contains("target"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, SmoothedEqualize,
    ::testing::Values(
        SmoothCase{"Radius0IsThePlainCorrection", 23, 7, 8, 3, true, 8, 3, true, 0, nullptr, 100},
        SmoothCase{"Radius1Rgb8", 23, 7, 8, 3, true, 8, 3, true, 1, nullptr, 100},
        SmoothCase{"Radius7Rgb16BigEndianHalf", 23, 7, 16, 3, false, 16, 3, false, 7, "50", 50},
        // Every window reaches past every edge of the card.
        SmoothCase{"CardSmallerThanTheWindow", 5, 3, 16, 3, true, 8, 3, true, 7, nullptr, 100},
        SmoothCase{"Card8Rgba16Subject", 23, 7, 8, 3, true, 16, 4, true, 2, nullptr, 100},
        SmoothCase{"Card16AlphaSubject8Alpha", 23, 7, 16, 4, true, 8, 4, false, 3, "75.5", 75.5},
        SmoothCase{"BothInStrips", 19, 11, 16, 3, true, 16, 3, false, 2, nullptr, 100, 3},
        // The middle of the block has a window of zeros: positive samples go to the top.
        SmoothCase{"WindowOfZerosLiftsToTheTop", 11, 8, 8, 3, true, 16, 3, true, 1, nullptr, 100, 0, true},
        // One window holds the whole card: one mean, the target itself, factor 1.
        SmoothCase{"LargestRadiusOnASmallCard", 23, 7, 8, 3, true, 8, 3, true, 500, nullptr, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3 x 1 card (100, 101, 103) smoothed with radius 1: means 100.5, 101.33
// and 102; a 16-bit card of 60000 and 60001: 60000.5 twice.
TEST(SmoothedAnalyze, TextShowsTheRadiusAndLevelsWithDecimals) {
    TempFolder folder;
    const struct {
        const char* name;
        TiffSpec card;
        std::vector<std::string> lines;
    } cases[] = {
        {"8 bits",
         cliImageSpec(3, 1, 8, 3, true,
                      [](std::int64_t x, std::int64_t, int c) -> std::uint32_t {
                          return c == 1 ? std::array<std::uint32_t, 3>{100, 101, 103}[std::size_t(x)] : 255;
                      }),
         {"card.tif", "3 x 1 pixels  8 bits/channel", "Smoothed: radius 1, the mean of 3 x 3 pixels",
          "Maximum: 102", "Position: x: 2  y: 0", "Minimum: 100.50", "Target: 102"}},
        {"16 bits",
         cliImageSpec(2, 1, 16, 3, true,
                      [](std::int64_t x, std::int64_t, int c) -> std::uint32_t {
                          return c == 1 ? 60000u + std::uint32_t(x) : 0;
                      }),
         {"card.tif", "2 x 1 pixels  16 bits/channel", "Smoothed: radius 1, the mean of 3 x 3 pixels",
          "Maximum: 60000.50 (233)", "Position: x: 0  y: 0", "Minimum: 60000.50 (233)",
          "Target: 60000.50 (233)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeTiff(folder / "card.tif", c.card);
        const CliRun run = runCli({"analyze", "--smooth", "1", text(folder / "card.tif")});
        EXPECT_EQ(run.code, 0) << run.err;
        // The heading is the card as given.
        std::vector<std::string> lines = c.lines;
        lines.front() = text(folder / "card.tif");
        EXPECT_EQ(linesOf(run.out), lines);
        EXPECT_EQ(run.err, "");
    }
}

// Without --smooth, or with --smooth 0, everything is as it always was: the
// same output files byte for byte and the same reports.
TEST(SmoothZero, IsNoSmoothingByteForByte) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits");
        TempFolder folder;
        const TiffSpec cardImage = cardSpec(17, 9, bits);
        writeTiff(folder / "card.tif", cardImage);
        writeTiff(folder / "subject.tif", subjectSpec(17, 9, bits, 4));
        const std::string card = text(folder / "card.tif");
        const std::string subject = text(folder / "subject.tif");

        const CliRun plain = runCli({"equalize", "-w", card, "-o", text(folder / "plain"), subject});
        const CliRun zero =
            runCli({"equalize", "-w", card, "-o", text(folder / "zero"), "--smooth", "0", subject});
        ASSERT_EQ(plain.code, 0) << plain.err;
        EXPECT_EQ(zero.code, 0) << zero.err;
        EXPECT_EQ(readBytes(folder / "zero" / "subject_eq.tif"),
                  readBytes(folder / "plain" / "subject_eq.tif"));
        expectEqualized(folder / "plain" / "subject_eq.tif", folder / "subject.tif",
                        subjectSpec(17, 9, bits, 4), cardImage, 100);
        for (const char* form : {"", "--json"}) {
            std::vector<std::string> args = {"analyze", card};
            if (*form)
                args.push_back(form);
            const CliRun plainAnalyze = runCli(args);
            args.insert(args.begin() + 1, {"--smooth", "0"});
            const CliRun zeroAnalyze = runCli(args);
            EXPECT_EQ(zeroAnalyze.out, plainAnalyze.out);
            EXPECT_EQ(zeroAnalyze.err, plainAnalyze.err);
            EXPECT_EQ(zeroAnalyze.code, plainAnalyze.code);
        }
    }
}

// Each worker of --jobs reads the smoothed card through its own stream: the
// same files and reports as one subject after another.
TEST(SmoothedJobs, WriteAndReportAsOneByOne) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cardSpec(21, 13, 16));
    std::vector<std::string> subjects;
    for (int i = 0; i < 4; ++i) {
        subjects.push_back(text(folder / ("s" + std::to_string(i) + ".tif")));
        writeTiff(subjects.back(), subjectSpec(21, 13, i % 2 ? 8 : 16));
    }
    auto equalize = [&](const std::string& out, std::vector<std::string> options) {
        std::vector<std::string> args = {"equalize", "-w", text(folder / "card.tif"), "-o", out,
                                         "--smooth", "4"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), subjects.begin(), subjects.end());
        return runCli(args);
    };
    const std::string oneOut = text(folder / "one"), manyOut = text(folder / "many");
    const CliRun one = equalize(oneOut, {});
    const CliRun many = equalize(manyOut, {"--jobs", "3"});
    ASSERT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(many.code, 0) << many.err;
    EXPECT_EQ(many.err, one.err);
    std::string expectedOut = one.out;
    for (std::size_t at = expectedOut.find(oneOut); at != std::string::npos;
         at = expectedOut.find(oneOut, at + manyOut.size()))
        expectedOut.replace(at, oneOut.size(), manyOut);
    EXPECT_EQ(many.out, expectedOut);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "s" + std::to_string(i) + "_eq.tif";
        EXPECT_EQ(readBytes(folder / "many" / name), readBytes(folder / "one" / name)) << name;
    }
}

// ---- Warnings about the card ----------------------------------------------------------------

// 101 x 100 pixels: small enough that many windows reach an edge.
constexpr std::int64_t kWidth = 101, kHeight = 100;

using Green = std::function<std::uint32_t(std::int64_t x, std::int64_t y)>;

// A card lit from the middle: a plateau at its brightest, 841 pixels within
// 20 steps (across and down) of (50, 50), falling off gently to 80 % at the
// corners, as a real card does: no speck in sight.
Green lit(int bits) {
    return [bits](std::int64_t x, std::int64_t y) -> std::uint32_t {
        const std::int64_t d = std::max<std::int64_t>(0, std::abs(x - 50) + std::abs(y - 50) - 20);
        return bits == 16 ? std::uint32_t(50000 - d * 100) : std::uint32_t(200 - d / 2);
    };
}

Green flat(std::uint32_t level) {
    return [level](std::int64_t, std::int64_t) { return level; };
}

// base with the pixels of a rectangle [x0, x1] x [y0, y1] at level.
Green with(Green base, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
           std::uint32_t level) {
    return [=](std::int64_t x, std::int64_t y) {
        return x >= x0 && x <= x1 && y >= y0 && y <= y1 ? level : base(x, y);
    };
}

// Noise of up to plus or minus spread around base, the same on every run.
Green noisy(Green base, std::int64_t spread) {
    return [=](std::int64_t x, std::int64_t y) {
        const auto hash = std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ 0x5bd1e995u;
        const std::int64_t offset = std::int64_t((hash * 2654435761u) >> 8) % (2 * spread + 1) - spread;
        return std::uint32_t(std::int64_t(base(x, y)) + offset);
    };
}

TiffSpec cardOf(int bits, const Green& green) {
    return cliImageSpec(kWidth, kHeight, bits, 3, true,
                        [bits, green](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
                            // Red and blue at the top: a check of the wrong sample would find them.
                            return c == 1 ? green(x, y) : (bits == 16 ? 65535u : 255u);
                        });
}

json hotPixel(std::int64_t pixels, std::int64_t x, std::int64_t y, std::uint32_t max, std::uint32_t level,
              double percent, const std::string& message) {
    return {{"code", "hot-pixel"}, {"message", message}, {"pixels", pixels},  {"x", x}, {"y", y},
            {"max", max},          {"level", level},     {"percent", percent}};
}

json noise(std::int64_t pixels, std::int64_t x, std::int64_t y, std::uint32_t max, std::uint32_t level,
           double percent, const std::string& message) {
    return {{"code", "noise"}, {"message", message}, {"pixels", pixels}, {"x", x},
            {"y", y},          {"max", max},         {"level", level},   {"percent", percent}};
}

json overexposed(std::int64_t pixels, std::int64_t x, std::int64_t y, std::uint32_t top,
                 const std::string& message) {
    return {{"code", "overexposed"}, {"message", message}, {"pixels", pixels}, {"x", x}, {"y", y},
            {"level", top}};
}

json specks(std::int64_t pixels, std::int64_t x, std::int64_t y, const std::string& message) {
    return {{"code", "specks"}, {"message", message}, {"pixels", pixels}, {"x", x}, {"y", y}};
}

struct WarningCase {
    const char* name;
    int bits;
    Green green;
    std::vector<json> warnings;
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class CardWarnings : public ::testing::TestWithParam<WarningCase> {
protected:
    std::string writeCard() {
        writeTiff(mFolder / "card.tif", cardOf(GetParam().bits, GetParam().green));
        return text(mFolder / "card.tif");
    }
    TempFolder mFolder;
};

TEST_P(CardWarnings, AreReportedInJson) {
    const CliRun run = runCli({"analyze", "--json", writeCard()});
    EXPECT_EQ(run.code, 0) << "warnings do not fail analyze";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(json::parse(run.out)["warnings"], json(GetParam().warnings));
}

TEST_P(CardWarnings, AreLinesAfterTheReport) {
    const CliRun run = runCli({"analyze", writeCard()});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = linesOf(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    lines.erase(lines.begin(), lines.begin() + 5); // name, size, maximum, position, minimum
    std::vector<std::string> expected;
    for (const json& warning : GetParam().warnings)
        expected.push_back("Warning: " + warning["message"].get<std::string>());
    EXPECT_EQ(lines, expected);
}

// A pixel stands out when it lies more than 8 noise deviations and at least
// 3 % away from the mean of the rest of its window; these cards have no noise
// but the one they are made with, so the 3 % decides.
INSTANTIATE_TEST_SUITE_P(
    Cards, CardWarnings,
    ::testing::Values(
        WarningCase{"LitCard8", 8, lit(8), {}}, WarningCase{"LitCard16", 16, lit(16), {}},
        // Noise of 3 % is no hot pixel and no speck, but its brightest pixel
        // sets the target above the card's smooth level.
        WarningCase{
            "MildNoise8",
            8,
            noisy(lit(8), 6),
            {noise(55, 51, 30, 206, 195, 5.4,
                   "The card's noise lifts every correction by 5.4 %: its brightest pixel (first at 51, "
                   "30) lies that much above its smooth level. --smooth evens it out.")}},
        WarningCase{
            "MildNoise16",
            16,
            noisy(lit(16), 1500),
            {noise(1, 47, 34, 51499, 49273, 4.5,
                   "The card's noise lifts every correction by 4.5 %: its brightest pixel (first at 47, "
                   "34) lies that much above its smooth level. --smooth evens it out.")}},
        WarningCase{
            "HotPixel8",
            8,
            with(lit(8), 60, 70, 60, 70, 250),
            {hotPixel(1, 60, 70, 250, 194, 28.9,
                      "1 pixel lies far above its surroundings, beyond the card's noise (first at 60, 70): "
                      "28.9 % above them, which lifts every correction by as much. A hot pixel or a "
                      "reflection?")}},
        // Near an edge, where the card falls off: judged against a window
        // that keeps the pixel near its middle, not against the plateau.
        WarningCase{
            "HotPixel16",
            16,
            with(lit(16), 3, 97, 3, 97, 52000),
            {hotPixel(1, 3, 97, 52000, 43154, 20.5,
                      "1 pixel lies far above its surroundings, beyond the card's noise (first at 3, 97): "
                      "20.5 % above them, which lifts every correction by as much. A hot pixel or a "
                      "reflection?")}},
        // On a flat 200 the others' mean is 200: 206 is 3 % above, 205 is not.
        WarningCase{
            "ThreePercentAboveIsHot",
            8,
            with(flat(200), 50, 50, 50, 50, 206),
            {hotPixel(1, 50, 50, 206, 200, 3.0,
                      "1 pixel lies far above its surroundings, beyond the card's noise (first at 50, 50): "
                      "3.0 % above them, which lifts every correction by as much. A hot pixel or a "
                      "reflection?")}},
        WarningCase{"LessThanThreePercentAboveIsNot", 8, with(flat(200), 50, 50, 50, 50, 205), {}},
        WarningCase{
            "TwoHotPixels",
            8,
            with(lit(8), 60, 70, 61, 70, 250),
            {hotPixel(2, 60, 70, 250, 194, 28.9,
                      "2 pixels lie far above their surroundings, beyond the card's noise (first at 60, "
                      "70): the brightest 28.9 % above them, which lifts every correction by as much. A "
                      "hot pixel or a reflection?")}},
        // Hot where the card falls off, as bright as its plateau and no
        // brighter: the target does not follow it, and its spot in every
        // subject gets less light.
        WarningCase{
            "HotPixelNoBrighterThanThePlateau",
            8,
            with(lit(8), 20, 20, 20, 20, 200),
            {hotPixel(1, 20, 20, 200, 180, 11.0,
                      "1 pixel lies far above its surroundings, beyond the card's noise (first at 20, 20): "
                      "11.0 % above them, which leaves a darker spot in every subject. A hot pixel or a "
                      "reflection?")}},
        WarningCase{
            "HotPixelAtTheTop16",
            16,
            with(lit(16), 60, 70, 60, 70, 65535),
            {hotPixel(
                 1, 60, 70, 65535, 48750, 34.4,
                 "1 pixel lies far above its surroundings, beyond the card's noise (first at 60, 70): 34.4 % "
                 "above them, which lifts every correction by as much. A hot pixel or a reflection?"),
             overexposed(1, 60, 70, 65535,
                         "1 pixel is at the top level (65535); the falloff there cannot be measured.")}},
        // A patch at the top level stands out of its surroundings as well.
        WarningCase{
            "OverexposedArea8",
            8,
            with(lit(8), 10, 20, 14, 23, 255),
            {hotPixel(
                 20, 10, 20, 255, 177, 43.8,
                 "20 pixels lie far above their surroundings, beyond the card's noise (first at 10, 20): the "
                 "brightest 43.8 % above them, which lifts every correction by as much. A hot pixel or a "
                 "reflection?"),
             overexposed(20, 10, 20, 255,
                         "20 pixels are at the top level (255); the falloff there cannot be measured.")}},
        WarningCase{
            "OverexposedArea16",
            16,
            with(lit(16), 10, 20, 14, 23, 65535),
            {hotPixel(
                 20, 10, 20, 65535, 45554, 43.9,
                 "20 pixels lie far above their surroundings, beyond the card's noise (first at 10, 20): the "
                 "brightest 43.9 % above them, which lifts every correction by as much. A hot pixel or a "
                 "reflection?"),
             overexposed(20, 10, 20, 65535,
                         "20 pixels are at the top level (65535); the falloff there cannot be measured.")}},
        WarningCase{
            "Speck8",
            8,
            with(lit(8), 40, 30, 42, 32, 150),
            {specks(9, 40, 30,
                    "9 pixels lie well below their surroundings, beyond the card's noise (first at 40, "
                    "30): dust, a speck or a crease?")}},
        WarningCase{
            "Speck16",
            16,
            with(lit(16), 40, 30, 42, 32, 38000),
            {specks(9, 40, 30,
                    "9 pixels lie well below their surroundings, beyond the card's noise (first at 40, "
                    "30): dust, a speck or a crease?")}},
        // In the corner pixel itself: its window keeps 8 pixels on the card
        // each way, 9 x 9 in all.
        WarningCase{
            "SpeckInTheCorner",
            8,
            with(lit(8), 100, 99, 100, 99, 130),
            {specks(1, 100, 99,
                    "1 pixel lies well below its surroundings, beyond the card's noise (first at 100, "
                    "99): dust, a speck or a crease?")}},
        // On a flat 200, 194 is 3 % below the others' mean; 195 is not.
        WarningCase{
            "JustDeepEnoughForASpeck",
            8,
            with(flat(200), 50, 50, 50, 50, 194),
            {specks(1, 50, 50,
                    "1 pixel lies well below its surroundings, beyond the card's noise (first at 50, 50): "
                    "dust, a speck or a crease?")}},
        WarningCase{"NotQuiteDeepEnoughForASpeck", 8, with(flat(200), 50, 50, 50, 50, 195), {}},
        // Each pixel of this speck lies within 8 deviations of the card's
        // noise, but the 3 x 3 pixels together are far beyond it.
        WarningCase{
            "FaintSpeckInNoise",
            16,
            with(noisy(flat(50000), 600), 40, 30, 42, 32, 48000),
            {specks(9, 40, 30,
                    "9 pixels lie well below their surroundings, beyond the card's noise (first at 40, "
                    "30): dust, a speck or a crease?")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Heavy noise (30 %) is noise: however many of its pixels lie more than
// 10 % from their surroundings, none is a speck nor a hot pixel.
TEST(CardWarningsModel, HeavyNoiseIsNoSpecksNorHotPixels) {
    for (int bits : {8, 16}) {
        SCOPED_TRACE(::testing::Message() << bits << " bits");
        const Green green = bits == 16 ? noisy(flat(40000), 12000) : noisy(flat(180), 54);
        TempFolder folder;
        writeTiff(folder / "card.tif", cardOf(bits, green));
        const WindowModel model(kWidth, kHeight, green);
        std::int64_t farFromTheirSurroundings = 0;
        for (std::int64_t y = 0; y < kHeight; ++y)
            for (std::int64_t x = 0; x < kWidth; ++x) {
                const WindowModel::Window w = model.window(x, y, 16);
                if (10 * std::int64_t(green(x, y)) * w.count < 9 * w.sum)
                    ++farFromTheirSurroundings;
            }
        ASSERT_GT(farFromTheirSurroundings, 100) << "the noise should reach far";

        const CliRun run = runCli({"analyze", "--json", text(folder / "card.tif")});
        ASSERT_EQ(run.code, 0) << run.err;
        const json report = json::parse(run.out);
        for (const json& warning : report["warnings"]) {
            EXPECT_NE(warning["code"], "specks") << warning;
            EXPECT_NE(warning["code"], "hot-pixel") << warning;
        }
    }
}

// Smoothing changes what the run corrects with, not what is wrong with the
// card: the warnings stay those of the card itself.
TEST(CardWarningsModel, AreTheSameWithSmoothing) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cardOf(8, with(with(lit(8), 60, 70, 60, 70, 250), 40, 30, 42, 32, 150)));
    const CliRun plain = runCli({"analyze", "--json", text(folder / "card.tif")});
    const CliRun smoothed = runCli({"analyze", "--json", "--smooth", "5", text(folder / "card.tif")});
    ASSERT_EQ(plain.code, 0);
    ASSERT_EQ(smoothed.code, 0);
    const json warnings = json::parse(plain.out)["warnings"];
    EXPECT_EQ(warnings.size(), 2u) << warnings;
    EXPECT_EQ(json::parse(smoothed.out)["warnings"], warnings);
}

} // namespace
} // namespace korvane::fixtures
