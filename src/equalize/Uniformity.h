#pragma once

// How even an image of a uniform target is: its mean light in a grid of
// cells, and the figures people compare with published limits.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

// The grid's sides: 3 to 64 cells, 11 by default.
inline constexpr int kFewestCells = 3;
inline constexpr int kMostCells = 64;
inline constexpr int kDefaultCells = 11;

// A grid of N x N cells over a W x H image: cell (i, j), i its column and j
// its row, spans columns floor(i W / N) to floor((i + 1) W / N) - 1 and the
// rows likewise. Each cell holds the mean light of red, green and blue, as
// fractions of 1 (decoded by the file's curves, or code / top without a
// profile): a sum over the count, in double.
struct UniformityGrid {
    int cells = kDefaultCells;                // N
    std::vector<std::array<double, 3>> means; // N * N, row after row: index j * N + i
    bool decoded = false;                     // by a profile's curves; else code / top
    bool grey = false; // of a greyscale image: its one channel in all three, no colour to compare

    const std::array<double, 3>& at(int i, int j) const { return means[std::size_t(j * cells + i)]; }
};

// The figures of a grid. Y_k is cell k's mean green.
struct UniformityFigures {
    double nonUniformity = 0.0; // (max Y - min Y) / max Y * 100
    double deltaL = 0.0;        // 100 - the smallest L* against the brightest cell
    // The largest of |r_k / mean r - 1| and |b_k / mean b - 1| in %, r_k =
    // R_k / G_k and b_k = B_k / G_k; none when a mean ratio is 0.
    std::optional<double> colourSpread;
    int darkestX = 0; // the cell of the smallest Y, the first in row order
    int darkestY = 0;
    double darkestPercent = 0.0;   // 100 * min Y / max Y
    std::vector<double> lightness; // L*_k a cell, row after row, the brightest 100
};

} // namespace korvane
