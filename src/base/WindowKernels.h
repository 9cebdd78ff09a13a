#pragma once

// Pure per-row kernels of the card's window mean: the mean of the green
// samples in the (2R+1) x (2R+1) window around each pixel, clipped at the
// image's edges, kept up to date row by row with running column sums, so
// that the work per pixel does not grow with R. The loop that reads the
// card's rows and keeps the ring of them lives in SmoothedCard.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// The green samples of one row, from Channels samples a pixel (the second is
// green). green holds one value a pixel.
template <typename S, int Channels>
void greenOfRow(std::span<const S> row, std::span<std::uint16_t> green) noexcept {
    const std::size_t pixels = green.size();
    const S* s = row.data();
    std::uint16_t* g = green.data();
    for (std::size_t p = 0; p < pixels; ++p)
        g[p] = s[p * Channels + 1];
}

// A row enters the window: its samples join their columns' sums.
inline void addToColumns(std::span<std::int64_t> columnSums, std::span<const std::uint16_t> green) noexcept {
    std::int64_t* c = columnSums.data();
    const std::uint16_t* g = green.data();
    for (std::size_t x = 0; x < columnSums.size(); ++x)
        c[x] += g[x];
}

// A row leaves the window.
inline void removeFromColumns(std::span<std::int64_t> columnSums,
                              std::span<const std::uint16_t> green) noexcept {
    std::int64_t* c = columnSums.data();
    const std::uint16_t* g = green.data();
    for (std::size_t x = 0; x < columnSums.size(); ++x)
        c[x] -= g[x];
}

// The first and last column of the window around column x in a row of width
// columns.
struct WindowColumns {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t count() const noexcept { return last - first + 1; }
};

inline WindowColumns windowColumns(std::size_t x, std::size_t radius, std::size_t width) noexcept {
    return {x > radius ? x - radius : 0, std::min(x + radius, width - 1)};
}

// The sum of each pixel's window from the column sums of the window's rows:
// a running sum across the row (prefix, one longer than the row), so each
// pixel costs a subtraction whatever the radius.
inline void windowSums(std::span<const std::int64_t> columnSums, std::size_t radius,
                       std::span<std::int64_t> prefix, std::span<std::int64_t> sums) noexcept {
    const std::size_t width = columnSums.size();
    std::int64_t* p = prefix.data();
    p[0] = 0;
    for (std::size_t x = 0; x < width; ++x)
        p[x + 1] = p[x] + columnSums[x];
    for (std::size_t x = 0; x < width; ++x) {
        const WindowColumns w = windowColumns(x, radius, width);
        sums[x] = p[w.last + 1] - p[w.first];
    }
}

// The mean of each window, rows being the number of rows the windows of this
// row cover: the sum divided by the number of samples, in double. Sums and
// counts are exact integers far below 2^53, so the mean is the correctly
// rounded quotient on every machine.
inline void windowMeans(std::span<const std::int64_t> sums, std::int64_t rows, std::size_t radius,
                        std::span<double> means) noexcept {
    const std::size_t width = sums.size();
    for (std::size_t x = 0; x < width; ++x) {
        const WindowColumns w = windowColumns(x, radius, width);
        means[x] = double(sums[x]) / double(rows * std::int64_t(w.count()));
    }
}

// Pixels darker than their surroundings: those more than 10 % below the mean
// of their window, decided in integers (10 * green * count < 9 * sum) so that
// no rounding moves a pixel across the line.
struct DarkPixels {
    std::int64_t count = 0;
    std::size_t first = 0; // the first one's column, when count > 0
};

inline DarkPixels darkPixels(std::span<const std::uint16_t> green, std::span<const std::int64_t> sums,
                             std::int64_t rows, std::size_t radius) noexcept {
    DarkPixels dark;
    const std::size_t width = green.size();
    for (std::size_t x = 0; x < width; ++x) {
        const std::int64_t samples = rows * std::int64_t(windowColumns(x, radius, width).count());
        if (10 * std::int64_t(green[x]) * samples < 9 * sums[x]) {
            if (dark.count == 0)
                dark.first = x;
            ++dark.count;
        }
    }
    return dark;
}

// The brightest and darkest level of a row (green samples, or the means of a
// smoothed card) and the first column that holds the brightest. Requires at
// least one value.
struct LevelExtremes {
    double max = 0.0;
    double min = 0.0;
    std::size_t firstMax = 0;
};

template <typename T> LevelExtremes levelExtremes(std::span<const T> levels) noexcept {
    T hi = levels[0];
    T lo = levels[0];
    std::size_t first = 0;
    for (std::size_t x = 1; x < levels.size(); ++x) {
        if (levels[x] > hi) {
            hi = levels[x];
            first = x;
        }
        lo = levels[x] < lo ? levels[x] : lo;
    }
    return {double(hi), double(lo), first};
}

// Counts every green level of a row; histogram has a slot for each level the
// card's depth allows.
inline void countLevels(std::span<const std::uint16_t> green, std::span<std::int64_t> histogram) noexcept {
    for (const std::uint16_t g : green)
        ++histogram[g];
}

} // namespace korvane
