#pragma once

// A plain model of the card's window mean for the engine and command-line
// tests: 2-D prefix sums over the whole (small) card, nothing streamed, so it
// shares no idea with the engine's running sums but the definition: the sum
// of the green samples in the (2R+1) x (2R+1) window clipped at the edges,
// divided by their count, in double.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvane::fixtures {

using GreenFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y)>;

class WindowModel {
public:
    WindowModel(std::int64_t width, std::int64_t height, const GreenFn& green)
        : mWidth(width), mHeight(height), mPrefix(std::size_t((width + 1) * (height + 1))) {
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x)
                at(x + 1, y + 1) = green(x, y) + at(x, y + 1) + at(x + 1, y) - at(x, y);
    }

    // The window around (x, y): its sum and how many samples it holds.
    struct Window {
        std::int64_t sum = 0;
        std::int64_t count = 0;
    };
    Window window(std::int64_t x, std::int64_t y, std::int64_t radius) const {
        const std::int64_t x0 = std::max<std::int64_t>(0, x - radius);
        const std::int64_t x1 = std::min(mWidth - 1, x + radius);
        const std::int64_t y0 = std::max<std::int64_t>(0, y - radius);
        const std::int64_t y1 = std::min(mHeight - 1, y + radius);
        const std::int64_t sum = at(x1 + 1, y1 + 1) - at(x0, y1 + 1) - at(x1 + 1, y0) + at(x0, y0);
        return {sum, (x1 - x0 + 1) * (y1 - y0 + 1)};
    }
    double mean(std::int64_t x, std::int64_t y, std::int64_t radius) const {
        const Window w = window(x, y, radius);
        return double(w.sum) / double(w.count);
    }

    // The smoothed card's extremes and where the brightest first lies in
    // reading order.
    struct Extremes {
        double max = 0.0;
        double min = 0.0;
        std::int64_t x = 0;
        std::int64_t y = 0;
    };
    Extremes extremes(std::int64_t radius) const {
        Extremes e{mean(0, 0, radius), mean(0, 0, radius), 0, 0};
        for (std::int64_t y = 0; y < mHeight; ++y)
            for (std::int64_t x = 0; x < mWidth; ++x) {
                const double m = mean(x, y, radius);
                if (m > e.max)
                    e = {m, e.min, x, y};
                e.min = std::min(e.min, m);
            }
        return e;
    }

private:
    std::int64_t& at(std::int64_t x, std::int64_t y) { return mPrefix[std::size_t(y * (mWidth + 1) + x)]; }
    std::int64_t at(std::int64_t x, std::int64_t y) const {
        return mPrefix[std::size_t(y * (mWidth + 1) + x)];
    }

    std::int64_t mWidth;
    std::int64_t mHeight;
    std::vector<std::int64_t> mPrefix; // (width + 1) x (height + 1), a zero row and column first
};

} // namespace korvane::fixtures
