#include "SmoothedCard.h"

#include <algorithm>

namespace korvane {

SmoothedCard::SmoothedCard(TiffFile& card, int radius)
    : mCard(card), mRadius(std::size_t(radius)), mWidth(std::size_t(card.ImageWidth)),
      mHeight(card.ImageHeight), mSlots(std::min<std::int64_t>(2 * std::int64_t(radius) + 1, mHeight)),
      mRing(std::size_t(mSlots) * mWidth), mColumnSums(mWidth), mPrefix(mWidth + 1), mSums(mWidth),
      mMeans(mWidth), mAhead({&card}) {}

std::span<const std::uint16_t> SmoothedCard::green(std::int64_t r) const noexcept {
    return std::span<const std::uint16_t>(mRing).subspan(std::size_t(r % mSlots) * mWidth, mWidth);
}

namespace {
// The row enters the ring's slot and the column sums, in place of the row
// that held the slot (replacing) or in an empty slot.
template <typename S>
void enterInto(std::span<const S> row, int channels, bool replacing, std::span<std::uint16_t> slot,
               std::span<std::int64_t> columnSums) {
    if (channels == 4)
        replacing ? enterRow<S, 4, true>(row, slot, columnSums)
                  : enterRow<S, 4, false>(row, slot, columnSums);
    else
        replacing ? enterRow<S, 3, true>(row, slot, columnSums)
                  : enterRow<S, 3, false>(row, slot, columnSums);
}
} // namespace

void SmoothedCard::enter(std::int64_t r, bool replacing) {
    mAhead.advance(r);
    const std::span<std::uint16_t> slot =
        std::span<std::uint16_t>(mRing).subspan(std::size_t(r % mSlots) * mWidth, mWidth);
    const int channels = int(mCard.SamplesPerPixel);
    if (mCard.sixteenBit())
        enterInto(mAhead.samples<std::uint16_t>(0), channels, replacing, slot, mColumnSums);
    else
        enterInto(mAhead.samples<std::uint8_t>(0), channels, replacing, slot, mColumnSums);
}

void SmoothedCard::advance() {
    const std::int64_t y = mNext;
    const auto r = std::int64_t(mRadius);
    const std::int64_t firstRow = std::max<std::int64_t>(0, y - r);
    const std::int64_t lastRow = std::min(mHeight - 1, y + r);
    // Once the window is full, the row that leaves it holds the slot that
    // the row that enters takes (2R + 1 rows apart): one pass does both.
    // Near the top rows only enter; near the bottom they only leave.
    const bool leaving = firstRow > 0;
    if (leaving && mRead <= lastRow) {
        enter(mRead++, true);
    } else if (leaving) {
        removeFromColumns(mColumnSums, std::span<const std::uint16_t>(mRing).subspan(
                                           std::size_t((firstRow - 1) % mSlots) * mWidth, mWidth));
    }
    for (; mRead <= lastRow; ++mRead)
        enter(mRead, false);
    mRows = lastRow - firstRow + 1;
    windowSums(mColumnSums, mRadius, mPrefix, mSums);
    ++mNext;
}

std::span<const double> SmoothedCard::means() {
    windowMeans(mSums, mRows, mRadius, mMeans);
    return mMeans;
}

} // namespace korvane
