#pragma once

// The correction in light, per row: each sample decoded by its file's curve,
// multiplied by its factor in light and put back as the nearest code. Pure
// functions over spans, as the kernels of codes are.

#include "Kernels.h"
#include "ToneCurve.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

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
// curves are the subject's. Requires at least one pixel. The plain code, a
// sample at a time: what the wide kernel below must give bit for bit, and
// what machines without it run.
template <typename S, int SubjectChannels>
LightRow equalizeRowInLightPlain(std::span<const S> subject, std::span<const double> green, const double* red,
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

// The wide kernel needs AVX2, picked when the program runs, where Kernels.h
// builds its wider versions too.
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_LIGHT_WIDE 1
#else
#define KORVANE_LIGHT_WIDE 0
#endif

#if KORVANE_LIGHT_WIDE

// Whether this processor runs equalizeRowInLightWide().
inline bool lightWideSupported() noexcept {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

namespace light_wide {

// Lanes of the wide kernel: four doubles.
inline constexpr std::size_t kLanes = 4;

// The factors of n pixels (a multiple of kLanes), as lightFactor() and
// lightChannelFactor() give them: the same operations in the same order,
// each case's value chosen by a mask instead of a branch.
__attribute__((target("avx2"))) inline void factors(std::size_t n, const double* green, const double* red,
                                                    const double* blue, const ReferenceColour* m,
                                                    double target, double* fR, double* fG,
                                                    double* fB) noexcept {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d infinite = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d t = _mm256_set1_pd(target);
    const __m256d atZero = target > 0.0 ? infinite : one;
    for (std::size_t p = 0; p < n; p += kLanes) {
        const __m256d w = _mm256_loadu_pd(green + p);
        const __m256d q = _mm256_div_pd(t, w);
        const __m256d atLeastOne = _mm256_blendv_pd(one, q, _mm256_cmp_pd(q, one, _CMP_GT_OQ));
        const __m256d lit = _mm256_cmp_pd(w, zero, _CMP_GT_OQ);
        const __m256d f = _mm256_blendv_pd(atZero, atLeastOne, lit);
        _mm256_storeu_pd(fG + p, f);
        if (!m)
            continue;
        const double* levels[2] = {red, blue};
        const double ms[2] = {m->red, m->blue};
        double* outs[2] = {fR, fB};
        for (int c = 0; c < 2; ++c) {
            const __m256d wC = _mm256_loadu_pd(levels[c] + p);
            const __m256d above = _mm256_mul_pd(_mm256_set1_pd(ms[c]), w);
            const __m256d below = _mm256_mul_pd(_mm256_set1_pd(m->green), wC);
            const __m256d own = _mm256_mul_pd(f, _mm256_div_pd(above, below));
            const __m256d ownOrInfinite =
                _mm256_blendv_pd(infinite, own, _mm256_cmp_pd(wC, zero, _CMP_GT_OQ));
            _mm256_storeu_pd(outs[c] + p, _mm256_blendv_pd(f, ownOrInfinite, lit));
        }
    }
}

// The range of n pixels' factors as equalizeRowInLightPlain() reports it, or
// nullopt when a factor is NaN: the order of the comparisons then matters,
// and the plain code tells.
__attribute__((target("avx2"))) inline std::optional<FactorRange>
range(std::size_t n, const double* fR, const double* fG, const double* fB) noexcept {
    const __m256d cap = _mm256_set1_pd(kFactorCap);
    __m256d low = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d high = _mm256_setzero_pd();
    __m256d unordered = _mm256_setzero_pd();
    for (std::size_t p = 0; p < n; p += kLanes) {
        for (const double* f : {fR, fG, fB}) {
            const __m256d x = _mm256_loadu_pd(f + p);
            unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
            const __m256d reported = _mm256_min_pd(x, cap);
            low = _mm256_min_pd(low, reported);
            high = _mm256_max_pd(high, reported);
        }
    }
    if (_mm256_movemask_pd(unordered) != 0)
        return std::nullopt;
    alignas(32) double lows[kLanes], highs[kLanes];
    _mm256_store_pd(lows, low);
    _mm256_store_pd(highs, high);
    return FactorRange{std::min({lows[0], lows[1], lows[2], lows[3]}),
                       std::max({highs[0], highs[1], highs[2], highs[3]})};
}

// The lights y = s * f of n samples (a multiple of kLanes) of lights s by
// factors f, 0 for no light whatever the factor, and their buckets k: the
// bucket of the rounded root, one lower where the root rounded up onto the
// bucket's start, so that (k / kBuckets)^2 <= y < ((k + 1) / kBuckets)^2
// exactly; a y of 1 or more (and NaN) in the last one.
__attribute__((target("avx2"))) inline void products(std::size_t n, const double* s, const double* f,
                                                     double* y, std::uint32_t* k) noexcept {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d count = _mm256_set1_pd(double(LightTable::kBuckets));
    const __m256d levelScale =
        _mm256_set1_pd(1.0 / (double(LightTable::kBuckets) * double(LightTable::kBuckets)));
    for (std::size_t p = 0; p < n; p += kLanes) {
        const __m256d light = _mm256_loadu_pd(s + p);
        const __m256d product = _mm256_mul_pd(light, _mm256_loadu_pd(f + p));
        const __m256d lit = _mm256_and_pd(product, _mm256_cmp_pd(light, zero, _CMP_GT_OQ));
        _mm256_storeu_pd(y + p, lit);
        const __m256d scaled = _mm256_min_pd(_mm256_mul_pd(_mm256_sqrt_pd(lit), count), count);
        __m256d bucket = _mm256_round_pd(scaled, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d start = _mm256_mul_pd(_mm256_mul_pd(bucket, bucket), levelScale);
        bucket = _mm256_sub_pd(bucket, _mm256_and_pd(_mm256_cmp_pd(start, lit, _CMP_GT_OQ), one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k + p), _mm256_cvttpd_epi32(bucket));
    }
}

// n samples v of one channel (a multiple of kLanes) by their factors f, as
// sampleInLight() gives them; lights holds their lights. The products and
// buckets four at once; the nearest code as the first whose threshold is
// at least y, up from the first of y's bucket by Steps comparisons, the
// lookups one at a time (gathers cost more here than the loads they
// replace). A sample that needs more steps (only where Steps are not
// enough), or whose y is NaN, is left to sampleInLight().
template <typename S, std::uint32_t Steps, bool Enough>
__attribute__((target("avx2"))) void
samples(std::size_t n, const std::uint32_t* v, const double* lights, const double* f, const LightTable& curve,
        const LightTable::Thresholds& search, std::uint32_t* codes, std::uint64_t& clipped) noexcept {
    constexpr auto top = std::uint32_t(S(~S(0)));
    alignas(32) double y[kColourBlock];
    alignas(32) std::uint32_t k[kColourBlock];
    products(n, lights, f, y, k);
    const double* threshold = search.threshold;
    std::uint64_t clips = 0;
    bool open = false;
    for (std::size_t p = 0; p < n; ++p) {
        const double light = y[p];
        const std::uint32_t first = search.first[k[p]];
        std::uint32_t code = first;
        for (std::uint32_t step = 0; step < Steps; ++step)
            code += threshold[first + step] < light ? 1u : 0u;
        const bool clip = (v[p] < top) & (light > 1.0);
        const bool keep = light == lights[p];
        const bool more = (!Enough && threshold[first + Steps] < light) | (light != light);
        code = keep ? v[p] : code;
        code = clip ? top : code;
        codes[p] = code;
        clips += clip ? 1u : 0u;
        open |= more & !keep & !clip;
    }
    clipped += clips;
    if (open) [[unlikely]] {
        for (std::size_t p = 0; p < n; ++p) {
            const double light = y[p];
            const std::uint32_t first = search.first[k[p]];
            const bool settled = (light == lights[p]) | ((v[p] < top) & (light > 1.0));
            if (!settled && ((!Enough && threshold[first + Steps] < light) | (light != light)))
                codes[p] = sampleInLight<S>(S(v[p]), f[p], curve, clipped);
        }
    }
}

template <typename S>
__attribute__((target("avx2"))) inline void
samples(std::size_t n, const std::uint32_t* v, const double* lights, const double* f, const LightTable& curve,
        const LightTable::Thresholds& search, std::uint32_t* codes, std::uint64_t& clipped) noexcept {
    static_assert(LightTable::kSteps == 4);
    if (!search.enough)
        return samples<S, 4, false>(n, v, lights, f, curve, search, codes, clipped);
    switch (search.steps) {
    case 1:
        return samples<S, 1, true>(n, v, lights, f, curve, search, codes, clipped);
    case 2:
        return samples<S, 2, true>(n, v, lights, f, curve, search, codes, clipped);
    case 3:
        return samples<S, 3, true>(n, v, lights, f, curve, search, codes, clipped);
    default:
        return samples<S, 4, true>(n, v, lights, f, curve, search, codes, clipped);
    }
}

} // namespace light_wide

// equalizeRowInLightPlain() with four samples at once, for the same results
// bit for bit; a row whose curves include a falling one is the plain code's.
// Only where lightWideSupported().
template <typename S, int SubjectChannels>
__attribute__((target("avx2"))) LightRow
equalizeRowInLightWide(std::span<const S> subject, std::span<const double> green, const double* red,
                       const double* blue, const ReferenceColour* m, double target,
                       const std::array<const LightTable*, 3>& curves, std::span<S> out) noexcept {
    std::array<LightTable::Thresholds, 3> search;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::optional<LightTable::Thresholds> t = curves[c]->thresholds();
        if (!t)
            return equalizeRowInLightPlain<S, SubjectChannels>(subject, green, red, blue, m, target, curves,
                                                               out);
        search[c] = *t;
    }
    using light_wide::kLanes;
    LightRow row;
    const std::size_t pixels = green.size();
    // Blocks that stay in the first-level cache; the last one filled up to
    // whole lanes by samples of 0 with factors of 1, whose codes are kept
    // and not written.
    alignas(32) double w[3][kColourBlock];
    alignas(32) double factors[3][kColourBlock];
    alignas(32) std::uint32_t v[3][kColourBlock];
    alignas(32) double lights[3][kColourBlock];
    alignas(32) std::uint32_t codes[3][kColourBlock];
    for (std::size_t begin = 0; begin < pixels; begin += kColourBlock) {
        const std::size_t n = std::min(kColourBlock, pixels - begin);
        const std::size_t lanes = (n + kLanes - 1) / kLanes * kLanes;
        const double* levels[3] = {red ? red + begin : nullptr, green.data() + begin,
                                   blue ? blue + begin : nullptr};
        for (std::size_t c = 0; c < 3; ++c) {
            if (!levels[c])
                continue;
            std::copy(levels[c], levels[c] + n, w[c]);
            std::fill(w[c] + n, w[c] + lanes, 1.0);
        }
        light_wide::factors(lanes, w[1], w[0], w[2], m, target, factors[0], factors[1], factors[2]);
        if (!m) {
            std::copy(factors[1], factors[1] + lanes, factors[0]);
            std::copy(factors[1], factors[1] + lanes, factors[2]);
        }
        // The plain code for the last few pixels, and for all of them when a
        // factor is NaN.
        const std::size_t whole = n / kLanes * kLanes;
        std::optional<FactorRange> range;
        if (whole > 0)
            range = light_wide::range(whole, factors[0], factors[1], factors[2]);
        for (std::size_t p = range ? whole : 0; p < n; ++p) {
            const auto [low, high] = std::minmax({factors[0][p], factors[1][p], factors[2][p]});
            range =
                widened(range.value_or(FactorRange{}), !range, {reportedFactor(low), reportedFactor(high)});
        }
        row.range = widened(row.range, begin == 0, *range);
        const S* in = subject.data() + begin * SubjectChannels;
        for (std::size_t c = 0; c < 3; ++c) {
            const double* light = search[c].light;
            for (std::size_t p = 0; p < n; ++p) {
                const S sample = in[p * SubjectChannels + c];
                v[c][p] = sample;
                lights[c][p] = light[sample];
            }
            std::fill(v[c] + n, v[c] + lanes, 0u);
            std::fill(lights[c] + n, lights[c] + lanes, light[0]);
            std::fill(factors[c] + n, factors[c] + lanes, 1.0);
            light_wide::samples<S>(lanes, v[c], lights[c], factors[c], *curves[c], search[c], codes[c],
                                   row.clipped);
        }
        S* o = out.data() + begin * SubjectChannels;
        for (std::size_t p = 0; p < n; ++p) {
            for (std::size_t c = 0; c < 3; ++c)
                o[p * SubjectChannels + c] = S(codes[c][p]);
            if constexpr (SubjectChannels == 4)
                o[p * SubjectChannels + 3] = in[p * SubjectChannels + 3];
        }
    }
    return row;
}

#endif

// Corrects one row in light, as equalizeRowInLightPlain() does: by the wide
// kernel where the processor has it.
template <typename S, int SubjectChannels>
LightRow equalizeRowInLight(std::span<const S> subject, std::span<const double> green, const double* red,
                            const double* blue, const ReferenceColour* m, double target,
                            const std::array<const LightTable*, 3>& curves, std::span<S> out) noexcept {
#if KORVANE_LIGHT_WIDE
    if (lightWideSupported())
        return equalizeRowInLightWide<S, SubjectChannels>(subject, green, red, blue, m, target, curves, out);
#endif
    return equalizeRowInLightPlain<S, SubjectChannels>(subject, green, red, blue, m, target, curves, out);
}

} // namespace korvane
