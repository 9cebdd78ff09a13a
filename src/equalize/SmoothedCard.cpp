#include "SmoothedCard.h"

#include "tiff/RowIo.h"

#include <algorithm>

namespace korvane {

SmoothedCard::SmoothedCard(TiffFile& card, int radius)
    : mCard(card), mRadius(std::size_t(radius)), mWidth(std::size_t(card.ImageWidth)),
      mHeight(card.ImageHeight), mSlots(std::min<std::int64_t>(2 * std::int64_t(radius) + 1, mHeight)),
      mRing(std::size_t(mSlots) * mWidth), mColumnSums(mWidth), mPrefix(mWidth + 1), mSums(mWidth),
      mMeans(mWidth) {
    const std::size_t samples = mWidth * std::size_t(card.SamplesPerPixel);
    if (card.sixteenBit())
        mRow16.resize(samples);
    else
        mRow8.resize(samples);
    card.imagefile->setLittleEndian(card.LittleEndian);
}

std::span<const std::uint16_t> SmoothedCard::green() const noexcept {
    return std::span<const std::uint16_t>(mRing).subspan(std::size_t(row() % mSlots) * mWidth, mWidth);
}

void SmoothedCard::readGreen(std::int64_t r, std::span<std::uint16_t> green) {
    BinaryStream& stream = *mCard.imagefile;
    stream.seek(mCard.RowOffset(r));
    const bool four = mCard.SamplesPerPixel == 4;
    if (mCard.sixteenBit()) {
        readRow(stream, std::span<std::uint16_t>(mRow16));
        four ? greenOfRow<std::uint16_t, 4>(mRow16, green) : greenOfRow<std::uint16_t, 3>(mRow16, green);
    } else {
        readRow(stream, std::span<std::uint8_t>(mRow8));
        four ? greenOfRow<std::uint8_t, 4>(mRow8, green) : greenOfRow<std::uint8_t, 3>(mRow8, green);
    }
}

void SmoothedCard::advance() {
    const std::int64_t y = mNext;
    const auto r = std::int64_t(mRadius);
    const std::int64_t firstRow = std::max<std::int64_t>(0, y - r);
    const std::int64_t lastRow = std::min(mHeight - 1, y + r);
    auto slot = [&](std::int64_t row) {
        return std::span<std::uint16_t>(mRing).subspan(std::size_t(row % mSlots) * mWidth, mWidth);
    };
    // The row that leaves the window goes before the row that enters takes
    // its slot.
    if (firstRow > 0)
        removeFromColumns(mColumnSums, slot(firstRow - 1));
    for (; mRead <= lastRow; ++mRead) {
        const std::span<std::uint16_t> entering = slot(mRead);
        readGreen(mRead, entering);
        addToColumns(mColumnSums, entering);
    }
    mRows = lastRow - firstRow + 1;
    windowSums(mColumnSums, mRadius, mPrefix, mSums);
    ++mNext;
}

std::span<const double> SmoothedCard::means() {
    windowMeans(mSums, mRows, mRadius, mMeans);
    return mMeans;
}

} // namespace korvane
