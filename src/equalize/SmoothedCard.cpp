#include "SmoothedCard.h"

#include <algorithm>

namespace korvane {

SmoothedCard::SmoothedCard(TiffFile& card, int radius)
    : mCard(card), mRadius(std::size_t(radius)), mWidth(std::size_t(card.ImageWidth)),
      mHeight(card.ImageHeight), mSlots(std::min<std::int64_t>(2 * std::int64_t(radius) + 1, mHeight)),
      mRing(std::size_t(mSlots) * mWidth), mColumnSums(mWidth), mPrefix(mWidth + 1), mSums(mWidth),
      mMeans(mWidth), mAhead({&card}) {}

std::span<const std::uint16_t> SmoothedCard::green() const noexcept {
    return std::span<const std::uint16_t>(mRing).subspan(std::size_t(row() % mSlots) * mWidth, mWidth);
}

void SmoothedCard::enter(std::int64_t r, bool replacing) {
    mAhead.advance(r);
    const std::span<std::uint16_t> slot =
        std::span<std::uint16_t>(mRing).subspan(std::size_t(r % mSlots) * mWidth, mWidth);
    const bool four = mCard.SamplesPerPixel == 4;
    if (mCard.sixteenBit()) {
        const std::span<const std::uint16_t> row = mAhead.samples<std::uint16_t>(0);
        if (replacing)
            four ? replaceRow<std::uint16_t, 4>(row, slot, mColumnSums)
                 : replaceRow<std::uint16_t, 3>(row, slot, mColumnSums);
        else
            four ? enterRow<std::uint16_t, 4>(row, slot, mColumnSums)
                 : enterRow<std::uint16_t, 3>(row, slot, mColumnSums);
    } else {
        const std::span<const std::uint8_t> row = mAhead.samples<std::uint8_t>(0);
        if (replacing)
            four ? replaceRow<std::uint8_t, 4>(row, slot, mColumnSums)
                 : replaceRow<std::uint8_t, 3>(row, slot, mColumnSums);
        else
            four ? enterRow<std::uint8_t, 4>(row, slot, mColumnSums)
                 : enterRow<std::uint8_t, 3>(row, slot, mColumnSums);
    }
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
