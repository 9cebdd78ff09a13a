#pragma once

// Pure per-row kernels: no I/O, no calls in the pixel loops. Rows are spans of
// samples in native byte order; the loops that read and write files live in
// EqualizeImageDisk and the scan.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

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

// One corrected sample: f * v clipped at top, truncated toward zero.
template <typename S> inline S equalizeSample(S v, double f, double top) noexcept {
    const double product = f * double(v);
    return S(product < top ? product : top);
}

template <typename S> inline constexpr double kTopValue = double(S(~S(0)));

// Corrects one row. subject and out hold SubjectChannels samples a pixel (red,
// green, blue and an alpha that is copied unchanged), card holds CardChannels
// samples a pixel of which the second (green) is the reference. factors is
// scratch space of one double a pixel. All spans describe the same number of
// pixels.
template <typename S, int SubjectChannels, typename W, int CardChannels>
void equalizeRow(std::span<const S> subject, std::span<const W> card, double target,
                 std::span<double> factors, std::span<S> out) noexcept {
    const std::size_t pixels = factors.size();
    const W* c = card.data();
    double* f = factors.data();
    for (std::size_t p = 0; p < pixels; ++p)
        f[p] = equalizeFactor(target, double(c[p * CardChannels + 1]));

    const S* in = subject.data();
    S* o = out.data();
    constexpr double top = kTopValue<S>;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::size_t i = p * SubjectChannels;
        o[i] = equalizeSample(in[i], f[p], top);
        o[i + 1] = equalizeSample(in[i + 1], f[p], top);
        o[i + 2] = equalizeSample(in[i + 2], f[p], top);
        if constexpr (SubjectChannels == 4)
            o[i + 3] = in[i + 3];
    }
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

// Swaps the bytes of every 16-bit sample, for rows whose byte order is not
// the machine's.
inline void swapBytes(std::span<std::uint16_t> samples) noexcept {
    for (auto& v : samples)
        v = std::uint16_t((v >> 8) | (v << 8));
}

} // namespace korvane
