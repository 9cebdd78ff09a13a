#include "SmoothedCard.h"

#include <algorithm>

namespace korvane {

SmoothedCard::SmoothedCard(TiffFile& card, int radius, bool colour, const FileLight* light)
    : mCard(card), mRadius(std::size_t(radius)), mWidth(std::size_t(card.ImageWidth)),
      mHeight(card.ImageHeight), mSlots(std::min<std::int64_t>(2 * std::int64_t(radius) + 1, mHeight)),
      mColour(colour), mPrefix(mWidth + 1), mAhead({&card}) {
    for (int c = Red; c <= Blue; ++c) {
        if (!smooths(c))
            continue;
        Plane& plane = mPlanes[c];
        plane.ring.resize(std::size_t(mSlots) * mWidth);
        plane.columnSums.resize(mWidth);
        plane.sums.resize(mWidth);
        plane.means.resize(mWidth);
        if (light)
            plane.weights = light->fixed[std::size_t(c)].get();
    }
}

std::span<const std::uint16_t> SmoothedCard::green(std::int64_t r) const noexcept {
    return std::span<const std::uint16_t>(mPlanes[Green].ring)
        .subspan(std::size_t(r % mSlots) * mWidth, mWidth);
}

namespace {
// Channel of the row enters the ring's slot and the column sums, in place of
// the row that held the slot (replacing) or in an empty slot.
template <typename S, int Channel>
void enterInto(std::span<const S> row, int channels, bool replacing, std::span<std::uint16_t> slot,
               std::span<std::int64_t> columnSums) {
    if (channels == 4)
        replacing ? enterRow<S, 4, true, Channel>(row, slot, columnSums)
                  : enterRow<S, 4, false, Channel>(row, slot, columnSums);
    else
        replacing ? enterRow<S, 3, true, Channel>(row, slot, columnSums)
                  : enterRow<S, 3, false, Channel>(row, slot, columnSums);
}

template <typename S>
void enterChannel(std::span<const S> row, int channel, int channels, bool replacing,
                  std::span<std::uint16_t> slot, std::span<std::int64_t> columnSums) {
    switch (channel) {
    case SmoothedCard::Red:
        enterInto<S, 0>(row, channels, replacing, slot, columnSums);
        break;
    case SmoothedCard::Green:
        enterInto<S, 1>(row, channels, replacing, slot, columnSums);
        break;
    default:
        enterInto<S, 2>(row, channels, replacing, slot, columnSums);
        break;
    }
}
} // namespace

void SmoothedCard::enter(std::int64_t r, bool replacing) {
    mAhead.advance(r);
    const int channels = int(mCard.SamplesPerPixel);
    for (int c = Red; c <= Blue; ++c) {
        if (!smooths(c))
            continue;
        Plane& plane = mPlanes[c];
        const std::span<std::uint16_t> slot =
            std::span<std::uint16_t>(plane.ring).subspan(std::size_t(r % mSlots) * mWidth, mWidth);
        if (plane.weights && mCard.sixteenBit())
            enterRowWeighted(mAhead.samples<std::uint16_t>(0), std::size_t(c), std::size_t(channels),
                             replacing, slot, plane.columnSums, plane.weights->data());
        else if (plane.weights)
            enterRowWeighted(mAhead.samples<std::uint8_t>(0), std::size_t(c), std::size_t(channels),
                             replacing, slot, plane.columnSums, plane.weights->data());
        else if (mCard.sixteenBit())
            enterChannel(mAhead.samples<std::uint16_t>(0), c, channels, replacing, slot, plane.columnSums);
        else
            enterChannel(mAhead.samples<std::uint8_t>(0), c, channels, replacing, slot, plane.columnSums);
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
        for (Plane& plane : mPlanes) {
            if (plane.ring.empty())
                continue;
            const std::span<const std::uint16_t> leaving =
                std::span<const std::uint16_t>(plane.ring)
                    .subspan(std::size_t((firstRow - 1) % mSlots) * mWidth, mWidth);
            if (plane.weights)
                removeWeighted(plane.columnSums, leaving, plane.weights->data());
            else
                removeFromColumns(plane.columnSums, leaving);
        }
    }
    for (; mRead <= lastRow; ++mRead)
        enter(mRead, false);
    mRows = lastRow - firstRow + 1;
    for (Plane& plane : mPlanes)
        if (!plane.ring.empty())
            windowSums(plane.columnSums, mRadius, mPrefix, plane.sums);
    ++mNext;
}

std::span<const double> SmoothedCard::means(Channel channel) {
    Plane& plane = mPlanes[channel];
    if (plane.weights)
        scaledWindowMeans(plane.sums, mRows, mRadius, kLightScale, plane.means);
    else
        windowMeans(plane.sums, mRows, mRadius, plane.means);
    return plane.means;
}

} // namespace korvane
