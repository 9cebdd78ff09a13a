// korvane-cli with greyscale files (black at 0, one sample a pixel, or two
// with alpha) against the plain model of the correction that the
// command-line tests share, written from the arithmetic alone, one sample at
// a time in the order of its operations: a grey subject
// corrected by a grey card's one level or an RGB card's green, an RGB subject
// by a grey card's level in all three channels, in codes and in light, above
// a black and held to a largest gain, every output still greyscale with its
// tags; check's grid of one channel; master cards of grey shots; a grey card
// chosen from a folder by its tags; and what is refused, with its code.

#include "CliTestSupport.h"
#include "IccProfiles.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>

namespace korvane::fixtures {
namespace {

using namespace calibration;
using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

// ---- Files --------------------------------------------------------------------

// A GRAY profile whose one curve is the grey's.
icc::Bytes greyProfile(const Curve& curve) {
    return icc::profile({{"desc", icc::textDescription("Grey " + curve.describe)}, {"kTRC", curve.bytes()}},
                        "GRAY");
}

icc::Bytes profileOf(const Curve& curve, int samples) {
    return isGrey(samples) ? greyProfile(curve) : icc::rgbProfile(curve.bytes(), "RGB " + curve.describe);
}

// An image of one or two samples a pixel is greyscale with black at 0, of
// three or four RGB; a last sample of two or four is unassociated alpha, as
// photographs carry it. With a curve, the profile of its kind embeds it.
TiffSpec imageOf(std::int64_t width, std::int64_t height, int bits, int samples, bool littleEndian,
                 PixelFn pixel, const Curve* curve = nullptr) {
    TiffSpec tiff = imageSpec(width, height, bits, samples, littleEndian, std::move(pixel));
    tiff.photometric = isGrey(samples) ? 1 : 2;
    if (hasAlpha(samples))
        tiff.extraTags.push_back({338, TagType::Short, {2}});
    if (curve)
        tiff.iccProfile = profileOf(*curve, samples);
    return tiff;
}

// The lit card: its level is a grey card's grey and an RGB card's green; an
// RGB card's red and blue fall off otherwise, so that a correction by either
// of them shows. With holes, one pixel of the card has no level at all, far
// from its brightest.
std::uint32_t cardSample(std::int64_t x, std::int64_t y, int c, int bits, int samples, bool holes) {
    const double top = double(topOf(bits));
    const int green = isGrey(samples) ? 0 : 1;
    if (holes && c == green && x == 33 && y == 24)
        return 0;
    const double level = litLevel(x, y, c);
    const double tint = c == green ? 1.0
                        : c == 0   ? 0.7 + 0.3 * double(x) / double(kWidth)
                                   : 1.0 - 0.3 * double(y) / double(kHeight);
    return std::uint32_t(std::lround(level * tint * top));
}

TiffSpec cardOf(int bits, int samples, const Curve* curve = nullptr, bool holes = false) {
    return imageOf(
        kWidth, kHeight, bits, samples, true,
        [=](std::int64_t x, std::int64_t y, int c) { return cardSample(x, y, c, bits, samples, holes); },
        curve);
}

TiffSpec darkOf(int bits, int samples) {
    return imageOf(kWidth, kHeight, bits, samples, true,
                   [=](std::int64_t x, std::int64_t y, int c) { return darkSample(x, y, c, bits, samples); });
}

TiffSpec subjectOf(int bits, int samples, const BlackFn& black, const Curve* curve = nullptr,
                   bool littleEndian = true) {
    return imageOf(
        kWidth, kHeight, bits, samples, littleEndian,
        [=](std::int64_t x, std::int64_t y, int s) { return subjectSample(x, y, s, bits, samples, black); },
        curve);
}

TiffSpec plainSubject(int bits, int samples, const Curve* curve = nullptr) {
    return subjectOf(bits, samples, noBlack(), curve);
}

// ---- Outputs ------------------------------------------------------------------

// The first value of each entry of a classic TIFF file's first directory, as
// the format lays it out: enough for the tags that tell greyscale from RGB.
std::map<std::uint16_t, std::uint32_t> firstValues(const std::vector<std::uint8_t>& bytes) {
    std::map<std::uint16_t, std::uint32_t> tags;
    if (bytes.size() < 8)
        return tags;
    const bool little = bytes[0] == 'I';
    auto get = [&](std::size_t at, int size) {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i) {
            const std::uint32_t byte = at + std::size_t(i) < bytes.size() ? bytes[at + std::size_t(i)] : 0;
            v |= byte << (8 * (little ? i : size - 1 - i));
        }
        return v;
    };
    const std::size_t directory = get(4, 4);
    const std::uint32_t entries = get(directory, 2);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + 12 * std::size_t(i);
        const std::uint32_t type = get(entry + 2, 2);
        tags[std::uint16_t(get(entry, 2))] = type == 3 ? get(entry + 8, 2) : get(entry + 8, 4);
    }
    return tags;
}

// An output is a copy of its input with only the pixels replaced: still
// greyscale (or RGB) with every tag kept, both readers decoding it alike.
DecodedImage expectCopyOf(const fs::path& output, const fs::path& input, const TiffSpec& tiff) {
    SCOPED_TRACE("output " + output.string());
    EXPECT_TRUE(fs::is_regular_file(output));
    if (!fs::is_regular_file(output))
        return {};
    const std::vector<std::uint8_t> in = readBytes(input), out = readBytes(output);
    const std::map<std::uint16_t, std::uint32_t> tags = firstValues(out);
    EXPECT_EQ(tags.count(277) ? tags.at(277) : 1u, std::uint32_t(tiff.samples)) << "SamplesPerPixel";
    EXPECT_EQ(tags.count(262) ? tags.at(262) : 0u, std::uint32_t(tiff.photometric))
        << "PhotometricInterpretation";
    const TiffLayout layout = layoutOf(tiff);
    EXPECT_EQ(out.size(), in.size());
    if (out.size() == in.size()) {
        const auto begin = std::ptrdiff_t(layout.stripOffset);
        const auto end = std::ptrdiff_t(layout.stripOffset + layout.stripBytes);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + begin, out.begin())) << "bytes before the pixels";
        EXPECT_TRUE(std::equal(in.begin() + end, in.end(), out.begin() + end)) << "bytes after the pixels";
    }
    const DecodedImage image = readIndependently(output);
    EXPECT_EQ(image.samples, tiff.samples);
    EXPECT_EQ(image.bits, tiff.bits);
    EXPECT_EQ(readWithBaselineDecoder(output).values, image.values) << "the readers disagree";
    return image;
}

// ---- equalize against the model -----------------------------------------------

struct EqualizeCase {
    const char* name;
    int bits = 16;
    int subjectSamples = 1; // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int cardSamples = 1;    // 1 grey, 3 RGB
    int cardBits = 0;       // 0: the subject's
    double percent = 100;
    int radius = 0;
    double maxGain = 0; // 0: no --max-gain
    Black black = Black::None;
    std::uint32_t level = 0;          // Black::Level
    int darkSamples = 1;              // Black::Dark
    const Curve* cardCurve = nullptr; // with both: --linear, each embedded in its file
    const Curve* subjectCurve = nullptr;
    bool holes = false;
    bool bigEndian = false; // the subject's byte order
    bool assumed = false;   // the subject embeds no profile: --profile names its curve's
};

void PrintTo(const EqualizeCase& c, std::ostream* out) { *out << c.name; }

class GreyEqualize : public ::testing::TestWithParam<EqualizeCase> {};

TEST_P(GreyEqualize, EverySampleAndTheFiguresAsTheModel) {
    const EqualizeCase& c = GetParam();
    TempFolder folder;
    const int cardBits = c.cardBits > 0 ? c.cardBits : c.bits;
    const BlackFn black = blackFn(c.black, c.level, c.bits, c.darkSamples);
    const TiffSpec card = cardOf(cardBits, c.cardSamples, c.cardCurve, c.holes);
    const TiffSpec subject =
        subjectOf(c.bits, c.subjectSamples, black, c.assumed ? nullptr : c.subjectCurve, !c.bigEndian);
    writeTiff(folder / "card.tif", card);
    writeTiff(folder / "subject.tif", subject);
    std::vector<std::string> options;
    if (c.black == Black::Level)
        options.insert(options.end(), {"--black", std::to_string(c.level)});
    if (c.black == Black::Dark) {
        writeTiff(folder / "dark.tif", darkOf(c.bits, c.darkSamples));
        options.insert(options.end(), {"--dark", text(folder / "dark.tif")});
    }
    addCardOptions(options, c.radius);
    if (c.percent != 100)
        options.insert(options.end(), {"--amount", numberText(c.percent)});
    if (c.maxGain > 0)
        options.insert(options.end(), {"--max-gain", numberText(c.maxGain)});
    if (c.cardCurve)
        options.push_back("--linear");
    if (c.assumed) {
        writeBytes(folder / "assumed.icc", profileOf(*c.subjectCurve, c.subjectSamples));
        options.insert(options.end(), {"--profile", text(folder / "assumed.icc")});
    }
    auto equalize = [&](const std::string& form, const fs::path& out) {
        std::vector<std::string> args = {"equalize", "-w", text(folder / "card.tif"), "-o", text(out)};
        if (!form.empty())
            args.push_back(form);
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(text(folder / "subject.tif"));
        return runCli(args);
    };
    const CliRun run = equalize("--json", folder / "json");
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    const CardLevels cardModel = modelCard(card, allChannels(c.cardCurve), black, c.radius, false, c.percent);
    const SubjectModel model =
        modelSubject(subject, cardModel, black, allChannels(c.subjectCurve), c.maxGain);
    // What the fixtures are for: samples clipped, and factors above the gain.
    EXPECT_GT(model.clipped, 0u);
    EXPECT_EQ(model.capped > 0, c.maxGain > 0);
    const DecodedImage out =
        expectCopyOf(folder / "json" / "subject_eq.tif", folder / "subject.tif", subject);
    expectSamples(out, model.values);

    const json line = json::parse(linesOf(run.out).at(0));
    EXPECT_EQ(line["status"], "written");
    EXPECT_EQ(line["lift"].get<double>(), model.lift);
    EXPECT_EQ(line["clipped"].get<std::uint64_t>(), model.clipped);
    EXPECT_EQ(line["clippedPercent"].get<double>(), double(model.clipped) * 100.0 / double(model.samples));
    EXPECT_EQ(line.contains("capped"), c.maxGain > 0) << run.out;
    if (c.maxGain > 0 && line.contains("capped")) {
        EXPECT_EQ(line["capped"].get<std::uint64_t>(), model.capped);
        EXPECT_EQ(line["cappedPercent"].get<double>(), double(model.capped) * 100.0 / double(model.samples));
    }
    // The warning of capped samples counts them as the report does.
    const std::vector<std::string> warnings = warningsOf(run.err);
    ASSERT_EQ(warnings.size(), model.capped > 0 ? 1u : 0u) << run.err;
    if (model.capped > 0) {
        EXPECT_NE(warnings[0].find("(" + std::to_string(model.capped) + ")"), std::string::npos)
            << warnings[0];
    }

    // The text tells the share of the subject's own samples clipped.
    if (c.maxGain > 0)
        return;
    const CliRun textRun = equalize("", folder / "text");
    ASSERT_EQ(textRun.code, 0) << textRun.err;
    ModelFigures figures;
    figures.lift = model.lift;
    figures.clipped = model.clipped;
    figures.samples = model.samples;
    EXPECT_EQ(linesOf(textRun.out).at(0), text(folder / "subject.tif") + ": written " +
                                              text(folder / "text" / "subject_eq.tif") + liftText(figures));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GreyEqualize,
    ::testing::Values(
        // A grey subject by an RGB card's green.
        EqualizeCase{.name = "GreySubjectRgbCard8", .bits = 8, .cardSamples = 3},
        EqualizeCase{.name = "GreySubjectRgbCard16Amount70", .cardSamples = 3, .percent = 70},
        EqualizeCase{.name = "GreyAlphaSubjectRgbCard16", .subjectSamples = 2, .cardSamples = 3},
        EqualizeCase{.name = "GreyAlphaSubjectRgbCard8Smooth2",
                     .bits = 8,
                     .subjectSamples = 2,
                     .cardSamples = 3,
                     .radius = 2},
        // A grey subject by a grey card.
        EqualizeCase{.name = "GreyWithGrey8", .bits = 8},
        EqualizeCase{.name = "GreyWithGrey16BigEndian", .bigEndian = true},
        EqualizeCase{.name = "GreyAlphaWithGrey8Amount70", .bits = 8, .subjectSamples = 2, .percent = 70},
        EqualizeCase{.name = "GreyWithGrey16Smooth2", .radius = 2},
        EqualizeCase{
            .name = "GreyAlphaWithGrey16Smooth1Amount70", .subjectSamples = 2, .percent = 70, .radius = 1},
        // The card's own depth: a factor is a ratio of its levels.
        EqualizeCase{.name = "GreyCard8GreySubject16", .cardBits = 8},
        // A card level of 0 sends every positive sample to the top.
        EqualizeCase{.name = "GreyWithGreyHoles16", .holes = true},
        EqualizeCase{.name = "GreyWithGreyHoles8Amount70", .bits = 8, .percent = 70, .holes = true},
        // An RGB subject by a grey card's level in all three channels.
        EqualizeCase{.name = "RgbSubjectGreyCard16", .subjectSamples = 3},
        EqualizeCase{.name = "RgbaSubjectGreyCard8Smooth2Amount70",
                     .bits = 8,
                     .subjectSamples = 4,
                     .percent = 70,
                     .radius = 2},
        // The dark corner asks for more than 1.5: capped samples are the
        // subject's own, one a pixel of a grey one.
        EqualizeCase{.name = "GreyWithGrey16MaxGain1.5", .maxGain = 1.5},
        EqualizeCase{.name = "GreyAlphaRgbCard8MaxGain1.5",
                     .bits = 8,
                     .subjectSamples = 2,
                     .cardSamples = 3,
                     .maxGain = 1.5},
        EqualizeCase{.name = "RgbSubjectGreyCard16MaxGain1.5", .subjectSamples = 3, .maxGain = 1.5},
        // Above a black level; the card's hole stays without a level above it.
        EqualizeCase{.name = "GreyWithGrey16Black512", .black = Black::Level, .level = 512},
        EqualizeCase{.name = "GreySubjectRgbCard16Black4096Holes",
                     .cardSamples = 3,
                     .black = Black::Level,
                     .level = 4096,
                     .holes = true},
        EqualizeCase{.name = "GreyAlphaWithGrey8Black16MaxGain1.5Smooth2",
                     .bits = 8,
                     .subjectSamples = 2,
                     .radius = 2,
                     .maxGain = 1.5,
                     .black = Black::Level,
                     .level = 16},
        // A dark frame's black: a grey one's grey, an RGB one's green for a
        // grey subject, its grey in every channel of an RGB subject.
        EqualizeCase{.name = "GreyWithGreyDarkGrey16", .black = Black::Dark},
        EqualizeCase{.name = "GreyWithGreyDarkGreyAlpha8", .bits = 8, .black = Black::Dark, .darkSamples = 2},
        EqualizeCase{.name = "GreyAlphaRgbCardDarkRgb16",
                     .subjectSamples = 2,
                     .cardSamples = 3,
                     .black = Black::Dark,
                     .darkSamples = 3},
        EqualizeCase{.name = "RgbSubjectGreyCardDarkGrey16Amount70",
                     .subjectSamples = 3,
                     .percent = 70,
                     .black = Black::Dark},
        EqualizeCase{.name = "RgbaSubjectRgbCardDarkGrey8",
                     .bits = 8,
                     .subjectSamples = 4,
                     .cardSamples = 3,
                     .black = Black::Dark},
        // In light by the grey's kTRC: a curv of one entry, a para of type 3,
        // a curv table.
        EqualizeCase{.name = "GreyWithGreyLinearGamma16", .cardCurve = &kGamma, .subjectCurve = &kGamma},
        EqualizeCase{.name = "GreyAlphaWithGreyLinearSrgb8",
                     .bits = 8,
                     .subjectSamples = 2,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "GreyWithGreyLinearLStar16Smooth2Amount70",
                     .percent = 70,
                     .radius = 2,
                     .cardCurve = &kLStar,
                     .subjectCurve = &kLStar},
        EqualizeCase{.name = "GreyWithGreyLinearSrgb8Holes",
                     .bits = 8,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb,
                     .holes = true},
        // The card's curves decode the card, the subject's its own.
        EqualizeCase{.name = "GreySubjectGammaRgbCardSrgb16",
                     .cardSamples = 3,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kGamma},
        EqualizeCase{.name = "GreyAlphaSubjectSrgbRgbCardGamma8Amount70",
                     .bits = 8,
                     .subjectSamples = 2,
                     .cardSamples = 3,
                     .percent = 70,
                     .cardCurve = &kGamma,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "RgbSubjectSrgbGreyCardGamma16",
                     .subjectSamples = 3,
                     .cardCurve = &kGamma,
                     .subjectCurve = &kSrgb},
        EqualizeCase{.name = "GreyWithGreyLinearSrgb16Black512MaxGain1.5",
                     .maxGain = 1.5,
                     .black = Black::Level,
                     .level = 512,
                     .cardCurve = &kSrgb,
                     .subjectCurve = &kSrgb},
        // A GRAY profile assumed for a grey subject that embeds none.
        EqualizeCase{.name = "GreyWithGreyLinearAssumedSrgb16",
                     .cardCurve = &kGamma,
                     .subjectCurve = &kSrgb,
                     .assumed = true},
        EqualizeCase{.name = "GreyWithGreyLinearGamma8DarkGrey",
                     .bits = 8,
                     .black = Black::Dark,
                     .cardCurve = &kGamma,
                     .subjectCurve = &kGamma}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// ---- What is refused ------------------------------------------------------------

// A refusal of equalize: of the card, before anything is written (exit 2),
// or of one subject of two, the other written as it is when it runs alone.
struct RefusalCase {
    const char* name;
    std::vector<std::string> options;
    TiffSpec card;
    std::optional<TiffSpec> bad; // the subject refused; nullopt: the card is
    TiffSpec good;
    std::string code;
    std::string message = {};               // when the text matters; empty: any
    std::optional<icc::Bytes> assumed = {}; // --profile's
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class GreyRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GreyRefusal, RefusesWithItsCode) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    const std::string card = text(folder / "card.tif"), bad = text(folder / "bad.tif"),
                      good = text(folder / "good.tif");
    writeTiff(card, c.card);
    writeTiff(good, c.good);
    if (c.bad)
        writeTiff(bad, *c.bad);
    std::vector<std::string> args = {"equalize", "--json", "-w", card, "-o", text(folder / "out")};
    std::vector<std::string> options = c.options;
    if (c.assumed) {
        writeBytes(folder / "assumed.icc", *c.assumed);
        options.insert(options.end(), {"--profile", text(folder / "assumed.icc")});
    }
    args.insert(args.end(), options.begin(), options.end());
    if (c.bad)
        args.push_back(bad);
    args.push_back(good);
    const CliRun run = runCli(args);
    const std::vector<std::string> lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    const json first = json::parse(lines[0]);
    if (!c.bad) {
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_EQ(first["file"], card) << lines[0];
        EXPECT_EQ(first["code"], c.code) << lines[0];
        if (!c.message.empty()) {
            EXPECT_EQ(first["error"], c.message);
        }
        EXPECT_EQ(run.err.rfind("korvane-cli: " + card + ": ", 0), 0u) << run.err;
        EXPECT_TRUE(namesIn(folder / "out").empty()) << "written before the refusal";
        return;
    }
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_EQ(first["subject"], bad);
    EXPECT_EQ(first["status"], "failed");
    EXPECT_EQ(first["code"], c.code) << lines[0];
    if (!c.message.empty()) {
        EXPECT_EQ(first["message"], c.message);
    }
    EXPECT_NE(run.err.find("korvane-cli: " + bad + ": "), std::string::npos) << run.err;
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(json::parse(lines[1])["status"], "written") << lines[1];
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"good_eq.tif"});
    std::vector<std::string> alone = {"equalize", "-w", card, "-o", text(folder / "alone")};
    alone.insert(alone.end(), options.begin(), options.end());
    alone.push_back(good);
    const CliRun aloneRun = runCli(alone);
    ASSERT_EQ(aloneRun.code, 0) << aloneRun.err;
    EXPECT_EQ(readBytes(folder / "out" / "good_eq.tif"), readBytes(folder / "alone" / "good_eq.tif"));
}

TiffSpec withPhotometric(TiffSpec tiff, int photometric) {
    tiff.photometric = photometric;
    return tiff;
}

TiffSpec withProfile(TiffSpec tiff, icc::Bytes profile) {
    tiff.iccProfile = std::move(profile);
    return tiff;
}

std::vector<RefusalCase> refusalCases() {
    const icc::Bytes rgbGamma = icc::rgbProfile(kGamma.bytes());
    // A GRAY profile whose curve is under another tag than kTRC.
    const icc::Bytes greyWithoutKtrc = icc::profile({{"gTRC", kGamma.bytes()}}, "GRAY");
    TiffSpec palette = withPhotometric(plainSubject(8, 1), 3);
    TiffSpec bilevel = imageOf(kWidth, kHeight, 1, 1, true, [](std::int64_t x, std::int64_t y, int) {
        return std::uint32_t((x + y) % 2);
    });
    TiffSpec greyOfThree = withPhotometric(plainSubject(16, 3), 1);
    return {
        // --colour has no colour to correct in a grey subject, and a grey
        // card none to correct with.
        {"ColourGreySubject16",
         {"--colour"},
         cardOf(16, 3),
         plainSubject(16, 1),
         plainSubject(16, 3),
         "grey-colour"},
        {"ColourGreyAlphaSubject8",
         {"--colour"},
         cardOf(8, 3),
         plainSubject(8, 2),
         plainSubject(8, 4),
         "grey-colour"},
        {"ColourGreyCard16", {"--colour"}, cardOf(16, 1), std::nullopt, plainSubject(16, 3), "grey-colour"},
        {"ColourGreyCardGreySubject8",
         {"--colour"},
         cardOf(8, 1),
         std::nullopt,
         plainSubject(8, 1),
         "grey-colour"},
        // A grey file's curve is a GRAY profile's kTRC; an RGB file's never.
        {"LinearRgbProfileInAGreySubject",
         {"--linear"},
         cardOf(16, 1, &kGamma),
         withProfile(plainSubject(16, 1), rgbGamma),
         plainSubject(16, 1, &kGamma),
         "profile-unsupported"},
        {"LinearGreyProfileWithoutKtrcInAGreySubject",
         {"--linear"},
         cardOf(8, 1, &kGamma),
         withProfile(plainSubject(8, 2), greyWithoutKtrc),
         plainSubject(8, 2, &kSrgb),
         "profile-unsupported"},
        {"LinearRgbProfileInAGreyCard",
         {"--linear"},
         withProfile(cardOf(16, 1), rgbGamma),
         std::nullopt,
         plainSubject(16, 1, &kGamma),
         "profile-unsupported"},
        {"LinearGreyProfileInAnRgbSubject",
         {"--linear"},
         cardOf(16, 1, &kGamma),
         withProfile(plainSubject(16, 3), greyProfile(kGamma)),
         plainSubject(16, 3, &kSrgb),
         "profile-unsupported"},
        {"LinearGreyProfileInAnRgbCard",
         {"--linear"},
         withProfile(cardOf(8, 3), greyProfile(kSrgb)),
         std::nullopt,
         plainSubject(8, 1, &kSrgb),
         "profile-unsupported"},
        // One profile assumed for all: a GRAY one serves the grey subjects
        // alone.
        {"LinearGreyProfileAssumedForAnRgbSubject",
         {"--linear"},
         cardOf(16, 1, &kGamma),
         plainSubject(16, 3),
         plainSubject(16, 1),
         "profile-unsupported",
         {},
         greyProfile(kSrgb)},
        // White at 0 would be corrected inverted.
        {"MinIsWhiteSubject8",
         {},
         cardOf(8, 1),
         withPhotometric(plainSubject(8, 1), 0),
         plainSubject(8, 1),
         "min-is-white"},
        {"MinIsWhiteAlphaSubject16",
         {},
         cardOf(16, 3),
         withPhotometric(plainSubject(16, 2), 0),
         plainSubject(16, 2),
         "min-is-white"},
        {"MinIsWhiteCard16",
         {},
         withPhotometric(cardOf(16, 1), 0),
         std::nullopt,
         plainSubject(16, 1),
         "min-is-white"},
        {"PaletteSubject",
         {},
         cardOf(8, 1),
         palette,
         plainSubject(8, 1),
         "not-rgb",
         "The file must be RGB or greyscale."},
        {"BilevelSubject", {}, cardOf(8, 1), bilevel, plainSubject(8, 1), "layout"},
        {"GreyOfThreeSamplesSubject", {}, cardOf(16, 1), greyOfThree, plainSubject(16, 1), "layout"},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, GreyRefusal, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// analyze of a grey card: its grey's extremes, as of an RGB card's green;
// with --colour the plain report and then the refusal, exit 1, as for a card
// that holds no colour.
TEST(GreyAnalyze, TellsTheGreysExtremesAndRefusesColour) {
    TempFolder folder;
    const TiffSpec card = cardOf(16, 1);
    writeTiff(folder / "card.tif", card);
    const std::string name = text(folder / "card.tif");
    std::uint32_t max = 0, min = ~0u;
    std::int64_t bx = 0, by = 0;
    for (std::int64_t y = 0; y < kHeight; ++y)
        for (std::int64_t x = 0; x < kWidth; ++x) {
            const std::uint32_t v = card.pixel(x, y, 0);
            if (v > max) {
                max = v;
                bx = x;
                by = y;
            }
            min = std::min(min, v);
        }
    const CliRun plain = runCli({"analyze", "--json", name});
    ASSERT_EQ(plain.code, 0) << plain.err;
    json report = json::parse(plain.out);
    EXPECT_EQ(report["max"], max);
    EXPECT_EQ(report["min"], min);
    EXPECT_EQ(report["x"], bx);
    EXPECT_EQ(report["y"], by);

    const CliRun colour = runCli({"analyze", "--json", "--colour", name});
    EXPECT_EQ(colour.code, 1) << colour.out << colour.err;
    const json refused = json::parse(colour.out);
    EXPECT_EQ(refused.value("code", ""), "grey-colour") << colour.out;
    ASSERT_TRUE(refused.contains("error")) << colour.out;
    report["code"] = "grey-colour";
    report["error"] = refused["error"];
    EXPECT_EQ(refused, report);

    const CliRun plainText = runCli({"analyze", name});
    const CliRun colourText = runCli({"analyze", "--colour", name});
    EXPECT_EQ(colourText.code, 1);
    EXPECT_EQ(colourText.out, plainText.out);
    EXPECT_EQ(colourText.err, "korvane-cli: " + name + ": " + refused["error"].get<std::string>() + "\n");
}

// Refusals of check, analyze and card: of the file at fault, with its code.
TEST(GreyOtherRefusals, OfCheckAnalyzeAndCard) {
    TempFolder folder;
    const auto path = [&](const char* name) { return text(folder / name); };
    writeTiff(folder / "grey.tif", cardOf(16, 1));
    writeTiff(folder / "greyAlpha.tif", cardOf(16, 2));
    writeTiff(folder / "rgb.tif", cardOf(16, 3));
    writeTiff(folder / "white.tif", withPhotometric(cardOf(16, 1), 0));
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string code;
        std::string file; // the file named; empty: the master
        int shot = 0;     // card: the shot at fault
    } cases[] = {
        {"check --colour with a grey card",
         {"check", "--json", "--white", path("grey.tif"), "--colour", path("rgb.tif")},
         2,
         "grey-colour",
         path("grey.tif")},
        {"check of an image of white at 0",
         {"check", "--json", path("white.tif"), path("grey.tif")},
         1,
         "min-is-white",
         path("white.tif")},
        {"check by a card of white at 0",
         {"check", "--json", "--white", path("white.tif"), path("grey.tif")},
         2,
         "min-is-white",
         path("white.tif")},
        {"analyze of a card of white at 0",
         {"analyze", "--json", path("white.tif")},
         1,
         "min-is-white",
         path("white.tif")},
        {"card of a shot of white at 0",
         {"card", "--json", "--out", path("master.tif"), path("grey.tif"), path("white.tif")},
         2,
         "min-is-white",
         "",
         2},
        {"card of a grey shot among RGB ones",
         {"card", "--json", "--out", path("master.tif"), path("rgb.tif"), path("rgb.tif"), path("grey.tif")},
         2,
         "shot-mismatch",
         "",
         3},
        {"card of an RGB shot after grey ones",
         {"card", "--json", "--out", path("master.tif"), path("grey.tif"), path("rgb.tif")},
         2,
         "shot-mismatch",
         "",
         2},
        {"card of a grey shot with alpha among grey ones",
         {"card", "--json", "--out", path("master.tif"), path("grey.tif"), path("greyAlpha.tif"),
          path("grey.tif")},
         2,
         "shot-mismatch",
         "",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.code, c.exit) << run.out << run.err;
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_FALSE(lines.empty()) << run.err;
        const json first = json::parse(lines[0]);
        EXPECT_EQ(first.value("code", ""), c.code) << lines[0];
        if (c.file.empty()) {
            EXPECT_EQ(first.value("output", ""), path("master.tif")) << lines[0];
            EXPECT_EQ(first.value("shot", 0), c.shot) << lines[0];
            EXPECT_FALSE(fs::exists(folder / "master.tif"));
        } else {
            EXPECT_EQ(first.value("file", ""), c.file) << lines[0];
        }
        // check goes on past an image it cannot measure.
        if (c.args[0] == "check" && c.exit == 1) {
            ASSERT_EQ(lines.size(), 2u) << run.out;
            EXPECT_TRUE(json::parse(lines[1]).contains("nonUniformity")) << lines[1];
        }
    }
}

// ---- check -----------------------------------------------------------------------

// Each cell's mean of the grey, as a fraction of 1: the codes' integer sum
// over the count over the top, or each light times 2^40 rounded, summed,
// over the count, over 2^40.
std::vector<double> modelGrid(const std::function<std::uint32_t(std::int64_t, std::int64_t)>& grey, int bits,
                              int cells, const Curve* curve) {
    const std::uint32_t top = topOf(bits);
    const Lights lights = curve ? lightsOf(*curve, top) : Lights{};
    std::vector<double> means;
    for (std::int64_t j = 0; j < cells; ++j)
        for (std::int64_t i = 0; i < cells; ++i) {
            std::int64_t sum = 0, count = 0;
            for (std::int64_t y = j * kHeight / cells; y < (j + 1) * kHeight / cells; ++y)
                for (std::int64_t x = i * kWidth / cells; x < (i + 1) * kWidth / cells; ++x) {
                    const std::uint32_t v = grey(x, y);
                    sum += curve ? std::llround(lights[v] * kLightScale) : std::int64_t(v);
                    ++count;
                }
            means.push_back(curve ? double(sum) / double(count) / kLightScale
                                  : double(sum) / double(count) / double(top));
        }
    return means;
}

double lStar(double t) {
    const double d = 6.0 / 29.0;
    return 116.0 * (t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0) - 16.0;
}

void expectClose(double got, double want, const char* what) {
    EXPECT_NEAR(got, want, std::max(std::abs(want) * 1e-9, 1e-12)) << what;
}

struct CheckCase {
    const char* name;
    int bits = 16;
    int samples = 1;              // 1 or 2
    int cells = 0;                // --grid; 0: none given (11)
    const Curve* curve = nullptr; // embedded in the image and the card: measured in light
    int cardSamples = 0;          // --white with a grey (1) or an RGB (3) card; 0: none
    int radius = 0;
    double percent = 100;
    bool linear = false;
    double maxGain = 0;
    std::uint32_t black = 0;
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class GreyCheck : public ::testing::TestWithParam<CheckCase> {};

// A grey image is measured by its one channel: each cell a list of its
// grey's mean, and no colour spread.
TEST_P(GreyCheck, OneChannelAsTheModel) {
    const CheckCase& c = GetParam();
    TempFolder folder;
    // A shot of the target under the card's light, a little darker and noisier.
    const int bits = c.bits, samples = c.samples;
    const TiffSpec image = imageOf(
        kWidth, kHeight, bits, samples, true,
        [=](std::int64_t x, std::int64_t y, int s) {
            if (s == 1)
                return alphaValue(x, y, bits);
            const double v = double(cardSample(x, y, 0, bits, 1, false)) * 0.85;
            return std::uint32_t(v) + scramble(x, y, 5) % 3;
        },
        c.curve);
    writeTiff(folder / "image.tif", image);
    std::vector<std::string> args = {"check", "--json"};
    if (c.cells > 0)
        args.insert(args.end(), {"--grid", std::to_string(c.cells)});
    std::function<std::uint32_t(std::int64_t, std::int64_t)> grey = [&](std::int64_t x, std::int64_t y) {
        return image.pixel(x, y, 0);
    };
    SubjectModel corrected;
    if (c.cardSamples > 0) {
        const TiffSpec card = cardOf(bits, c.cardSamples, c.curve);
        writeTiff(folder / "card.tif", card);
        args.insert(args.end(), {"--white", text(folder / "card.tif")});
        addCardOptions(args, c.radius);
        if (c.percent != 100)
            args.insert(args.end(), {"--amount", numberText(c.percent)});
        if (c.linear)
            args.push_back("--linear");
        if (c.maxGain > 0)
            args.insert(args.end(), {"--max-gain", numberText(c.maxGain)});
        if (c.black > 0)
            args.insert(args.end(), {"--black", std::to_string(c.black)});
        const BlackFn black = blackFn(c.black > 0 ? Black::Level : Black::None, c.black, bits, 1);
        const Curve* light = c.linear ? c.curve : nullptr;
        corrected =
            modelSubject(image, modelCard(card, allChannels(light), black, c.radius, false, c.percent), black,
                         allChannels(light), c.maxGain);
        grey = [&](std::int64_t x, std::int64_t y) {
            return corrected.values[std::size_t((y * kWidth + x) * samples)];
        };
    }
    args.push_back(text(folder / "image.tif"));
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const json o = json::parse(run.out);

    const int cells = c.cells > 0 ? c.cells : 11;
    const std::vector<double> means = modelGrid(grey, bits, cells, c.curve);
    std::size_t darkest = 0, brightest = 0;
    for (std::size_t k = 0; k < means.size(); ++k) {
        if (means[k] < means[darkest])
            darkest = k;
        if (means[k] > means[brightest])
            brightest = k;
    }
    const double maxY = means[brightest], minY = means[darkest];
    double lowest = 100;
    for (const double mean : means)
        lowest = std::min(lowest, lStar(mean / maxY));
    EXPECT_EQ(o["grid"], cells);
    expectClose(o["nonUniformity"], (maxY - minY) / maxY * 100, "non-uniformity");
    expectClose(o["deltaL"], 100 - lowest, "delta L*");
    EXPECT_TRUE(o["colourSpread"].is_null()) << o["colourSpread"];
    EXPECT_EQ(o["darkest"]["x"], int(darkest) % cells);
    EXPECT_EQ(o["darkest"]["y"], int(darkest) / cells);
    expectClose(o["darkest"]["percent"], 100 * minY / maxY, "darkest percent");
    ASSERT_EQ(o["cells"].size(), std::size_t(cells));
    for (int j = 0; j < cells; ++j) {
        const json& row = o["cells"][std::size_t(j)];
        ASSERT_EQ(row.size(), std::size_t(cells));
        for (int i = 0; i < cells; ++i) {
            const json& cell = row[std::size_t(i)];
            ASSERT_EQ(cell.size(), 1u) << "cell (" << i << ", " << j << "): " << cell;
            expectClose(cell[0], means[std::size_t(j * cells + i)], "cell mean");
        }
    }
    EXPECT_EQ(o["light"], c.curve ? "profile" : "code values");
    EXPECT_EQ(o.contains("capped"), c.maxGain > 0) << run.out;
    if (c.maxGain > 0 && o.contains("capped")) {
        EXPECT_EQ(o["lift"].get<double>(), corrected.lift);
        EXPECT_EQ(o["capped"].get<std::uint64_t>(), corrected.capped);
        EXPECT_EQ(o["cappedPercent"].get<double>(),
                  double(corrected.capped) * 100.0 / double(corrected.samples));
    }

    args.erase(args.begin() + 1); // the text report
    const CliRun textRun = runCli(args);
    ASSERT_EQ(textRun.code, 0) << textRun.err;
    bool none = false;
    for (const std::string& line : linesOf(textRun.out))
        none = none || line.rfind("Colour spread: none", 0) == 0;
    EXPECT_TRUE(none) << textRun.out;
}

INSTANTIATE_TEST_SUITE_P(
    Images, GreyCheck,
    ::testing::Values(CheckCase{.name = "Grey8Grid5", .bits = 8, .cells = 5},
                      CheckCase{.name = "GreyAlpha16", .samples = 2},
                      CheckCase{.name = "GreyGamma16InLight", .cells = 7, .curve = &kGamma},
                      CheckCase{.name = "GreyAlphaSrgb8InLight", .bits = 8, .samples = 2, .curve = &kSrgb},
                      CheckCase{.name = "WhiteGreyCard16", .cardSamples = 1},
                      CheckCase{.name = "WhiteRgbCard8Smooth2Amount70",
                                .bits = 8,
                                .cells = 6,
                                .cardSamples = 3,
                                .radius = 2,
                                .percent = 70},
                      CheckCase{.name = "WhiteGreyCardLinearGamma16",
                                .samples = 2,
                                .curve = &kGamma,
                                .cardSamples = 1,
                                .linear = true},
                      CheckCase{
                          .name = "WhiteGreyCardSrgbInCodes8", .bits = 8, .curve = &kSrgb, .cardSamples = 1},
                      CheckCase{.name = "WhiteGreyCardMaxGain1_5Black512_16",
                                .cells = 4,
                                .cardSamples = 1,
                                .maxGain = 1.5,
                                .black = 512}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- card ---------------------------------------------------------------------------

// A card lit from near its top right corner, with each shot's own noise; the
// second shot 5 % brighter, and with a speck, a dark one in the last shot.
std::uint32_t shotSample(int k, std::int64_t x, std::int64_t y, int s, int bits, int samples, int shots,
                         bool speck) {
    const double top = double(topOf(bits));
    if (hasAlpha(samples) && s == samples - 1)
        return scramble(x, y, k + 11) % (topOf(bits) + 1);
    const double dx = double(x - 33), dy = double(y - 4);
    const double fall = 1.0 - (dx * dx + dy * dy) / 3000.0;
    const double noise = double(scramble(x, y, k * 3 + 1) % 1000) / 1000.0 - 0.5;
    double level = top * 0.8 * fall * (1.0 + 0.02 * noise);
    if (k == 1)
        level *= 1.05;
    if (speck && k == shots - 1 && x >= 6 && x <= 9 && y >= 14 && y <= 17)
        level *= 0.3;
    return std::uint32_t(std::clamp(level, 0.0, top));
}

struct MasterCase {
    const char* name;
    int bits = 16;
    int samples = 1;
    int shots = 3;
    bool median = false;
    bool normalise = false;
    double reject = 0; // 0: no --reject
};

void PrintTo(const MasterCase& c, std::ostream* out) { *out << c.name; }

class GreyMaster : public ::testing::TestWithParam<MasterCase> {};

// Grey shots combine as RGB ones do, into a greyscale master.
TEST_P(GreyMaster, AsTheModel) {
    const MasterCase& c = GetParam();
    TempFolder folder;
    const std::uint32_t top = topOf(c.bits);
    std::vector<TiffSpec> shots;
    std::vector<std::string> args = {"card", "--json", "--out", text(folder / "master.tif")};
    if (c.median)
        args.push_back("--median");
    if (c.normalise)
        args.push_back("--normalise");
    if (c.reject > 0)
        args.insert(args.end(), {"--reject", numberText(c.reject)});
    for (int k = 0; k < c.shots; ++k) {
        const int bits = c.bits, samples = c.samples, count = c.shots;
        const bool speck = c.reject > 0 || c.median;
        TiffSpec shot =
            imageOf(kWidth, kHeight, bits, samples, k % 2 == 0, [=](std::int64_t x, std::int64_t y, int s) {
                return shotSample(k, x, y, s, bits, samples, count, speck);
            });
        shot.rowsPerStrip = k == 1 ? 7 : 0;
        if (k == 0)
            shot.iccProfile = greyProfile(kGamma);
        args.push_back(text(writeNumberedShot(folder.path(), k, shot)));
        shots.push_back(std::move(shot));
    }
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    // The scales from the square around the first shot's brightest grey, the
    // first in reading order.
    const std::vector<double> scales =
        c.normalise ? modelScales(shots, 0) : std::vector<double>(shots.size(), 1.0);
    const MasterOptions options{c.normalise, c.median, c.reject};
    std::vector<std::uint64_t> lost(shots.size(), 0);
    std::vector<std::uint32_t> want;
    for (std::int64_t y = 0; y < kHeight; ++y)
        for (std::int64_t x = 0; x < kWidth; ++x)
            for (int s = 0; s < c.samples; ++s) {
                const std::vector<std::uint32_t> values = samplesAt(shots, x, y, s);
                want.push_back(s == 1 ? values.front() : modelOptions(values, scales, options, top, lost));
            }
    const DecodedImage master = expectCopyOf(folder / "master.tif", folder / "shot0.tif", shots[0]);
    expectSamples(master, want);

    const json reply = json::parse(run.out);
    EXPECT_EQ(reply["method"], c.median ? "median" : "mean");
    EXPECT_EQ(reply.contains("scale"), c.normalise) << run.out;
    if (c.normalise && reply.contains("scale")) {
        EXPECT_EQ(reply["scale"].get<std::vector<double>>(), scales);
    }
    EXPECT_EQ(reply.contains("rejected"), c.reject > 0) << run.out;
    if (c.reject > 0 && reply.contains("rejected")) {
        // The shots' own samples, one a pixel, as clipped samples are counted.
        EXPECT_EQ(reply["rejected"].get<std::vector<std::uint64_t>>(), lost);
        EXPECT_GT(lost.back(), 0u) << "the speck is left out";
        // The text tells the same counts.
        args.erase(args.begin() + 1);
        args.insert(args.begin() + 1, "--overwrite");
        const CliRun textRun = runCli(args);
        ASSERT_EQ(textRun.code, 0) << textRun.err;
        std::vector<std::string> told;
        for (const std::string& line : linesOf(textRun.out))
            if (line.rfind("Shot ", 0) == 0 && line.find(" to --reject.") != std::string::npos)
                told.push_back(line.substr(0, line.find(" (")));
        std::vector<std::string> counts;
        for (std::size_t k = 0; k < lost.size(); ++k)
            counts.push_back("Shot " + std::to_string(k + 1) + " lost " + std::to_string(lost[k]) +
                             " samples");
        EXPECT_EQ(told, counts) << textRun.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shots, GreyMaster,
    ::testing::Values(
        MasterCase{.name = "Mean3Grey16"}, MasterCase{.name = "Mean3GreyAlpha8", .bits = 8, .samples = 2},
        MasterCase{.name = "Median3Grey8", .bits = 8, .median = true},
        MasterCase{.name = "Median4GreyAlpha16", .samples = 2, .shots = 4, .median = true},
        MasterCase{.name = "NormaliseReject3Grey16", .normalise = true, .reject = 3},
        MasterCase{
            .name = "NormaliseReject3GreyAlpha8", .bits = 8, .samples = 2, .normalise = true, .reject = 3},
        MasterCase{.name = "Reject4Grey16", .shots = 4, .reject = 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --cards ------------------------------------------------------------------------

// A shot's tags: the same camera and lens, and its focal length.
void tagShot(TiffSpec& tiff, std::uint32_t focal) {
    tiff.extraTags.push_back(asciiTag(271, "Acme"));
    tiff.extraTags.push_back(asciiTag(272, "K1"));
    tiff.exifTags.push_back(asciiTag(0xA434, "Zoom 24-105"));
    tiff.exifTags.push_back(rationalTag(0x920A, focal, 1));
    tiff.exifTags.push_back(rationalTag(0x829D, 8, 1));
}

// Grey and RGB cards are chosen alike, by size and tags; each subject then
// corrected by its card as the model has it.
TEST(GreyCards, ChosenByTheirTagsAmongRgbOnes) {
    TempFolder folder;
    const fs::path cards = folder / "cards";
    fs::create_directories(cards);
    TiffSpec grey35 = cardOf(16, 1), rgb50 = cardOf(16, 3), grey50 = cardOf(16, 1);
    // Another level for the RGB card, so that a wrong choice shows in the pixels.
    rgb50.pixel = [](std::int64_t x, std::int64_t y, int c) {
        return c == 1 ? cardSample(kWidth - 1 - x, y, c, 16, 3, false) : cardSample(x, y, c, 16, 3, false);
    };
    tagShot(grey35, 35);
    tagShot(rgb50, 50);
    tagShot(grey50, 50);
    grey50.width = kWidth - 8; // its size passes it over
    writeTiff(cards / "grey35.tif", grey35);
    writeTiff(cards / "rgb50.tif", rgb50);
    writeTiff(cards / "grey50-small.tif", grey50);
    const BlackFn none = noBlack();
    const struct {
        const char* name;
        int samples;
        std::uint32_t focal;
        const TiffSpec* card;
        const char* cardName;
    } subjects[] = {
        {"grey35.tif", 1, 35, &grey35, "grey35.tif"},
        {"greyAlpha50.tif", 2, 50, &rgb50, "rgb50.tif"},
        {"rgb35.tif", 3, 35, &grey35, "grey35.tif"},
        {"greyAlpha35.tif", 2, 35, &grey35, "grey35.tif"},
    };
    std::vector<std::string> args = {"equalize",  "--json", "--cards",
                                     text(cards), "-o",     text(folder / "out")};
    std::vector<TiffSpec> tiffs;
    for (const auto& s : subjects) {
        TiffSpec tiff = subjectOf(16, s.samples, none);
        tagShot(tiff, s.focal);
        writeTiff(folder / s.name, tiff);
        args.push_back(text(folder / s.name));
        tiffs.push_back(std::move(tiff));
    }
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::vector<std::string> lines = linesOf(run.out);
    ASSERT_GE(lines.size(), std::size(subjects)) << run.out;
    for (std::size_t k = 0; k < std::size(subjects); ++k) {
        SCOPED_TRACE(subjects[k].name);
        const json line = json::parse(lines[k]);
        EXPECT_EQ(line.value("status", ""), "written") << lines[k];
        EXPECT_EQ(line.value("card", ""), text(cards / subjects[k].cardName)) << lines[k];
        const SubjectModel model = modelSubject(
            tiffs[k], modelCard(*subjects[k].card, kInCodes, none, 0, false, 100), none, kInCodes, 0);
        std::string name = subjects[k].name;
        name.replace(name.size() - 4, 4, "_eq.tif");
        const DecodedImage out = expectCopyOf(folder / "out" / name, folder / subjects[k].name, tiffs[k]);
        expectSamples(out, model.values);
        EXPECT_EQ(line["lift"].get<double>(), model.lift);
        EXPECT_EQ(line["clipped"].get<std::uint64_t>(), model.clipped);
    }
}

} // namespace
} // namespace korvane::fixtures
