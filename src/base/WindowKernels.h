#pragma once

// Pure per-row kernels of the card's window mean: the mean of the green
// samples in the (2R+1) x (2R+1) window around each pixel, clipped at the
// image's edges, kept up to date row by row with running column sums, so
// that the work per pixel does not grow with R. The loop that reads the
// card's rows and keeps the ring of them lives in SmoothedCard.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// A row enters the window: the samples of one channel of row (Channels
// samples a pixel; Channel 1, green, unless told) are kept in green, one a
// pixel, and join their columns' sums. Replacing, the row takes the place of
// another that leaves the window in the same pass: green holds the leaving
// row's samples, which leave the sums first.
template <typename S, int Channels, bool Replacing, int Channel = 1>
void enterRow(std::span<const S> row, std::span<std::uint16_t> green,
              std::span<std::int64_t> columnSums) noexcept {
    const S* s = row.data();
    std::uint16_t* g = green.data();
    std::int64_t* c = columnSums.data();
    for (std::size_t x = 0; x < columnSums.size(); ++x) {
        const std::uint16_t level = s[x * Channels + Channel];
        if constexpr (Replacing)
            c[x] += std::int64_t(level) - std::int64_t(g[x]);
        else
            c[x] += level;
        g[x] = level;
    }
}

// enterRow() of one channel (channel of channels a pixel) with the weight of
// each level in the sums instead of the level itself: sums in light take
// each code's light so.
template <typename S>
void enterRowWeighted(std::span<const S> row, std::size_t channel, std::size_t channels, bool replacing,
                      std::span<std::uint16_t> levels, std::span<std::int64_t> columnSums,
                      const std::int64_t* weights) noexcept {
    const S* s = row.data();
    std::uint16_t* g = levels.data();
    std::int64_t* c = columnSums.data();
    for (std::size_t x = 0; x < columnSums.size(); ++x) {
        const std::uint16_t level = s[x * channels + channel];
        c[x] += replacing ? weights[level] - weights[g[x]] : weights[level];
        g[x] = level;
    }
}

// A row of weighted levels leaves the window.
inline void removeWeighted(std::span<std::int64_t> columnSums, std::span<const std::uint16_t> levels,
                           const std::int64_t* weights) noexcept {
    for (std::size_t x = 0; x < columnSums.size(); ++x)
        columnSums[x] -= weights[levels[x]];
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

// The means of windows of weighted sums (enterRowWeighted()): each sum over
// its count over scale, in double and in that order. The sums may pass 2^53,
// so they are converted as any integer is, rounded to the nearest double.
inline void scaledWindowMeans(std::span<const std::int64_t> sums, std::int64_t rows, std::size_t radius,
                              double scale, std::span<double> means) noexcept {
    const std::size_t width = sums.size();
    for (std::size_t x = 0; x < width; ++x) {
        const auto count = double(rows * std::int64_t(windowColumns(x, radius, width).count()));
        means[x] = double(sums[x]) / count / scale;
    }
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

// ---- Colour: the card's channels against its reference colour ---------------------

// The sums of the red, green and blue samples of the pixels first to last of
// a row (Channels samples a pixel), added to sums.
template <typename S, int Channels>
void addChannelSums(std::span<const S> row, std::size_t first, std::size_t last,
                    std::array<std::int64_t, 3>& sums) noexcept {
    for (std::size_t x = first; x <= last; ++x)
        for (std::size_t c = 0; c < 3; ++c)
            sums[c] += row[x * Channels + c];
}

// A card's colour strays from its reference where its red or blue, each as a
// ratio to green, lies more than this fraction above or below the
// reference's: ordinary noise stays well within it on the window means it is
// measured on, and a cast the eye sees goes beyond it.
inline constexpr double kColourCastLimit = 0.02;

// How far a card's colour strays from its reference, over the rows of its
// window means: the smallest and largest ratio of (w_R / w_G) to
// (m_R / m_G), and the same for blue, where the window's green is above 0;
// how many pixels stray beyond kColourCastLimit, and the first pixel that
// strays farthest.
struct ColourSpread {
    double redLow = 1.0, redHigh = 1.0;
    double blueLow = 1.0, blueHigh = 1.0;
    std::int64_t straying = 0;
    double farthest = 0.0; // |ratio - 1| of the farthest
    std::int64_t x = 0, y = 0;
    bool measured = false; // false while no window had any green

    bool strays() const noexcept;
};

// Whether a ratio to the reference lies beyond kColourCastLimit.
inline bool straysFromReference(double ratio) noexcept {
    return ratio < 1.0 - kColourCastLimit || ratio > 1.0 + kColourCastLimit;
}

inline bool ColourSpread::strays() const noexcept {
    return straysFromReference(redLow) || straysFromReference(redHigh) || straysFromReference(blueLow) ||
           straysFromReference(blueHigh);
}

// Adds row y: the window means of its red, green and blue; redReference is
// m_R / m_G, blueReference m_B / m_G.
inline void addColourSpread(std::span<const double> red, std::span<const double> green,
                            std::span<const double> blue, double redReference, double blueReference,
                            std::int64_t y, ColourSpread& spread) noexcept {
    for (std::size_t x = 0; x < green.size(); ++x) {
        if (!(green[x] > 0.0))
            continue;
        const double r = (red[x] / green[x]) / redReference;
        const double b = (blue[x] / green[x]) / blueReference;
        if (!spread.measured) {
            spread.redLow = spread.redHigh = r;
            spread.blueLow = spread.blueHigh = b;
            spread.measured = true;
        }
        spread.redLow = std::min(spread.redLow, r);
        spread.redHigh = std::max(spread.redHigh, r);
        spread.blueLow = std::min(spread.blueLow, b);
        spread.blueHigh = std::max(spread.blueHigh, b);
        const double away = std::max(std::abs(r - 1.0), std::abs(b - 1.0));
        if (straysFromReference(r) || straysFromReference(b))
            ++spread.straying;
        if (away > spread.farthest) {
            spread.farthest = away;
            spread.x = std::int64_t(x);
            spread.y = y;
        }
    }
}

// Which way a card's colour strays at a pixel, from its red and blue ratios
// to the reference (ColourSpread's): neutral within kColourCastLimit, else
// by the channel that strays farther, red above (Red) or below (Cyan), blue
// above (Blue) or below (Yellow): the colour a person sees the card take.
enum class ColourCast { Neutral, Red, Cyan, Blue, Yellow };

inline ColourCast colourCastOf(double red, double blue) noexcept {
    if (!straysFromReference(red) && !straysFromReference(blue))
        return ColourCast::Neutral;
    if (std::abs(red - 1.0) >= std::abs(blue - 1.0))
        return red > 1.0 ? ColourCast::Red : ColourCast::Cyan;
    return blue > 1.0 ? ColourCast::Blue : ColourCast::Yellow;
}

// How a card's pixels stand out of their neighbourhood: each pixel against
// the mean of the other pixels of its window, and against the card's noise.
// The window is centred on its pixel, as SmoothedCard's is inside the card;
// near an edge it shrinks to keep its pixel in the middle rather than being
// cut off on one side, because a window cut off on one side of a pixel where
// the card falls off towards the edge has a mean above that pixel, and
// would make a falling corner look like a speck. It keeps kOutlierMinReach
// on each side where the card has them, so that one bright pixel near an
// edge does not lift a tiny window's mean and make its neighbours specks.
// A pixel that stands out by more than kOutlierSigmas noise deviations, and
// by at least kOutlierPercent of its neighbourhood, is no longer noise: noise
// of any strength almost never goes beyond 6 deviations even in a card of
// 24 megapixels, and the percentage keeps a card without any noise (a
// synthetic one) from warning of every ripple.
inline constexpr double kOutlierSigmas = 8.0;
inline constexpr std::int64_t kOutlierPercent = 3;
inline constexpr std::size_t kOutlierMinReach = 8;
// A pixel with fewer others in its window (on a card a few pixels wide) is not judged.
inline constexpr std::int64_t kOutlierNeighbours = 8;

// The columns of the centred window of column x among width (or its rows
// among the card's height): radius each side, or as far as the nearer edge
// is, but at least kOutlierMinReach, clipped at the edges.
inline WindowColumns centredColumns(std::size_t x, std::size_t radius, std::size_t width) noexcept {
    const std::size_t nearer = std::min(x, width - 1 - x);
    return windowColumns(x, std::min(radius, std::max(kOutlierMinReach, nearer)), width);
}

// The sum of each pixel's centred window from the column sums of its rows
// (which the caller takes centred on the row as well). prefix holds one more
// value than the row.
inline void centredSums(std::span<const std::int64_t> columnSums, std::size_t radius,
                        std::span<std::int64_t> prefix, std::span<std::int64_t> sums) noexcept {
    const std::size_t width = columnSums.size();
    prefix[0] = 0;
    for (std::size_t x = 0; x < width; ++x)
        prefix[x + 1] = prefix[x] + columnSums[x];
    for (std::size_t x = 0; x < width; ++x) {
        const WindowColumns w = centredColumns(x, radius, width);
        sums[x] = prefix[w.last + 1] - prefix[w.first];
    }
}

// How many other pixels the centred window of column x holds, rows being
// the rows it spans; 0 when they are too few to judge the pixel by.
inline std::int64_t centredOthers(std::size_t x, std::size_t radius, std::size_t width,
                                  std::int64_t rows) noexcept {
    const std::int64_t others = rows * std::int64_t(centredColumns(x, radius, width).count()) - 1;
    return others < kOutlierNeighbours ? 0 : others;
}

// The relative deviation of each pixel of a row from the mean of the other
// pixels of its centred window (sums from centredSums()), green / mean - 1;
// 0 where the window holds too few other pixels or only black ones, which
// give nothing to compare with.
inline void neighbourhoodDeviations(std::span<const std::uint16_t> green, std::span<const std::int64_t> sums,
                                    std::int64_t rows, std::size_t radius,
                                    std::span<double> deviations) noexcept {
    const std::size_t width = green.size();
    for (std::size_t x = 0; x < width; ++x) {
        const std::int64_t others = centredOthers(x, radius, width, rows);
        const std::int64_t rest = sums[x] - green[x];
        deviations[x] =
            others > 0 && rest > 0 ? double(green[x]) * double(others) / exactDouble(rest) - 1.0 : 0.0;
    }
}

// The noise of a row as a fraction of the level: the standard deviation that
// Gaussian noise with the row's median absolute deviation has (1.4826 times
// the median). A median, unlike a mean of squares, does not grow with the
// few pixels of a speck or a hot pixel, and it follows the noise where it
// changes over the card (shot noise is stronger in the darker corners).
// scratch holds as many values as deviations.
inline double rowNoise(std::span<const double> deviations, std::span<double> scratch) noexcept {
    if (deviations.empty())
        return 0.0;
    for (std::size_t x = 0; x < deviations.size(); ++x)
        scratch[x] = deviations[x] < 0 ? -deviations[x] : deviations[x];
    const auto middle = scratch.begin() + std::ptrdiff_t(deviations.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    return 1.4826 * *middle;
}

// The pixels of a row that stand out of their neighbourhood (see
// kOutlierSigmas), bright ones and dark ones. A bright pixel is hot when it
// lies more than kOutlierSigmas noise deviations and at least
// kOutlierPercent above the mean of the rest of its centred window. A dark pixel is
// part of a speck when it lies at least kOutlierPercent below that mean, and
// either itself more than kOutlierSigmas deviations below it, or the mean of
// a 3 x 3 block that holds it is (a block's mean has its noise divided by
// the square root of its pixels: a cluster of pixels each a little darker is
// as sure a speck as one pixel far darker, and each of its pixels counts).
// The percentages are decided in integers, so that no rounding moves a
// pixel across the line.
struct OutlierRow {
    std::span<const std::uint16_t> green;
    std::span<const std::int64_t> sums; // the centred windows' sums
    std::int64_t rows = 0;              // the rows the windows span
    std::size_t radius = 0;
    std::span<const double> deviations; // neighbourhoodDeviations()
    double noise = 0.0;                 // rowNoise()
    // The green of the rows from two above to two below this one, this one
    // in the middle; empty where the card has no such row.
    std::array<std::span<const std::uint16_t>, 5> near;

    // The pixels of the window at column x without the pixel itself; 0 when too few.
    std::int64_t others(std::size_t x) const noexcept { return centredOthers(x, radius, green.size(), rows); }
    double limit() const noexcept { return kOutlierSigmas * noise; }
};

// Whether the pixel at column x is hot.
inline bool isHot(const OutlierRow& row, std::size_t x) noexcept {
    const std::int64_t g = row.green[x];
    const std::int64_t others = row.others(x);
    const std::int64_t rest = row.sums[x] - g;
    return others > 0 && rest > 0 && row.deviations[x] > row.limit() &&
           100 * g * others >= (100 + kOutlierPercent) * rest;
}

// Whether the pixel at column x is part of a speck.
inline bool isSpeck(const OutlierRow& row, std::size_t x) noexcept {
    const std::int64_t g = row.green[x];
    const std::int64_t others = row.others(x);
    const std::int64_t rest = row.sums[x] - g;
    if (others <= 0 || rest <= 0 || 100 * g * others > (100 - kOutlierPercent) * rest)
        return false;
    const double limit = row.limit();
    if (row.deviations[x] < -limit)
        return true;
    // The nine blocks that hold the pixel, against the pixel's neighbourhood
    // (the blocks' own differ from it by a pixel's width).
    const std::size_t width = row.green.size();
    const WindowColumns centres = windowColumns(x, 1, width);
    for (std::size_t cy = 1; cy <= 3; ++cy) {
        if (row.near[cy].empty())
            continue;
        for (std::size_t cx = centres.first; cx <= centres.last; ++cx) {
            const WindowColumns columns = windowColumns(cx, 1, width);
            std::int64_t sum = 0;
            std::int64_t pixels = 0;
            for (std::size_t r = cy - 1; r <= cy + 1; ++r) {
                const std::span<const std::uint16_t> g = row.near[r];
                if (g.empty())
                    continue;
                for (std::size_t c = columns.first; c <= columns.last; ++c)
                    sum += g[c];
                pixels += std::int64_t(columns.count());
            }
            const double deviation =
                double(sum) * double(others) / (double(pixels) * exactDouble(rest)) - 1.0;
            if (deviation * std::sqrt(double(pixels)) < -limit)
                return true;
        }
    }
    return false;
}

// The hot and dark pixels of a row, with the first column of each.
struct Outliers {
    std::int64_t hot = 0;
    std::size_t firstHot = 0;        // when hot > 0
    std::size_t brightestHot = 0;    // the first hot pixel of the highest level
    std::int64_t atBrightestHot = 0; // the hot pixels of that level
    std::int64_t dark = 0;
    std::size_t firstDark = 0;
};

inline Outliers findOutliers(const OutlierRow& row) noexcept {
    const std::size_t width = row.green.size();
    const double limit = row.limit();
    Outliers found;
    for (std::size_t x = 0; x < width; ++x) {
        const double deviation = row.deviations[x];
        // Noise keeps nearly every pixel within the limit, and no pixel comes
        // near kOutlierPercent (in a double, a little short of it, so that
        // the integers decide every pixel near the line) without standing
        // out: the common case costs two comparisons.
        if ((deviation <= limit && deviation >= -limit && limit > 0.0) ||
            (deviation < 0.02 && deviation > -0.02))
            continue;
        if (deviation > 0 && isHot(row, x)) {
            const std::uint16_t g = row.green[x];
            if (found.hot == 0)
                found.firstHot = x;
            if (found.hot == 0 || g > row.green[found.brightestHot]) {
                found.brightestHot = x;
                found.atBrightestHot = 0;
            }
            found.atBrightestHot += g == row.green[found.brightestHot] ? 1 : 0;
            ++found.hot;
        }
    }
    // A cluster can be within the limit pixel by pixel, so each pixel near
    // kOutlierPercent below its neighbourhood is looked at.
    for (std::size_t x = 0; x < width; ++x) {
        if (row.deviations[x] > -0.02 || !isSpeck(row, x))
            continue;
        if (found.dark == 0)
            found.firstDark = x;
        ++found.dark;
    }
    return found;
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
