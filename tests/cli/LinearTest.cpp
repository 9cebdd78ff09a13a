// korvane-cli with --linear: equalize against a plain model of the correction
// in light, written here from the formulas alone (each curve decoded as its
// tag says, sums of light as integers, the nearest code found by a search
// over every code), with Little CMS as an independent reader of the same
// profiles where the build has it; a card corrected by itself comes out flat
// in light; the files and profiles that cannot be used, each refused with its
// code and text; and what analyze --linear tells of a card.

#include "CliTestSupport.h"
#include "IccProfiles.h"

#include <nlohmann/json.hpp>

#if KORVANE_TEST_LCMS
#include <lcms2.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

namespace korvane::fixtures {
namespace {

using icc::Bytes;
using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

constexpr std::int64_t kWidth = 40, kHeight = 30;

// ---- Curves and profiles, modelled --------------------------------------------

// With the shared kSrgb, kGamma and kLStar, the curves of the profiles here.
const Curve kIdentity{Curve::Kind::Identity, 0, {}, "identity"};
const Curve kFlat{Curve::Kind::Table, 0, icc::flatStretchTable(), "table of 7 entries"};
// Rises, falls back between its second and third entries, rises again.
const Curve kFalling{Curve::Kind::Table, 0, {0, 40000, 30000, 65535}, "table of 4 entries"};

struct Profile {
    std::string description; // empty: no description tag
    std::array<Curve, 3> curves;

    Bytes bytes() const {
        std::vector<std::pair<std::string, Bytes>> tags;
        if (!description.empty())
            tags.push_back({"desc", icc::textDescription(description)});
        tags.push_back({"rTRC", curves[0].bytes()});
        tags.push_back({"gTRC", curves[1].bytes()});
        tags.push_back({"bTRC", curves[2].bytes()});
        return icc::profile(tags);
    }
};

const Profile kSrgbProfile{"Test sRGB", {kSrgb, kSrgb, kSrgb}};
const Profile kGammaProfile{"Gamma 2.2", {kGamma, kGamma, kGamma}};
const Profile kLStarProfile{"L* table", {kLStar, kLStar, kLStar}};
const Profile kFlatProfile{"Flat stretch", {kFlat, kFlat, kFlat}};
const Profile kIdentityProfile{"Linear", {kIdentity, kIdentity, kIdentity}};
// A curve of its own for each channel, and no description.
const Profile kMixedProfile{"", {kSrgb, kGamma, kLStar}};

#if KORVANE_TEST_LCMS
// The model's curves against Little CMS's reading of the same bytes, which
// evaluates tables in 16 bits and parametric curves in single precision:
// alike within what those can tell.
TEST(LinearModel, CurvesDecodeAsLittleCmsReadsTheProfile) {
    const cmsTagSignature tags[] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (const Profile* p :
         {&kSrgbProfile, &kGammaProfile, &kLStarProfile, &kFlatProfile, &kIdentityProfile, &kMixedProfile}) {
        const Bytes bytes = p->bytes();
        cmsHPROFILE lcms = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
        ASSERT_NE(lcms, nullptr) << p->description;
        for (std::size_t c = 0; c < 3; ++c) {
            const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(lcms, tags[c]));
            ASSERT_NE(curve, nullptr);
            for (const std::uint32_t top : {255u, 65535u})
                for (std::uint32_t v = 0; v <= top; v += top == 255 ? 1 : 7) {
                    const double x = double(v) / double(top);
                    const double theirs =
                        std::clamp(double(cmsEvalToneCurveFloat(curve, cmsFloat32Number(x))), 0.0, 1.0);
                    ASSERT_NEAR(p->curves[c].decode(v, top), theirs, 2e-5)
                        << p->curves[c].describe << ", code " << v << " of " << top;
                }
        }
        cmsCloseProfile(lcms);
    }
}
#endif

// ---- Fixtures -----------------------------------------------------------------

// A card lit from the middle, level over a bright patch in the middle whose
// rows hold the brightest green several times (the first must be found);
// red rises to the right and blue falls to the bottom; darker noise outside
// the patch. With holes, one pixel's green, another's red and a third's blue
// are 0, far from the brightest.
std::uint32_t cardSample(std::int64_t x, std::int64_t y, int c, int bits, bool holes) {
    const double top = double(topOf(bits));
    if (c == 3)
        return std::uint32_t(top);
    if (holes && y >= 27 && x == 2 + 2 * c)
        return 0;
    const double dx = (double(x) - 19.5) / double(kWidth);
    const double dy = (double(y) - 14.5) / double(kHeight);
    double level = 0.93 - 0.55 * (dx * dx + dy * dy);
    const auto hash = std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ std::uint32_t(c * 83492791);
    const double noise = double((hash * 2654435761u) >> 8 & 0xFF) / 255.0 * 0.01;
    level = level >= 0.9 ? 0.9 : level * (1.0 - noise);
    const double tint = c == 0   ? 0.92 + 0.1 * double(x) / double(kWidth)
                        : c == 2 ? 1.0 - 0.08 * double(y) / double(kHeight)
                                 : 1.0;
    return std::uint32_t(std::lround(level * tint * top));
}

// A subject with zeros, the top and the code below it, dark tones, and values
// all over the range, in every row and column however narrow; alpha varies.
std::uint32_t subjectSample(std::int64_t x, std::int64_t y, int c, int bits) {
    const std::uint32_t top = topOf(bits);
    if (c == 3)
        return std::uint32_t(x * 7 + y * 3) * (bits == 16 ? 257u : 1u) % top;
    const std::int64_t place = (x + 3 * y) % 16;
    if (place < 3)
        return rangeEnd(place, top);
    switch (place) {
    case 3: // the darkest codes: the straight foot of sRGB, L*'s steepest part
        return std::uint32_t(y * 13 + c) % (bits == 16 ? 300u : 8u);
    case 4:
        return top - 1 - std::uint32_t(y + c) % 5;
    default:
        break;
    }
    const std::uint32_t level8 = std::uint32_t((x * 37 + y * 11 + c * 53 + 5) % 256);
    if (bits == 8)
        return level8;
    const auto hash = std::uint32_t(x * 2654435761u) ^ std::uint32_t(y * 40503u + std::uint32_t(c));
    return level8 << 8 | (hash >> 5 & 0xFF);
}

TiffSpec linearCard(int bits, const Profile* profile, bool holes = false, std::int64_t width = kWidth,
                    std::int64_t height = kHeight) {
    TiffSpec spec =
        cliImageSpec(width, height, bits, 3, true, [bits, holes](std::int64_t x, std::int64_t y, int c) {
            return cardSample(x, y, c, bits, holes);
        });
    if (profile)
        spec.iccProfile = profile->bytes();
    return spec;
}

TiffSpec linearSubject(int bits, int samples, const Profile* profile, std::int64_t width = kWidth,
                       std::int64_t height = kHeight) {
    TiffSpec spec =
        cliImageSpec(width, height, bits, samples, false,
                     [bits](std::int64_t x, std::int64_t y, int c) { return subjectSample(x, y, c, bits); });
    if (profile)
        spec.iccProfile = profile->bytes();
    return spec;
}

// ---- The correction in light, modelled ----------------------------------------

// The card in light by its profile's curves, each channel by its own.
CardLevels modelCard(const TiffSpec& card, const Profile& profile, int radius, bool colour, double percent) {
    return fixtures::modelCard(card, eachChannel(profile.curves), noBlack(), radius, colour, percent);
}

// ---- equalize --linear against the model --------------------------------------

struct LinearCase {
    const char* name;
    const Profile* card;    // embedded in the card; nullptr: none
    const Profile* subject; // embedded in the subject; nullptr: none
    const Profile* assumed; // --profile; nullptr: none
    int cardBits, subjectBits, subjectSamples;
    int radius = 0;
    bool colour = false;
    double percent = 100;
    bool holes = false;
    std::int64_t width = kWidth, height = kHeight;
};

void PrintTo(const LinearCase& c, std::ostream* out) { *out << c.name; }

class LinearEqualize : public ::testing::TestWithParam<LinearCase> {};

TEST_P(LinearEqualize, EverySampleAndTheFactorsAsTheModel) {
    const LinearCase& c = GetParam();
    TempFolder folder;
    const TiffSpec card = linearCard(c.cardBits, c.card, c.holes, c.width, c.height);
    const TiffSpec subject = linearSubject(c.subjectBits, c.subjectSamples, c.subject, c.width, c.height);
    writeTiff(folder / "card.tif", card);
    writeTiff(folder / "subject.tif", subject);
    std::vector<std::string> args = {
        "equalize", "--json", "--linear", "-w", text(folder / "card.tif"), "-o", text(folder / "out")};
    if (c.assumed) {
        writeBytes(folder / "assumed.icc", c.assumed->bytes());
        args.insert(args.end(), {"--profile", text(folder / "assumed.icc")});
    }
    addCardOptions(args, c.radius, c.colour);
    args.insert(args.end(), {"--amount", numberText(c.percent), text(folder / "subject.tif")});
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    // An embedded profile wins over the one assumed.
    const Profile& cardProfile = c.card ? *c.card : *c.assumed;
    const Profile& subjectProfile = c.subject ? *c.subject : *c.assumed;
    const CardLevels cardModel = modelCard(card, cardProfile, c.radius, c.colour, c.percent);
    const SubjectModel model =
        modelSubject(subject, cardModel, noBlack(), eachChannel(subjectProfile.curves), 0, c.colour);
    const DecodedImage out = readIndependently(folder / "out" / "subject_eq.tif");
    ASSERT_EQ(out.samples, c.subjectSamples);
    expectSamples(out, model.values);
    // The subject's own profile, or none: the one assumed is never embedded.
    EXPECT_EQ(out.icc, subject.iccProfile);

    const json line = json::parse(linesOf(run.out).at(0));
    EXPECT_EQ(line["status"], "written");
    EXPECT_EQ(line["lift"].get<double>(), model.lift);
    // The least factor is told with colour alone.
    EXPECT_EQ(line.contains("lowest"), c.colour) << run.out;
    if (c.colour && line.contains("lowest")) {
        EXPECT_EQ(line["lowest"].get<double>(), model.lowest);
    }
    EXPECT_EQ(line["clipped"].get<std::uint64_t>(), model.clipped);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LinearEqualize,
    ::testing::Values(
        LinearCase{"Srgb8", &kSrgbProfile, &kSrgbProfile, nullptr, 8, 8, 3},
        LinearCase{"Srgb16Amount70", &kSrgbProfile, &kSrgbProfile, nullptr, 16, 16, 3, 0, false, 70},
        // Nothing lifted: every sample stays as it was.
        LinearCase{"Srgb8Amount0", &kSrgbProfile, &kSrgbProfile, nullptr, 8, 8, 3, 0, false, 0},
        LinearCase{"Gamma563Rgba8", &kGammaProfile, &kGammaProfile, nullptr, 8, 8, 4},
        LinearCase{"Gamma563Rgba16Amount70", &kGammaProfile, &kGammaProfile, nullptr, 16, 16, 4, 0, false,
                   70},
        LinearCase{"LStarTable16", &kLStarProfile, &kLStarProfile, nullptr, 16, 16, 3},
        LinearCase{"LStarTable8Colour", &kLStarProfile, &kLStarProfile, nullptr, 8, 8, 3, 0, true},
        // Codes of one light: the lowest of them is the nearest.
        LinearCase{"FlatStretch8", &kFlatProfile, &kFlatProfile, nullptr, 8, 8, 3},
        LinearCase{"FlatStretch16ColourAmount70", &kFlatProfile, &kFlatProfile, nullptr, 16, 16, 3, 0, true,
                   70},
        LinearCase{"Identity16", &kIdentityProfile, &kIdentityProfile, nullptr, 16, 16, 3},
        LinearCase{"Identity8Amount0", &kIdentityProfile, &kIdentityProfile, nullptr, 8, 8, 4, 0, false, 0},
        LinearCase{"ChannelsOfTheirOwnCurves8Colour", &kMixedProfile, &kMixedProfile, nullptr, 8, 8, 3, 0,
                   true},
        // The card's curves for its lights, the subject's for its own.
        LinearCase{"CardSrgb16SubjectGamma8Rgba", &kSrgbProfile, &kGammaProfile, nullptr, 16, 8, 4},
        LinearCase{"CardLStar8SubjectSrgb16Colour", &kLStarProfile, &kSrgbProfile, nullptr, 8, 16, 3, 0,
                   true},
        LinearCase{"SubjectWithoutProfileTakesTheAssumed", &kSrgbProfile, nullptr, &kGammaProfile, 8, 8, 3},
        LinearCase{"CardWithoutProfileTakesTheAssumed", nullptr, &kLStarProfile, &kSrgbProfile, 16, 16, 3},
        LinearCase{"EmbeddedWinsOverTheAssumed", &kSrgbProfile, &kLStarProfile, &kGammaProfile, 8, 16, 3},
        LinearCase{"Smooth3Srgb8", &kSrgbProfile, &kSrgbProfile, nullptr, 8, 8, 3, 3},
        LinearCase{"Smooth2ColourLStar16Amount70", &kLStarProfile, &kLStarProfile, nullptr, 16, 16, 4, 2,
                   true, 70},
        LinearCase{"Smooth1ColourMixed8", &kMixedProfile, &kMixedProfile, nullptr, 8, 8, 3, 1, true},
        // A card green of 0 sends every positive sample to the top, a red or
        // blue of 0 its channel alone under --colour.
        LinearCase{"CardHolesSrgb8Colour", &kSrgbProfile, &kSrgbProfile, nullptr, 8, 8, 3, 0, true, 100,
                   true},
        LinearCase{"CardHolesGamma16Amount70", &kGammaProfile, &kGammaProfile, nullptr, 16, 16, 3, 0, false,
                   70, true},
        LinearCase{"CardHolesSrgb8Amount0", &kSrgbProfile, &kSrgbProfile, nullptr, 8, 8, 3, 0, false, 0,
                   true},
        // Rows narrower than the cores that share a row: parts of none or
        // one pixel.
        LinearCase{"OnePixelWide16Colour", &kSrgbProfile, &kSrgbProfile, nullptr, 16, 16, 4, 0, true, 100,
                   false, 1, 30},
        LinearCase{"ThreePixelsWide8Smooth1Colour", &kLStarProfile, &kGammaProfile, nullptr, 8, 8, 3, 1, true,
                   100, false, 3, 7},
        LinearCase{"FivePixelsWide8Amount70", &kMixedProfile, &kMixedProfile, nullptr, 8, 8, 3, 0, false, 70,
                   false, 5, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A pure power law at the full amount, without smoothing or colour: in light
// the factor is (max / w)^g on v^g, which puts v * max / w back, rounded to
// the nearest code where the plain run cuts it off. So within one code.
TEST(LinearEqualize, PowerLawAtTheFullAmountIsWithinOneCodeOfThePlainRun) {
    for (const int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        TempFolder folder;
        writeTiff(folder / "card.tif", linearCard(bits, &kGammaProfile));
        writeTiff(folder / "subject.tif", linearSubject(bits, 3, &kGammaProfile));
        for (const bool linear : {false, true}) {
            std::vector<std::string> args = {"equalize", "-w", text(folder / "card.tif"), "-o",
                                             text(folder / (linear ? "linear" : "plain"))};
            if (linear)
                args.push_back("--linear");
            args.push_back(text(folder / "subject.tif"));
            const CliRun run = runCli(args);
            ASSERT_EQ(run.code, 0) << run.err;
        }
        const DecodedImage plain = readIndependently(folder / "plain" / "subject_eq.tif");
        const DecodedImage linear = readIndependently(folder / "linear" / "subject_eq.tif");
        ASSERT_EQ(linear.values.size(), plain.values.size());
        std::size_t apart = 0, differ = 0;
        for (std::size_t i = 0; i < plain.values.size(); ++i) {
            const auto d = std::abs(std::int64_t(linear.values[i]) - std::int64_t(plain.values[i]));
            differ += d != 0;
            if (d > 1 && ++apart <= 5)
                ADD_FAILURE() << "sample " << i << ": " << linear.values[i] << " in light, "
                              << plain.values[i] << " plain";
        }
        EXPECT_EQ(apart, 0u);
        EXPECT_GT(differ, 0u) << "the runs never differ: rounding in light is not what was compared";
    }
}

// ---- The card by itself ---------------------------------------------------------

// The light step of the codes around y: from the last code at or below it to
// the first above it. A code nearest y lies within it.
double stepAround(const Lights& lights, double y) {
    std::size_t above = 0;
    while (above < lights.size() && lights[above] <= y)
        ++above;
    if (above == 0)
        return lights[0];
    if (above == lights.size())
        return lights.back() - lights[lights.size() - 2];
    return lights[above] - lights[above - 1];
}

struct FlatCase {
    const char* name;
    const Profile* profile;
    int bits;
    bool colour;
};

void PrintTo(const FlatCase& c, std::ostream* out) { *out << c.name; }

class CardByItself : public ::testing::TestWithParam<FlatCase> {};

// The card corrected by itself at the full amount: each green becomes w * (T
// / w), the target, put back as the code nearest it, so that its light lies
// within half the step between the two codes around the target (the
// brightest, left as it was, is the target itself). Under --colour red and
// blue come to T * m_c / m_G alike.
TEST_P(CardByItself, ComesOutFlatInLight) {
    const FlatCase& c = GetParam();
    TempFolder folder;
    const TiffSpec card = linearCard(c.bits, c.profile);
    writeTiff(folder / "card.tif", card);
    std::vector<std::string> args = {"equalize", "--linear",          "-w", text(folder / "card.tif"),
                                     "-o",       text(folder / "out")};
    if (c.colour)
        args.push_back("--colour");
    args.push_back(text(folder / "card.tif"));
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const CardLevels model = modelCard(card, *c.profile, 0, c.colour, 100);
    const DecodedImage out = readIndependently(folder / "out" / "card_eq.tif");
    const std::uint32_t top = topOf(c.bits);
    int bad = 0;
    const std::vector<std::size_t> channels =
        c.colour ? std::vector<std::size_t>{0, 1, 2} : std::vector<std::size_t>{1};
    for (const std::size_t ch : channels) {
        const Lights lights = lightsOf(c.profile->curves[ch], top);
        const double target =
            ch == 1 ? model.target : model.target * model.reference[ch] / model.reference[1];
        // Half the step: the nearest code is never further from the light
        // than the middle between the codes around it; the rest is rounding
        // of the factor's product.
        const double bound = stepAround(lights, target) / 2 + 1e-12;
        SCOPED_TRACE("channel " + std::to_string(ch) + ", target light " + std::to_string(target) +
                     ", bound " + std::to_string(bound));
        for (std::int64_t y = 0; y < kHeight; ++y)
            for (std::int64_t x = 0; x < kWidth; ++x) {
                const double got = lights[out.at(x, y, int(ch))];
                if (std::abs(got - target) > bound && ++bad <= 5)
                    ADD_FAILURE() << "(" << x << ", " << y << "): code " << out.at(x, y, int(ch))
                                  << ", light " << got;
            }
    }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Cards, CardByItself,
                         ::testing::Values(FlatCase{"Srgb8", &kSrgbProfile, 8, false},
                                           FlatCase{"LStarTable16", &kLStarProfile, 16, false},
                                           FlatCase{"Gamma563Rgb16Colour", &kGammaProfile, 16, true},
                                           FlatCase{"Mixed8Colour", &kMixedProfile, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals -------------------------------------------------------------------

const Bytes kGreyProfile = icc::profile({{"kTRC", icc::curv({563})}}, "GRAY");
const Bytes kNoBlueProfile = icc::profile({{"rTRC", icc::curv({563})}, {"gTRC", icc::curv({563})}});
const Profile kFallingGreen{"Falls", {kGamma, kFalling, kGamma}};

const std::string kNoProfileText =
    "The file has no ICC profile, so its tone curves are unknown; give --profile FILE.icc to assume one.";
std::string unsupported(const std::string& what) {
    return "The ICC profile cannot be used in light: " + what + ".";
}

// Who is refused: the card, the profile of --profile (both before anything
// is written), or one subject of two (the other written).
enum class Refused { Card, Profile, Subject };

// What --profile names: a file of the case's bytes, or where there is none,
// or a folder.
enum class Named { File, Missing, Folder };

struct RefusalCase {
    const char* name;
    Refused who;
    std::optional<Bytes> card;    // the card's profile; nullopt: none
    std::optional<Bytes> subject; // the refused subject's, or the one subject's
    std::optional<Bytes> assumed; // --profile's file
    int bits;
    std::string code;
    std::string message;
    Named named = Named::File;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class LinearRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LinearRefusals, TellTheirCodeAndText) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    auto withProfile = [](TiffSpec spec, const std::optional<Bytes>& icc) {
        if (icc)
            spec.iccProfile = *icc;
        return spec;
    };
    const fs::path card = folder / "card.tif", bad = folder / "bad.tif", good = folder / "good.tif";
    writeTiff(card, withProfile(linearCard(c.bits, nullptr), c.card));
    writeTiff(bad, withProfile(linearSubject(c.bits, 3, nullptr), c.subject));
    writeTiff(good, linearSubject(c.bits, 3, &kSrgbProfile));
    std::vector<std::string> options = {"--linear"};
    if (c.assumed)
        writeBytes(folder / "assumed.icc", *c.assumed);
    if (c.named == Named::Folder)
        fs::create_directory(folder / "assumed.icc");
    if (c.assumed || c.named != Named::File)
        options.insert(options.end(), {"--profile", text(folder / "assumed.icc")});
    const std::string named = c.who == Refused::Profile ? text(folder / "assumed.icc") : text(card);

    for (const bool asJson : {false, true}) {
        SCOPED_TRACE(asJson ? "JSON" : "text");
        const fs::path out = folder / (asJson ? "json" : "text");
        std::vector<std::string> args = {"equalize", "-w", text(card), "-o", text(out)};
        if (asJson)
            args.push_back("--json");
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {text(bad), text(good)});
        const CliRun run = runCli(args);
        if (c.who != Refused::Subject) {
            EXPECT_EQ(run.code, 2) << run.out << run.err;
            EXPECT_EQ(run.err, "korvane-cli: " + named + ": " + c.message + "\n");
            if (asJson) {
                const json line = json::parse(linesOf(run.out).at(0));
                EXPECT_EQ(line, (json{{"file", named}, {"code", c.code}, {"error", c.message}}));
            } else {
                EXPECT_EQ(run.out, "");
            }
            EXPECT_TRUE(namesIn(out).empty()) << "written before the refusal";
            continue;
        }
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_EQ(namesIn(out), std::vector<std::string>{"good_eq.tif"});
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (asJson) {
            const std::vector<std::string> lines = linesOf(run.out);
            ASSERT_GE(lines.size(), 2u) << run.out;
            const json failed = json::parse(lines[0]), written = json::parse(lines[1]);
            EXPECT_EQ(failed["status"], "failed");
            EXPECT_EQ(failed["code"], c.code);
            EXPECT_EQ(failed["message"], c.message);
            EXPECT_EQ(written["status"], "written");
        }
    }

    // analyze refuses the card as equalize does, a profile of --profile as a
    // usage error; a subject's profile is not its business.
    if (c.who == Refused::Subject)
        return;
    std::vector<std::string> args = {"analyze", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(text(card));
    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, c.who == Refused::Card ? 1 : 2) << run.out << run.err;
    EXPECT_EQ(run.err, "korvane-cli: " + named + ": " + c.message + "\n");
    EXPECT_EQ(json::parse(linesOf(run.out).at(0)),
              (json{{"file", named}, {"code", c.code}, {"error", c.message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinearRefusals,
    ::testing::Values(
        RefusalCase{"CardWithoutProfile", Refused::Card, std::nullopt, kSrgbProfile.bytes(), std::nullopt, 8,
                    "no-profile", kNoProfileText},
        RefusalCase{"CardGreyProfile", Refused::Card, kGreyProfile, kSrgbProfile.bytes(), std::nullopt, 16,
                    "profile-unsupported", unsupported("its colour space is 'GRAY', not RGB")},
        RefusalCase{"CardWithoutBlueCurve", Refused::Card, kNoBlueProfile, kSrgbProfile.bytes(), std::nullopt,
                    8, "profile-unsupported",
                    unsupported("it has no bTRC curve (a profile of LUTs alone has none)")},
        // Where the table falls back, at each depth's own codes.
        RefusalCase{
            "CardGreenFalls8", Refused::Card, kFallingGreen.bytes(), kSrgbProfile.bytes(), std::nullopt, 8,
            "profile-unsupported",
            "The ICC profile cannot be used in light: its gTRC falls between codes 85 and 86, and a tone "
            "curve must never fall."},
        RefusalCase{
            "CardGreenFalls16", Refused::Card, kFallingGreen.bytes(), kSrgbProfile.bytes(), std::nullopt, 16,
            "profile-unsupported",
            "The ICC profile cannot be used in light: its gTRC falls between codes 21845 and 21846, and a "
            "tone curve must never fall."},
        // An embedded profile is refused even where --profile could stand in.
        RefusalCase{"CardGreyProfileNotReplacedByTheAssumed", Refused::Card, kGreyProfile, std::nullopt,
                    kSrgbProfile.bytes(), 8, "profile-unsupported",
                    unsupported("its colour space is 'GRAY', not RGB")},
        RefusalCase{"SubjectWithoutProfile", Refused::Subject, kSrgbProfile.bytes(), std::nullopt,
                    std::nullopt, 8, "no-profile", kNoProfileText},
        RefusalCase{"SubjectGreyProfile", Refused::Subject, kSrgbProfile.bytes(), kGreyProfile,
                    kGammaProfile.bytes(), 16, "profile-unsupported",
                    unsupported("its colour space is 'GRAY', not RGB")},
        RefusalCase{"SubjectWithoutBlueCurve", Refused::Subject, kSrgbProfile.bytes(), kNoBlueProfile,
                    std::nullopt, 8, "profile-unsupported",
                    unsupported("it has no bTRC curve (a profile of LUTs alone has none)")},
        RefusalCase{
            "SubjectRedFalls", Refused::Subject, kSrgbProfile.bytes(),
            Profile{"Falls", {kFalling, kSrgb, kSrgb}}.bytes(), std::nullopt, 8, "profile-unsupported",
            "The ICC profile cannot be used in light: its rTRC falls between codes 85 and 86, and a tone "
            "curve must never fall."},
        RefusalCase{"AssumedNotAProfile", Refused::Profile, kSrgbProfile.bytes(), kSrgbProfile.bytes(),
                    Bytes(300, 'x'), 8, "profile-unsupported", unsupported("it is not an ICC profile")},
        RefusalCase{"AssumedMissing", Refused::Profile, kSrgbProfile.bytes(), kSrgbProfile.bytes(),
                    std::nullopt, 8, "not-found", "The file does not exist.", Named::Missing},
        RefusalCase{"AssumedFolder", Refused::Profile, kSrgbProfile.bytes(), kSrgbProfile.bytes(),
                    std::nullopt, 8, "not-regular", "Not a regular file.", Named::Folder},
        // A grey profile serves greyscale files without one; an RGB file
        // without its own cannot take it.
        RefusalCase{"AssumedGrey", Refused::Subject, kSrgbProfile.bytes(), std::nullopt, kGreyProfile, 8,
                    "profile-unsupported", unsupported("its colour space is 'GRAY', not RGB")},
        // A profile that falls is refused by the depth of the file it is assumed for.
        RefusalCase{
            "AssumedFallsForTheSubject", Refused::Subject, kSrgbProfile.bytes(), std::nullopt,
            kFallingGreen.bytes(), 8, "profile-unsupported",
            "The ICC profile cannot be used in light: its gTRC falls between codes 85 and 86, and a tone "
            "curve must never fall."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinearOptions, ProfileNeedsLinear) {
    TempFolder folder;
    writeBytes(folder / "srgb.icc", kSrgbProfile.bytes());
    writeTiff(folder / "card.tif", linearCard(8, &kSrgbProfile));
    const std::string profile = text(folder / "srgb.icc"), card = text(folder / "card.tif");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"equalize", "--profile", profile, "-w", card, "-o", text(folder / "out"),
                                   card},
          std::vector<std::string>{"analyze", "--profile", profile, card}}) {
        SCOPED_TRACE(args[0]);
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(linesOf(run.err).at(0), "korvane-cli: --profile needs --linear");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// ---- analyze --linear -----------------------------------------------------------

std::string lightText(double light) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", light);
    return text;
}

struct AnalyzeCase {
    const char* name;
    const Profile* card;    // embedded; nullptr: none
    const Profile* assumed; // --profile
    int bits;
    int radius;
    bool colour;
};

void PrintTo(const AnalyzeCase& c, std::ostream* out) { *out << c.name; }

class LinearAnalyze : public ::testing::TestWithParam<AnalyzeCase> {};

// The report in light beside the plain one, which stays as it was: the
// profile and its curves, the card's green in light and where its brightest
// first lies, with colour the reference in light.
TEST_P(LinearAnalyze, AddsTheCardInLightToThePlainReport) {
    const AnalyzeCase& c = GetParam();
    TempFolder folder;
    const TiffSpec card = linearCard(c.bits, c.card);
    writeTiff(folder / "card.tif", card);
    std::vector<std::string> options;
    addCardOptions(options, c.radius, c.colour);
    std::vector<std::string> linear = {"--linear"};
    if (c.assumed) {
        writeBytes(folder / "assumed.icc", c.assumed->bytes());
        linear.insert(linear.end(), {"--profile", text(folder / "assumed.icc")});
    }
    auto analyze = [&](bool inLight, bool asJson) {
        return runAnalyze(folder / "card.tif", asJson, options,
                          inLight ? linear : std::vector<std::string>{});
    };
    const Profile& profile = c.card ? *c.card : *c.assumed;
    const CardLevels model = modelCard(card, profile, c.radius, c.colour, 100);
    const std::string description = profile.description;

    const CliRun plainJson = analyze(false, true), lightJson = analyze(true, true);
    ASSERT_EQ(plainJson.code, 0) << plainJson.err;
    ASSERT_EQ(lightJson.code, 0) << lightJson.err;
    json plain = json::parse(plainJson.out), got = json::parse(lightJson.out);
    EXPECT_EQ(got["profile"],
              (json{{"description", description},
                    {"curves",
                     {profile.curves[0].describe, profile.curves[1].describe, profile.curves[2].describe}}}));
    EXPECT_EQ(got["maxLight"].get<double>(), model.max);
    EXPECT_EQ(got["minLight"].get<double>(), model.min);
    EXPECT_EQ(got["targetLight"].get<double>(), model.target);
    EXPECT_EQ(got.contains("reference"), c.colour);
    if (c.colour && got.contains("reference")) {
        EXPECT_EQ(got["reference"], (json{model.reference[0], model.reference[1], model.reference[2]}));
    }
    for (const char* key : {"profile", "maxLight", "minLight", "targetLight", "reference"}) {
        got.erase(key);
        plain.erase(key);
    }
    EXPECT_EQ(got, plain) << "the plain figures changed";

    const CliRun plainText = analyze(false, false), lightText_ = analyze(true, false);
    ASSERT_EQ(plainText.code, 0) << plainText.err;
    ASSERT_EQ(lightText_.code, 0) << lightText_.err;
    std::vector<std::string> added = {
        "Profile: " + (description.empty() ? std::string("(no description)") : description),
        "Curves: red " + profile.curves[0].describe + ", green " + profile.curves[1].describe + ", blue " +
            profile.curves[2].describe,
        "In light: maximum " + lightText(model.max) + ", minimum " + lightText(model.min) + ", target " +
            lightText(model.target) + " (position x: " + std::to_string(model.x) +
            "  y: " + std::to_string(model.y) + ")"};
    if (c.colour)
        added.push_back("Reference colour in light: red " + lightText(model.reference[0]) + ", green " +
                        lightText(model.reference[1]) + ", blue " + lightText(model.reference[2]));
    // The lines in light, and the plain report's lines around them in order.
    std::vector<std::string> lines = linesOf(lightText_.out), rest;
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        const bool inLight = line.rfind("Profile: ", 0) == 0 || line.rfind("Curves: ", 0) == 0 ||
                             line.rfind("In light: ", 0) == 0 ||
                             line.rfind("Reference colour in light: ", 0) == 0;
        (inLight ? found : rest).push_back(line);
    }
    EXPECT_EQ(found, added);
    EXPECT_EQ(rest, linesOf(plainText.out));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, LinearAnalyze,
    ::testing::Values(AnalyzeCase{"Srgb8", &kSrgbProfile, nullptr, 8, 0, false},
                      AnalyzeCase{"LStar16Colour", &kLStarProfile, nullptr, 16, 0, true},
                      AnalyzeCase{"MixedNoDescription8Smooth2Colour", &kMixedProfile, nullptr, 8, 2, true},
                      AnalyzeCase{"AssumedGamma16Smooth3", nullptr, &kGammaProfile, 16, 3, false},
                      AnalyzeCase{"EmbeddedWinsOverTheAssumed8Colour", &kSrgbProfile, &kGammaProfile, 8, 0,
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::fixtures
