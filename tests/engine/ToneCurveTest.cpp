// The tone curves of ICC profiles, RGB and GRAY, as a correction in light
// reads them: each kind of curve decoded exactly as its formula says (a plain
// model here, and Little CMS as an independent reader of the same bytes where
// it is at hand), the nearest code to a light found as a search over every
// code would find it, and profiles that cannot be used refused with what was
// found.

#include "base/ToneCurve.h"
#include "IccProfiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if KORVANE_TEST_LCMS
#include <lcms2.h>
#endif

namespace korvane {
namespace {

using namespace fixtures::icc;

double tableModel(const std::vector<std::uint16_t>& e, double x) {
    const double p = x * double(e.size() - 1);
    const std::size_t i = std::min(std::size_t(std::floor(p)), e.size() - 2);
    return (double(e[i]) + (p - double(i)) * (double(e[i + 1]) - double(e[i]))) / 65535.0;
}

struct CurveCase {
    std::string name;
    Bytes curve;
    std::string kind;
    std::function<double(double x)> model; // before clamping to [0, 1]
};

void PrintTo(const CurveCase& c, std::ostream* out) { *out << c.name; }

std::vector<CurveCase> curveCases() {
    const std::vector<std::uint16_t> lStar = lStarTable(), flat = flatStretchTable();
    const double g = fixed(2.4), a = fixed(1 / 1.055), b = fixed(0.055 / 1.055), c = fixed(1 / 12.92),
                 d = fixed(0.04045);
    return {
        {"Identity", curv({}), "identity", [](double x) { return x; }},
        {"Gamma563", curv({563}), "gamma 2.199", [](double x) { return std::pow(x, 563.0 / 256.0); }},
        {"LStarTable", curv(lStar), "table of 4096 entries", [=](double x) { return tableModel(lStar, x); }},
        {"FlatStretch", curv(flat), "table of 7 entries", [=](double x) { return tableModel(flat, x); }},
        {"ParametricType0", para(0, {1.8}), "parametric type 0",
         [](double x) { return std::pow(x, fixed(1.8)); }},
        // Its parameters are exact in s15Fixed16.
        // a, b and c are exact in s15Fixed16.
        {"ParametricType1", para(1, {2.2, 1.25, -0.25}), "parametric type 1",
         [](double x) {
             return x >= 0.25 / 1.25 ? std::pow(std::max(1.25 * x - 0.25, 0.0), fixed(2.2)) : 0.0;
         }},
        {"ParametricType2", para(2, {2.2, 1.25, -0.25, 0.125}), "parametric type 2",
         [](double x) {
             return x >= 0.25 / 1.25 ? std::pow(std::max(1.25 * x - 0.25, 0.0), fixed(2.2)) + 0.125 : 0.125;
         }},
        {"SrgbParametricType3", para(3, kSrgb), "parametric type 3",
         [=](double x) { return x >= d ? std::pow(std::max(a * x + b, 0.0), g) : c * x; }},
        // A small step up where the straight part meets the power.
        {"ParametricType4", para(4, {2.2, 0.95, 0.05, 0.1, 0.1, 0.0, 0.004}), "parametric type 4",
         [](double x) {
             const double a4 = fixed(0.95), b4 = fixed(0.05), c4 = fixed(0.1), d4 = fixed(0.1),
                          f4 = fixed(0.004), g4 = fixed(2.2);
             return x >= d4 ? std::pow(std::max(a4 * x + b4, 0.0), g4) + 0.0 : c4 * x + f4;
         }},
    };
}

class Curves : public ::testing::TestWithParam<CurveCase> {};

// The curves of a profile holding c's curve: its kind, its light at every
// code of 8 and 16 bits as the formula has it and as Little CMS reads it.
void expectCurvesOf(const Bytes& icc, bool grey, const CurveCase& c) {
    Problem problem;
    const std::optional<ProfileCurves> curves = parseProfileCurves(icc, problem);
    ASSERT_TRUE(curves) << problem.message;
    EXPECT_EQ(curves->description, "Test profile");
    EXPECT_EQ(curves->grey, grey);
    for (const ToneCurve& curve : curves->rgb)
        EXPECT_EQ(curve.describe(), c.kind);
#if KORVANE_TEST_LCMS
    cmsHPROFILE lcms = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    ASSERT_NE(lcms, nullptr);
    const auto* lcmsCurve =
        static_cast<const cmsToneCurve*>(cmsReadTag(lcms, grey ? cmsSigGrayTRCTag : cmsSigGreenTRCTag));
    ASSERT_NE(lcmsCurve, nullptr);
#endif
    for (const std::uint32_t top : {255u, 65535u}) {
        const LightTable table(curves->rgb[1], top);
        EXPECT_FALSE(table.firstFall());
        for (std::uint32_t v = 0; v <= top; ++v) {
            const double x = double(v) / double(top);
            const double model = std::clamp(c.model(x), 0.0, 1.0);
            ASSERT_EQ(table.light(v), model) << "code " << v << " of " << top;
#if KORVANE_TEST_LCMS
            // Little CMS evaluates tables in 16 bits and parametric curves in
            // single precision: the same curve within what those can tell.
            const double theirs = cmsEvalToneCurveFloat(lcmsCurve, cmsFloat32Number(x));
            ASSERT_NEAR(table.light(v), std::clamp(theirs, 0.0, 1.0), 2e-5) << "code " << v << " of " << top;
#endif
        }
    }
#if KORVANE_TEST_LCMS
    cmsCloseProfile(lcms);
#endif
}

// Each kind of curve as an RGB profile's three curves, and as a GRAY
// profile's one (its kTRC), which serves the grey read as three channels.
TEST_P(Curves, DecodeAsTheirFormulaAndAsLittleCms) {
    const CurveCase& c = GetParam();
    for (const bool grey : {false, true}) {
        SCOPED_TRACE(grey ? "GRAY profile" : "RGB profile");
        const Bytes icc =
            grey ? profile({{"desc", textDescription("Test profile")}, {"kTRC", c.curve}}, "GRAY")
                 : rgbProfile(c.curve);
        expectCurvesOf(icc, grey, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Curves, ::testing::ValuesIn(curveCases()),
                         [](const auto& info) { return info.param.name; });

#if KORVANE_TEST_LCMS
// A profile as Little CMS writes it (tags shared, its own layout and
// description), read back to the curves it was made of.
TEST(Curves, OfProfilesLittleCmsWrites) {
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    const std::vector<std::uint16_t> lStar = lStarTable();
    cmsToneCurve* tabulated =
        cmsBuildTabulatedToneCurve16(nullptr, cmsUInt32Number(lStar.size()), lStar.data());
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    const cmsCIExyY white = {0.3457, 0.3585, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.3, 0.6, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* gammas[3] = {gamma, gamma, gamma};
    cmsToneCurve* tables[3] = {tabulated, tabulated, tabulated};
    // The last a GRAY profile, its one curve its kTRC.
    cmsHPROFILE made[] = {srgb, cmsCreateRGBProfile(&white, &primaries, gammas),
                          cmsCreateRGBProfile(&white, &primaries, tables),
                          cmsCreateGrayProfile(&white, tabulated)};
    // Little CMS writes a pure gamma as a parametric curve of type 0.
    const char* kinds[] = {"parametric type 3", "parametric type 0", "table of 4096 entries",
                           "table of 4096 entries"};
    for (std::size_t k = 0; k < 4; ++k) {
        const bool grey = k == 3;
        cmsUInt32Number size = 0;
        ASSERT_TRUE(cmsSaveProfileToMem(made[k], nullptr, &size));
        Bytes icc(size);
        ASSERT_TRUE(cmsSaveProfileToMem(made[k], icc.data(), &size));
        Problem problem;
        const std::optional<ProfileCurves> curves = parseProfileCurves(icc, problem);
        ASSERT_TRUE(curves) << problem.message;
        EXPECT_EQ(curves->grey, grey);
        const auto* theirs =
            static_cast<const cmsToneCurve*>(cmsReadTag(made[k], grey ? cmsSigGrayTRCTag : cmsSigRedTRCTag));
        for (const ToneCurve& curve : curves->rgb) {
            EXPECT_EQ(curve.describe(), kinds[k]);
            const LightTable table(curve, 65535);
            for (std::uint32_t v = 0; v <= 65535; v += 7)
                ASSERT_NEAR(table.light(v), cmsEvalToneCurveFloat(theirs, cmsFloat32Number(v / 65535.0)),
                            2e-5)
                    << kinds[k] << ", code " << v;
        }
        cmsCloseProfile(made[k]);
    }
    cmsFreeToneCurve(gamma);
    cmsFreeToneCurve(tabulated);
}
#endif

// ---- The nearest code ------------------------------------------------------------

// Every code's distance to y, the first of the nearest kept.
std::uint32_t nearestBySearch(const LightTable& t, double y) {
    std::uint32_t best = 0;
    for (std::uint32_t v = 1; v <= t.top(); ++v)
        if (std::abs(t.light(v) - y) < std::abs(t.light(best) - y))
            best = v;
    return best;
}

TEST(LightTable, FindsTheNearestCodeAndTheLowerOnATie) {
    const std::vector<Bytes> kinds = {curv({}), curv({563}), curv(flatStretchTable()), para(3, kSrgb),
                                      curv(lStarTable())};
    std::mt19937 random(5);
    for (const Bytes& kind : kinds)
        for (const std::uint32_t top : {255u, 4095u}) {
            Problem problem;
            const std::optional<ProfileCurves> curves = parseProfileCurves(rgbProfile(kind), problem);
            ASSERT_TRUE(curves);
            const LightTable t(curves->rgb[0], top);
            std::vector<double> ys = {0.0, 1.0, 1e-12, 0.5};
            for (std::uint32_t v = 0; v < top; ++v) {
                ys.push_back(t.light(v));
                ys.push_back((t.light(v) + t.light(v + 1)) / 2); // a tie, where the halves are exact
            }
            for (int i = 0; i < 2000; ++i)
                ys.push_back(std::uniform_real_distribution<double>(0.0, 1.0)(random));
            for (const double y : ys)
                ASSERT_EQ(t.nearest(y), nearestBySearch(t, y)) << curves->rgb[0].describe() << ", y " << y;
        }
}

TEST(LightTable, TellsWhereACurveFalls) {
    Problem problem;
    const std::optional<ProfileCurves> curves =
        parseProfileCurves(rgbProfile(curv({0, 40000, 30000, 65535})), problem);
    ASSERT_TRUE(curves);
    const LightTable t(curves->rgb[0], 255);
    ASSERT_TRUE(t.firstFall());
    // Codes 85 and 86 straddle the table's second entry (p = 1 at 85).
    EXPECT_EQ(*t.firstFall(), 85u);
}

// ---- Profiles that cannot be used -----------------------------------------------

struct RefusalCase {
    std::string name;
    Bytes icc;
    std::string what; // the text after "The ICC profile cannot be used in light: "
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::vector<RefusalCase> refusalCases() {
    const Bytes gamma = curv({563});
    Bytes cut = rgbProfile(gamma);
    cut.resize(131);
    Bytes tableRunsOver = rgbProfile(gamma);
    tableRunsOver[128] = 0x10;
    Bytes outside = rgbProfile(gamma);
    outside[132 + 12 + 4] = 0x7F; // rTRC's offset, far past the end
    Bytes greyOutside = profile({{"kTRC", gamma}}, "GRAY");
    greyOutside[132 + 4] = 0x7F; // kTRC's offset
    Bytes para5 = para(3, kSrgb);
    para5[9] = 5;
    Bytes paraCut = para(3, kSrgb);
    paraCut.resize(20);
    Bytes shortCurv = curv({1, 2, 3});
    shortCurv.resize(14);
    return {
        {"NotAProfile", Bytes(200, 0), "it is not an ICC profile"},
        {"Cut", cut, "it is not an ICC profile"},
        {"TagTableRunsPastItsEnd", tableRunsOver, "its tag table runs past its end"},
        {"Cmyk", profile({{"kTRC", gamma}}, "CMYK"), "its colour space is 'CMYK', not RGB or GRAY"},
        {"Lab", profile({{"rTRC", gamma}, {"gTRC", gamma}, {"bTRC", gamma}}, "Lab "),
         "its colour space is 'Lab ', not RGB or GRAY"},
        // A GRAY profile's curve is its kTRC, and an RGB one's curves are
        // rTRC, gTRC and bTRC, whatever else the profile holds.
        {"GreyOfRgbCurves", profile({{"rTRC", gamma}, {"gTRC", gamma}, {"bTRC", gamma}}, "GRAY"),
         "it has no kTRC curve (a profile of LUTs alone has none)"},
        {"RgbOfAGreyCurve", profile({{"kTRC", gamma}}),
         "it has no rTRC curve (a profile of LUTs alone has none)"},
        {"GreyCurveOutside", greyOutside, "its kTRC lies outside it"},
        {"GreyParametricType5", profile({{"kTRC", para5}}, "GRAY"),
         "its kTRC is a parametric curve of type 5, which has no definition"},
        {"LutsAlone", profile({{"A2B0", Bytes(32, 0)}}),
         "it has no rTRC curve (a profile of LUTs alone has none)"},
        {"NoBlue", profile({{"rTRC", gamma}, {"gTRC", gamma}}),
         "it has no bTRC curve (a profile of LUTs alone has none)"},
        {"CurveOutside", outside, "its rTRC lies outside it"},
        {"CurveTruncated", rgbProfile(shortCurv), "its rTRC holds fewer entries than it lists"},
        {"ParametricType5", rgbProfile(para5),
         "its rTRC is a parametric curve of type 5, which has no definition"},
        {"ParametricCut", rgbProfile(paraCut), "its rTRC holds fewer parameters than its type needs"},
        {"OtherType", rgbProfile(Bytes{'s', 'f', '3', '2', 0, 0, 0, 0, 0, 0, 0, 0}),
         "its rTRC is of type 'sf32', neither curv nor para"},
    };
}

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NameWhatWasFound) {
    const RefusalCase& c = GetParam();
    Problem problem;
    EXPECT_FALSE(parseProfileCurves(c.icc, problem));
    EXPECT_EQ(problem.code, ProblemCode::ProfileUnsupported);
    EXPECT_EQ(problem.message, "The ICC profile cannot be used in light: " + c.what + ".");
}

INSTANTIATE_TEST_SUITE_P(Profiles, Refusals, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane
