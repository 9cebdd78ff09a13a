// korvane-cli with a black taken away (--black LEVEL, or a dark frame's own
// black at each sample with --dark) and factors held to --max-gain: equalize
// and analyze against a plain model written from the arithmetic alone, one
// sample at a time in the order of its operations, in codes and in light;
// the report's figures and the warning of capped samples; the frames and
// options refused; and that the options change nothing where they cannot.

#include "CliTestSupport.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace korvane::fixtures {
namespace {

using namespace calibration;
using nlohmann::json;

// Builds small synthetic cards, subjects and dark frames, writes them as TIFFs into a temporary
// folder, runs korvane-cli on them and holds its files and reports against modelCard and
// modelSubject. The cases are tables of structs, each run by a parameterized test that makes its
// own folder, so no state passes from one case to the next. In the model tests one BlackFn feeds
// the model while blackOptions names the same black on the command line; the two must be built
// from the same fields, or tool and model would answer different questions. Refusal cases carry a
// function that writes their inputs once the folder exists, and the test then checks the exit
// code, the streams and what is left on disk.
std::string text(const fs::path& path) { return path.string(); }

// ---- Fixtures -------------------------------------------------------------------

// The lit card, whose bright patch repeats one green (the first brightest
// must be found), its red rising to the right and its blue falling to the
// bottom. Three samples of the corner lie between the blacks the cases take
// away, so that the smaller black leaves them above 0 and the larger takes
// them to 0: green at (0, 0), red at (1, 0), blue at (0, 1).
std::uint32_t cardSample(std::int64_t x, std::int64_t y, int c, int bits) {
    const double top = double(topOf(bits));
    // With 16 bits 2000 lies between the blacks 512 and 4096: 1488 is left after the first,
    // nothing after the second. With 8 bits 10 lies between 2 and 16 in the same way. A case with
    // another black level keeps this property only if it stays on one side of these two codes.
    if ((c == 1 && x == 0 && y == 0) || (c == 0 && x == 1 && y == 0) || (c == 2 && x == 0 && y == 1))
        return bits == 16 ? 2000u : 10u;
    const double level = litLevel(x, y, c);
    // The divisions are done in double; in integers x / kWidth would be 0 for each column. Red
    // runs from 0.9 at x = 0 to just under 1, as x never reaches kWidth, and blue from 1 at y = 0
    // to just over 0.9. No tint exceeds 1, so none lifts a sample above its untinted level.
    const double tint = c == 0   ? 0.9 + 0.1 * double(x) / double(kWidth)
                        : c == 2 ? 1.0 - 0.1 * double(y) / double(kHeight)
                                 : 1.0;
    // Rounds to the nearest code, where a plain cast would cut the fraction off and darken most
    // samples slightly.
    return std::uint32_t(std::lround(level * tint * top));
}

// A null curve gives a card without an ICC profile. Otherwise the curve's bytes go into the
// profile, so that a --linear run finds in the file the same curve the model is handed.
TiffSpec calibrationCard(int bits, const Curve* curve) {
    // The lambda takes bits by value because the spec keeps it and is returned: a reference would
    // dangle by the time the pixels are written.
    TiffSpec image =
        cliImageSpec(kWidth, kHeight, bits, 3, true,
                     [bits](std::int64_t x, std::int64_t y, int c) { return cardSample(x, y, c, bits); });
    if (curve)
        image.iccProfile = icc::rgbProfile(curve->bytes(), "Card " + curve->describe);
    return image;
}

// The subject's samples are made with the black in view, since subjectSample is given it. Callers
// that take no black away, or whose run is to be refused, pass noBlack().
TiffSpec calibrationSubject(int bits, int samples, const Curve* curve, const BlackFn& black) {
    // As for the card, the captures are copies, black included, because the spec outlives this
    // call.
    TiffSpec image = cliImageSpec(kWidth, kHeight, bits, samples, false,
                                  [bits, samples, black](std::int64_t x, std::int64_t y, int c) {
                                      return subjectSample(x, y, c, bits, samples, black);
                                  });
    if (curve)
        image.iccProfile = icc::rgbProfile(curve->bytes(), "Subject " + curve->describe);
    return image;
}

// The size defaults to the card's, which is what a usable frame needs. The refusal cases pass
// kWidth + 1, kHeight - 1 or kHeight + 2 to get one that does not match.
TiffSpec darkFrame(int bits, int samples, std::int64_t width = kWidth, std::int64_t height = kHeight) {
    return cliImageSpec(width, height, bits, samples, true,
                        [bits, samples](std::int64_t x, std::int64_t y, int c) {
                            return darkSample(x, y, c, bits, samples);
                        });
}

// Writes the dark frame a case needs and returns the options that name its black.
std::vector<std::string> blackOptions(const TempFolder& folder, Black black, std::uint32_t level, int bits,
                                      int darkSamples) {
    // A level needs no file. The number is passed on even when it is 0, so Black::Level with level
    // 0 still puts "--black 0" on the command line and is not the same run as Black::None.
    if (black == Black::Level)
        return {"--black", std::to_string(level)};
    if (black != Black::Dark)
        return {};
    // The file has to exist before the tool is started, so this function must be called ahead of
    // runCli, not while reading its result.
    writeTiff(folder / "dark.tif", darkFrame(bits, darkSamples));
    return {"--dark", text(folder / "dark.tif")};
}

// ---- equalize against the model -----------------------------------------------

struct EqualizeCase {
    // Serves as the test's name too, so it must be unique in the table, also after its dots have
    // become underscores.
    const char* name;
    int bits = 16;
    int samples = 3; // the subject's
    Black black = Black::None;
    std::uint32_t level = 0; // Black::Level
    int darkSamples = 3;     // Black::Dark
    int radius = 0;
    bool colour = false;
    // Set both curves or neither: the card's alone decides whether --linear is passed, while the
    // subject's goes into the subject's model on its own.
    const Curve* cardCurve = nullptr; // with both: --linear, each curve embedded in its file
    const Curve* subjectCurve = nullptr;
    // 0 can stand for an absent option because it is no gain the tool accepts: the refusal cases
    // show 0.99 turned down already.
    double maxGain = 0; // 0: no --max-gain
    double percent = 100;
};

// googletest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it a failing parameter would be shown as raw bytes.
void PrintTo(const EqualizeCase& c, std::ostream* out) { *out << c.name; }

class CalibratedEqualize : public ::testing::TestWithParam<EqualizeCase> {};

// Runs the tool with --json and compares pixels, report and warnings with the model; cases with a
// largest gain then run a second time with --quiet and must give the same file and the same
// warnings.
TEST_P(CalibratedEqualize, EverySampleAndTheFiguresAsTheModel) {
    const EqualizeCase& c = GetParam();
    TempFolder folder;
    // One function serves the subject's fixture and both models. Its arguments are the same four
    // fields that blackOptions gets below, which keeps the tool's black and the model's black
    // equal.
    const BlackFn black = blackFn(c.black, c.level, c.bits, c.darkSamples);
    const TiffSpec card = calibrationCard(c.bits, c.cardCurve);
    const TiffSpec subject = calibrationSubject(c.bits, c.samples, c.subjectCurve, black);
    writeTiff(folder / "card.tif", card);
    writeTiff(folder / "subject.tif", subject);
    // Gathered once and used by both runs, so that the two differ in nothing but the report form
    // and the output folder.
    std::vector<std::string> options = blackOptions(folder, c.black, c.level, c.bits, c.darkSamples);
    addCardOptions(options, c.radius, c.colour);
    if (c.cardCurve)
        options.push_back("--linear");
    if (c.maxGain > 0)
        options.insert(options.end(), {"--max-gain", numberText(c.maxGain)});
    if (c.percent != 100)
        options.insert(options.end(), {"--amount", numberText(c.percent)});
    // Each call names its own output folder, so the second run does not meet the file of the first
    // and both stay there to be compared.
    auto equalize = [&](const std::string& form, const std::string& out) {
        std::vector<std::string> args = {"equalize", form, "-w", text(folder / "card.tif"), "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(text(folder / "subject.tif"));
        return runCli(args);
    };
    const CliRun run = equalize("--json", text(folder / "json"));
    // Stops the test here, since without a successful run there may be no output to decode and no
    // line to parse. Both streams are printed to show why it failed.
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    // The card comes first, as the subject's model takes its factors from these levels. The amount
    // enters here, while the largest gain is applied only with the subject.
    const CardLevels cardModel =
        modelCard(card, allChannels(c.cardCurve), black, c.radius, c.colour, c.percent);
    const SubjectModel model =
        modelSubject(subject, cardModel, black, allChannels(c.subjectCurve), c.maxGain, c.colour);
    const fs::path output = folder / "json" / "subject_eq.tif";
    const DecodedImage out = readIndependently(output);
    // The number of samples a pixel must match before the values are compared, which also shows
    // that a fourth sample of the subject was kept.
    ASSERT_EQ(out.samples, c.samples);
    expectSamples(out, model.values);

    // The report has a JSON object on a line of its own for each subject, and there is one subject
    // here. at() throws on an empty report, which googletest counts as a failure, where [] would
    // read past the end.
    const json line = json::parse(linesOf(run.out).at(0));
    EXPECT_EQ(line["status"], "written");
    // Compared exactly, without a tolerance. This holds only while the model does its operations
    // in the tool's order and the report writes doubles with enough digits to be read back
    // unchanged.
    EXPECT_EQ(line["lift"].get<double>(), model.lift);
    EXPECT_EQ(line["clipped"].get<std::uint64_t>(), model.clipped);
    // The key must be there with --max-gain, even when nothing was capped, and must be absent
    // without it.
    EXPECT_EQ(line.contains("capped"), c.maxGain > 0) << run.out;
    // The check above does not end the test, and reading a missing key of a const json object is
    // undefined, so its presence is tested again.
    if (c.maxGain > 0 && line.contains("capped")) {
        EXPECT_EQ(line["capped"].get<std::uint64_t>(), model.capped);
        // The share is of the three colour samples, so alpha is not counted even in a subject of
        // four: 30 capped samples on 1000 pixels are 30 * 100 / 3000 = 1 percent. Multiplying
        // before dividing matters, because the other order can differ in the last bit and the
        // comparison is exact.
        EXPECT_EQ(line["cappedPercent"].get<double>(),
                  double(model.capped) * 100.0 / double(3 * kWidth * kHeight));
    }

    // Samples left darker on purpose are told on the error stream, even to a
    // quiet run, which writes the same file.
    const std::string warning = "Warning: " + text(folder / "subject.tif") + ": ";
    const std::vector<std::string> warnings = warningsOf(run.err);
    // One warning for the whole subject, however many of its samples were capped, and none when
    // the count is 0.
    EXPECT_EQ(warnings.size(), model.capped > 0 ? 1u : 0u) << run.err;
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the subject's path.
    for (const std::string& each : warnings)
        EXPECT_EQ(each.rfind(warning, 0), 0u) << each;
    // The quiet run is there for the warning of capped samples, which cannot arise without a
    // largest gain.
    if (c.maxGain == 0)
        return;
    const CliRun quiet = equalize("--quiet", text(folder / "quiet"));
    ASSERT_EQ(quiet.code, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out, "");
    const std::vector<std::string> quietWarnings = warningsOf(quiet.err);
    EXPECT_EQ(quietWarnings.size(), model.capped > 0 ? 1u : 0u) << quiet.err;
    // The full texts are compared, not just their number, so a quiet run may not shorten or reword
    // a warning.
    EXPECT_EQ(quietWarnings, warnings);
    EXPECT_EQ(readBytes(folder / "quiet" / "subject_eq.tif"), readBytes(output));
}

// Designated initializers must follow the order of the struct's fields, so a new field's place
// there fixes its place in these lines. Fields left out keep their defaults: 16 bits, three
// samples, no black, no smoothing, amount 100.
INSTANTIATE_TEST_SUITE_P(
    Runs, CalibratedEqualize,
    ::testing::Values(
        EqualizeCase{.name = "Black0Rgb16", .black = Black::Level, .level = 0},
        EqualizeCase{
            .name = "Black0Rgb8Colour", .bits = 8, .black = Black::Level, .level = 0, .colour = true},
        EqualizeCase{.name = "Black512Rgb16Colour", .black = Black::Level, .level = 512, .colour = true},
        // The corner's darkest green lies under the black: its pixel goes to
        // the top; under --colour a red of 0 sends its channel alone there.
        EqualizeCase{.name = "Black4096Rgb16", .black = Black::Level, .level = 4096},
        EqualizeCase{.name = "Black4096Rgba16Colour",
                     .samples = 4,
                     .black = Black::Level,
                     .level = 4096,
                     .colour = true},
        EqualizeCase{.name = "Black2Rgb8", .bits = 8, .black = Black::Level, .level = 2},
        EqualizeCase{.name = "Black2Rgba8Colour",
                     .bits = 8,
                     .samples = 4,
                     .black = Black::Level,
                     .level = 2,
                     .colour = true},
        EqualizeCase{
            .name = "Black16Rgb8Colour", .bits = 8, .black = Black::Level, .level = 16, .colour = true},
        EqualizeCase{.name = "Black16Rgba8Amount70",
                     .bits = 8,
                     .samples = 4,
                     .black = Black::Level,
                     .level = 16,
                     .percent = 70},
        // The hot pixel takes the card to 0 there and leaves the subject as it is.
        EqualizeCase{.name = "DarkHotPixelRgb16", .black = Black::Dark},
        EqualizeCase{.name = "DarkHotPixelRgba16Colour", .samples = 4, .black = Black::Dark, .colour = true},
        EqualizeCase{.name = "DarkHotPixelRgb16Amount70", .black = Black::Dark, .percent = 70},
        // A dark frame's alpha is no black.
        EqualizeCase{.name = "DarkOfAlphaRgb8Colour",
                     .bits = 8,
                     .black = Black::Dark,
                     .darkSamples = 4,
                     .colour = true},
        EqualizeCase{
            .name = "DarkOfAlphaRgba8", .bits = 8, .samples = 4, .black = Black::Dark, .darkSamples = 4},
        // The dark corner asks for more than 1.5, the rest of the card less.
        EqualizeCase{.name = "MaxGain1.5Rgb16", .maxGain = 1.5},
        EqualizeCase{.name = "MaxGain1.5Rgb16Colour", .colour = true, .maxGain = 1.5},
        EqualizeCase{.name = "MaxGain1.5Black16Rgb8Colour",
                     .bits = 8,
                     .black = Black::Level,
                     .level = 16,
                     .colour = true,
                     .maxGain = 1.5},
        EqualizeCase{
            .name = "MaxGain1.5DarkHotPixelRgba16", .samples = 4, .black = Black::Dark, .maxGain = 1.5},
        // The least gain there is: nothing lifted, every factor above 1 capped.
        EqualizeCase{.name = "MaxGain1Black512Rgb16Colour",
                     .black = Black::Level,
                     .level = 512,
                     .colour = true,
                     .maxGain = 1},
        EqualizeCase{.name = "Black512Smooth2Rgb16Colour",
                     .black = Black::Level,
                     .level = 512,
                     .radius = 2,
                     .colour = true},
        EqualizeCase{.name = "Black16Smooth2Rgba8",
                     .bits = 8,
                     .samples = 4,
                     .black = Black::Level,
                     .level = 16,
                     .radius = 2},
        EqualizeCase{
            .name = "DarkHotPixelSmooth2Rgb16Colour", .black = Black::Dark, .radius = 2, .colour = true},
        EqualizeCase{.name = "Black512LinearSrgb16",
                     .black = Black::Level,
                     .level = 512,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "Black16LinearSrgbRgba8Colour",
                     .bits = 8,
                     .samples = 4,
                     .black = Black::Level,
                     .level = 16,
                     .colour = true,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        // No light left in the corner's darkest green, and red: infinite factors there.
        EqualizeCase{.name = "Black4096LinearSrgb16Colour",
                     .black = Black::Level,
                     .level = 4096,
                     .colour = true,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "Black16LinearSrgbSmooth2Rgb8Colour",
                     .bits = 8,
                     .black = Black::Level,
                     .level = 16,
                     .radius = 2,
                     .colour = true,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        // The card's black in the card's light, the subject's in its own.
        EqualizeCase{.name = "DarkLinearCardGammaSubjectSrgb8Colour",
                     .bits = 8,
                     .black = Black::Dark,
                     .colour = true,
                     .cardCurve = &kGamma,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "DarkLinearSrgbRgba16",
                     .samples = 4,
                     .black = Black::Dark,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "MaxGain1.5Black512LinearSrgb16",
                     .black = Black::Level,
                     .level = 512,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb,
                     .maxGain = 1.5},
        EqualizeCase{.name = "MaxGain1.5Black4096LinearSrgb16Colour",
                     .black = Black::Level,
                     .level = 4096,
                     .colour = true,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb,
                     .maxGain = 1.5}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "MaxGain1.5Rgb16" is
        // registered as "MaxGain1_5Rgb16".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// Options that cannot change a sample leave the output as it was: a black of
// 0 in codes, and a largest gain that no factor reaches.
TEST(CalibrationOptions, ThatLiftNothingLeaveTheBytesAsTheyWere) {
    const struct {
        const char* name;
        int bits, samples;
        std::vector<std::string> shared; // given to both runs
        // The option's name must come first and the list may not be empty, as the checks below
        // read its front to decide whether capped figures are due.
        std::vector<std::string> added;  // to one of them
    } cases[] = {
        {"--black 0, 16 bits", 16, 4, {}, {"--black", "0"}},
        {"--black 0, 8 bits, colour, smoothed", 8, 3, {"--colour", "--smooth", "2"}, {"--black", "0"}},
        {"--max-gain 1000, 16 bits, colour", 16, 3, {"--colour"}, {"--max-gain", "1000"}},
        {"--max-gain 1000, 8 bits, in light", 8, 4, {"--linear"}, {"--max-gain", "1000"}},
        {"--max-gain 1000 with --black 16, 8 bits, smoothed",
         8,
         3,
         {"--black", "16", "--smooth", "1"},
         {"--max-gain", "1000"}},
    };
    for (const auto& c : cases) {
        // The cases share one test body, so this adds the case's name to any failure inside the
        // loop.
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const BlackFn none = noBlack();
        // Both files carry the sRGB profile in all cases, though only one case passes --linear;
        // the others work in codes with the profile present.
        writeTiff(folder / "card.tif", calibrationCard(c.bits, &kSrgb));
        writeTiff(folder / "subject.tif", calibrationSubject(c.bits, c.samples, &kSrgb, none));
        // The two runs have the same inputs and shared options; the flag adds the options under
        // test and nothing else, so a difference in the files can come only from them.
        auto equalize = [&](const std::string& out, bool added) {
            std::vector<std::string> args = {"equalize", "--json", "-w", text(folder / "card.tif"),
                                             "-o",       out};
            args.insert(args.end(), c.shared.begin(), c.shared.end());
            if (added)
                args.insert(args.end(), c.added.begin(), c.added.end());
            args.push_back(text(folder / "subject.tif"));
            return runCli(args);
        };
        const CliRun without = equalize(text(folder / "without"), false);
        const CliRun with = equalize(text(folder / "with"), true);
        ASSERT_EQ(without.code, 0) << without.err;
        ASSERT_EQ(with.code, 0) << with.err;
        // Whole files are compared, not decoded pixels, so the options may not leave a trace in
        // the output's tags or layout either.
        EXPECT_EQ(readBytes(folder / "with" / "subject_eq.tif"),
                  readBytes(folder / "without" / "subject_eq.tif"));
        const json a = json::parse(linesOf(without.out).at(0)), b = json::parse(linesOf(with.out).at(0));
        EXPECT_EQ(b["lift"], a["lift"]);
        EXPECT_EQ(b["clipped"], a["clipped"]);
        // With a largest gain the figures are reported even though no factor reached it, as 0
        // rather than as missing keys.
        if (c.added.front() == "--max-gain") {
            EXPECT_EQ(b["capped"], 0);
            EXPECT_EQ(b["cappedPercent"], 0.0);
        }
        EXPECT_TRUE(warningsOf(with.err).empty()) << with.err;
    }
}

// ---- analyze after the black ----------------------------------------------------

struct AnalyzeCase {
    const char* name;
    int bits = 16;
    // Unlike in EqualizeCase the default is a level, so a case that gives just .level already runs
    // with --black.
    Black black = Black::Level;
    std::uint32_t level = 0;
    int darkSamples = 3;
    int radius = 0;
    bool colour = false;
    const Curve* curve = nullptr; // --linear with this curve embedded
};

void PrintTo(const AnalyzeCase& c, std::ostream* out) { *out << c.name; }

class CalibratedAnalyze : public ::testing::TestWithParam<AnalyzeCase> {};

// The card's figures after the black beside its own, which stay as they were.
TEST_P(CalibratedAnalyze, TellsTheCardAfterTheBlack) {
    // Runs analyze without the black and with it, checks that the card's own figures are equal in
    // both, then compares the "black" object and the text form with the model.
    const AnalyzeCase& c = GetParam();
    TempFolder folder;
    const TiffSpec card = calibrationCard(c.bits, c.curve);
    writeTiff(folder / "card.tif", card);
    // Kept apart from the other options so that the plain run can leave the black out while
    // smoothing, colour and --linear stay the same.
    const std::vector<std::string> black = blackOptions(folder, c.black, c.level, c.bits, c.darkSamples);
    std::vector<std::string> options;
    addCardOptions(options, c.radius, c.colour);
    if (c.curve)
        options.push_back("--linear");
    auto analyze = [&](bool withBlack, bool asJson) {
        return runAnalyze(folder / "card.tif", asJson, options,
                          withBlack ? black : std::vector<std::string>{});
    };
    const BlackFn blackAt = blackFn(c.black, c.level, c.bits, c.darkSamples);
    // No curve is given here even if the case has one: max, min and target are told in codes, and
    // the figures in light come from a second model further down. The amount is 100 because
    // analyze is given none.
    const CardLevels model = modelCard(card, allChannels(nullptr), blackAt, c.radius, c.colour, 100);

    const CliRun plain = analyze(false, true), run = analyze(true, true);
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json before = json::parse(plain.out), report = json::parse(run.out);
    // A black must not alter the figures the report gives for the untouched card; the card after
    // the black is told only inside its own object.
    for (const char* key : {"max", "min", "x", "y"})
        EXPECT_EQ(report[key], before[key]) << key << ": the card's own figures changed";
    // Has to end the test when the key is missing, since the next line reads it from a const
    // object.
    ASSERT_TRUE(report.contains("black")) << run.out;
    const json& got = report["black"];
    EXPECT_EQ(got["max"].get<double>(), model.max);
    EXPECT_EQ(got["min"].get<double>(), model.min);
    EXPECT_EQ(got["x"], model.x);
    EXPECT_EQ(got["y"], model.y);
    EXPECT_EQ(got["target"].get<double>(), model.target);
    // Grows with the options below and is compared as a whole at the end, so an unexpected key
    // fails the test just as a missing one does.
    std::vector<std::string> keys = {"max", "min", "target", "x", "y"};
    if (c.colour) {
        EXPECT_EQ(got["reference"], (json{model.reference[0], model.reference[1], model.reference[2]}));
        keys.push_back("reference");
    }
    if (c.curve) {
        // The same card and black modelled through the curve. These figures stand beside those in
        // codes and do not replace them.
        const CardLevels light = modelCard(card, allChannels(c.curve), blackAt, c.radius, c.colour, 100);
        EXPECT_EQ(got["maxLight"].get<double>(), light.max);
        EXPECT_EQ(got["minLight"].get<double>(), light.min);
        EXPECT_EQ(got["targetLight"].get<double>(), light.target);
        keys.insert(keys.end(), {"maxLight", "minLight", "targetLight"});
        if (c.colour) {
            EXPECT_EQ(got["referenceLight"],
                      (json{light.reference[0], light.reference[1], light.reference[2]}));
            keys.push_back("referenceLight");
        }
    }
    std::vector<std::string> found;
    for (const auto& [key, value] : got.items())
        found.push_back(key);
    // An object of nlohmann::json yields its keys in sorted order, so the expected list is sorted
    // before the two are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(found, keys);

    // The text tells the same, and where the brightest lies after the black.
    const CliRun textRun = analyze(true, false);
    ASSERT_EQ(textRun.code, 0) << textRun.err;
    std::vector<std::string> after;
    for (const std::string& line : linesOf(textRun.out))
        if (line.find("after the black") != std::string::npos || line.rfind("After the black", 0) == 0)
            after.push_back(line);
    // Must match the tool's text to the character, including the two spaces before "y:".
    const std::string position =
        " (position x: " + std::to_string(model.x) + "  y: " + std::to_string(model.y) + ")";
    ASSERT_FALSE(after.empty()) << textRun.out;
    EXPECT_EQ(after[0].rfind("After the black: ", 0), 0u) << after[0];
    // Asks whether the line ends with the position. The size is tested first because the
    // subtraction is unsigned and would wrap on a shorter line.
    EXPECT_TRUE(after[0].size() > position.size() &&
                after[0].compare(after[0].size() - position.size(), position.size(), position) == 0)
        << after[0];
    // One line for the levels and one for the references under --colour, then the same again in
    // light: 1 for a plain case, 2 with colour or a curve alone, 1 + 1 + (1 + 1) = 4 with both.
    const std::size_t lines = 1 + (c.colour ? 1 : 0) + (c.curve ? 1 + (c.colour ? 1 : 0) : 0);
    EXPECT_EQ(after.size(), lines) << textRun.out;
}

// These names hold no dots, so they are passed on as they are; a name with one would need the
// replacement used for the equalize cases.
INSTANTIATE_TEST_SUITE_P(
    Cards, CalibratedAnalyze,
    ::testing::Values(
        AnalyzeCase{.name = "Black512Rgb16", .level = 512},
        // The corner's darkest green under the black: the least level is 0.
        AnalyzeCase{.name = "Black4096Rgb16Colour", .level = 4096, .colour = true},
        AnalyzeCase{.name = "Black16Rgb8Smooth2Colour", .bits = 8, .level = 16, .radius = 2, .colour = true},
        AnalyzeCase{.name = "DarkHotPixelRgb16Colour", .black = Black::Dark, .colour = true},
        AnalyzeCase{
            .name = "DarkOfAlphaRgb8Smooth1", .bits = 8, .black = Black::Dark, .darkSamples = 4, .radius = 1},
        AnalyzeCase{.name = "Black512LinearSrgb16Colour", .level = 512, .colour = true, .curve = &kSrgb},
        AnalyzeCase{.name = "DarkLinearGamma8Smooth2Colour",
                    .bits = 8,
                    .black = Black::Dark,
                    .radius = 2,
                    .colour = true,
                    .curve = &kGamma}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals -------------------------------------------------------------------

// Who is at fault: the dark frame or the options before anything is written,
// or one subject of two (the other written).
enum class Fault { Dark, Usage, Subject };

struct RefusalCase {
    std::string name;
    std::string command; // equalize or analyze
    // Writes what the case needs beside the cards of 16 and 8 bits and
    // returns the options, the card and, for equalize, the subjects.
    std::function<std::vector<std::string>(const TempFolder&)> setUp;
    Fault fault;
    // Stays empty for Usage, where nothing is written to standard output and so no code can be
    // compared.
    std::string code = {}; // Dark and Subject
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class CalibrationRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Prepares the inputs, runs the command once and checks what the kind of fault calls for; the
// checks after the switch, on the dark frame and on leftover temporary files, hold for all kinds.
TEST_P(CalibrationRefusal, RefusesWithItsCode) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    writeTiff(folder / "card.tif", calibrationCard(16, nullptr));
    writeTiff(folder / "card8.tif", calibrationCard(8, nullptr));
    std::vector<std::string> args = {c.command, "--json"};
    // Called after the cards are written and before the run, as the returned options name files
    // that must exist by then.
    const std::vector<std::string> rest = c.setUp(folder);
    if (c.command == "equalize")
        args.insert(args.end(), {"-o", text(folder / "out")});
    args.insert(args.end(), rest.begin(), rest.end());
    // The dark frame the run is given, which it only reads.
    fs::path dark;
    // Takes the path from the arguments themselves, because one case keeps its frame in the output
    // folder under another name. The bound leaves room for the value after the option.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--dark")
            dark = args[i + 1];
    // Read before the run so that it can be compared afterwards. Without --dark the path is empty,
    // which is no regular file, and the bytes stay empty.
    const std::vector<std::uint8_t> darkBytes =
        fs::is_regular_file(dark) ? readBytes(dark) : std::vector<std::uint8_t>{};

    const CliRun run = runCli(args);
    switch (c.fault) {
    // A bad dark frame exits with 2 as well; what marks a usage error is the empty standard output
    // and the usage text of the command on the error stream.
    case Fault::Usage:
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage: korvane-cli " + c.command), std::string::npos) << run.err;
        EXPECT_TRUE(namesIn(folder / "out").empty());
        break;
    // The braces are needed: the case declares initialized variables, and a jump to the next label
    // may not pass over them in the same scope.
    case Fault::Dark: {
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        const std::string named = text(folder / "dark.tif");
        EXPECT_EQ(run.err.rfind("korvane-cli: " + named + ": ", 0), 0u) << run.err;
        const json line = json::parse(linesOf(run.out).at(0));
        EXPECT_EQ(line["file"], named);
        EXPECT_EQ(line["code"], c.code);
        EXPECT_FALSE(line["error"].get<std::string>().empty());
        EXPECT_TRUE(namesIn(folder / "out").empty()) << "written before the refusal";
        break;
    }
    // Exit code 1 tells that a subject failed while the run itself went on, unlike the 2 of the
    // faults above.
    case Fault::Subject: {
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_GE(lines.size(), 1u) << run.out;
        // The first line belongs to bad.tif because the cases name it before good.tif, and the
        // report is expected in the order of the arguments. This order also shows that a failure
        // does not stop the subjects after it.
        const json failed = json::parse(lines[0]);
        EXPECT_EQ(failed["status"], "failed");
        EXPECT_EQ(failed["code"], c.code);
        EXPECT_EQ(failed["subject"], text(folder / "bad.tif"));
        // The other subject is written.
        ASSERT_GE(lines.size(), 2u) << run.out;
        const json written = json::parse(lines[1]);
        EXPECT_EQ(written["subject"], text(folder / "good.tif"));
        EXPECT_EQ(written["status"], "written");
        EXPECT_TRUE(fs::is_regular_file(folder / "out" / "good_eq.tif"));
        // When the dark frame itself lies under this name the file exists in any case, so its
        // presence says nothing; the comparison of its bytes below covers that case.
        if (dark != folder / "out" / "bad_eq.tif") {
            EXPECT_FALSE(fs::exists(folder / "out" / "bad_eq.tif"));
        }
        break;
    }
    }
    if (!darkBytes.empty()) {
        EXPECT_EQ(readBytes(dark), darkBytes) << "the dark frame was touched";
    }
    EXPECT_FALSE(hasTemporary(folder / "out"));
}

std::function<std::vector<std::string>(const TempFolder&)> darkIs(TiffSpec frame,
                                                                  std::string command = "equalize") {
    // The frame and the command are copied into the function, since it runs long after the table's
    // temporaries are gone. The command must be the one named in the same table entry, because it
    // decides how the card is passed.
    return [frame, command](const TempFolder& folder) {
        writeTiff(folder / "dark.tif", frame);
        std::vector<std::string> rest = {"--dark", text(folder / "dark.tif")};
        // equalize takes the card behind -w and needs a subject; analyze takes the card as its
        // plain argument.
        if (command == "equalize") {
            writeTiff(folder / "subject.tif", calibrationSubject(16, 3, nullptr, noBlack()));
            rest.insert(rest.end(), {"-w", text(folder / "card.tif"), text(folder / "subject.tif")});
        } else {
            rest.push_back(text(folder / "card.tif"));
        }
        return rest;
    };
}

// Options with the 16-bit card, or the 8-bit one, and a subject of a depth.
std::function<std::vector<std::string>(const TempFolder&)>
withOptions(std::vector<std::string> options, int cardBits = 16, int subjectBits = 16) {
    return [options, cardBits, subjectBits](const TempFolder& folder) {
        writeTiff(folder / "dark.tif", darkFrame(16, 3));
        writeTiff(folder / "subject.tif", calibrationSubject(subjectBits, 3, nullptr, noBlack()));
        std::vector<std::string> rest = options;
        // The word DARK in an option list becomes the path of the frame just written. The table
        // cannot hold the path, as the folder is made only when the case runs.
        for (std::string& option : rest)
            if (option == "DARK")
                option = text(folder / "dark.tif");
        // Any cardBits other than 8 selects the 16-bit card. The subject's depth is chosen apart
        // from it, so that the two can be made to differ.
        rest.insert(rest.end(), {"-w", text(folder / (cardBits == 8 ? "card8.tif" : "card.tif")),
                                 text(folder / "subject.tif")});
        return rest;
    };
}

std::function<std::vector<std::string>(const TempFolder&)> analyzeWith(std::vector<std::string> options) {
    // Uses the 8-bit card, for which a black of 256 lies one above the highest code, 255.
    return [options](const TempFolder& folder) {
        std::vector<std::string> rest = options;
        rest.push_back(text(folder / "card8.tif"));
        return rest;
    };
}

std::vector<RefusalCase> refusalCases() {
    // The limits are tried one step outside: 256 for 8 bits, 65536 for 16 bits, 0.99 for a gain. A
    // black of 10 would fit either depth, so on an 8-bit subject beside a 16-bit card it is the
    // difference in depth that is refused.
    return {
        {"DarkOfAnotherWidth", "equalize", darkIs(darkFrame(16, 3, kWidth + 1, kHeight)), Fault::Dark,
         "dark-mismatch"},
        {"DarkOfAnotherHeight", "equalize", darkIs(darkFrame(16, 4, kWidth, kHeight - 1)), Fault::Dark,
         "dark-mismatch"},
        {"DarkOfAnotherDepth", "equalize", darkIs(darkFrame(8, 3)), Fault::Dark, "dark-mismatch"},
        // One sample a pixel cannot give each channel its own black.
        {"DarkGrey", "equalize", darkIs(darkFrame(16, 1)), Fault::Dark, "dark-mismatch"},
        {"DarkOfAnotherSizeAnalyze", "analyze", darkIs(darkFrame(16, 3, kWidth, kHeight + 2), "analyze"),
         Fault::Dark, "dark-mismatch"},
        {"DarkOfAnotherDepthAnalyze", "analyze", darkIs(darkFrame(8, 4), "analyze"), Fault::Dark,
         "dark-mismatch"},
        {"Black256On8BitCard", "equalize", withOptions({"--black", "256"}, 8, 8), Fault::Usage},
        {"Black256On8BitCardAnalyze", "analyze", analyzeWith({"--black", "256"}), Fault::Usage},
        {"Black65536", "equalize", withOptions({"--black", "65536"}), Fault::Usage},
        {"BlackNotWhole", "equalize", withOptions({"--black", "1.5"}), Fault::Usage},
        {"BlackWithDark", "equalize", withOptions({"--black", "10", "--dark", "DARK"}), Fault::Usage},
        {"BlackOnASubjectOfAnotherDepth", "equalize", withOptions({"--black", "10"}, 16, 8), Fault::Usage},
        {"MaxGainBelow1", "equalize", withOptions({"--max-gain", "0.99"}), Fault::Usage},
        {"SubjectOfAnotherDepthThanTheDark", "equalize",
         [](const TempFolder& folder) -> std::vector<std::string> {
             writeTiff(folder / "dark.tif", darkFrame(16, 3));
             // The dark frame matches the card, so the run starts; only this 8-bit subject
             // disagrees with it, which makes the fault the subject's and not the frame's.
             writeTiff(folder / "bad.tif", calibrationSubject(8, 3, nullptr, noBlack()));
             writeTiff(folder / "good.tif", calibrationSubject(16, 3, nullptr, noBlack()));
             return {"--dark",
                     text(folder / "dark.tif"),
                     "-w",
                     text(folder / "card.tif"),
                     text(folder / "bad.tif"),
                     text(folder / "good.tif")};
         },
         Fault::Subject, "dark-mismatch"},
        // The dark frame is an input of the run: no output may replace it.
        {"OutputWouldReplaceTheDark", "equalize",
         [](const TempFolder& folder) -> std::vector<std::string> {
             fs::create_directories(folder / "out");
             // An output is named after its subject with "_eq" added, so bad.tif would be written
             // to exactly this path, where the dark frame lies. The folder has to be made first,
             // as the tool has not run yet.
             writeTiff(folder / "out" / "bad_eq.tif", darkFrame(16, 3));
             writeTiff(folder / "bad.tif", calibrationSubject(16, 3, nullptr, noBlack()));
             writeTiff(folder / "good.tif", calibrationSubject(16, 3, nullptr, noBlack()));
             // Even permission to overwrite must not extend to an input: the subject is refused,
             // and the test finds the frame's bytes unchanged.
             return {"--overwrite",
                     "--dark",
                     text(folder / "out" / "bad_eq.tif"),
                     "-w",
                     text(folder / "card.tif"),
                     text(folder / "bad.tif"),
                     text(folder / "good.tif")};
         },
         Fault::Subject, "replaces-input"},
    };
}

INSTANTIATE_TEST_SUITE_P(Options, CalibrationRefusal, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
