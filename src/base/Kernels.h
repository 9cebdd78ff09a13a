#pragma once

// Pure per-row kernels: no I/O, no calls in the pixel loops. Rows are spans of
// samples in native byte order; the loops that read and write files live in
// EqualizeImageDisk and the scan.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The heaviest kernels are also built for processors with wider vectors, the
// version picked when the program starts where the system can: the same
// operations on more values at once, so the same results (no fused
// multiply-add, which would round once where the plain code rounds twice).
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_WIDE_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORVANE_WIDE_VECTORS
#endif

namespace korvane {

// The level to which the white card is lifted: amount 1.0 is its maximum,
// 0.0 its minimum. Difference, product, sum, in this order.
inline double targetLevel(double maxLuminance, double minLuminance, double amount) noexcept {
    const double difference = maxLuminance - minLuminance;
    const double product = difference * amount;
    return minLuminance + product;
}

// Any factor above this limit already sends every positive sample past the
// top value (65535), so capping it changes no result and keeps every product
// finite: a card sample of 0 lifts positive samples to the top and leaves 0 at 0.
inline constexpr double kFactorCap = 65536.0;

// The factor for one card sample w: target / w, never below 1. A card sample of
// 0 gives the cap for a positive target and 1 for a target of 0.
inline double equalizeFactor(double target, double w) noexcept {
    const double q = w > 0.0 ? target / w : (target > 0.0 ? kFactorCap : 1.0);
    const double f = q > 1.0 ? q : 1.0;
    return f < kFactorCap ? f : kFactorCap;
}

// One corrected sample: f * v clipped at top, truncated toward zero. The
// product is finite and never negative, so std::min() gives what a test
// would, and compiles to an instruction instead of a branch.
template <typename S> inline S equalizeSample(S v, double f, double top) noexcept {
    const double product = f * double(v);
    return S(std::min(product, top));
}

template <typename S> inline constexpr double kTopValue = double(S(~S(0)));

// The factor of every level a card sample can have, computed once per image:
// a table lookup per pixel instead of a division, with the same results.
template <typename W> std::vector<double> factorTable(double target) {
    std::vector<double> table(std::size_t(1) << (8 * sizeof(W)));
    for (std::size_t w = 0; w < table.size(); ++w)
        table[w] = equalizeFactor(target, double(w));
    return table;
}

// The corrections by a factor work on blocks of this many pixels, so that
// their levels and factors stay in the first-level cache between the passes
// over them; a whole row's would not.
inline constexpr std::size_t kColourBlock = 256;

// Corrects count samples by a factor each, laid out as the samples are: one
// flat loop that runs side by side, where a loop over pixels would not.
template <typename S>
inline void equalizeLaidOut(const S* in, S* out, const double* factors, std::size_t count) noexcept {
    constexpr double top = kTopValue<S>;
    for (std::size_t k = 0; k < count; ++k)
        out[k] = equalizeSample(in[k], factors[k], top);
}

// Lays out a factor per pixel (n pixels, 1 to kColourBlock) as the samples
// are: the pixel's factor for red, green and blue, and 1 for an alpha, which
// gives every alpha sample back unchanged.
template <int SubjectChannels, typename Factor>
inline void layOutFactors(std::size_t n, Factor&& factorOfPixel, double* factors) noexcept {
    for (std::size_t p = 0; p < n; ++p) {
        const double f = factorOfPixel(p);
        double* d = factors + p * SubjectChannels;
        d[0] = f;
        d[1] = f;
        d[2] = f;
        if constexpr (SubjectChannels == 4)
            d[3] = 1.0;
    }
}

// Corrects one row. subject and out hold SubjectChannels samples a pixel (red,
// green, blue and an alpha that is copied unchanged), card holds CardChannels
// samples a pixel of which the second (green) is the reference; factorOf is
// factorTable<W>() of the target. All spans describe the same number of
// pixels. Returns the row's darkest green card sample, whose factor is the
// row's largest (factors never rise with the level); W's top for no pixels.
template <typename S, int SubjectChannels, typename W, int CardChannels>
KORVANE_WIDE_VECTORS W equalizeRow(std::span<const S> subject, std::span<const W> card,
                                   std::span<const double> factorOf, std::span<S> out) noexcept {
    const std::size_t pixels = card.size() / CardChannels;
    alignas(64) double factors[kColourBlock * SubjectChannels];
    W darkest = W(~W(0));
    for (std::size_t begin = 0; begin < pixels; begin += kColourBlock) {
        const std::size_t n = std::min(kColourBlock, pixels - begin);
        const W* green = card.data() + begin * CardChannels + 1;
        // A loop of its own: the minimum runs on while the lookups wait.
        for (std::size_t p = 0; p < n; ++p)
            darkest = green[p * CardChannels] < darkest ? green[p * CardChannels] : darkest;
        layOutFactors<SubjectChannels>(
            n, [&](std::size_t p) { return factorOf[green[p * CardChannels]]; }, factors);
        const std::size_t i = begin * SubjectChannels;
        equalizeLaidOut(subject.data() + i, out.data() + i, factors, n * SubjectChannels);
    }
    return darkest;
}

// The factor of each pixel from a row of card levels that are not whole
// numbers (a smoothed card), as no table can hold them: the values of
// equalizeFactor(), without a branch, so that the divisions run side by
// side. A level of 0 divides too, and its quotient is replaced. levels and
// factors describe the same pixels.
inline void factorsOfLevels(double target, std::span<const double> levels,
                            std::span<double> factors) noexcept {
    const double atZero = target > 0.0 ? kFactorCap : 1.0;
    const double* w = levels.data();
    double* f = factors.data();
    for (std::size_t p = 0; p < levels.size(); ++p) {
        const double q = target / w[p];
        const double atLeastOne = q > 1.0 ? q : 1.0;
        const double capped = atLeastOne < kFactorCap ? atLeastOne : kFactorCap;
        f[p] = w[p] > 0.0 ? capped : atZero;
    }
}

// Corrects one row by a factor per pixel: subject and out hold
// SubjectChannels samples a pixel (an alpha is copied unchanged), factors one
// a pixel.
template <typename S, int SubjectChannels>
KORVANE_WIDE_VECTORS void equalizeRowByFactors(std::span<const S> subject, std::span<const double> factors,
                                               std::span<S> out) noexcept {
    const std::size_t pixels = factors.size();
    alignas(64) double laidOut[kColourBlock * SubjectChannels];
    for (std::size_t begin = 0; begin < pixels; begin += kColourBlock) {
        const std::size_t n = std::min(kColourBlock, pixels - begin);
        const double* f = factors.data() + begin;
        layOutFactors<SubjectChannels>(
            n, [&](std::size_t p) { return f[p]; }, laidOut);
        const std::size_t i = begin * SubjectChannels;
        equalizeLaidOut(subject.data() + i, out.data() + i, laidOut, n * SubjectChannels);
    }
}

// ---- Colour: a factor per channel ------------------------------------------------

// The colour a card is brought to everywhere: the mean of each of its
// channels over a square around its brightest green (m_R, m_G, m_B).
struct ReferenceColour {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
};

// The factors of one channel c (red or blue) along a row, from each pixel's
// green factor fG (equalizeFactor() of its green level wG) and its card
// levels w_c and wG: the colour ratio k_c = (m_c * wG) / (m_G * w_c), the two
// products first and then the quotient, and the factor fG * k_c, so that
// every pixel takes the reference's colour. A card green of 0 keeps fG, as
// the plain correction does; a level w_c of 0 alone gives the cap, which
// sends a positive sample to the top and leaves 0 at 0. A factor beyond the
// cap is the cap, as in equalizeFactor(): it changes no sample, and the
// comparison keeps the quotient out of a branch, so that the loop runs side
// by side (the quotients of the cases above are computed, inf or NaN, and
// replaced).
inline void channelFactors(std::span<const double> greenFactors, std::span<const double> levels,
                           std::span<const double> green, double mC, double mG,
                           std::span<double> factors) noexcept {
    const double* fG = greenFactors.data();
    const double* wC = levels.data();
    const double* wG = green.data();
    double* f = factors.data();
    for (std::size_t p = 0; p < green.size(); ++p) {
        const double above = mC * wG[p];
        const double below = mG * wC[p];
        const double k = above / below;
        const double own = fG[p] * k;
        const double capped = own < kFactorCap ? own : kFactorCap;
        const double ownOrCap = wC[p] > 0.0 ? capped : kFactorCap;
        f[p] = wG[p] > 0.0 ? ownOrCap : fG[p];
    }
}

// The smallest and largest of a row's factors.
struct FactorRange {
    double lowest = 0.0;
    double largest = 0.0;
};

// Factors are never NaN, so a minimum of the processor's gives what a
// comparison would; a compiler does not run these reductions side by side
// on its own. No factors give an empty range at 0.
inline FactorRange factorRange(std::span<const double> factors) noexcept {
    const double* f = factors.data();
    const std::size_t n = factors.size();
    if (n == 0)
        return {};
    FactorRange range{f[0], f[0]};
    std::size_t k = 0;
#if defined(__SSE2__)
    if (n >= 4) {
        __m128d lo0 = _mm_loadu_pd(f), lo1 = _mm_loadu_pd(f + 2);
        __m128d hi0 = lo0, hi1 = lo1;
        for (k = 4; k + 4 <= n; k += 4) {
            const __m128d a = _mm_loadu_pd(f + k);
            const __m128d b = _mm_loadu_pd(f + k + 2);
            lo0 = _mm_min_pd(a, lo0);
            lo1 = _mm_min_pd(b, lo1);
            hi0 = _mm_max_pd(a, hi0);
            hi1 = _mm_max_pd(b, hi1);
        }
        alignas(16) double lo[2], hi[2];
        _mm_store_pd(lo, _mm_min_pd(lo0, lo1));
        _mm_store_pd(hi, _mm_max_pd(hi0, hi1));
        range = {std::min(lo[0], lo[1]), std::max(hi[0], hi[1])};
    }
#endif
    for (; k < n; ++k) {
        range.lowest = f[k] < range.lowest ? f[k] : range.lowest;
        range.largest = f[k] > range.largest ? f[k] : range.largest;
    }
    return range;
}

// The range of both; the first is ignored when empty (nothing measured yet).
inline FactorRange widened(const FactorRange& range, bool empty, const FactorRange& more) noexcept {
    if (empty)
        return more;
    return {std::min(range.lowest, more.lowest), std::max(range.largest, more.largest)};
}

// Corrects n pixels (1 to kColourBlock) of a row by a factor per channel
// (channelFactors()): in and out hold SubjectChannels samples a pixel, an
// alpha copied unchanged; red, green and blue are the card's levels at those
// pixels and greenFactors their green factors, whose range greenRange is.
// Returns the range of the three channels' factors.
template <typename S, int SubjectChannels>
KORVANE_WIDE_VECTORS FactorRange equalizeColourBlock(const S* in, S* out, const double* greenFactors,
                                                     const double* red, const double* green,
                                                     const double* blue, std::size_t n,
                                                     const ReferenceColour& m,
                                                     const FactorRange& greenRange) noexcept {
    alignas(64) double fR[kColourBlock];
    alignas(64) double fB[kColourBlock];
    channelFactors({greenFactors, n}, {red, n}, {green, n}, m.red, m.green, {fR, n});
    channelFactors({greenFactors, n}, {blue, n}, {green, n}, m.blue, m.green, {fB, n});
    // The factors laid out as the samples are; an alpha's factor is 1.
    alignas(64) double factors[kColourBlock * SubjectChannels];
    for (std::size_t p = 0; p < n; ++p) {
        double* f = factors + p * SubjectChannels;
        f[0] = fR[p];
        f[1] = greenFactors[p];
        f[2] = fB[p];
        if constexpr (SubjectChannels == 4)
            f[3] = 1.0;
    }
    equalizeLaidOut(in, out, factors, n * SubjectChannels);
    return widened(widened(greenRange, false, factorRange({fR, n})), false, factorRange({fB, n}));
}

// Corrects one row, each channel brought to the reference colour m, from the
// card's levels along it (a smoothed card's means): red, green and blue, and
// greenFactors of the green levels (factorsOfLevels()). Returns the range of
// the three channels' factors. Requires at least one pixel.
template <typename S, int SubjectChannels>
FactorRange equalizeRowByColour(std::span<const S> subject, std::span<const double> greenFactors,
                                std::span<const double> red, std::span<const double> green,
                                std::span<const double> blue, const ReferenceColour& m,
                                std::span<S> out) noexcept {
    const std::size_t pixels = green.size();
    FactorRange range;
    for (std::size_t begin = 0; begin < pixels; begin += kColourBlock) {
        const std::size_t n = std::min(kColourBlock, pixels - begin);
        const std::size_t i = begin * SubjectChannels;
        const double* fG = greenFactors.data() + begin;
        range = widened(range, begin == 0,
                        equalizeColourBlock<S, SubjectChannels>(
                            subject.data() + i, out.data() + i, fG, red.data() + begin, green.data() + begin,
                            blue.data() + begin, n, m, factorRange({fG, n})));
    }
    return range;
}

// The same from a row of card samples (CardChannels a pixel, red, green and
// blue first), the green factors from factorOf (factorTable<W>() of the
// target).
template <typename S, int SubjectChannels, typename W, int CardChannels>
KORVANE_WIDE_VECTORS FactorRange equalizeRowColour(std::span<const S> subject, std::span<const W> card,
                                                   std::span<const double> factorOf, const ReferenceColour& m,
                                                   std::span<S> out) noexcept {
    const std::size_t pixels = card.size() / CardChannels;
    alignas(64) double red[kColourBlock];
    alignas(64) double green[kColourBlock];
    alignas(64) double blue[kColourBlock];
    alignas(64) double greenFactors[kColourBlock];
    FactorRange range;
    for (std::size_t begin = 0; begin < pixels; begin += kColourBlock) {
        const std::size_t n = std::min(kColourBlock, pixels - begin);
        const W* c = card.data() + begin * CardChannels;
        // Factors never rise with the level: the darkest and the brightest
        // green give the range of the green factors.
        // Loops of their own: the lookups run one by one, the rest side by side.
        W darkest = c[1];
        W brightest = c[1];
        for (std::size_t p = 0; p < n; ++p) {
            const W* w = c + p * CardChannels;
            red[p] = double(w[0]);
            green[p] = double(w[1]);
            blue[p] = double(w[2]);
        }
        for (std::size_t p = 0; p < n; ++p) {
            const W w = c[p * CardChannels + 1];
            darkest = w < darkest ? w : darkest;
            brightest = w > brightest ? w : brightest;
        }
        for (std::size_t p = 0; p < n; ++p)
            greenFactors[p] = factorOf[c[p * CardChannels + 1]];
        const std::size_t i = begin * SubjectChannels;
        range = widened(range, begin == 0,
                        equalizeColourBlock<S, SubjectChannels>(subject.data() + i, out.data() + i,
                                                                greenFactors, red, green, blue, n, m,
                                                                {factorOf[brightest], factorOf[darkest]}));
    }
    return range;
}

// For 8-bit samples on an 8-bit card every result can be known in advance:
// the corrected sample of every (card level, sample) pair, computed once per
// image exactly as equalizeSample() does, 64 KiB in all.
inline std::vector<std::uint8_t> sampleTable8(std::span<const double> factorOf) {
    std::vector<std::uint8_t> table(256 * 256);
    for (std::size_t w = 0; w < 256; ++w)
        for (std::size_t v = 0; v < 256; ++v)
            table[w * 256 + v] = equalizeSample(std::uint8_t(v), factorOf[w], kTopValue<std::uint8_t>);
    return table;
}

// equalizeRow() for 8-bit subject and card, by sampleTable8(); returns the
// row's darkest green card sample likewise.
template <int SubjectChannels, int CardChannels>
std::uint8_t equalizeRow8(std::span<const std::uint8_t> subject, std::span<const std::uint8_t> card,
                          std::span<const std::uint8_t> sampleTable, std::span<std::uint8_t> out) noexcept {
    const std::size_t pixels = card.size() / CardChannels;
    const std::uint8_t* c = card.data();
    const std::uint8_t* in = subject.data();
    std::uint8_t* o = out.data();
    std::uint8_t darkest = 255;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t green = c[p * CardChannels + 1];
        darkest = green < darkest ? green : darkest;
        const std::uint8_t* corrected = sampleTable.data() + 256 * std::size_t(green);
        const std::size_t i = p * SubjectChannels;
        o[i] = corrected[in[i]];
        o[i + 1] = corrected[in[i + 1]];
        o[i + 2] = corrected[in[i + 2]];
        if constexpr (SubjectChannels == 4)
            o[i + 3] = in[i + 3];
    }
    return darkest;
}

// How many colour samples of a corrected row the correction sent to the top
// value: out at the top where in was below it. A sample at the top already
// was clipped before the correction and is not counted. in and out are the
// same row before and after equalizeRow(), whose alpha is copied unchanged
// and so never counts: one flat pass over every sample, which vectorizes,
// where skipping the alpha would not.
template <typename S> std::uint64_t countClipped(std::span<const S> in, std::span<const S> out) noexcept {
    const S* i = in.data();
    const S* o = out.data();
    const std::size_t n = in.size();
    constexpr S top = S(~S(0));
    std::uint64_t clipped = 0;
    // 32-bit counts in blocks keep the vector lanes narrow.
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t end = std::min(n, begin + kBlock);
        std::uint32_t count = 0;
        for (std::size_t k = begin; k < end; ++k)
            count += std::uint32_t((o[k] == top) & (i[k] != top));
        clipped += count;
    }
    return clipped;
}

// The brightest and darkest green sample of a row and the first pixel that
// holds the brightest.
struct GreenExtremes {
    std::uint32_t max = 0;
    std::uint32_t min = 0;
    std::size_t firstMax = 0;
};

// Requires at least one pixel.
template <typename S, int Channels> GreenExtremes scanGreenRow(std::span<const S> row) noexcept {
    const std::size_t pixels = row.size() / Channels;
    const S* s = row.data();
    S hi = 0;
    S lo = S(~S(0));
    for (std::size_t p = 0; p < pixels; ++p) {
        const S g = s[p * Channels + 1];
        hi = g > hi ? g : hi;
        lo = g < lo ? g : lo;
    }
    std::size_t first = 0;
    while (s[first * Channels + 1] != hi)
        ++first;
    return {hi, lo, first};
}

// The extremes of an image's levels, fed one row after another from the top:
// the brightest level and where it first lies (the first row that reaches it,
// its first column there), and the darkest. The scan of a card, its checks
// and its smoothed extremes all keep their figures in one of these.
class LevelScan {
public:
    // The figures of an image without rows.
    explicit LevelScan(double noMax = 0.0, double noMin = 0.0) noexcept : mMax(noMax), mMin(noMin) {}

    // The next row: its brightest and darkest level, and firstColumn() the
    // first column of its brightest, asked only when the row moves the
    // maximum. Returns true when it did.
    template <typename FirstColumn> bool add(double rowMax, double rowMin, FirstColumn&& firstColumn) {
        const bool raised = mRows == 0 || rowMax > mMax;
        if (raised) {
            mMax = rowMax;
            mX = std::int64_t(firstColumn());
            mY = mRows;
        }
        if (mRows == 0 || rowMin < mMin)
            mMin = rowMin;
        ++mRows;
        return raised;
    }

    double max() const noexcept { return mMax; }
    double min() const noexcept { return mMin; }
    std::int64_t x() const noexcept { return mX; }
    std::int64_t y() const noexcept { return mY; }

private:
    double mMax;
    double mMin;
    std::int64_t mX = 0;
    std::int64_t mY = 0;
    std::int64_t mRows = 0;
};

// ---- A master card: several shots of one card combined sample by sample ------
//
// The kernels take one row of every shot (rows, each Channels samples a
// pixel: red, green, blue and, with 4, an alpha; all of out's size) and
// write the combined row to out. They work 16 samples at a time, the chunk's
// figures held in registers while every shot is added in: a loop over the
// shots that the compiler cannot jam into scalar code, as GCC 12 does at
// -O3 with a loop over a longer block of figures in memory. On the way they
// add each shot's green samples of the row to greens (one a shot), for the
// shots' mean levels: the rows are read once.

// The most shots a master card combines. Their sums stay far inside 32 bits
// (64 x 65535 < 2^22).
inline constexpr std::size_t kMostShots = 64;

inline constexpr std::size_t kCombineChunk = 16;

// Which samples of a stretch that starts on a red sample are green: all
// ones for those, zeros for the rest, over 48 samples, which are whole
// pixels of 3 and of 4 samples and whole chunks. The chunk at sample i uses
// the mask from i % 48 on.
template <typename S, int Channels>
inline constexpr std::array<S, 48> kGreenMask = [] {
    std::array<S, 48> mask{};
    for (std::size_t j = 1; j < mask.size(); j += Channels)
        mask[j] = S(~S(0));
    return mask;
}();

// Each shot's green sums of a row, kept in 16 lanes while the chunks pass
// and added up at the end (or before 65536 chunks could overflow a lane).
class GreenLanes {
public:
    explicit GreenLanes(std::size_t shots) noexcept : mShots(shots) {}
    template <typename S> void add(std::size_t shot, const S* samples, const S* mask) noexcept {
        std::uint32_t* lane = mLanes[shot];
        for (std::size_t j = 0; j < kCombineChunk; ++j)
            lane[j] += std::uint32_t(samples[j] & mask[j]);
    }
    // Call after each chunk: empties the lanes into greens when they fill.
    void chunkDone(std::span<std::uint64_t> greens) noexcept {
        if (++mChunks == 65535)
            empty(greens);
    }
    void empty(std::span<std::uint64_t> greens) noexcept {
        for (std::size_t k = 0; k < mShots; ++k)
            for (std::uint32_t& lane : mLanes[k]) {
                greens[k] += lane;
                lane = 0;
            }
        mChunks = 0;
    }

private:
    std::size_t mShots;
    std::size_t mChunks = 0;
    std::uint32_t mLanes[kMostShots][kCombineChunk] = {};
};

// The samples from `from` on, after the last whole chunk, one by one.
template <typename S, int Channels, typename Combine>
void combineTail(std::span<const std::span<const S>> rows, std::span<S> out, std::span<std::uint64_t> greens,
                 std::size_t from, Combine&& combine) {
    const std::size_t n = rows.size();
    S values[kMostShots];
    for (std::size_t i = from; i < out.size(); ++i) {
        for (std::size_t k = 0; k < n; ++k) {
            values[k] = rows[k][i];
            if (i % Channels == 1)
                greens[k] += values[k];
        }
        out[i] = combine(std::span<S>(values, n));
    }
}

// The alpha of the first shot is kept: it says what of the card counts, not
// how bright it is.
template <typename S, int Channels> void keepFirstAlpha(std::span<const S> first, std::span<S> out) noexcept {
    if constexpr (Channels == 4)
        for (std::size_t i = 3; i < out.size(); i += 4)
            out[i] = first[i];
}

// The mean of N rows per sample, rounded to the nearest with halves up:
// (sum + floor(N / 2)) / N rounded down, in integers. The quotient is taken
// in double precision because that vectorizes where an integer division
// does not, and it is exact: the dividend is below 2^23 and N at most 64, so
// the correctly rounded quotient of a / N lies within 2^-29 of it while any
// fraction a / N short of the next integer stays at least 1/N below it, and
// truncation gives floor(a / N). Requires 1 to kMostShots rows.
template <typename S, int Channels>
void meanOfRows(std::span<const std::span<const S>> rows, std::span<S> out,
                std::span<std::uint64_t> greens) noexcept {
    const std::size_t n = rows.size();
    const std::int32_t half = std::int32_t(n / 2);
    const double count = double(n);
    GreenLanes lanes(n);
    const std::size_t full = out.size() / kCombineChunk * kCombineChunk;
    for (std::size_t begin = 0; begin < full; begin += kCombineChunk) {
        const S* mask = kGreenMask<S, Channels>.data() + begin % 48;
        std::int32_t sums[kCombineChunk];
        const S* first = rows[0].data() + begin;
        for (std::size_t j = 0; j < kCombineChunk; ++j)
            sums[j] = std::int32_t(first[j]) + half;
        lanes.add(0, first, mask);
        for (std::size_t k = 1; k < n; ++k) {
            const S* shot = rows[k].data() + begin;
            for (std::size_t j = 0; j < kCombineChunk; ++j)
                sums[j] += std::int32_t(shot[j]);
            lanes.add(k, shot, mask);
        }
        S* o = out.data() + begin;
        for (std::size_t j = 0; j < kCombineChunk; ++j)
            o[j] = S(std::int32_t(double(sums[j]) / count));
        lanes.chunkDone(greens);
    }
    lanes.empty(greens);
    combineTail<S, Channels>(rows, out, greens, full, [&](std::span<S> values) {
        std::int32_t sum = half;
        for (const S v : values)
            sum += std::int32_t(v);
        return S(sum / std::int32_t(n));
    });
    keepFirstAlpha<S, Channels>(rows[0], out);
}

// One compare-exchange of a sorting network: afterwards the value at `low`
// is the smaller of the two, the one at `high` the larger.
struct SortStep {
    std::uint8_t low = 0;
    std::uint8_t high = 0;
};

// The steps that sort n values (1 to kMostShots), in order: Batcher's
// odd-even merge sort for the next power of two, without the steps that
// reach past n (those would compare with values above every other, and
// change nothing). A fixed list of steps, the same for every sample, lets
// a chunk of samples be sorted side by side without a branch.
inline std::vector<SortStep> sortingSteps(std::size_t n) {
    std::size_t size = 1;
    while (size < n)
        size <<= 1;
    std::vector<SortStep> steps;
    for (std::size_t p = 1; p < size; p <<= 1)
        for (std::size_t k = p; k >= 1; k >>= 1)
            for (std::size_t j = k % p; j + k < size; j += 2 * k)
                for (std::size_t i = 0; i < k && i + j + k < size; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
                        steps.push_back({std::uint8_t(i + j), std::uint8_t(i + j + k)});
    return steps;
}

// The steps of sortingSteps(n) that the median needs: those on which the
// middle value (for an even n the middle two) depends, found backwards from
// the end: 17 of 19 for 8 values, 445 of 543 for 64.
inline std::vector<SortStep> medianSteps(std::size_t n) {
    const std::vector<SortStep> all = sortingSteps(n);
    std::vector<bool> needed(n, false);
    needed[n / 2] = true;
    if (n % 2 == 0)
        needed[n / 2 - 1] = true;
    std::vector<SortStep> kept;
    for (auto step = all.rbegin(); step != all.rend(); ++step)
        if (needed[step->low] || needed[step->high]) {
            needed[step->low] = needed[step->high] = true;
            kept.push_back(*step);
        }
    return {kept.rbegin(), kept.rend()};
}

// The median sorts keys that the vector unit orders in one instruction each
// way: bytes as they are, and 16-bit samples with their top bit flipped, as
// signed numbers in the same order (SSE2 has a signed 16-bit minimum and
// maximum, but no unsigned one).
template <typename S> using SortKey = std::conditional_t<sizeof(S) == 2, std::int16_t, std::uint8_t>;
template <typename S> inline SortKey<S> sortKey(S v) noexcept {
    if constexpr (sizeof(S) == 2)
        return std::int16_t(v ^ 0x8000u);
    else
        return v;
}
template <typename S> inline std::uint32_t keyValue(SortKey<S> key) noexcept {
    if constexpr (sizeof(S) == 2)
        return std::uint32_t(std::uint16_t(key) ^ 0x8000u);
    else
        return key;
}

// The median of N rows per sample: the middle value, and for an even N the
// mean of the two middle values with halves up, floor((a + b + 1) / 2).
// steps is medianSteps(N). Requires 1 to kMostShots rows. Three chunks at
// a time: each step of the network is then a loop that vectorizes, where
// the compiler would unroll a loop over one chunk into scalar code.
template <typename S, int Channels>
void medianOfRows(std::span<const std::span<const S>> rows, std::span<const SortStep> steps, std::span<S> out,
                  std::span<std::uint64_t> greens) noexcept {
    using Key = SortKey<S>;
    constexpr std::size_t kBlock = 3 * kCombineChunk; // whole pixels, starting on a red sample
    const std::size_t n = rows.size();
    GreenLanes lanes(n);
    const std::size_t full = out.size() / kBlock * kBlock;
    const S* mask = kGreenMask<S, Channels>.data();
    for (std::size_t begin = 0; begin < full; begin += kBlock) {
        Key keys[kMostShots][kBlock];
        for (std::size_t k = 0; k < n; ++k) {
            const S* shot = rows[k].data() + begin;
            for (std::size_t j = 0; j < kBlock; ++j)
                keys[k][j] = sortKey(shot[j]);
            for (std::size_t c = 0; c < kBlock; c += kCombineChunk)
                lanes.add(k, shot + c, mask + c);
        }
        for (const SortStep step : steps) {
            Key* a = keys[step.low];
            Key* b = keys[step.high];
            // Both read before either is written: the compiler need not
            // fear that a and b overlap, and keeps the step in vectors.
            Key x[kBlock], y[kBlock];
            std::copy_n(a, kBlock, x);
            std::copy_n(b, kBlock, y);
            for (std::size_t j = 0; j < kBlock; ++j) {
                a[j] = std::min(x[j], y[j]);
                b[j] = std::max(x[j], y[j]);
            }
        }
        S* o = out.data() + begin;
        const Key* upper = keys[n / 2];
        if (n % 2 == 1) {
            for (std::size_t j = 0; j < kBlock; ++j)
                o[j] = S(keyValue<S>(upper[j]));
        } else {
            const Key* lower = keys[n / 2 - 1];
            for (std::size_t j = 0; j < kBlock; ++j)
                o[j] = S((keyValue<S>(lower[j]) + keyValue<S>(upper[j]) + 1) / 2);
        }
        for (std::size_t c = 0; c < kBlock; c += kCombineChunk)
            lanes.chunkDone(greens);
    }
    lanes.empty(greens);
    combineTail<S, Channels>(rows, out, greens, full, [&](std::span<S> values) {
        std::sort(values.begin(), values.end());
        const std::uint32_t upper = values[n / 2];
        return n % 2 == 1 ? S(upper) : S((std::uint32_t(values[n / 2 - 1]) + upper + 1) / 2);
    });
    keepFirstAlpha<S, Channels>(rows[0], out);
}

// ---- A master card of scaled shots, and a mean that leaves out outliers ------
//
// With --normalise each shot's samples are brought to the first shot's
// exposure, x = v * a (a the shot's scale, in double), and with --reject the
// mean leaves out what lies far from the median: the figures are no longer
// whole numbers, so these kernels work in double throughout. They take a
// block of 48 samples at a time (whole pixels of 3 and of 4, starting on a
// red one), each step a loop over the block that vectorizes. Every result is
// rounded to the nearest with halves up, floor(x + 0.5), and clipped to the
// top value; alpha is the first shot's, as above.

inline constexpr std::size_t kScaledBlock = 48;

// The factor that makes a deviation of normally distributed values from
// their median (its median) an estimate of their standard deviation.
inline constexpr double kSpreadOfDeviation = 1.4826;

// Which samples of a block are colour (red, green, blue): ones for those,
// zeros for alpha, so that what --reject leaves out of alpha is not counted.
template <int Channels>
inline constexpr std::array<std::uint32_t, kScaledBlock> kColourMask = [] {
    std::array<std::uint32_t, kScaledBlock> mask{};
    for (std::size_t j = 0; j < mask.size(); ++j)
        mask[j] = Channels == 4 && j % 4 == 3 ? 0u : 1u;
    return mask;
}();

// floor(x + 0.5) clipped to top, for x >= 0: clipping before the floor is the
// same (top is whole), and the truncation of a number that then fits in 32
// bits is its floor, which converts side by side where std::floor need not.
template <typename S> inline S roundedHalfUpClipped(double x) noexcept {
    constexpr double top = double(S(~S(0)));
    const double r = x + 0.5;
    return S(std::int32_t(r < top ? r : top));
}

// Shot samples [0, count) of a block scaled into x (and into also, when
// given: a second copy made in the same pass, where a copy of its own would
// cost a string move), zeros after them (a block cut short at the end of the
// row: the zeros agree with each other, so nothing of them is left out).
// Adds the shot's green samples to green.
template <typename S, int Channels>
inline void loadScaledBlock(const S* samples, std::size_t count, double scale, double* x,
                            std::uint64_t& green, double* also = nullptr) noexcept {
    if (count == kScaledBlock && also) {
        for (std::size_t j = 0; j < kScaledBlock; ++j) {
            const double v = double(samples[j]) * scale;
            x[j] = v;
            also[j] = v;
        }
        std::uint32_t sum = 0;
        for (std::size_t j = 1; j < kScaledBlock; j += Channels)
            sum += samples[j];
        green += sum;
        return;
    }
    if (count == kScaledBlock) {
        for (std::size_t j = 0; j < kScaledBlock; ++j)
            x[j] = double(samples[j]) * scale;
        std::uint32_t sum = 0;
        for (std::size_t j = 1; j < kScaledBlock; j += Channels)
            sum += samples[j];
        green += sum;
        return;
    }
    for (std::size_t j = 0; j < kScaledBlock; ++j)
        x[j] = j < count ? double(samples[j]) * scale : 0.0;
    if (also)
        std::copy_n(x, kScaledBlock, also);
    for (std::size_t j = 1; j < count; j += Channels)
        green += samples[j];
}

// Sorts a block of n shots' values sample by sample far enough for its
// median: steps is medianSteps(n).
inline void sortBlock(double (*values)[kScaledBlock], std::span<const SortStep> steps) noexcept {
    for (const SortStep step : steps) {
        // Two rows of the block, never the same: the compiler may keep the
        // step in vectors without fearing that they overlap.
        double* __restrict a = values[step.low];
        double* __restrict b = values[step.high];
        // Both stored whatever the comparison, so that the step runs as the
        // processor's minimum and maximum (the values are never NaN).
        for (std::size_t j = 0; j < kScaledBlock; ++j) {
            const double x = a[j], y = b[j];
            const double low = x < y ? x : y;
            const double high = x < y ? y : x;
            a[j] = low;
            b[j] = high;
        }
    }
}

// The median of a sorted block of n values: the middle one, for an even n
// the mean of the middle two in double.
inline void medianOfBlock(const double (*sorted)[kScaledBlock], std::size_t n, double* median) noexcept {
    const double* upper = sorted[n / 2];
    if (n % 2 == 1) {
        std::copy_n(upper, kScaledBlock, median);
        return;
    }
    const double* lower = sorted[n / 2 - 1];
    for (std::size_t j = 0; j < kScaledBlock; ++j)
        median[j] = (lower[j] + upper[j]) / 2.0;
}

// The mean of N rows of scaled samples, x = v * scales[k], added up in the
// order of the shots and divided by N, then rounded and clipped. greens as
// for meanOfRows, of the samples as they are. Requires 1 to kMostShots rows
// and as many scales.
template <typename S, int Channels>
KORVANE_WIDE_VECTORS void scaledMeanOfRows(std::span<const std::span<const S>> rows,
                                           std::span<const double> scales, std::span<S> out,
                                           std::span<std::uint64_t> greens) noexcept {
    const std::size_t n = rows.size();
    const double count = double(n);
    for (std::size_t begin = 0; begin < out.size(); begin += kScaledBlock) {
        const std::size_t len = std::min(kScaledBlock, out.size() - begin);
        double sum[kScaledBlock] = {};
        for (std::size_t k = 0; k < n; ++k) {
            double x[kScaledBlock];
            loadScaledBlock<S, Channels>(rows[k].data() + begin, len, scales[k], x, greens[k]);
            for (std::size_t j = 0; j < kScaledBlock; ++j)
                sum[j] += x[j];
        }
        S o[kScaledBlock];
        for (std::size_t j = 0; j < kScaledBlock; ++j)
            o[j] = roundedHalfUpClipped<S>(sum[j] / count);
        std::copy_n(o, len, out.data() + begin);
    }
    keepFirstAlpha<S, Channels>(rows[0], out);
}

// The median of N rows of scaled samples (for an even N the mean of the
// middle two, in double), rounded and clipped. steps is medianSteps(N);
// otherwise as scaledMeanOfRows.
template <typename S, int Channels>
KORVANE_WIDE_VECTORS void scaledMedianOfRows(std::span<const std::span<const S>> rows,
                                             std::span<const double> scales, std::span<const SortStep> steps,
                                             std::span<S> out, std::span<std::uint64_t> greens) noexcept {
    const std::size_t n = rows.size();
    for (std::size_t begin = 0; begin < out.size(); begin += kScaledBlock) {
        const std::size_t len = std::min(kScaledBlock, out.size() - begin);
        double x[kMostShots][kScaledBlock];
        for (std::size_t k = 0; k < n; ++k)
            loadScaledBlock<S, Channels>(rows[k].data() + begin, len, scales[k], x[k], greens[k]);
        sortBlock(x, steps);
        double median[kScaledBlock];
        medianOfBlock(x, n, median);
        S o[kScaledBlock];
        for (std::size_t j = 0; j < kScaledBlock; ++j)
            o[j] = roundedHalfUpClipped<S>(median[j]);
        std::copy_n(o, len, out.data() + begin);
    }
    keepFirstAlpha<S, Channels>(rows[0], out);
}

// The mean of N rows of scaled samples without their outliers. Per sample,
// over x_1 ... x_N: m their median (as scaledMedianOfRows), s =
// kSpreadOfDeviation x the median of |x_k - m|; those with |x_k - m| <=
// limit x max(s, 1) are kept, and the result is the mean of those kept (sum in
// the order of the shots over their count), rounded and clipped. The 1 keeps
// a card without noise (identical shots, a clipped patch) from losing values
// a code apart. Where none is kept (only for an even N and a limit below
// 1 / kSpreadOfDeviation, when the middle two lie far apart) the result is
// m. rejected[k] gains how many of shot k's red, green and blue samples were
// left out; greens as for meanOfRows. steps is medianSteps(N); requires 1 to
// kMostShots rows, as many scales and a limit above 0.
template <typename S, int Channels>
KORVANE_WIDE_VECTORS void rejectingMeanOfRows(std::span<const std::span<const S>> rows,
                                              std::span<const double> scales, std::span<const SortStep> steps,
                                              double limit, std::span<S> out, std::span<std::uint64_t> greens,
                                              std::span<std::uint64_t> rejected) noexcept {
    const std::size_t n = rows.size();
    const std::uint32_t* colour = kColourMask<Channels>.data();
    std::uint32_t lost[kMostShots][kScaledBlock] = {};
    for (std::size_t begin = 0; begin < out.size(); begin += kScaledBlock) {
        const std::size_t len = std::min(kScaledBlock, out.size() - begin);
        double x[kMostShots][kScaledBlock];      // in the order of the shots
        double sorted[kMostShots][kScaledBlock]; // sorted, then their deviations sorted
        for (std::size_t k = 0; k < n; ++k)
            loadScaledBlock<S, Channels>(rows[k].data() + begin, len, scales[k], x[k], greens[k], sorted[k]);
        sortBlock(sorted, steps);
        double median[kScaledBlock];
        medianOfBlock(sorted, n, median);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < kScaledBlock; ++j) {
                const double d = x[k][j] - median[j];
                sorted[k][j] = d < 0.0 ? -d : d;
            }
        sortBlock(sorted, steps);
        double bound[kScaledBlock];
        medianOfBlock(sorted, n, bound);
        for (std::size_t j = 0; j < kScaledBlock; ++j) {
            const double s = kSpreadOfDeviation * bound[j];
            bound[j] = limit * (s > 1.0 ? s : 1.0);
        }
        double sum[kScaledBlock];
        double kept[kScaledBlock];
        for (std::size_t j = 0; j < kScaledBlock; ++j)
            sum[j] = kept[j] = 0.0;
        // Loops of their own, each side by side: which are kept (1 or 0, in
        // double), the sums in the order of the shots, and the counts lost.
        for (std::size_t k = 0; k < n; ++k) {
            double keeps[kScaledBlock];
            for (std::size_t j = 0; j < kScaledBlock; ++j) {
                const double d = x[k][j] - median[j];
                keeps[j] = (d < 0.0 ? -d : d) <= bound[j] ? 1.0 : 0.0;
            }
            for (std::size_t j = 0; j < kScaledBlock; ++j) {
                sum[j] += keeps[j] > 0.0 ? x[k][j] : 0.0;
                kept[j] += keeps[j];
            }
            for (std::size_t j = 0; j < kScaledBlock; ++j)
                lost[k][j] += keeps[j] > 0.0 ? 0u : colour[j];
        }
        S o[kScaledBlock];
        for (std::size_t j = 0; j < kScaledBlock; ++j)
            o[j] = roundedHalfUpClipped<S>(kept[j] > 0.0 ? sum[j] / kept[j] : median[j]);
        std::copy_n(o, len, out.data() + begin);
    }
    for (std::size_t k = 0; k < n; ++k)
        for (const std::uint32_t count : lost[k])
            rejected[k] += count;
    keepFirstAlpha<S, Channels>(rows[0], out);
}

// The sum of the green samples of pixels [from, to) of a row, for a shot's
// mean level over a square.
template <typename S, int Channels>
std::uint64_t greenSumOf(std::span<const S> row, std::size_t from, std::size_t to) noexcept {
    std::uint64_t sum = 0;
    for (std::size_t p = from; p < to; ++p)
        sum += row[p * Channels + 1];
    return sum;
}

} // namespace korvane
