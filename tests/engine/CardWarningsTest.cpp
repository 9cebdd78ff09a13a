// The warnings of a white card at the size cameras make them (6000 x 4000)
// with seeded Gaussian noise: noise alone, however strong a camera's, never
// passes for a hot pixel or a speck, while a real one is found through it.

#include "EngineTestSupport.h"

#include "equalize/WhiteCard.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fixtures {
namespace {

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

// A standard normal number that depends on the seed and the pixel only, so
// that every run makes the same card: SplitMix64 for two uniform numbers,
// Box-Muller for the normal one.
double gaussian(std::uint64_t seed, std::int64_t x, std::int64_t y) {
    std::uint64_t z = seed + std::uint64_t(y * kWidth + x + 1) * 0x9E3779B97F4A7C15u;
    auto next = [&z] {
        z += 0x9E3779B97F4A7C15u;
        std::uint64_t v = z;
        v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9u;
        v = (v ^ (v >> 27)) * 0x94D049BB133111EBu;
        return v ^ (v >> 31);
    };
    const double u1 = (double(next() >> 11) + 1.0) / 9007199254740993.0; // (0, 1]
    const double u2 = double(next() >> 11) / 9007199254740992.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Something wrong with a card: its pixels in a rectangle at a level relative
// to the card's smooth level there, or at the top level (factor 0).
struct Fault {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double factor = 1.0;
};

struct NoisyCardCase {
    const char* name;
    int bits;
    double noise; // standard deviation, as a fraction of the level
    std::optional<Fault> fault;
    std::vector<CardWarning::Kind> expected; // in the order the analysis gives them
    // The warning of the fault: its first pixel and how many.
    struct Where {
        CardWarning::Kind kind;
        std::int64_t x, y, pixels;
    };
    std::optional<Where> where = {};
};

void PrintTo(const NoisyCardCase& c, std::ostream* os) { *os << c.name; }

// The smooth level of the card: 80 % of the top level in the middle, falling
// to 60 % in the corners as a lens and a lamp make it.
double smoothLevel(int bits, std::int64_t x, std::int64_t y) {
    const double dx = (double(x) - kWidth / 2.0) / (kWidth / 2.0);
    const double dy = (double(y) - kHeight / 2.0) / (kHeight / 2.0);
    const double top = bits == 16 ? 65535.0 : 255.0;
    return top * 0.8 * (1.0 - 0.125 * (dx * dx + dy * dy));
}

TiffSpec noisyCard(const NoisyCardCase& c) {
    TiffSpec spec = imageSpec(kWidth, kHeight, c.bits, 3, true);
    spec.row = [c](std::int64_t y, std::span<std::uint32_t> samples) {
        const double top = c.bits == 16 ? 65535.0 : 255.0;
        for (std::int64_t x = 0; x < kWidth; ++x) {
            const double smooth = smoothLevel(c.bits, x, y);
            double level = smooth * (1.0 + c.noise * gaussian(19, x, y));
            if (c.fault && x >= c.fault->x0 && x <= c.fault->x1 && y >= c.fault->y0 && y <= c.fault->y1)
                level = c.fault->factor == 0.0 ? top : smooth * c.fault->factor;
            const auto green = std::uint32_t(std::lround(std::clamp(level, 0.0, top)));
            // Red and blue at the top: a check of the wrong sample would find them.
            samples[std::size_t(x) * 3] = std::uint32_t(top);
            samples[std::size_t(x) * 3 + 1] = green;
            samples[std::size_t(x) * 3 + 2] = std::uint32_t(top);
        }
    };
    return spec;
}

class NoisyFullSizeCard : public ::testing::TestWithParam<NoisyCardCase> {
protected:
    TempFolder mFolder;
};

TEST_P(NoisyFullSizeCard, WarnsOfWhatIsWrongAndNotOfTheNoise) {
    const NoisyCardCase& c = GetParam();
    writeTiff(mFolder / "card.tif", noisyCard(c));
    TiffFile card;
    card.fi = mFolder / "card.tif";
    CardOptions options;
    options.checks = true;
    const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, options);
    ASSERT_EQ(analysis.refusal.message, "");
    std::vector<CardWarning::Kind> kinds;
    std::string messages;
    for (const CardWarning& w : analysis.report.warnings) {
        kinds.push_back(w.kind);
        messages += std::string(w.code()) + ": " + w.message() + "\n";
    }
    EXPECT_EQ(kinds, c.expected) << messages;
    if (!c.where)
        return;
    for (const CardWarning& w : analysis.report.warnings)
        if (w.kind == c.where->kind) {
            EXPECT_EQ(w.x, c.where->x) << w.code();
            EXPECT_EQ(w.y, c.where->y) << w.code();
            EXPECT_EQ(w.pixels, c.where->pixels) << w.code();
        }
}

using K = CardWarning::Kind;

INSTANTIATE_TEST_SUITE_P(Cards, NoisyFullSizeCard,
                         ::testing::Values(
                             // The noise of cameras, from a good one at base ISO to a poor one:
                             // no hot pixel and no speck. From 1 % the brightest pixel of the
                             // noise lies more than 3 % above the smooth card and lifts every
                             // correction that much.
                             NoisyCardCase{"CleanHalfPercent16", 16, 0.005, {}, {}},
                             NoisyCardCase{"CleanHalfPercent8", 8, 0.005, {}, {}},
                             NoisyCardCase{"CleanOnePercent16", 16, 0.01, {}, {K::Noise}},
                             NoisyCardCase{"CleanTwoPercent16", 16, 0.02, {}, {K::Noise}},
                             NoisyCardCase{"CleanTwoPercent8", 8, 0.02, {}, {K::Noise}},
                             // A hot pixel 5 % above its neighbourhood: ten noise deviations.
                             NoisyCardCase{"HotPixelFivePercentAbove16",
                                           16,
                                           0.005,
                                           Fault{2500, 1800, 2500, 1800, 1.05},
                                           {K::HotPixel},
                                           {{K::HotPixel, 2500, 1800, 1}}},
                             NoisyCardCase{"HotPixelFivePercentAbove8",
                                           8,
                                           0.005,
                                           Fault{2500, 1800, 2500, 1800, 1.05},
                                           {K::HotPixel},
                                           {{K::HotPixel, 2500, 1800, 1}}},
                             // In a darker corner, where it is not the card's brightest.
                             NoisyCardCase{"HotPixelInACorner",
                                           16,
                                           0.005,
                                           Fault{40, 30, 40, 30, 1.05},
                                           {K::HotPixel},
                                           {{K::HotPixel, 40, 30, 1}}},
                             // A speck of 3 x 3 pixels 8 % darker: each of its pixels no further
                             // from its neighbourhood than the noise allows, together far beyond.
                             NoisyCardCase{"SpeckOfNinePixels",
                                           16,
                                           0.01,
                                           Fault{4100, 900, 4102, 902, 0.92},
                                           {K::Noise, K::Specks},
                                           {{K::Specks, 4100, 900, 9}}},
                             // A patch at the top level stands out as well.
                             NoisyCardCase{"OverexposedThroughNoise",
                                           16,
                                           0.02,
                                           Fault{2900, 1900, 2909, 1909, 0.0},
                                           {K::HotPixel, K::Overexposed},
                                           {{K::Overexposed, 2900, 1900, 100}}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::fixtures
