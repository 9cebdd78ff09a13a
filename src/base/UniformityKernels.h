#pragma once

// The sums of a grid of cells over an image, fed a row at a time: what a
// measurement of how even a uniform target is adds up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// An unsigned sum that cannot overflow: sums of light are of values up to
// 2^40 a sample, and a cell of a large image holds more than the 2^23 of
// them that 64 bits can add.
struct WideSum {
    std::uint64_t low = 0;
    std::uint64_t high = 0; // in units of 2^64

    void add(std::uint64_t value) noexcept {
        low += value;
        high += low < value ? 1u : 0u;
    }
    // The sum in double: exactly double(low) while it fits 64 bits.
    double value() const noexcept {
        return high == 0 ? double(low) : double(high) * 18446744073709551616.0 + double(low);
    }
};

// The sums of red, green and blue of one cell.
using CellSums = std::array<WideSum, 3>;

// The first column (or row) of cell i of a grid of `cells` over `width`
// pixels: cell i spans floor(i W / N) to floor((i + 1) W / N) - 1.
inline std::int64_t cellEdge(std::int64_t i, std::int64_t width, std::int64_t cells) noexcept {
    return i * width / cells;
}

// Adds one row of samples (Channels a pixel, the first three red, green and
// blue) into the sums of its band of cells: cell i takes the pixels from
// edges[i] to edges[i + 1] - 1 (edges holds one more entry than sums). With
// lights, each sample counts as lights[channel][code] (each code's light
// times 2^40, rounded); without, as its code.
// Within a cell, the row's samples are added in 64 bits in runs short enough
// that no run can overflow them, then into the cell's sums.
template <typename S, int Channels>
void addRowToCells(std::span<const S> row, std::span<const std::int64_t> edges,
                   const std::array<const std::int64_t*, 3>* lights, std::span<CellSums> sums) noexcept {
    // 2^20 pixels of at most 2^40 each stay below 2^63.
    constexpr std::int64_t kRun = std::int64_t(1) << 20;
    for (std::size_t cell = 0; cell < sums.size(); ++cell) {
        for (std::int64_t from = edges[cell]; from < edges[cell + 1]; from += kRun) {
            const std::int64_t to = from + kRun < edges[cell + 1] ? from + kRun : edges[cell + 1];
            std::uint64_t r = 0, g = 0, b = 0;
            const S* p = row.data() + from * Channels;
            const S* end = row.data() + to * Channels;
            if (lights) {
                const std::int64_t* lr = (*lights)[0];
                const std::int64_t* lg = (*lights)[1];
                const std::int64_t* lb = (*lights)[2];
                for (; p != end; p += Channels) {
                    r += std::uint64_t(lr[p[0]]);
                    g += std::uint64_t(lg[p[1]]);
                    b += std::uint64_t(lb[p[2]]);
                }
            } else {
                for (; p != end; p += Channels) {
                    r += p[0];
                    g += p[1];
                    b += p[2];
                }
            }
            sums[cell][0].add(r);
            sums[cell][1].add(g);
            sums[cell][2].add(b);
        }
    }
}

} // namespace korvane
