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

// The levels of one channel of a card's row after the black, each pixel's
// own: w' = max(w - b, 0), or with a curve (the card's) in light, max(D(w) -
// D(b), 0), D(w) alone without a black; the black is the dark frame's row
// (darkChannels a pixel) or, without one, level for every sample.
template <typename S>
void levelsAboveBlack(const S* card, std::size_t channels, const S* dark, std::size_t darkChannels,
                      std::uint32_t level, std::size_t channel, const LightTable* curve, bool hasBlack,
                      std::span<double> out) noexcept {
    const std::size_t width = out.size();
    double* o = out.data();
    if (!curve && dark) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t w = card[x * channels + channel];
            const std::uint32_t b = dark[x * darkChannels + channel];
            o[x] = double(w - std::min(w, b));
        }
        return;
    }
    if (!curve) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t w = card[x * channels + channel];
            o[x] = double(w - std::min(w, level));
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const double w = curve->light(card[x * channels + channel]);
        if (!hasBlack) {
            o[x] = w;
            continue;
        }
        const std::uint32_t b = dark ? std::uint32_t(dark[x * darkChannels + channel]) : level;
        const double above = w - curve->light(b);
        o[x] = above > 0.0 ? above : 0.0;
    }
}

// The black of a row, red, green and blue of each pixel: the dark frame's
// (darkChannels a pixel, its alpha left out) or level everywhere.
template <typename S>
void blackOfRow(const S* dark, std::size_t darkChannels, std::uint32_t level,
                std::span<std::uint16_t> out) noexcept {
    const std::size_t width = out.size() / 3;
    if (!dark) {
        std::fill(out.begin(), out.end(), std::uint16_t(level));
        return;
    }
    std::uint16_t* o = out.data();
    for (std::size_t x = 0; x < width; ++x)
        for (std::size_t c = 0; c < 3; ++c)
            o[x * 3 + c] = dark[x * darkChannels + c];
}

// The extremes of a row's green after the black, and of its own green: one
// pass, in integers.
template <typename S>
void greenExtremesAboveBlack(const S* card, std::size_t channels, const S* dark, std::size_t darkChannels,
                             std::uint32_t level, std::size_t width, GreenExtremes& after,
                             GreenExtremes& own) noexcept {
    std::uint32_t hi = 0, lo = ~0u, ownHi = 0, ownLo = ~0u;
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t w = card[x * channels + 1];
        const std::uint32_t b = dark ? std::uint32_t(dark[x * darkChannels + 1]) : level;
        const std::uint32_t above = w - std::min(w, b);
        hi = std::max(hi, above);
        lo = std::min(lo, above);
        ownHi = std::max(ownHi, w);
        ownLo = std::min(ownLo, w);
    }
    std::size_t first = 0, ownFirst = 0;
    while (first < width) {
        const std::uint32_t w = card[first * channels + 1];
        const std::uint32_t b = dark ? std::uint32_t(dark[first * darkChannels + 1]) : level;
        if (w - std::min(w, b) == hi)
            break;
        ++first;
    }
    while (ownFirst < width && card[ownFirst * channels + 1] != ownHi)
        ++ownFirst;
    after = {hi, lo, first};
    own = {ownHi, ownLo, ownFirst};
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

// Holds n factors to the largest gain: how many passed it, each then the
// gain. Without a gain nothing changes. A flat loop, which runs side by side.
inline std::uint64_t capFactors(double* factors, std::size_t n, std::optional<double> mostGain) noexcept {
    if (!mostGain)
        return 0;
    const double most = *mostGain;
    std::uint64_t capped = 0;
    for (std::size_t k = 0; k < n; ++k) {
        capped += factors[k] > most ? 1u : 0u;
        factors[k] = factors[k] > most ? most : factors[k];
    }
    return capped;
}

// sampleAboveBlack() of count samples laid out alike: their factors and
// blacks one a sample. Both results are computed and one kept, so that the
// loop has no branch and runs side by side.
template <typename S>
inline void aboveBlackLaidOut(const S* in, S* out, const double* factors, const double* blacks,
                              std::size_t count) noexcept {
    constexpr double top = kTopValue<S>;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = double(in[k]);
        const double b = blacks[k];
        const double above = v - b;
        const double lifted = factors[k] * above;
        const double sum = b + lifted;
        // Kept within the type even where it is not taken (v at or below b).
        const S corrected = S(std::min(std::max(sum, 0.0), top));
        out[k] = v > b ? corrected : in[k];
    }
}

// Corrects one row above its black (red, green and blue of each pixel):
// each channel's factor from the card's levels as the plain correction
// takes it (factorsOfLevels(), channelFactors()), held to mostGain, then
// sampleAboveBlack(). factors is room for three rows of factors. Requires at
// least one pixel.
template <typename S, int SubjectChannels>
KORVANE_WIDE_VECTORS BlackRow equalizeRowAboveBlack(std::span<const S> subject,
                                                    std::span<const std::uint16_t> black,
                                                    const LevelsRow& card, const ReferenceColour* m,
                                                    double target, std::optional<double> mostGain,
                                                    std::span<double> factors, std::span<S> out) noexcept {
    BlackRow row;
    const std::size_t pixels = card.green.size();
    const std::span<double> green = factors.subspan(0, pixels);
    factorsOfLevels(target, card.green, green);
    std::array<double*, 3> of{green.data(), green.data(), green.data()};
    if (m) {
        const std::span<double> red = factors.subspan(pixels, pixels);
        const std::span<double> blue = factors.subspan(2 * pixels, pixels);
        channelFactors(green, {card.red, pixels}, card.green, m->red, m->green, red);
        channelFactors(green, {card.blue, pixels}, card.green, m->blue, m->green, blue);
        of = {red.data(), green.data(), blue.data()};
        // Green's factors are red's and blue's colour ratios' base: held last.
        row.capped += capFactors(red.data(), pixels, mostGain) + capFactors(blue.data(), pixels, mostGain);
    }
    // Without colour one factor serves three samples.
    row.capped += capFactors(green.data(), pixels, mostGain) * (m ? 1 : 3);
    alignas(64) double laidOut[kColourBlock * SubjectChannels];
    alignas(64) double blacks[kColourBlock * SubjectChannels];
    for (std::size_t begin = 0; begin < pixels; begin += kColourBlock) {
        const std::size_t n = std::min(kColourBlock, pixels - begin);
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t at = begin + p;
            double* f = laidOut + p * SubjectChannels;
            double* b = blacks + p * SubjectChannels;
            for (std::size_t c = 0; c < 3; ++c) {
                f[c] = of[c][at];
                b[c] = double(black[at * 3 + c]);
            }
            if constexpr (SubjectChannels == 4) {
                // An alpha above a black of 0 by a factor of 1: itself.
                f[3] = 1.0;
                b[3] = 0.0;
            }
            const double low = std::min({f[0], f[1], f[2]});
            const double high = std::max({f[0], f[1], f[2]});
            row.range = widened(row.range, at == 0, {low, high});
        }
        const std::size_t i = begin * SubjectChannels;
        aboveBlackLaidOut(subject.data() + i, out.data() + i, laidOut, blacks, n * SubjectChannels);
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
