#pragma once

// The correction above a black level, per sample: the black taken away, the
// rest lifted by its factor, the black added back. Pure functions, as the
// other kernels are.

#include "Kernels.h"
#include "LightKernels.h"
#include "ToneCurve.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// One sample v above the black b: b + f * (v - b), clipped at top and
// truncated, in double in this order (no fused multiply-add); a sample at or
// below the black holds no light of the scene to lift and is copied. With b
// = 0 this is equalizeSample() bit for bit: 0 + x is x.
template <typename S> inline S sampleAboveBlack(S v, std::uint32_t b, double f, double top) noexcept {
    if (v <= b)
        return v;
    const double above = double(v) - double(b);
    const double lifted = f * above;
    const double sum = double(b) + lifted;
    return S(std::min(sum, top));
}

// The same in light: with s = light(v) and black = light(b), y = black + (s -
// black) * f. A sample below the top whose y passes 1 is clipped to the top;
// a factor of 1 (or a y that is s) keeps v; otherwise the code whose light is
// nearest y, the lower on a tie. Without a black (b = -1, black = 0) no code
// is at or below it, and this is sampleInLight().
template <typename S>
inline S sampleInLightAboveBlack(S v, std::int64_t b, double black, double f, const LightTable& curve,
                                 std::uint64_t& clipped) noexcept {
    constexpr auto top = std::uint32_t(S(~S(0)));
    if (std::int64_t(v) <= b)
        return v;
    const double s = curve.light(v);
    const double above = s - black;
    // No light above the black stays none, whatever the factor.
    const double lifted = above > 0.0 ? above * f : 0.0;
    const double y = black + lifted;
    if (v < top && y > 1.0) {
        ++clipped;
        return S(top);
    }
    if (f == 1.0 || y == s)
        return v;
    return S(curve.nearest(y));
}

// A factor held to the largest gain allowed: whether it was above it, and
// the factor applied.
inline double cappedGain(double f, std::optional<double> most, std::uint64_t& capped) noexcept {
    if (most && f > *most) {
        ++capped;
        return *most;
    }
    return f;
}

// What a row's correction above the black tells: the range of the factors
// applied (as reported: an infinite one as the cap of the codes), the
// samples it clipped, and how many of its colour samples' factors passed
// the largest gain allowed.
struct BlackRow {
    FactorRange range;
    std::uint64_t clipped = 0;
    std::uint64_t capped = 0;
};

// The card's levels along a row after the black (CardAfterBlack): green, and
// with a reference red and blue, each channel its own factor; in codes or,
// with curves (the subject's), in light.
struct LevelsRow {
    std::span<const double> green;
    const double* red = nullptr;
    const double* blue = nullptr;
};

// Corrects one row above its black (red, green and blue of each pixel):
// each channel's factor from the card's levels as the plain correction
// takes it (factorsOfLevels(), channelFactors()), held to mostGain, then
// sampleAboveBlack(). factors is room for three rows of factors. Requires at
// least one pixel.
template <typename S, int SubjectChannels>
BlackRow equalizeRowAboveBlack(std::span<const S> subject, std::span<const std::uint16_t> black,
                               const LevelsRow& card, const ReferenceColour* m, double target,
                               std::optional<double> mostGain, std::span<double> factors,
                               std::span<S> out) noexcept {
    BlackRow row;
    const std::size_t pixels = card.green.size();
    const std::span<double> green = factors.subspan(0, pixels);
    factorsOfLevels(target, card.green, green);
    std::array<std::span<const double>, 3> of{green, green, green};
    if (m) {
        const std::span<double> red = factors.subspan(pixels, pixels);
        const std::span<double> blue = factors.subspan(2 * pixels, pixels);
        channelFactors(green, {card.red, pixels}, card.green, m->red, m->green, red);
        channelFactors(green, {card.blue, pixels}, card.green, m->blue, m->green, blue);
        of = {red, green, blue};
    }
    constexpr double top = kTopValue<S>;
    for (std::size_t p = 0; p < pixels; ++p) {
        const S* in = subject.data() + p * SubjectChannels;
        S* o = out.data() + p * SubjectChannels;
        const std::uint16_t* b = black.data() + p * 3;
        double low = 0.0, high = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            const double f = cappedGain(of[c][p], mostGain, row.capped);
            low = c == 0 ? f : std::min(low, f);
            high = c == 0 ? f : std::max(high, f);
            o[c] = sampleAboveBlack<S>(in[c], b[c], f, top);
        }
        if constexpr (SubjectChannels == 4)
            o[3] = in[3];
        row.range = widened(row.range, p == 0, {low, high});
    }
    row.clipped = countClipped<S>(subject, out);
    return row;
}

// The same in light: the card's levels are lights, curves the subject's, and
// blackLight of each channel the light of the black by them (its samples
// given per pixel in black, or, without a black, none: b = -1).
template <typename S, int SubjectChannels>
BlackRow equalizeRowAboveBlackInLight(std::span<const S> subject, std::span<const std::uint16_t> black,
                                      bool hasBlack, const LevelsRow& card, const ReferenceColour* m,
                                      double target, std::optional<double> mostGain,
                                      const std::array<const LightTable*, 3>& curves,
                                      std::span<S> out) noexcept {
    BlackRow row;
    const std::size_t pixels = card.green.size();
    for (std::size_t p = 0; p < pixels; ++p) {
        const double wG = card.green[p];
        const double f = lightFactor(target, wG);
        std::array<double, 3> factors{f, f, f};
        if (m) {
            factors[0] = lightChannelFactor(f, card.red[p], wG, m->red, m->green);
            factors[2] = lightChannelFactor(f, card.blue[p], wG, m->blue, m->green);
        }
        const S* in = subject.data() + p * SubjectChannels;
        S* o = out.data() + p * SubjectChannels;
        double low = 0.0, high = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            const double applied = cappedGain(factors[c], mostGain, row.capped);
            low = c == 0 ? applied : std::min(low, applied);
            high = c == 0 ? applied : std::max(high, applied);
            const std::uint32_t level = black[p * 3 + c];
            const std::int64_t b = hasBlack ? std::int64_t(level) : -1;
            const double blackLight = hasBlack ? curves[c]->light(level) : 0.0;
            o[c] = sampleInLightAboveBlack<S>(in[c], b, blackLight, applied, *curves[c], row.clipped);
        }
        if constexpr (SubjectChannels == 4)
            o[3] = in[3];
        row.range = widened(row.range, p == 0, {reportedFactor(low), reportedFactor(high)});
    }
    return row;
}

} // namespace korvane
