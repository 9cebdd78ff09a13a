/*
 * Allocates a picture's pixels and paints them in one colour.
 */
#include "Picture.h"

#include <algorithm>

namespace korvane {

// mBits takes its size from the clamped members, which are declared before it and so initialized
// first.
Picture::Picture(int width, int height)
    : mWidth(std::max(width, 0)), mHeight(std::max(height, 0)),
      mBits(std::size_t(mWidth) * std::size_t(mHeight), rgb(255, 255, 255)) {}

void Picture::fill(std::uint32_t argb) noexcept { std::fill(mBits.begin(), mBits.end(), argb); }

} // namespace korvane
