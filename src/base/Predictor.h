#pragma once

// TIFF's horizontal differencing (Predictor 2) on one row of samples in the
// machine's byte order: each sample stored as its difference from the same
// sample of the pixel to its left, modulo the sample's range.

#include <cstddef>
#include <span>

namespace korvane {

// Turns stored differences back into samples, left to right.
template <typename S>
void undoHorizontalDifferencing(std::span<S> row, std::size_t samplesPerPixel) noexcept {
    for (std::size_t i = samplesPerPixel; i < row.size(); ++i)
        row[i] = S(row[i] + row[i - samplesPerPixel]);
}

// Turns samples into differences, right to left so that each difference is
// taken from the sample as it was.
template <typename S>
void applyHorizontalDifferencing(std::span<S> row, std::size_t samplesPerPixel) noexcept {
    for (std::size_t i = row.size(); i-- > samplesPerPixel;)
        row[i] = S(row[i] - row[i - samplesPerPixel]);
}

} // namespace korvane
