#pragma once

// Pure per-row kernels of the card's window mean: the mean of the green
// samples in the (2R+1) x (2R+1) window around each pixel, clipped at the
// image's edges, kept up to date row by row with running column sums, so
// that the work per pixel does not grow with R. The loop that reads the
// card's rows and keeps the ring of them lives in SmoothedCard.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// A row enters the window: the green samples of row (Channels samples a
// pixel, the second is green) are kept in green, one a pixel, and join their
// columns' sums. Replacing, the row takes the place of another that leaves
// the window in the same pass: green holds the leaving row's samples, which
// leave the sums first.
template <typename S, int Channels, bool Replacing>
void enterRow(std::span<const S> row, std::span<std::uint16_t> green,
              std::span<std::int64_t> columnSums) noexcept {
    const S* s = row.data();
    std::uint16_t* g = green.data();
    std::int64_t* c = columnSums.data();
    for (std::size_t x = 0; x < columnSums.size(); ++x) {
        const std::uint16_t level = s[x * Channels + 1];
        if constexpr (Replacing)
            c[x] += std::int64_t(level) - std::int64_t(g[x]);
        else
            c[x] += level;
        g[x] = level;
    }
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

// The columns of a row of width pixels whose windows reach past neither edge:
// [radius, width - radius). Empty when the window is wider than the row.
struct InnerColumns {
    std::size_t begin = 0;
    std::size_t end = 0;
};

inline InnerColumns innerColumns(std::size_t radius, std::size_t width) noexcept {
    if (2 * radius >= width)
        return {width, width};
    return {radius, width - radius};
}

// The sum of each pixel's window from the column sums of the window's rows:
// a running sum across the row (prefix, one longer than the row), so each
// pixel costs a subtraction whatever the radius. The inner columns go
// apart from the clipped ones at the edges so that their loop has no
// clipping in it.
inline void windowSums(std::span<const std::int64_t> columnSums, std::size_t radius,
                       std::span<std::int64_t> prefix, std::span<std::int64_t> sums) noexcept {
    const std::size_t width = columnSums.size();
    std::int64_t* p = prefix.data();
    std::int64_t* out = sums.data();
    // The running sum stays in a register: read back from prefix, every
    // step would wait for the store before it.
    std::int64_t running = 0;
    p[0] = 0;
    for (std::size_t x = 0; x < width; ++x) {
        running += columnSums[x];
        p[x + 1] = running;
    }
    const InnerColumns inner = innerColumns(radius, width);
    for (std::size_t x = 0; x < inner.begin; ++x) {
        const WindowColumns w = windowColumns(x, radius, width);
        out[x] = p[w.last + 1] - p[w.first];
    }
    for (std::size_t x = inner.begin; x < inner.end; ++x)
        out[x] = p[x + radius + 1] - p[x - radius];
    for (std::size_t x = inner.end; x < width; ++x) {
        const WindowColumns w = windowColumns(x, radius, width);
        out[x] = p[w.last + 1] - p[w.first];
    }
}

// A sum as a double, exactly, for 0 <= v < 2^52 (a window of 1001 x 1001
// samples of 65535 sums to less than 2^37): v's bits placed in the mantissa
// of 2^52, then 2^52 taken away. Unlike a conversion instruction, which
// handles one 64-bit integer at a time before AVX-512, this runs side by
// side on any x86-64 or ARM machine.
inline double exactDouble(std::int64_t v) noexcept {
    constexpr std::uint64_t kTwoTo52Bits = 0x4330000000000000u;
    return std::bit_cast<double>(std::uint64_t(v) | kTwoTo52Bits) - 4503599627370496.0;
}

// The mean of each window, rows being the number of rows the windows of this
// row cover: the sum divided by the number of samples, in double. Sums and
// counts are exact integers far below 2^53, so the mean is the correctly
// rounded quotient on every machine. The sums become doubles first and the
// inner columns share one count, so that the divisions run side by side.
inline void windowMeans(std::span<const std::int64_t> sums, std::int64_t rows, std::size_t radius,
                        std::span<double> means) noexcept {
    const std::size_t width = sums.size();
    double* m = means.data();
    for (std::size_t x = 0; x < width; ++x)
        m[x] = exactDouble(sums[x]);
    const InnerColumns inner = innerColumns(radius, width);
    for (std::size_t x = 0; x < inner.begin; ++x)
        m[x] /= double(rows * std::int64_t(windowColumns(x, radius, width).count()));
    const double innerCount = double(rows * std::int64_t(2 * radius + 1));
    for (std::size_t x = inner.begin; x < inner.end; ++x)
        m[x] /= innerCount;
    for (std::size_t x = inner.end; x < width; ++x)
        m[x] /= double(rows * std::int64_t(windowColumns(x, radius, width).count()));
}

// The brightest and darkest level of a row (green samples, or the means of a
// smoothed card) and the first column that holds the brightest. Requires at
// least one value.
struct LevelExtremes {
    double max = 0.0;
    double min = 0.0;
    std::size_t firstMax = 0;
};

// The extremes without the column: a loop without a branch, which runs side
// by side, for a scan that looks for the column only in a row that beats the
// rows before.
template <typename T> LevelExtremes levelRange(std::span<const T> levels) noexcept {
    const T* v = levels.data();
    T hi = v[0];
    T lo = v[0];
    for (std::size_t x = 1; x < levels.size(); ++x) {
        hi = v[x] > hi ? v[x] : hi;
        lo = v[x] < lo ? v[x] : lo;
    }
    return {double(hi), double(lo), 0};
}

// The first column that holds level; requires one that does.
template <typename T> std::size_t firstColumnOf(std::span<const T> levels, double level) noexcept {
    std::size_t x = 0;
    while (double(levels[x]) != level)
        ++x;
    return x;
}

template <typename T> LevelExtremes levelExtremes(std::span<const T> levels) noexcept {
    LevelExtremes e = levelRange(levels);
    e.firstMax = firstColumnOf(levels, e.max);
    return e;
}

// The extremes of a row's window means, as levelExtremes() of windowMeans()
// gives them, with two divisions for all the inner columns instead of one
// each: their windows share one count, and for one count a larger sum never
// gives a smaller mean, nor the same mean (the sums are integers, so their
// means differ by at least 1 / count, far more than a double's step at any
// level a card can have). The first column with the brightest mean is
// therefore the first with the largest sum. Requires at least one column.
inline LevelExtremes windowMeanExtremes(std::span<const std::int64_t> sums, std::int64_t rows,
                                        std::size_t radius) noexcept {
    const std::size_t width = sums.size();
    LevelExtremes e;
    bool any = false;
    // Columns come in reading order, so a later one wins only when brighter.
    auto consider = [&](double mean, std::size_t x) {
        if (!any || mean > e.max) {
            e.max = mean;
            e.firstMax = x;
        }
        e.min = !any || mean < e.min ? mean : e.min;
        any = true;
    };
    auto meanAt = [&](std::size_t x) {
        return double(sums[x]) / double(rows * std::int64_t(windowColumns(x, radius, width).count()));
    };
    const InnerColumns inner = innerColumns(radius, width);
    for (std::size_t x = 0; x < inner.begin; ++x)
        consider(meanAt(x), x);
    if (inner.begin < inner.end) {
        std::size_t largest = inner.begin;
        std::int64_t most = sums[inner.begin];
        std::int64_t smallest = most;
        for (std::size_t x = inner.begin + 1; x < inner.end; ++x) {
            const std::int64_t sum = sums[x];
            if (sum > most) {
                most = sum;
                largest = x;
            }
            smallest = sum < smallest ? sum : smallest;
        }
        const double count = double(rows * std::int64_t(2 * radius + 1));
        consider(double(most) / count, largest);
        // Never brighter than the largest: it can only lower the minimum.
        consider(double(smallest) / count, largest);
    }
    for (std::size_t x = inner.end; x < width; ++x)
        consider(meanAt(x), x);
    return e;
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
    const std::size_t width = green.size();
    auto darkAt = [&](std::size_t x) {
        const std::int64_t samples = rows * std::int64_t(windowColumns(x, radius, width).count());
        return 10 * std::int64_t(green[x]) * samples < 9 * sums[x];
    };
    DarkPixels dark;
    const InnerColumns inner = innerColumns(radius, width);
    for (std::size_t x = 0; x < inner.begin; ++x)
        dark.count += darkAt(x) ? 1 : 0;
    // The inner columns share one count; both sides are whole numbers below
    // 2^53, exact in double, where the comparison runs side by side.
    const double tenTimesCount = 10.0 * double(rows * std::int64_t(2 * radius + 1));
    const std::uint16_t* g = green.data();
    const std::int64_t* sum = sums.data();
    std::int64_t innerDark = 0;
    for (std::size_t x = inner.begin; x < inner.end; ++x)
        innerDark += double(g[x]) * tenTimesCount < 9.0 * exactDouble(sum[x]) ? 1 : 0;
    dark.count += innerDark;
    for (std::size_t x = inner.end; x < width; ++x)
        dark.count += darkAt(x) ? 1 : 0;
    // Specks are rare: the first is looked for only in a row that has one.
    if (dark.count > 0)
        while (!darkAt(dark.first))
            ++dark.first;
    return dark;
}

// The brightest levels of a card, counted row by row: how many pixels hold
// each level from floor() up, floor() being the highest level that at least
// `needed` pixels reach or pass. A level below the floor so far can never be
// among them, so it costs one comparison and is not counted.
class TopLevels {
public:
    // levels: how many levels the card's depth has (256 or 65536); needed >= 1.
    TopLevels(std::size_t levels, std::int64_t needed) : mCounts(levels), mNeeded(needed) {}

    void add(std::span<const std::uint16_t> green) noexcept {
        for (const std::uint16_t g : green) {
            if (g < mFloor)
                continue;
            ++mCounts[g];
            ++mAtOrAbove;
            // Up while the pixels above the floor are enough without it.
            while (mAtOrAbove - mCounts[mFloor] >= mNeeded) {
                mAtOrAbove -= mCounts[mFloor];
                ++mFloor;
            }
        }
    }

    // The highest level that `needed` pixels reach or pass; 0 while fewer
    // pixels than that came.
    std::uint32_t floor() const noexcept { return mFloor; }
    // How many pixels hold level; exact for every level from floor() up.
    std::int64_t count(std::uint32_t level) const noexcept { return mCounts[level]; }

private:
    std::vector<std::int64_t> mCounts;
    std::int64_t mNeeded;
    std::uint32_t mFloor = 0;
    std::int64_t mAtOrAbove = 0; // pixels at or above the floor
};

} // namespace korvane
