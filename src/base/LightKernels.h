#pragma once

// The correction in light, per row: each sample decoded by its file's curve,
// multiplied by its factor in light and put back as the nearest code. Pure
// functions over spans, as the kernels of codes are.

#include "Kernels.h"
#include "ToneCurve.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace korvane {

// The factor of a card's green light w against the target light: target /
// w, never below 1. A light of 0 falls infinitely short of a positive target
// (every positive sample goes to the top) and not at all of a target of 0.
// No cap: in light a large finite factor need not reach the top.
inline double lightFactor(double target, double w) noexcept {
    if (w > 0.0) {
        const double q = target / w;
        return q > 1.0 ? q : 1.0;
    }
    return target > 0.0 ? std::numeric_limits<double>::infinity() : 1.0;
}

// The factor of red or blue in light: the green factor f times the colour
// ratio k_c = (m_c * w_G) / (m_G * w_c), the two products first. The green
// factor where the card's green is 0, as without colour; infinite where only
// its w_c is.
inline double lightChannelFactor(double f, double wC, double wG, double mC, double mG) noexcept {
    if (!(wG > 0.0))
        return f;
    if (!(wC > 0.0))
        return std::numeric_limits<double>::infinity();
    const double above = mC * wG;
    const double below = mG * wC;
    return f * (above / below);
}

// One sample v of light s = curve(v) by factor f: y = s * f (0 for no
// light, whatever the factor). A sample below the top whose y passes 1 is
// clipped to the top; where y is s, v stays; otherwise the code whose light
// is nearest y, the lower on a tie.
template <typename S>
inline S sampleInLight(S v, double f, const LightTable& curve, std::uint64_t& clipped) noexcept {
    constexpr auto top = std::uint32_t(S(~S(0)));
    const double s = curve.light(v);
    const double y = s > 0.0 ? s * f : 0.0;
    if (v < top && y > 1.0) {
        ++clipped;
        return S(top);
    }
    if (y == s)
        return v;
    return S(curve.nearest(y));
}

// A factor as a report gives it: an infinite one as the cap of the codes.
inline double reportedFactor(double f) noexcept { return f < kFactorCap ? f : kFactorCap; }

// What a row's correction in light tells: the range of its factors (as
// reported) and the samples it clipped.
struct LightRow {
    FactorRange range;
    std::uint64_t clipped = 0;
};

// Corrects one row in light. subject and out hold SubjectChannels samples a
// pixel, an alpha copied unchanged; green holds the card's green light a
// pixel (its own, or its window's mean in light), and with a reference red
// and blue its red and blue lights, each channel then its own factor;
// curves are the subject's. Requires at least one pixel.
template <typename S, int SubjectChannels>
LightRow equalizeRowInLight(std::span<const S> subject, std::span<const double> green, const double* red,
                            const double* blue, const ReferenceColour* m, double target,
                            const std::array<const LightTable*, 3>& curves, std::span<S> out) noexcept {
    LightRow row;
    const std::size_t pixels = green.size();
    for (std::size_t p = 0; p < pixels; ++p) {
        const double f = lightFactor(target, green[p]);
        std::array<double, 3> factors{f, f, f};
        if (m) {
            factors[0] = lightChannelFactor(f, red[p], green[p], m->red, m->green);
            factors[2] = lightChannelFactor(f, blue[p], green[p], m->blue, m->green);
        }
        const S* in = subject.data() + p * SubjectChannels;
        S* o = out.data() + p * SubjectChannels;
        for (std::size_t c = 0; c < 3; ++c)
            o[c] = sampleInLight<S>(in[c], factors[c], *curves[c], row.clipped);
        if constexpr (SubjectChannels == 4)
            o[3] = in[3];
        const auto [low, high] = std::minmax({factors[0], factors[1], factors[2]});
        const FactorRange pixel{reportedFactor(low), reportedFactor(high)};
        row.range = widened(row.range, p == 0, pixel);
    }
    return row;
}

} // namespace korvane
