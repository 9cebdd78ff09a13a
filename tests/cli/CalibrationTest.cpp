// korvane-cli with a black taken away (--black LEVEL, or a dark frame's own
// black at each sample with --dark) and factors held to --max-gain: equalize
// and analyze against a plain model written from the arithmetic alone, one
// sample at a time in the order of its operations, in codes and in light;
// the report's figures and the warning of capped samples; the frames and
// options refused; and that the options change nothing where they cannot.

#include "CliTestSupport.h"
#include "WindowModel.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvane::fixtures {
namespace {

using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

constexpr std::int64_t kWidth = 40, kHeight = 30;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The most a factor in codes can be: what the report gives for a card level
// of 0, and more than any sample can use.
constexpr double kMostFactor = 65536.0;
// The dark frame's hot pixel, inside the card's bright patch.
constexpr std::int64_t kHotX = 27, kHotY = 9;

const Curve kSrgb{Curve::Kind::Srgb, 0, {}, "parametric type 3"};
const Curve kGamma{Curve::Kind::Gamma, 563, {}, "gamma 2.199"};

std::uint32_t topOf(int bits) { return bits == 16 ? 65535u : 255u; }

std::uint32_t scramble(std::int64_t x, std::int64_t y, int c) {
    const auto hash = std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ std::uint32_t(c * 83492791);
    return (hash * 2654435761u) >> 8;
}

// ---- Fixtures -------------------------------------------------------------------

// A card lit from the middle, level over a bright patch whose green repeats
// one code (the first brightest must be found), falling to two thirds at the
// edges and to a fifth in the top-left corner; red rises to the right, blue
// falls to the bottom; a little noise outside the patch. Three samples of the
// corner lie between the blacks the cases take away, so that the smaller
// black leaves them above 0 and the larger takes them to 0: green at (0, 0),
// red at (1, 0), blue at (0, 1).
std::uint32_t cardSample(std::int64_t x, std::int64_t y, int c, int bits) {
    const double top = double(topOf(bits));
    if ((c == 1 && x == 0 && y == 0) || (c == 0 && x == 1 && y == 0) || (c == 2 && x == 0 && y == 1))
        return bits == 16 ? 2000u : 10u;
    const double dx = (double(x) - 19.5) / double(kWidth);
    const double dy = (double(y) - 14.5) / double(kHeight);
    double level = 0.95 - 0.6 * (dx * dx + dy * dy);
    const double noise = double(scramble(x, y, c) & 0xFF) / 255.0 * 0.01;
    level = level >= 0.9 ? 0.9 : level * (1.0 - noise);
    level *= std::min(1.0, 0.3 + 0.07 * std::hypot(double(x), double(y)));
    const double tint = c == 0   ? 0.9 + 0.1 * double(x) / double(kWidth)
                        : c == 2 ? 1.0 - 0.1 * double(y) / double(kHeight)
                                 : 1.0;
    return std::uint32_t(std::lround(level * tint * top));
}

// A dark frame: a little black of its own in every sample, and one hot pixel
// at the top, brighter than anything the card or a subject holds there. Its
// alpha, where it has one, lies far from any black, so that it shows if it
// were taken for one.
std::uint32_t darkSample(std::int64_t x, std::int64_t y, int c, int bits) {
    const std::uint32_t top = topOf(bits);
    if (c == 3)
        return top / 2;
    if (x == kHotX && y == kHotY)
        return top;
    const std::uint32_t noise = scramble(x, y, c + 7);
    return bits == 16 ? 200u + noise % 700u : 1u + noise % 6u;
}

// The black of each sample, as a case takes it away.
using BlackFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int c)>;

// A subject with 0, the top and the code below it, each sample's own black
// and the codes either side of it, dark codes across every black, and values
// all over the range; alpha varies.
std::uint32_t subjectSample(std::int64_t x, std::int64_t y, int c, int bits, const BlackFn& black) {
    const std::uint32_t top = topOf(bits);
    if (c == 3)
        return std::uint32_t(x * 7 + y * 3) * (bits == 16 ? 257u : 1u) % top;
    const std::uint32_t b = black(x, y, c);
    switch ((x + 3 * y + 5 * c) % 16) {
    case 0:
        return 0;
    case 1:
        return top;
    case 2:
        return top - 1;
    case 3:
        return b;
    case 4:
        return std::min(b + 1, top);
    case 5:
        return b > 0 ? b - 1 : 0;
    case 6:
        return std::uint32_t(x * 13 + y * 7 + c) % (bits == 16 ? 6000u : 24u);
    default:
        break;
    }
    const std::uint32_t level8 = std::uint32_t((x * 37 + y * 11 + c * 53 + 5) % 256);
    if (bits == 8)
        return level8;
    return level8 << 8 | (scramble(x, y, c) & 0xFF);
}

TiffSpec calibrationCard(int bits, const Curve* curve) {
    TiffSpec image =
        cliImageSpec(kWidth, kHeight, bits, 3, true,
                     [bits](std::int64_t x, std::int64_t y, int c) { return cardSample(x, y, c, bits); });
    if (curve)
        image.iccProfile = icc::rgbProfile(curve->bytes(), "Card " + curve->describe);
    return image;
}

TiffSpec calibrationSubject(int bits, int samples, const Curve* curve, const BlackFn& black) {
    TiffSpec image = cliImageSpec(
        kWidth, kHeight, bits, samples, false,
        [bits, black](std::int64_t x, std::int64_t y, int c) { return subjectSample(x, y, c, bits, black); });
    if (curve)
        image.iccProfile = icc::rgbProfile(curve->bytes(), "Subject " + curve->describe);
    return image;
}

TiffSpec darkFrame(int bits, int samples, std::int64_t width = kWidth, std::int64_t height = kHeight) {
    return cliImageSpec(width, height, bits, samples, true,
                        [bits](std::int64_t x, std::int64_t y, int c) { return darkSample(x, y, c, bits); });
}

// How a case takes the black away.
enum class Black { None, Level, Dark };

BlackFn blackFn(Black black, std::uint32_t level, int bits) {
    switch (black) {
    case Black::Level:
        return [level](std::int64_t, std::int64_t, int) { return level; };
    case Black::Dark:
        return [bits](std::int64_t x, std::int64_t y, int c) { return darkSample(x, y, c, bits); };
    case Black::None:
        break;
    }
    return [](std::int64_t, std::int64_t, int) { return 0u; };
}

// Writes the dark frame a case needs and returns the options that name its black.
std::vector<std::string> blackOptions(const TempFolder& folder, Black black, std::uint32_t level, int bits,
                                      int darkSamples) {
    if (black == Black::Level)
        return {"--black", std::to_string(level)};
    if (black != Black::Dark)
        return {};
    writeTiff(folder / "dark.tif", darkFrame(bits, darkSamples));
    return {"--dark", text(folder / "dark.tif")};
}

// ---- The card after the black, modelled ---------------------------------------

// Each channel's level at each pixel after the black (w', its window's mean,
// or the same in light), the extremes of green and its first brightest pixel
// in reading order, the target, and with colour the reference.
struct CardAfterBlack {
    std::array<Plane, 3> level;
    double max = 0, min = 0, target = 0;
    std::int64_t x = 0, y = 0;
    std::array<double, 3> reference{};
};

void findExtremes(CardAfterBlack& m, double percent) {
    const Plane& green = m.level[1];
    m.max = m.min = green.at(0, 0);
    for (std::int64_t y = 0; y < green.height; ++y)
        for (std::int64_t x = 0; x < green.width; ++x) {
            const double g = green.at(x, y);
            if (g > m.max) {
                m.max = g;
                m.x = x;
                m.y = y;
            }
            m.min = std::min(m.min, g);
        }
    const double amount = percent / 100.0;
    const double difference = m.max - m.min;
    const double product = difference * amount;
    m.target = m.min + product;
}

CardAfterBlack modelCardInCodes(const TiffSpec& card, const BlackFn& black, int radius, bool colour,
                                double percent) {
    CardAfterBlack m;
    std::vector<WindowModel> after;
    for (int c = 0; c < 3; ++c) {
        after.emplace_back(card.width, card.height, [&card, &black, c](std::int64_t x, std::int64_t y) {
            const std::uint32_t w = card.pixel(x, y, c), b = black(x, y, c);
            return w > b ? w - b : 0u;
        });
        Plane& level = m.level[std::size_t(c)];
        level = Plane(card.width, card.height);
        for (std::int64_t y = 0; y < card.height; ++y)
            for (std::int64_t x = 0; x < card.width; ++x)
                level.at(x, y) = after.back().mean(x, y, radius);
    }
    findExtremes(m, percent);
    if (colour)
        for (std::size_t c = 0; c < 3; ++c) {
            const WindowModel::Window square = after[c].window(m.x, m.y, 16);
            m.reference[c] = double(square.sum) / double(square.count);
        }
    return m;
}

CardAfterBlack modelCardInLight(const TiffSpec& card, const Curve& curve, const BlackFn& black, int radius,
                                bool colour, double percent) {
    const Lights lights = lightsOf(curve, topOf(card.bits));
    CardAfterBlack m;
    std::array<Plane, 3> after;
    for (std::size_t c = 0; c < 3; ++c) {
        after[c] = Plane(card.width, card.height);
        for (std::int64_t y = 0; y < card.height; ++y)
            for (std::int64_t x = 0; x < card.width; ++x) {
                const double w = lights[card.pixel(x, y, int(c))];
                const double b = lights[black(x, y, int(c))];
                after[c].at(x, y) = std::max(w - b, 0.0);
            }
        m.level[c] = after[c];
        if (radius > 0)
            for (std::int64_t y = 0; y < card.height; ++y)
                for (std::int64_t x = 0; x < card.width; ++x)
                    m.level[c].at(x, y) = meanInLight(after[c], x, y, radius);
    }
    findExtremes(m, percent);
    if (colour)
        for (std::size_t c = 0; c < 3; ++c)
            m.reference[c] = meanInLight(after[c], m.x, m.y, 16);
    return m;
}

// ---- The subject, modelled ------------------------------------------------------

// Each channel's factor at a pixel of card levels w before --max-gain. A
// level of 0 under a positive target asks for the most there is: the cap in
// codes, infinity in light.
std::array<double, 3> factorsAt(const std::array<double, 3>& w, const CardAfterBlack& card, bool colour,
                                bool inLight) {
    const double most = inLight ? kInfinity : kMostFactor;
    const double wG = w[1];
    const double f = wG == 0.0 ? (card.target > 0.0 ? most : 1.0) : std::max(card.target / wG, 1.0);
    std::array<double, 3> factors{f, f, f};
    if (!colour || wG == 0.0)
        return factors;
    for (const std::size_t c : {0u, 2u}) {
        if (w[c] == 0.0) {
            factors[c] = most;
            continue;
        }
        const double above = card.reference[c] * wG;
        const double below = card.reference[1] * w[c];
        const double k = above / below;
        const double fc = f * k;
        factors[c] = inLight ? fc : std::min(fc, kMostFactor);
    }
    return factors;
}

struct Lifted {
    std::uint32_t code = 0;
    bool clipped = false;
};

Lifted liftedInCodes(std::uint32_t v, std::uint32_t b, double f, std::uint32_t top) {
    if (v <= b)
        return {v, false};
    const double difference = double(v) - double(b);
    const double product = f * difference;
    const double sum = double(b) + product;
    const double limited = std::min(sum, double(top));
    const auto code = std::uint32_t(limited);
    return {code, v < top && code == top};
}

Lifted liftedInLight(std::uint32_t v, std::uint32_t b, double f, const Lights& lights, std::uint32_t top) {
    if (v <= b)
        return {v, false};
    const double dark = lights[b], light = lights[v];
    const double difference = light - dark;
    const double product = difference * f;
    const double y = dark + product;
    if (v < top && y > 1.0)
        return {top, true};
    if (f == 1.0 || y == light)
        return {v, false};
    // Only the top itself gets here under an infinite factor: no code lies nearer.
    if (std::isinf(y))
        return {top, false};
    return {nearestCode(lights, y), false};
}

// What the model gives a subject: its samples, and the report's figures.
struct SubjectModel {
    std::vector<std::uint32_t> values;
    double lift = 1.0;
    std::uint64_t clipped = 0;
    std::uint64_t capped = 0;
};

SubjectModel modelSubject(const TiffSpec& subject, const BlackFn& black, const CardAfterBlack& card,
                          bool colour, const Curve* curve, double maxGain) {
    const std::uint32_t top = topOf(subject.bits);
    const Lights lights = curve ? lightsOf(*curve, top) : Lights{};
    SubjectModel m;
    for (std::int64_t y = 0; y < subject.height; ++y)
        for (std::int64_t x = 0; x < subject.width; ++x) {
            const std::array<double, 3> w = {card.level[0].at(x, y), card.level[1].at(x, y),
                                             card.level[2].at(x, y)};
            const std::array<double, 3> factors = factorsAt(w, card, colour, curve != nullptr);
            for (int c = 0; c < subject.samples; ++c) {
                const std::uint32_t v = subject.pixel(x, y, c);
                if (c == 3) {
                    m.values.push_back(v);
                    continue;
                }
                double f = factors[std::size_t(c)];
                if (maxGain > 0) {
                    m.capped += f > maxGain;
                    f = std::min(f, maxGain);
                }
                m.lift = std::max(m.lift, std::min(f, kMostFactor));
                const std::uint32_t b = black(x, y, c);
                const Lifted out = curve ? liftedInLight(v, b, f, lights, top) : liftedInCodes(v, b, f, top);
                m.values.push_back(out.code);
                m.clipped += out.clipped;
            }
        }
    return m;
}

// ---- equalize against the model -----------------------------------------------

struct EqualizeCase {
    const char* name;
    int bits = 16;
    int samples = 3; // the subject's
    Black black = Black::None;
    std::uint32_t level = 0; // Black::Level
    int darkSamples = 3;     // Black::Dark
    int radius = 0;
    bool colour = false;
    const Curve* cardCurve = nullptr; // with both: --linear, each curve embedded in its file
    const Curve* subjectCurve = nullptr;
    double maxGain = 0; // 0: no --max-gain
    double percent = 100;
};

void PrintTo(const EqualizeCase& c, std::ostream* out) { *out << c.name; }

std::string numberText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// The lines of a run's error stream that warn.
std::vector<std::string> warningsOf(const std::string& err) {
    std::vector<std::string> warnings;
    for (const std::string& line : linesOf(err))
        if (line.rfind("Warning: ", 0) == 0)
            warnings.push_back(line);
    return warnings;
}

class CalibratedEqualize : public ::testing::TestWithParam<EqualizeCase> {};

TEST_P(CalibratedEqualize, EverySampleAndTheFiguresAsTheModel) {
    const EqualizeCase& c = GetParam();
    TempFolder folder;
    const BlackFn black = blackFn(c.black, c.level, c.bits);
    const TiffSpec card = calibrationCard(c.bits, c.cardCurve);
    const TiffSpec subject = calibrationSubject(c.bits, c.samples, c.subjectCurve, black);
    writeTiff(folder / "card.tif", card);
    writeTiff(folder / "subject.tif", subject);
    std::vector<std::string> options = blackOptions(folder, c.black, c.level, c.bits, c.darkSamples);
    if (c.radius > 0)
        options.insert(options.end(), {"--smooth", std::to_string(c.radius)});
    if (c.colour)
        options.push_back("--colour");
    if (c.cardCurve)
        options.push_back("--linear");
    if (c.maxGain > 0)
        options.insert(options.end(), {"--max-gain", numberText(c.maxGain)});
    if (c.percent != 100)
        options.insert(options.end(), {"--amount", numberText(c.percent)});
    auto equalize = [&](const std::string& form, const std::string& out) {
        std::vector<std::string> args = {"equalize", form, "-w", text(folder / "card.tif"), "-o", out};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(text(folder / "subject.tif"));
        return runCli(args);
    };
    const CliRun run = equalize("--json", text(folder / "json"));
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    const CardAfterBlack cardModel =
        c.cardCurve ? modelCardInLight(card, *c.cardCurve, black, c.radius, c.colour, c.percent)
                    : modelCardInCodes(card, black, c.radius, c.colour, c.percent);
    const SubjectModel model = modelSubject(subject, black, cardModel, c.colour, c.subjectCurve, c.maxGain);
    const fs::path output = folder / "json" / "subject_eq.tif";
    const DecodedImage out = readIndependently(output);
    ASSERT_EQ(out.samples, c.samples);
    expectSamples(out, model.values);

    const json line = json::parse(linesOf(run.out).at(0));
    EXPECT_EQ(line["status"], "written");
    EXPECT_EQ(line["lift"].get<double>(), model.lift);
    EXPECT_EQ(line["clipped"].get<std::uint64_t>(), model.clipped);
    EXPECT_EQ(line.contains("capped"), c.maxGain > 0) << run.out;
    if (c.maxGain > 0 && line.contains("capped")) {
        EXPECT_EQ(line["capped"].get<std::uint64_t>(), model.capped);
        EXPECT_EQ(line["cappedPercent"].get<double>(),
                  double(model.capped) * 100.0 / double(3 * kWidth * kHeight));
    }

    // Samples left darker on purpose are told on the error stream, even to a
    // quiet run, which writes the same file.
    const std::string warning = "Warning: " + text(folder / "subject.tif") + ": ";
    const std::vector<std::string> warnings = warningsOf(run.err);
    EXPECT_EQ(warnings.size(), model.capped > 0 ? 1u : 0u) << run.err;
    for (const std::string& each : warnings)
        EXPECT_EQ(each.rfind(warning, 0), 0u) << each;
    if (c.maxGain == 0)
        return;
    const CliRun quiet = equalize("--quiet", text(folder / "quiet"));
    ASSERT_EQ(quiet.code, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out, "");
    const std::vector<std::string> quietWarnings = warningsOf(quiet.err);
    EXPECT_EQ(quietWarnings.size(), model.capped > 0 ? 1u : 0u) << quiet.err;
    EXPECT_EQ(quietWarnings, warnings);
    EXPECT_EQ(readBytes(folder / "quiet" / "subject_eq.tif"), readBytes(output));
}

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
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const BlackFn none = blackFn(Black::None, 0, c.bits);
        writeTiff(folder / "card.tif", calibrationCard(c.bits, &kSrgb));
        writeTiff(folder / "subject.tif", calibrationSubject(c.bits, c.samples, &kSrgb, none));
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
        EXPECT_EQ(readBytes(folder / "with" / "subject_eq.tif"),
                  readBytes(folder / "without" / "subject_eq.tif"));
        const json a = json::parse(linesOf(without.out).at(0)), b = json::parse(linesOf(with.out).at(0));
        EXPECT_EQ(b["lift"], a["lift"]);
        EXPECT_EQ(b["clipped"], a["clipped"]);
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
    const AnalyzeCase& c = GetParam();
    TempFolder folder;
    const TiffSpec card = calibrationCard(c.bits, c.curve);
    writeTiff(folder / "card.tif", card);
    const std::vector<std::string> black = blackOptions(folder, c.black, c.level, c.bits, c.darkSamples);
    std::vector<std::string> options;
    if (c.radius > 0)
        options.insert(options.end(), {"--smooth", std::to_string(c.radius)});
    if (c.colour)
        options.push_back("--colour");
    if (c.curve)
        options.push_back("--linear");
    auto analyze = [&](bool withBlack, bool asJson) {
        std::vector<std::string> args = {"analyze"};
        if (asJson)
            args.push_back("--json");
        args.insert(args.end(), options.begin(), options.end());
        if (withBlack)
            args.insert(args.end(), black.begin(), black.end());
        args.push_back(text(folder / "card.tif"));
        return runCli(args);
    };
    const BlackFn blackAt = blackFn(c.black, c.level, c.bits);
    const CardAfterBlack model = modelCardInCodes(card, blackAt, c.radius, c.colour, 100);

    const CliRun plain = analyze(false, true), run = analyze(true, true);
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json before = json::parse(plain.out), report = json::parse(run.out);
    for (const char* key : {"max", "min", "x", "y"})
        EXPECT_EQ(report[key], before[key]) << key << ": the card's own figures changed";
    ASSERT_TRUE(report.contains("black")) << run.out;
    const json& got = report["black"];
    EXPECT_EQ(got["max"].get<double>(), model.max);
    EXPECT_EQ(got["min"].get<double>(), model.min);
    EXPECT_EQ(got["x"], model.x);
    EXPECT_EQ(got["y"], model.y);
    EXPECT_EQ(got["target"].get<double>(), model.target);
    std::vector<std::string> keys = {"max", "min", "target", "x", "y"};
    if (c.colour) {
        EXPECT_EQ(got["reference"], (json{model.reference[0], model.reference[1], model.reference[2]}));
        keys.push_back("reference");
    }
    if (c.curve) {
        const CardAfterBlack light = modelCardInLight(card, *c.curve, blackAt, c.radius, c.colour, 100);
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
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(found, keys);

    // The text tells the same, and where the brightest lies after the black.
    const CliRun textRun = analyze(true, false);
    ASSERT_EQ(textRun.code, 0) << textRun.err;
    std::vector<std::string> after;
    for (const std::string& line : linesOf(textRun.out))
        if (line.find("after the black") != std::string::npos || line.rfind("After the black", 0) == 0)
            after.push_back(line);
    const std::string position =
        " (position x: " + std::to_string(model.x) + "  y: " + std::to_string(model.y) + ")";
    ASSERT_FALSE(after.empty()) << textRun.out;
    EXPECT_EQ(after[0].rfind("After the black: ", 0), 0u) << after[0];
    EXPECT_TRUE(after[0].size() > position.size() &&
                after[0].compare(after[0].size() - position.size(), position.size(), position) == 0)
        << after[0];
    const std::size_t lines = 1 + (c.colour ? 1 : 0) + (c.curve ? 1 + (c.colour ? 1 : 0) : 0);
    EXPECT_EQ(after.size(), lines) << textRun.out;
}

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
    std::string code = {}; // Dark and Subject
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class CalibrationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CalibrationRefusal, RefusesWithItsCode) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    writeTiff(folder / "card.tif", calibrationCard(16, nullptr));
    writeTiff(folder / "card8.tif", calibrationCard(8, nullptr));
    std::vector<std::string> args = {c.command, "--json"};
    const std::vector<std::string> rest = c.setUp(folder);
    if (c.command == "equalize")
        args.insert(args.end(), {"-o", text(folder / "out")});
    args.insert(args.end(), rest.begin(), rest.end());
    // The dark frame the run is given, which it only reads.
    fs::path dark;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--dark")
            dark = args[i + 1];
    const std::vector<std::uint8_t> darkBytes =
        fs::is_regular_file(dark) ? readBytes(dark) : std::vector<std::uint8_t>{};

    const CliRun run = runCli(args);
    switch (c.fault) {
    case Fault::Usage:
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage: korvane-cli " + c.command), std::string::npos) << run.err;
        EXPECT_TRUE(namesIn(folder / "out").empty());
        break;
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
    case Fault::Subject: {
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_GE(lines.size(), 1u) << run.out;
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
    return [frame, command](const TempFolder& folder) {
        writeTiff(folder / "dark.tif", frame);
        std::vector<std::string> rest = {"--dark", text(folder / "dark.tif")};
        if (command == "equalize") {
            writeTiff(folder / "subject.tif",
                      calibrationSubject(16, 3, nullptr, blackFn(Black::None, 0, 16)));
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
        writeTiff(folder / "subject.tif",
                  calibrationSubject(subjectBits, 3, nullptr, blackFn(Black::None, 0, subjectBits)));
        std::vector<std::string> rest = options;
        for (std::string& option : rest)
            if (option == "DARK")
                option = text(folder / "dark.tif");
        rest.insert(rest.end(), {"-w", text(folder / (cardBits == 8 ? "card8.tif" : "card.tif")),
                                 text(folder / "subject.tif")});
        return rest;
    };
}

std::function<std::vector<std::string>(const TempFolder&)> analyzeWith(std::vector<std::string> options) {
    return [options](const TempFolder& folder) {
        std::vector<std::string> rest = options;
        rest.push_back(text(folder / "card8.tif"));
        return rest;
    };
}

std::vector<RefusalCase> refusalCases() {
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
             writeTiff(folder / "bad.tif", calibrationSubject(8, 3, nullptr, blackFn(Black::None, 0, 8)));
             writeTiff(folder / "good.tif", calibrationSubject(16, 3, nullptr, blackFn(Black::None, 0, 16)));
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
             writeTiff(folder / "out" / "bad_eq.tif", darkFrame(16, 3));
             writeTiff(folder / "bad.tif", calibrationSubject(16, 3, nullptr, blackFn(Black::None, 0, 16)));
             writeTiff(folder / "good.tif", calibrationSubject(16, 3, nullptr, blackFn(Black::None, 0, 16)));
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
