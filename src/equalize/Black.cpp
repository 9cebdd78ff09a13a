#include "Black.h"

#include "base/BlackKernels.h"
#include "base/Messages.h"
#include "base/WindowKernels.h"

#include <algorithm>
#include <cmath>

namespace korvane {

Problem darkMismatch(const TiffFile& dark, std::int64_t width, std::int64_t height, std::int64_t bits) {
    if (dark.ImageWidth != width || dark.ImageHeight != height)
        return {ProblemCode::DarkMismatch, msg::darkSize(dark.ImageWidth, dark.ImageHeight, width, height)};
    if (dark.BitsPerSample != bits)
        return {ProblemCode::DarkMismatch, msg::darkDepth(dark.BitsPerSample, bits)};
    return {};
}

namespace {
std::vector<TiffFile*> imagesOf(TiffFile& card, const BlackLevel* black) {
    std::vector<TiffFile*> images{&card};
    if (black && black->dark)
        images.push_back(black->dark.get());
    return images;
}
} // namespace

CardAfterBlack::CardAfterBlack(TiffFile& card, const BlackLevel* black, int radius, bool colour,
                               const FileLight* light)
    : mCard(card), mBlack(black), mLight(light), mRadius(std::size_t(radius)),
      mWidth(std::size_t(card.ImageWidth)), mHeight(card.ImageHeight),
      mSlots(std::min<std::int64_t>(2 * std::int64_t(radius) + 1, card.ImageHeight)), mColour(colour),
      mPrefix(mWidth + 1), mAhead(imagesOf(card, black)) {
    for (int c = Red; c <= Blue; ++c) {
        if (!smooths(c))
            continue;
        Plane& plane = mPlanes[c];
        plane.levels.resize(mWidth);
        if (mRadius > 0) {
            plane.ring.resize(std::size_t(mSlots) * mWidth);
            plane.columnSums.resize(mWidth);
            plane.sums.resize(mWidth);
        }
    }
    if (mBlack && mBlack->dark)
        mDarkRing.resize(std::size_t(mSlots) * mWidth * 3);
    else
        mFlatBlack.assign(mWidth * 3, std::uint16_t(mBlack ? mBlack->level : 0));
}

std::span<const std::uint16_t> CardAfterBlack::black() const noexcept {
    if (mDarkRing.empty())
        return mFlatBlack;
    return std::span<const std::uint16_t>(mDarkRing).subspan(std::size_t(row() % mSlots) * mWidth * 3,
                                                             mWidth * 3);
}

std::uint32_t CardAfterBlack::blackAt(std::int64_t r, std::size_t x, int channel) const noexcept {
    if (mDarkRing.empty())
        return mFlatBlack[std::size_t(channel)];
    return mDarkRing[(std::size_t(r % mSlots) * mWidth + x) * 3 + std::size_t(channel)];
}

double CardAfterBlack::level(int channel, std::uint32_t w, std::uint32_t b) const noexcept {
    if (!mLight)
        return w > b ? double(w - b) : 0.0;
    const LightTable& curve = *mLight->tables[std::size_t(channel)];
    const double above = mBlack ? curve.light(w) - curve.light(b) : curve.light(w);
    return above > 0.0 ? above : 0.0;
}

std::int64_t CardAfterBlack::value(int channel, std::uint32_t w, std::uint32_t b) const noexcept {
    if (!mLight)
        return w > b ? std::int64_t(w - b) : 0;
    // Without a black, each code's own sum of light, as the card's curves hold it.
    if (!mBlack)
        return (*mLight->fixed[std::size_t(channel)])[w];
    return std::llround(level(channel, w, b) * kLightScale);
}

template <typename S> void CardAfterBlack::enterRow(std::int64_t r, bool replacing) {
    const std::span<const S> card = mAhead.samples<S>(0);
    const auto channels = std::size_t(mCard.SamplesPerPixel);
    const std::size_t slot = std::size_t(r % mSlots);
    if (mRawScan) {
        const GreenExtremes e = channels == 4 ? scanGreenRow<S, 4>(card) : scanGreenRow<S, 3>(card);
        mRawScan->add(double(e.max), double(e.min), [&] { return e.firstMax; });
    }
    // The rows that leave hold the slot: their sums leave with their own black.
    if (replacing) {
        for (int c = Red; c <= Blue; ++c) {
            if (!smooths(c))
                continue;
            Plane& plane = mPlanes[c];
            const std::uint16_t* old = plane.ring.data() + slot * mWidth;
            for (std::size_t x = 0; x < mWidth; ++x)
                plane.columnSums[x] -= value(c, old[x], blackAt(r, x, c));
        }
    }
    const S* dark = nullptr;
    std::size_t darkChannels = 0;
    if (!mDarkRing.empty()) {
        dark = mAhead.samples<S>(1).data();
        darkChannels = std::size_t(mBlack->dark->SamplesPerPixel);
        blackOfRow<S>(dark, darkChannels, 0,
                      std::span<std::uint16_t>(mDarkRing).subspan(slot * mWidth * 3, mWidth * 3));
    }
    for (int c = Red; c <= Blue; ++c) {
        if (!smooths(c))
            continue;
        Plane& plane = mPlanes[c];
        if (mRadius == 0) {
            levelsAboveBlack<S>(card.data(), channels, dark, darkChannels, mBlack ? mBlack->level : 0,
                                std::size_t(c), mLight ? mLight->tables[std::size_t(c)].get() : nullptr,
                                mBlack != nullptr, plane.levels);
            continue;
        }
        std::uint16_t* ring = plane.ring.data() + slot * mWidth;
        for (std::size_t x = 0; x < mWidth; ++x) {
            const std::uint16_t w = card[x * channels + std::size_t(c)];
            ring[x] = w;
            plane.columnSums[x] += value(c, w, blackAt(r, x, c));
        }
    }
}

void CardAfterBlack::enter(std::int64_t r, bool replacing) {
    mAhead.advance(r);
    if (mCard.sixteenBit())
        enterRow<std::uint16_t>(r, replacing);
    else
        enterRow<std::uint8_t>(r, replacing);
}

void CardAfterBlack::advance() {
    const std::int64_t y = mNext;
    if (mRadius == 0) {
        enter(y, false);
        ++mNext;
        return;
    }
    const auto r = std::int64_t(mRadius);
    const std::int64_t firstRow = std::max<std::int64_t>(0, y - r);
    const std::int64_t lastRow = std::min(mHeight - 1, y + r);
    // Once the window is full the row that leaves holds the slot the row that
    // enters takes; near the bottom rows only leave.
    const bool leaving = firstRow > 0;
    if (leaving && mRead <= lastRow) {
        enter(mRead++, true);
    } else if (leaving) {
        const std::int64_t gone = firstRow - 1;
        for (int c = Red; c <= Blue; ++c) {
            if (!smooths(c))
                continue;
            Plane& plane = mPlanes[c];
            const std::uint16_t* old = plane.ring.data() + std::size_t(gone % mSlots) * mWidth;
            for (std::size_t x = 0; x < mWidth; ++x)
                plane.columnSums[x] -= value(c, old[x], blackAt(gone, x, c));
        }
    }
    for (; mRead <= lastRow; ++mRead)
        enter(mRead, false);
    mRows = lastRow - firstRow + 1;
    ++mNext;
    for (int c = Red; c <= Blue; ++c) {
        if (!smooths(c))
            continue;
        Plane& plane = mPlanes[c];
        windowSums(plane.columnSums, mRadius, mPrefix, plane.sums);
        if (mLight)
            scaledWindowMeans(plane.sums, mRows, mRadius, kLightScale, plane.levels);
        else
            windowMeans(plane.sums, mRows, mRadius, plane.levels);
    }
}

BlackFigures measureAfterBlack(TiffFile& card, const BlackLevel& black, int radius,
                               std::optional<int> referenceRadius, const FileLight* light,
                               const std::function<void(std::int64_t)>& rowDone, LevelScan* raw) {
    BlackFigures figures;
    LevelScan scan;
    if (radius == 0 && !light) {
        // Each pixel's own level in codes: the extremes straight from the rows, in integers.
        const bool dark = black.dark != nullptr;
        RowsAhead ahead(dark ? std::vector<TiffFile*>{&card, black.dark.get()}
                             : std::vector<TiffFile*>{&card});
        const auto channels = std::size_t(card.SamplesPerPixel);
        const std::size_t darkChannels = dark ? std::size_t(black.dark->SamplesPerPixel) : 0;
        const auto width = std::size_t(card.ImageWidth);
        for (std::int64_t y = 0; y < card.ImageHeight; ++y) {
            ahead.advance(y);
            GreenExtremes after, own;
            if (card.sixteenBit())
                greenExtremesAboveBlack<std::uint16_t>(ahead.samples<std::uint16_t>(0).data(), channels,
                                                       dark ? ahead.samples<std::uint16_t>(1).data()
                                                            : nullptr,
                                                       darkChannels, black.level, width, after, own);
            else
                greenExtremesAboveBlack<std::uint8_t>(ahead.samples<std::uint8_t>(0).data(), channels,
                                                      dark ? ahead.samples<std::uint8_t>(1).data() : nullptr,
                                                      darkChannels, black.level, width, after, own);
            scan.add(double(after.max), double(after.min), [&] { return after.firstMax; });
            if (raw)
                raw->add(double(own.max), double(own.min), [&] { return own.firstMax; });
            if (rowDone)
                rowDone(y);
        }
    } else {
        CardAfterBlack levels(card, &black, radius, false, light);
        levels.scanRawGreen(raw);
        for (std::int64_t y = 0; y < card.ImageHeight; ++y) {
            levels.advance();
            const LevelExtremes e = levelExtremes(levels.levels(CardAfterBlack::Green));
            scan.add(e.max, e.min, [&] { return e.firstMax; });
            if (rowDone)
                rowDone(y);
        }
    }
    figures.max = scan.max();
    figures.min = scan.min();
    figures.x = scan.x();
    figures.y = scan.y();
    if (!referenceRadius)
        return figures;
    // The square's mean is the window's of that radius at the brightest pixel.
    CardAfterBlack square(card, &black, *referenceRadius, true, light);
    for (std::int64_t y = 0; y <= figures.y; ++y)
        square.advance();
    const auto x = std::size_t(figures.x);
    figures.reference =
        ReferenceColour{square.levels(CardAfterBlack::Red)[x], square.levels(CardAfterBlack::Green)[x],
                        square.levels(CardAfterBlack::Blue)[x]};
    return figures;
}

} // namespace korvane
