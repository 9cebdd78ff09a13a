// The row of the correction in light: the plain kernel against a model that
// finds each nearest code by a search over all the lights, and the wide
// kernel against the plain one, bit for bit, on rows that hold every kind of
// case: factors of 1, huge and infinite ones, colour ratios below 1, samples
// at 0 and at the top, lights that fall exactly between two codes.

#include "IccProfiles.h"
#include "base/LightKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

using fixtures::icc::fixed;

ToneCurve identity() { return {}; }
ToneCurve gamma563() {
    ToneCurve c;
    c.kind = ToneCurve::Kind::Gamma;
    c.gamma = 563.0 / 256.0;
    return c;
}
ToneCurve table(std::vector<std::uint16_t> entries) {
    ToneCurve c;
    c.kind = ToneCurve::Kind::Table;
    c.table = std::move(entries);
    return c;
}
ToneCurve srgb() {
    ToneCurve c;
    c.kind = ToneCurve::Kind::Parametric;
    c.function = 3;
    for (std::size_t i = 0; i < fixtures::icc::kSrgb.size(); ++i)
        c.params[i] = fixed(fixtures::icc::kSrgb[i]);
    return c;
}

struct CurveKind {
    const char* name;
    ToneCurve curve;
};

const std::vector<CurveKind>& curveKinds() {
    static const std::vector<CurveKind> kinds = {
        {"Identity", identity()},
        {"Gamma563", gamma563()},
        {"LStarTable", table(fixtures::icc::lStarTable())},
        {"FlatStretches", table(fixtures::icc::flatStretchTable())},
        {"SrgbParametricType3", srgb()},
        // A falling curve has no thresholds: its rows are the plain code's.
        // (The wide kernel's test alone: a correction refuses such a curve.)
        {"Falling", table({0, 40000, 30000, 65535})},
    };
    return kinds;
}

// One table per curve and depth, built once.
const LightTable& tableOf(std::size_t kind, std::uint32_t top) {
    static std::map<std::pair<std::size_t, std::uint32_t>, std::unique_ptr<LightTable>> tables;
    std::unique_ptr<LightTable>& t = tables[{kind, top}];
    if (!t)
        t = std::make_unique<LightTable>(curveKinds()[kind].curve, top);
    return *t;
}

// ---- The model -------------------------------------------------------------------

// Every code's light, to search.
const std::vector<double>& lightsOf(const LightTable& t) {
    static std::map<const LightTable*, std::vector<double>> lights;
    std::vector<double>& l = lights[&t];
    if (l.empty())
        for (std::uint32_t v = 0; v <= t.top(); ++v)
            l.push_back(t.light(v));
    return l;
}

// The code whose light is nearest y, the lowest such code on a tie: the
// first light at or above y and the one below it, compared as differences.
// For a curve that never falls, as every curve a correction uses.
std::uint32_t nearestModel(const LightTable& t, double y) {
    const std::vector<double>& lights = lightsOf(t);
    const auto above = std::uint32_t(std::lower_bound(lights.begin(), lights.end(), y) - lights.begin());
    if (above == 0)
        return 0;
    std::uint32_t code = above - 1;
    if (above <= t.top() && !(y - lights[above - 1] <= lights[above] - y))
        code = above;
    while (code > 0 && lights[code - 1] == lights[code])
        --code;
    return code;
}

template <typename S> S sampleModel(S v, double f, const LightTable& t, std::uint64_t& clipped) {
    const std::uint32_t top = S(~S(0));
    const double s = t.light(v);
    const double y = s > 0.0 ? s * f : 0.0;
    if (v < top && y > 1.0) {
        ++clipped;
        return S(top);
    }
    if (y == s)
        return v;
    return S(nearestModel(t, y));
}

// ---- The rows --------------------------------------------------------------------

struct RowCase {
    std::string name;
    std::size_t curve;
    int bits;
    int channels;
    double target;
    bool colour;
};

void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

// Every curve with every depth, layout, target and colour; a falling one only
// where asked, as the model has no one nearest code for it.
std::vector<RowCase> rowCases(bool falling) {
    std::vector<RowCase> cases;
    for (std::size_t curve = 0; curve < curveKinds().size(); ++curve)
        if (falling || !tableOf(curve, 255).firstFall())
            for (const int bits : {8, 16})
                for (const int channels : {3, 4})
                    for (const double target : {0.0, 0.6, 1.0})
                        for (const bool colour : {false, true}) {
                            std::string name = std::string(curveKinds()[curve].name) + "_" +
                                               std::to_string(bits) + "bit_" +
                                               (channels == 3 ? "Rgb" : "Rgba") + "_target" +
                                               std::to_string(int(target * 10)) + (colour ? "_colour" : "");
                            cases.push_back({name, curve, bits, channels, target, colour});
                        }
    return cases;
}

// The reference colour: a red ratio of exactly 1/2 where red and green are
// lit alike, which puts many a red light just between two codes.
constexpr ReferenceColour kColour{0.25, 0.5, 0.75};

struct Row {
    std::vector<double> red, green, blue;
    std::vector<std::uint16_t> samples;
};

// Every code once along the row, and beside them the cases that need care.
Row makeRow(std::uint32_t top, int channels, double target) {
    const std::size_t pixels = std::size_t(top) + 1 + 37; // not whole blocks, nor whole lanes
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Row row;
    row.samples.resize(pixels * std::size_t(channels));
    for (std::size_t p = 0; p < pixels; ++p) {
        double g = 0.02 + 0.98 * unit(random);
        double r = g, b = unit(random);
        switch (p % 11) {
        case 0: // no light: an infinite factor for a positive target
            g = 0.0;
            break;
        case 1: // a huge factor, infinite in red and blue
            g = 1e-300;
            r = 1e-320;
            b = 0.0;
            break;
        case 2: // a factor of 1
            g = std::max(target, 0.5);
            break;
        case 3: // a card red that is dark alone
            r = 0.0;
            break;
        case 4: // factors a little over 1
            g = std::nextafter(target, 0.0);
            r = g;
            break;
        default:
            break;
        }
        row.red.push_back(r);
        row.green.push_back(g);
        row.blue.push_back(b);
        for (int c = 0; c < channels; ++c) {
            std::uint32_t v = std::uint32_t((p * 3 + std::size_t(c)) % (std::size_t(top) + 1));
            if (p % 13 == 5)
                v = 0;
            else if (p % 13 == 6)
                v = top;
            else if (p % 13 == 7)
                v = std::uniform_int_distribution<std::uint32_t>(0, top)(random);
            row.samples[p * std::size_t(channels) + std::size_t(c)] = std::uint16_t(v);
        }
    }
    return row;
}

struct Outcome {
    std::vector<std::uint16_t> samples;
    LightRow light;
};

template <typename S, int Channels, bool Wide>
LightRow runKernel(const RowCase& c, const Row& row, const std::array<const LightTable*, 3>& curves,
                   std::vector<std::uint16_t>& outWide) {
    const std::vector<S> in(row.samples.begin(), row.samples.end());
    std::vector<S> out(in.size(), S(0x5A));
    const ReferenceColour* m = c.colour ? &kColour : nullptr;
    const double* red = c.colour ? row.red.data() : nullptr;
    const double* blue = c.colour ? row.blue.data() : nullptr;
    LightRow result;
    if constexpr (Wide) {
#if KORVANE_LIGHT_WIDE
        result = equalizeRowInLightWide<S, Channels>(in, row.green, red, blue, m, c.target, curves, out);
#endif
    } else {
        result = equalizeRowInLightPlain<S, Channels>(in, row.green, red, blue, m, c.target, curves, out);
    }
    outWide.assign(out.begin(), out.end());
    return result;
}

template <bool Wide> Outcome run(const RowCase& c, const Row& row, const LightTable& t) {
    const std::array<const LightTable*, 3> curves{&t, &t, &t};
    Outcome o;
    if (c.bits == 8)
        o.light = c.channels == 3 ? runKernel<std::uint8_t, 3, Wide>(c, row, curves, o.samples)
                                  : runKernel<std::uint8_t, 4, Wide>(c, row, curves, o.samples);
    else
        o.light = c.channels == 3 ? runKernel<std::uint16_t, 3, Wide>(c, row, curves, o.samples)
                                  : runKernel<std::uint16_t, 4, Wide>(c, row, curves, o.samples);
    return o;
}

Outcome model(const RowCase& c, const Row& row, const LightTable& t) {
    Outcome o;
    o.samples.resize(row.samples.size());
    const auto channels = std::size_t(c.channels);
    for (std::size_t p = 0; p < row.green.size(); ++p) {
        const double f = lightFactor(c.target, row.green[p]);
        std::array<double, 3> factors{f, f, f};
        if (c.colour) {
            factors[0] = lightChannelFactor(f, row.red[p], row.green[p], kColour.red, kColour.green);
            factors[2] = lightChannelFactor(f, row.blue[p], row.green[p], kColour.blue, kColour.green);
        }
        for (std::size_t ch = 0; ch < 3; ++ch) {
            const std::uint16_t v = row.samples[p * channels + ch];
            o.samples[p * channels + ch] =
                c.bits == 8 ? sampleModel<std::uint8_t>(std::uint8_t(v), factors[ch], t, o.light.clipped)
                            : sampleModel<std::uint16_t>(v, factors[ch], t, o.light.clipped);
        }
        if (channels == 4)
            o.samples[p * channels + 3] = row.samples[p * channels + 3];
        double low = reportedFactor(factors[0]), high = low;
        for (const double x : factors) {
            low = std::min(low, reportedFactor(x));
            high = std::max(high, reportedFactor(x));
        }
        o.light.range = widened(o.light.range, p == 0, {low, high});
    }
    return o;
}

void expectSame(const Outcome& got, const Outcome& want, int channels) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.light.range.lowest),
              std::bit_cast<std::uint64_t>(want.light.range.lowest))
        << got.light.range.lowest << " against " << want.light.range.lowest;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.light.range.largest),
              std::bit_cast<std::uint64_t>(want.light.range.largest))
        << got.light.range.largest << " against " << want.light.range.largest;
    EXPECT_EQ(got.light.clipped, want.light.clipped);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    int wrong = 0;
    for (std::size_t i = 0; i < got.samples.size() && wrong < 10; ++i)
        if (got.samples[i] != want.samples[i]) {
            ADD_FAILURE() << "pixel " << i / std::size_t(channels) << " channel " << i % std::size_t(channels)
                          << ": " << got.samples[i] << " against " << want.samples[i];
            ++wrong;
        }
}

class LightRows : public ::testing::TestWithParam<RowCase> {};
class WideLightRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(LightRows, PlainKernelFollowsTheModel) {
    const RowCase& c = GetParam();
    const LightTable& t = tableOf(c.curve, c.bits == 8 ? 255u : 65535u);
    const Row row = makeRow(t.top(), c.channels, c.target);
    expectSame(run<false>(c, row, t), model(c, row, t), c.channels);
}

TEST_P(WideLightRows, GiveThePlainKernelsEveryBit) {
#if KORVANE_LIGHT_WIDE
    if (!lightWideSupported())
        GTEST_SKIP() << "this processor has no AVX2";
    const RowCase& c = GetParam();
    const LightTable& t = tableOf(c.curve, c.bits == 8 ? 255u : 65535u);
    const Row row = makeRow(t.top(), c.channels, c.target);
    expectSame(run<true>(c, row, t), run<false>(c, row, t), c.channels);
    // And in rows that end inside a block of lanes, down to a single pixel.
    for (const std::size_t pixels : {1u, 3u, 5u, 258u}) {
        Row part = row;
        part.red.resize(pixels);
        part.green.resize(pixels);
        part.blue.resize(pixels);
        part.samples.resize(pixels * std::size_t(c.channels));
        expectSame(run<true>(c, part, t), run<false>(c, part, t), c.channels);
    }
#else
    GTEST_SKIP() << "no wide kernel in this build";
#endif
}

INSTANTIATE_TEST_SUITE_P(Curves, LightRows, ::testing::ValuesIn(rowCases(false)),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Curves, WideLightRows, ::testing::ValuesIn(rowCases(true)),
                         [](const auto& info) { return info.param.name; });

// ---- The thresholds --------------------------------------------------------------

struct CurveDepth {
    std::size_t curve;
    std::uint32_t top;
};

void PrintTo(const CurveDepth& c, std::ostream* out) {
    *out << curveKinds()[c.curve].name << "_" << (c.top == 255 ? 8 : 16);
}

class Thresholds : public ::testing::TestWithParam<CurveDepth> {};

// Each code's threshold is the last light whose nearest code it is at most,
// and its bucket starts where the model says.
TEST_P(Thresholds, AreWhereTheNearestCodeChanges) {
    const LightTable& t = tableOf(GetParam().curve, GetParam().top);
    const std::optional<LightTable::Thresholds> search = t.thresholds();
    if (t.firstFall()) {
        EXPECT_FALSE(search);
        return;
    }
    ASSERT_TRUE(search);
    EXPECT_GE(search->steps, 1u);
    EXPECT_LE(search->steps, LightTable::kSteps);
    for (std::uint32_t v = 0; v <= t.top(); ++v) {
        const double threshold = search->threshold[v];
        ASSERT_EQ(search->light[v], t.light(v));
        if (threshold == std::numeric_limits<double>::infinity()) {
            ASSERT_EQ(t.light(v), t.light(t.top())) << v;
            continue;
        }
        ASSERT_LE(nearestModel(t, threshold), v) << v;
        ASSERT_GT(nearestModel(t, std::nextafter(threshold, 2.0)), v) << v;
    }
    for (std::uint32_t s = 1; s <= LightTable::kSteps; ++s)
        ASSERT_EQ(search->threshold[t.top() + s], std::numeric_limits<double>::infinity());
    for (std::uint32_t k = 0; k <= LightTable::kBuckets; k += 97) {
        const double root = double(k) / double(LightTable::kBuckets);
        ASSERT_EQ(search->first[k], nearestModel(t, root * root)) << k;
    }
}

std::vector<CurveDepth> curveDepths() {
    std::vector<CurveDepth> cases;
    for (std::size_t curve = 0; curve < curveKinds().size(); ++curve)
        for (const std::uint32_t top : {255u, 65535u})
            cases.push_back({curve, top});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Curves, Thresholds, ::testing::ValuesIn(curveDepths()), [](const auto& info) {
    return std::string(curveKinds()[info.param.curve].name) + (info.param.top == 255 ? "_8bit" : "_16bit");
});

} // namespace
} // namespace korvane
