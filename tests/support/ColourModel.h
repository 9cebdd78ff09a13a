#pragma once

// A plain model of the colour correction for the engine and command-line
// tests: the card's levels per channel (its samples, or WindowModel's window
// means), its extremes and first brightest green, the reference colour from
// plain loops over its decoded samples, and each channel's factor and
// corrected sample from the formula as written.

#include "TestSupport.h"
#include "WindowModel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvane::fixtures {

struct Rgb {
    double r = 0, g = 0, b = 0;
    double operator[](int c) const { return c == 0 ? r : c == 1 ? g : b; }
};

// The card as the model sees it: each channel's level at each pixel (its own
// sample, or the mean of its window), the extremes of green and the first
// brightest green, and the reference colour around it.
struct CardModel {
    std::vector<Rgb> levels;
    std::int64_t width = 0;
    double max = 0, min = 0;
    std::int64_t px = 0, py = 0;
    Rgb reference;

    const Rgb& at(std::int64_t x, std::int64_t y) const { return levels[std::size_t(y * width + x)]; }
};

inline CardModel modelCard(const DecodedImage& card, int radius) {
    CardModel m;
    m.width = card.width;
    const auto w = std::int64_t(card.width), h = std::int64_t(card.height);
    std::vector<WindowModel> windows;
    for (int c = 0; c < 3; ++c)
        windows.emplace_back(w, h, [&card, c](std::int64_t x, std::int64_t y) { return card.at(x, y, c); });
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            Rgb level;
            level.r = windows[0].mean(x, y, radius);
            level.g = windows[1].mean(x, y, radius);
            level.b = windows[2].mean(x, y, radius);
            m.levels.push_back(level);
            if ((x == 0 && y == 0) || level.g > m.max) {
                m.max = level.g;
                m.px = x;
                m.py = y;
            }
            m.min = x == 0 && y == 0 ? level.g : std::min(m.min, level.g);
        }
    // The card's own samples over the 33 x 33 square around the brightest,
    // cut off at the edges: plain loops, integer sums.
    std::int64_t sums[3] = {}, count = 0;
    for (std::int64_t y = std::max<std::int64_t>(0, m.py - 16); y <= std::min(h - 1, m.py + 16); ++y)
        for (std::int64_t x = std::max<std::int64_t>(0, m.px - 16); x <= std::min(w - 1, m.px + 16); ++x) {
            for (int c = 0; c < 3; ++c)
                sums[c] += card.at(x, y, c);
            ++count;
        }
    m.reference = {double(sums[0]) / double(count), double(sums[1]) / double(count),
                   double(sums[2]) / double(count)};
    return m;
}

// The factor of channel c at a pixel of card levels w, or infinity where a
// positive sample goes to the top whatever it is.
inline double colourFactor(const Rgb& w, const Rgb& m, double target, int c) {
    if (w.g == 0)
        return target > 0 ? std::numeric_limits<double>::infinity() : 1.0;
    const double fG = std::max(target / w.g, 1.0);
    if (c == 1)
        return fG;
    if (w[c] == 0)
        return std::numeric_limits<double>::infinity();
    const double above = m[c] * w.g;
    const double below = m.g * w[c];
    const double k = above / below;
    return fG * k;
}

inline std::uint32_t colourSample(std::uint32_t v, double f, double top) {
    if (v == 0)
        return 0;
    if (std::isinf(f))
        return std::uint32_t(top);
    const double product = f * double(v);
    return product < top ? std::uint32_t(product) : std::uint32_t(top);
}

// How far the card's colour strays from the reference on the means of
// windows of radius 16: the smallest and largest (w_R / w_G) / (m_R / m_G),
// and blue's.
struct SpreadModel {
    double redLow = 0, redHigh = 0, blueLow = 0, blueHigh = 0;
};

inline SpreadModel modelSpread(const DecodedImage& card, const Rgb& m) {
    const CardModel windows = modelCard(card, 16);
    SpreadModel s{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const Rgb& w : windows.levels) {
        if (w.g == 0)
            continue;
        const double r = (w.r / w.g) / (m.r / m.g);
        const double b = (w.b / w.g) / (m.b / m.g);
        s.redLow = std::min(s.redLow, r);
        s.redHigh = std::max(s.redHigh, r);
        s.blueLow = std::min(s.blueLow, b);
        s.blueHigh = std::max(s.blueHigh, b);
    }
    return s;
}

} // namespace korvane::fixtures
