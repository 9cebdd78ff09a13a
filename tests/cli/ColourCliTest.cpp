// korvane-cli with --colour: equalize against the plain model of the colour
// correction, its report, a card that cannot correct colour, and what
// analyze tells of a card's colour.

#include "CliTestSupport.h"
#include "ColourModel.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace korvane::fixtures {
namespace {

using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

// A card lit from the middle whose red rises to the right by 12 % and whose
// blue falls towards the bottom by 10 %, with a little noise; neutral, its
// channels alike.
PixelFn tintedCard(std::int64_t width, std::int64_t height, int bits, bool cast) {
    return [=](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        const double top = bits == 16 ? 65535.0 : 255.0;
        if (c == 3)
            return std::uint32_t(top);
        const double dx = double(x - width / 2) / double(width);
        const double dy = double(y - height / 2) / double(height);
        const double level = 0.9 - 0.4 * (dx * dx + dy * dy);
        const double tint = !cast    ? 1.0
                            : c == 0 ? 0.94 + 0.12 * double(x) / double(width)
                            : c == 2 ? 1.05 - 0.10 * double(y) / double(height)
                                     : 1.0;
        const auto hash =
            std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ std::uint32_t(c * 83492791);
        const double noise = (double((hash * 2654435761u) >> 8 & 0xFF) / 255.0 - 0.5) * 0.02; // +-1 %
        return std::uint32_t(std::clamp(level * tint * (1.0 + noise) * top, 0.0, top));
    };
}

// The subject's pixels corrected by the model against the decoded card;
// returns the largest and the smallest factor of any channel (the cap for
// the infinite ones), as the report gives them.
std::pair<double, double> expectColourCorrected(const fs::path& output, const fs::path& subject,
                                                const fs::path& card, int radius, double percent) {
    SCOPED_TRACE("output " + output.string());
    const DecodedImage in = readIndependently(subject);
    const DecodedImage out = readIndependently(output);
    const CardModel model = modelCard(readIndependently(card), radius);
    const double target = model.min + (model.max - model.min) * (percent / 100.0);
    const double top = in.bits == 16 ? 65535.0 : 255.0;
    double lift = 0, lowest = 65536.0;
    EXPECT_EQ(out.values.size(), in.values.size());
    if (out.values.size() != in.values.size())
        return {lift, lowest};
    int mismatches = 0;
    for (std::uint32_t y = 0; y < in.height; ++y)
        for (std::uint32_t x = 0; x < in.width; ++x)
            for (int c = 0; c < in.samples; ++c) {
                const std::uint32_t v = in.at(x, y, c);
                const double f = c == 3 ? 1.0 : colourFactor(model.at(x, y), model.reference, target, c);
                if (c < 3) {
                    lift = std::max(lift, std::min(f, 65536.0));
                    lowest = std::min(lowest, f);
                }
                const std::uint32_t want = c == 3 ? v : colourSample(v, f, top);
                if (out.at(x, y, c) != want && ++mismatches <= 5)
                    ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": " << out.at(x, y, c)
                                  << " instead of " << want;
            }
    return {lift, lowest};
}

struct ColourRunCase {
    const char* name;
    int cardBits, subjectBits, subjectSamples;
    bool subjectLittle;
    int radius;
    const char* amount; // nullptr: the default
    double percent;
};

void PrintTo(const ColourRunCase& c, std::ostream* os) { *os << c.name; }

class ColourEqualize : public ::testing::TestWithParam<ColourRunCase> {};

TEST_P(ColourEqualize, MatchesTheModelWithGreenAsPlainEqualize) {
    const ColourRunCase& c = GetParam();
    TempFolder folder;
    const std::int64_t width = 45, height = 38;
    writeTiff(folder / "card.tif",
              cliImageSpec(width, height, c.cardBits, 3, true, tintedCard(width, height, c.cardBits, true)));
    writeTiff(folder / "subject.tif",
              subjectSpec(width, height, c.subjectBits, c.subjectSamples, c.subjectLittle));
    std::vector<std::string> args = {
        "equalize", "--json", "-w", text(folder / "card.tif"), "--smooth", std::to_string(c.radius)};
    if (c.amount)
        args.insert(args.end(), {"-a", c.amount});
    std::vector<std::string> colourArgs = args;
    colourArgs.insert(colourArgs.end(),
                      {"--colour", "-o", text(folder / "colour"), text(folder / "subject.tif")});
    args.insert(args.end(), {"-o", text(folder / "plain"), text(folder / "subject.tif")});
    const CliRun colour = runCli(colourArgs);
    const CliRun plain = runCli(args);
    ASSERT_EQ(colour.code, 0) << colour.err;
    ASSERT_EQ(plain.code, 0) << plain.err;

    const auto [lift, lowest] =
        expectColourCorrected(folder / "colour" / "subject_eq.tif", folder / "subject.tif",
                              folder / "card.tif", c.radius, c.percent);
    const DecodedImage colourOut = readIndependently(folder / "colour" / "subject_eq.tif");
    const DecodedImage plainOut = readIndependently(folder / "plain" / "subject_eq.tif");
    int differ = 0;
    for (std::uint32_t y = 0; y < colourOut.height; ++y)
        for (std::uint32_t x = 0; x < colourOut.width; ++x)
            differ += colourOut.at(x, y, 1) != plainOut.at(x, y, 1);
    EXPECT_EQ(differ, 0) << "green samples that differ from plain equalize's";

    const json report = json::parse(linesOf(colour.out).at(0));
    const json plainReport = json::parse(linesOf(plain.out).at(0));
    EXPECT_FALSE(plainReport.contains("lowest")) << "plain equalize reports as it did";
    ASSERT_TRUE(report.contains("lowest")) << colour.out;
    EXPECT_EQ(report["lowest"].get<double>(), lowest);
    EXPECT_EQ(report["lift"].get<double>(), lift);
}

INSTANTIATE_TEST_SUITE_P(Runs, ColourEqualize,
                         ::testing::Values(ColourRunCase{"Rgb16", 16, 16, 3, true, 0, nullptr, 100},
                                           ColourRunCase{"Smooth2Rgb8Amount70", 8, 8, 3, true, 2, "70", 70},
                                           // The cast alone, without lifting the falloff.
                                           ColourRunCase{"ColourOnly", 16, 16, 3, false, 0, "0", 0},
                                           ColourRunCase{"Card8Rgba16", 8, 16, 4, true, 0, "150", 150},
                                           ColourRunCase{"Card16Subject8Smooth3", 16, 8, 3, false, 3, nullptr,
                                                         100}),
                         [](const auto& info) { return std::string(info.param.name); });

// The report of a written subject: the lift and the lowest factor of any
// channel, in text and JSON, against the model's factors.
TEST(ColourEqualizeReport, TellsTheLiftAndTheLowestFactor) {
    TempFolder folder;
    // Two pixels: card (100, 200, 150) and (120, 100, 60); the reference is
    // their mean (110, 150, 105) and the target 200. Factors: the first
    // pixel 1 for green, red (110 * 200) / (150 * 100) = 1.4667, blue
    // (105 * 200) / (150 * 150) = 0.9333; the second green 2, red 2 * (110
    // * 100) / (150 * 120) = 1.2222, blue 2 * (105 * 100) / (150 * 60) = 2.3333.
    const std::uint32_t card[2][3] = {{100, 200, 150}, {120, 100, 60}};
    writeTiff(folder / "card.tif", cliImageSpec(2, 1, 8, 3, true, [&](std::int64_t x, std::int64_t, int c) {
                  return card[x][c];
              }));
    writeTiff(
        folder / "subject.tif",
        cliImageSpec(2, 1, 8, 3, true, [](std::int64_t, std::int64_t, int) -> std::uint32_t { return 100; }));
    const CliRun run = runCli({"equalize", "--colour", "-w", text(folder / "card.tif"), "-o",
                               text(folder / "out"), text(folder / "subject.tif")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, text(folder / "subject.tif") + ": written " + text(folder / "out" / "subject_eq.tif") +
                           " — lifted up to × 2.33, lowest × 0.93, no samples clipped\n");
    const DecodedImage out = readIndependently(folder / "out" / "subject_eq.tif");
    EXPECT_EQ(out.values, (std::vector<std::uint32_t>{146, 100, 93, 122, 200, 233}));

    const CliRun json =
        runCli({"equalize", "--colour", "--json", "--overwrite", "-w", text(folder / "card.tif"), "-o",
                text(folder / "out"), text(folder / "subject.tif")});
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json line = nlohmann::json::parse(linesOf(json.out).at(0));
    EXPECT_EQ(line["lift"].get<double>(), 2.0 * ((105.0 * 100.0) / (150.0 * 60.0)));
    EXPECT_EQ(line["lowest"].get<double>(), (105.0 * 200.0) / (150.0 * 150.0));
}

// Each worker of --jobs corrects colour with the same reference and its own
// smoothed card: the same files and reports as one subject after another.
TEST(ColourEqualizeJobs, WriteAsOneByOne) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cliImageSpec(33, 21, 16, 3, true, tintedCard(33, 21, 16, true)));
    std::vector<std::string> subjects;
    for (int i = 0; i < 4; ++i) {
        subjects.push_back(text(folder / ("s" + std::to_string(i) + ".tif")));
        writeTiff(subjects.back(), subjectSpec(33, 21, i % 2 ? 8 : 16, 3 + i % 2));
    }
    for (const char* smooth : {"0", "2"}) {
        SCOPED_TRACE(std::string("--smooth ") + smooth);
        auto equalize = [&](const std::string& out, const char* jobs) {
            std::vector<std::string> args = {
                "equalize", "--colour", "--json", "-w", text(folder / "card.tif"), "-o", out,
                "--smooth", smooth,     "--jobs", jobs};
            args.insert(args.end(), subjects.begin(), subjects.end());
            return runCli(args);
        };
        const std::string oneOut = text(folder / (std::string("one") + smooth));
        const std::string manyOut = text(folder / (std::string("many") + smooth));
        const CliRun one = equalize(oneOut, "1");
        const CliRun many = equalize(manyOut, "3");
        ASSERT_EQ(one.code, 0) << one.err;
        ASSERT_EQ(many.code, 0) << many.err;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "s" + std::to_string(i) + "_eq.tif";
            EXPECT_EQ(readBytes(fs::path(manyOut) / name), readBytes(fs::path(oneOut) / name)) << name;
            const json a = json::parse(linesOf(one.out).at(std::size_t(i)));
            const json b = json::parse(linesOf(many.out).at(std::size_t(i)));
            EXPECT_EQ(a["lift"], b["lift"]);
            EXPECT_EQ(a["lowest"], b["lowest"]);
            EXPECT_EQ(a["clipped"], b["clipped"]);
        }
    }
}

// A card without blue where it is brightest: equalize --colour refuses it as
// a card that cannot be used, in text and JSON; without --colour it corrects.
TEST(ColourEqualizeRefusal, CardWithoutBlueCannotCorrectColour) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cliImageSpec(30, 20, 16, 3, true, [](std::int64_t x, std::int64_t, int c) {
                  return c == 2 ? 0u : std::uint32_t(40000 + x * 10);
              }));
    writeTiff(folder / "subject.tif", subjectSpec(30, 20, 16));
    const std::string card = text(folder / "card.tif");
    const std::string message = "The white card has no blue around its brightest pixel, so it cannot correct "
                                "colour: every blue sample would be lost.";
    const CliRun run = runCli(
        {"equalize", "--colour", "-w", card, "-o", text(folder / "out"), text(folder / "subject.tif")});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "korvane-cli: " + card + ": " + message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(folder / "out" / "subject_eq.tif"));
    const CliRun json = runCli({"equalize", "--colour", "--json", "-w", card, "-o", text(folder / "out"),
                                text(folder / "subject.tif")});
    EXPECT_EQ(json.code, 2);
    EXPECT_EQ(nlohmann::json::parse(json.out),
              (nlohmann::json{{"file", card}, {"error", message}, {"code", "card-no-colour"}}));
    const CliRun plain =
        runCli({"equalize", "-w", card, "-o", text(folder / "out"), text(folder / "subject.tif")});
    EXPECT_EQ(plain.code, 0) << plain.err;
}

const char* const kNoGreen = "The white card has no green around its brightest pixel, so it cannot correct "
                             "colour: it holds no colour to bring subjects to.";

// analyze --colour on a card that cannot correct colour still tells its
// plain analysis, then the refusal, and exits 1 as for any card it cannot
// analyze; JSON carries both in one object.
TEST(ColourAnalyzeRefusal, PrintsThePlainAnalysisThenTheRefusal) {
    TempFolder folder;
    const struct {
        const char* name;
        PixelFn pixel;
        std::string message;
    } cases[] = {
        {"no blue",
         [](std::int64_t x, std::int64_t, int c) { return c == 2 ? 0u : std::uint32_t(40000 + x * 10); },
         "The white card has no blue around its brightest pixel, so it cannot correct colour: every blue "
         "sample "
         "would be lost."},
        {"no green anywhere", [](std::int64_t, std::int64_t, int c) { return c == 1 ? 0u : 40000u; },
         kNoGreen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeTiff(folder / "card.tif", cliImageSpec(30, 20, 16, 3, true, c.pixel));
        const std::string card = text(folder / "card.tif");
        const CliRun plain = runCli({"analyze", card});
        ASSERT_EQ(plain.code, 0) << plain.err;
        const CliRun run = runCli({"analyze", "--colour", card});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(run.err, "korvane-cli: " + card + ": " + c.message + "\n");

        json expected = json::parse(runCli({"analyze", "--json", card}).out);
        expected["error"] = c.message;
        expected["code"] = "card-no-colour";
        const CliRun jsonRun = runCli({"analyze", "--json", "--colour", card});
        EXPECT_EQ(jsonRun.code, 1);
        EXPECT_EQ(json::parse(jsonRun.out), expected);
    }
}

// A card whose green is 0 everywhere measures no colour: --colour refuses
// it like a card without red or blue, where its ratios would divide by 0.
// Without --colour its target is 0 and every subject stays as it is.
TEST(ColourEqualizeRefusal, CardWithoutGreenCannotCorrectColour) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cliImageSpec(30, 20, 16, 3, true, [](std::int64_t, std::int64_t, int c) {
                  return c == 1 ? 0u : 40000u;
              }));
    writeTiff(folder / "subject.tif", subjectSpec(30, 20, 16));
    const std::string card = text(folder / "card.tif");
    const CliRun run = runCli({"equalize", "--colour", "--json", "-w", card, "-o", text(folder / "out"),
                               text(folder / "subject.tif")});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(json::parse(run.out), (json{{"file", card}, {"error", kNoGreen}, {"code", "card-no-colour"}}));
    EXPECT_FALSE(fs::exists(folder / "out" / "subject_eq.tif"));

    const CliRun plain =
        runCli({"equalize", "-w", card, "-o", text(folder / "out"), text(folder / "subject.tif")});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(readIndependently(folder / "out" / "subject_eq.tif").values,
              readIndependently(folder / "subject.tif").values);
}

// Where the card's green is 0, a positive target sends every positive sample
// to the top and leaves 0 at 0; a target of 0 (--amount 0 on a card whose
// darkest green is 0) lifts nothing there, as it lifts nothing anywhere.
// The same with --colour, whose red and blue take the green factor there.
TEST(CardSampleOfZero, LiftsToTheTopOnlyForAPositiveTarget) {
    TempFolder folder;
    // Pixel 0 is dead (green 0), the others lit; red and blue alike.
    writeTiff(folder / "card.tif", cliImageSpec(3, 1, 8, 3, true, [](std::int64_t x, std::int64_t, int c) {
                  const std::uint32_t green[] = {0, 100, 200};
                  return c == 1 ? green[x] : 200u;
              }));
    writeTiff(folder / "subject.tif", cliImageSpec(3, 1, 8, 3, true, [](std::int64_t x, std::int64_t, int c) {
                  return x == 0 && c == 2 ? 0u : 50u; // one sample at 0, which stays 0
              }));
    const struct {
        const char* amount;
        bool colour;
        std::uint32_t dead[3]; // pixel 0 of the output
    } cases[] = {
        {"0", false, {50, 50, 0}},    {"0", true, {50, 50, 0}},     {"100", false, {255, 255, 0}},
        {"100", true, {255, 255, 0}}, {"50", false, {255, 255, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--amount ") + c.amount + (c.colour ? " --colour" : ""));
        std::vector<std::string> args = {"equalize",
                                         "--overwrite",
                                         "--amount",
                                         c.amount,
                                         "-w",
                                         text(folder / "card.tif"),
                                         "-o",
                                         text(folder / "out"),
                                         text(folder / "subject.tif")};
        if (c.colour)
            args.push_back("--colour");
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const DecodedImage out = readIndependently(folder / "out" / "subject_eq.tif");
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_EQ(out.at(0, 0, channel), c.dead[channel]) << "channel " << channel;
    }
}

// analyze --colour: the reference colour and the spreads against the model,
// a warning for a card with a cast and none for a neutral card with noise.
TEST(ColourAnalyze, ReportsTheReferenceAndTheSpread) {
    const struct {
        const char* name;
        int bits;
        bool cast;
        int smooth;
    } cases[] = {{"cast 16 bits", 16, true, 0},
                 {"cast 8 bits smoothed", 8, true, 5},
                 {"neutral 16 bits", 16, false, 0},
                 {"neutral 8 bits", 8, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::int64_t width = 120, height = 90;
        writeTiff(folder / "card.tif",
                  cliImageSpec(width, height, c.bits, 3, false, tintedCard(width, height, c.bits, c.cast)));
        const CliRun run = runCli({"analyze", "--colour", "--json", "--smooth", std::to_string(c.smooth),
                                   text(folder / "card.tif")});
        ASSERT_EQ(run.code, 0) << run.err;
        const json report = json::parse(run.out);
        const DecodedImage card = readIndependently(folder / "card.tif");
        const CardModel model = modelCard(card, c.smooth);
        EXPECT_EQ(report["x"], model.px);
        EXPECT_EQ(report["y"], model.py);
        EXPECT_EQ(report["reference"], json({model.reference.r, model.reference.g, model.reference.b}));
        const SpreadModel spread = modelSpread(card, model.reference);
        EXPECT_EQ(report["redSpread"], json({spread.redLow, spread.redHigh}));
        EXPECT_EQ(report["blueSpread"], json({spread.blueLow, spread.blueHigh}));
        std::vector<std::string> codes;
        for (const json& warning : report["warnings"])
            codes.push_back(warning["code"]);
        const bool warned = std::find(codes.begin(), codes.end(), "colour-cast") != codes.end();
        EXPECT_EQ(warned, c.cast) << run.out;
        if (!c.cast) {
            EXPECT_GT(spread.redLow, 0.98);
            EXPECT_LT(spread.redHigh, 1.02);
        }
    }
}

// The warning and the figures as a person reads them: a 4 x 1 card whose
// windows each hold all of it but the red of the last pixel, which strays.
TEST(ColourAnalyze, TextShowsTheReferenceSpreadAndWarning) {
    TempFolder folder;
    const std::uint32_t card[4][3] = {{100, 100, 100}, {100, 100, 100}, {100, 100, 100}, {160, 100, 100}};
    // Every window of radius 16 holds the whole card: one mean, (115, 100,
    // 100), the reference too. No stray: no warning.
    writeTiff(folder / "card.tif", cliImageSpec(4, 1, 8, 3, true, [&](std::int64_t x, std::int64_t, int c) {
                  return card[x][c];
              }));
    const CliRun run = runCli({"analyze", "--colour", text(folder / "card.tif")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(
        linesOf(run.out),
        (std::vector<std::string>{
            text(folder / "card.tif"), "4 x 1 pixels  8 bits/channel", "Maximum: 100", "Position: x: 0  y: 0",
            "Minimum: 100",
            "Reference colour: red 115, green 100, blue 100 (the mean of 33 x 33 pixels "
            "around the maximum)",
            "Red spread: 0.0 % to 0.0 % of the reference", "Blue spread: 0.0 % to 0.0 % of the reference"}));

    // 60 x 1: the reference is the mean of the first 17 pixels, red 100;
    // the windows of the last pixels reach red 130 on average.
    writeTiff(folder / "wide.tif", cliImageSpec(60, 1, 8, 3, true, [](std::int64_t x, std::int64_t, int c) {
                  return c == 0 && x >= 30 ? 130u : 100u;
              }));
    const CliRun wide = runCli({"analyze", "--colour", text(folder / "wide.tif")});
    ASSERT_EQ(wide.code, 0) << wide.err;
    const std::vector<std::string> lines = linesOf(wide.out);
    ASSERT_EQ(lines.size(), 9u) << wide.out;
    EXPECT_EQ(lines[5], "Reference colour: red 100, green 100, blue 100 (the mean of 33 x 33 pixels around "
                        "the maximum)");
    EXPECT_EQ(lines[6], "Red spread: 0.0 % to +30.0 % of the reference");
    EXPECT_EQ(lines[7], "Blue spread: 0.0 % to 0.0 % of the reference");
    // The windows that reach the red of 130 stray: a warning.
    EXPECT_EQ(lines[8].rfind("Warning: The card's colour strays more than 2 % from the colour around its "
                             "brightest pixel in ",
                             0),
              0u)
        << lines[8];
}

// Without --colour analyze says nothing of colour: the same report as always.
TEST(ColourAnalyze, IsOffUnlessAskedFor) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cliImageSpec(50, 40, 16, 3, true, tintedCard(50, 40, 16, true)));
    const CliRun run = runCli({"analyze", "--json", text(folder / "card.tif")});
    ASSERT_EQ(run.code, 0) << run.err;
    const json report = json::parse(run.out);
    EXPECT_FALSE(report.contains("reference"));
    EXPECT_FALSE(report.contains("redSpread"));
    for (const json& warning : report["warnings"])
        EXPECT_NE(warning["code"], "colour-cast");
}

} // namespace
} // namespace korvane::fixtures
