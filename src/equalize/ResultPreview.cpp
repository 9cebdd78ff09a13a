/*
 * Builds a reduced picture of an image from rows handed over one at a time. The constructor fixes
 * the picture's size and the row and column steps; addRow() then picks the samples by them. Rows
 * must come in ascending order from row 0, since a counter places them.
 */
#include "ResultPreview.h"

#include <algorithm>
#include <cmath>

namespace korvane {

ResultPreview::ResultPreview(const TiffFile& subject, int canvasWidth, int canvasHeight)
    : mPixelStep(std::max<std::int64_t>(subject.BytesPerPixel, 1)), mSixteenBit(subject.sixteenBit()),
      mLittleEndian(subject.LittleEndian) {
    if (subject.ImageWidth <= 0 || subject.ImageHeight <= 0)
        return;
    const double width = double(subject.ImageWidth);
    const double height = double(subject.ImageHeight);
    const double scale = std::min(std::min(double(canvasWidth) / width, double(canvasHeight) / height), 1.0);
    mPicture = Picture(int(width * scale), int(scale * height));
    if (mPicture.isNull())
        return;
    // Rounding may offer more samples than the picture holds: 1000 columns on 300 give step 3 and
    // 334 samples, so addRow() stops at the picture's width.
    mColumnStep = std::max<std::int64_t>(1, std::int64_t(std::round(width / double(mPicture.width()))));
    mByteStep = mPixelStep * mColumnStep;
    mRowStep = std::max<std::int64_t>(1, std::int64_t(std::round(height / double(mPicture.height()))));
}

void ResultPreview::addRow(std::int64_t row, std::span<const std::uint8_t> bytes, bool draw) {
    if (mPicture.isNull() || row % mRowStep != 0)
        return;
    // Counted before the draw test, so that a row not drawn leaves its line free and later rows
    // keep theirs.
    const std::int64_t y = mRowCounter++;
    if (!draw || y >= mPicture.height())
        return;
    const std::int64_t size = std::int64_t(bytes.size());
    int x = 0;
    for (std::int64_t o = 0; o + mPixelStep <= size && x < mPicture.width(); o += mByteStep, ++x) {
        const std::uint8_t* p = bytes.data() + o;
        if (mSixteenBit)
            mPicture.setPixel(x, int(y), int(decodeU16(p, mLittleEndian) / 257.0),
                              int(decodeU16(p + 2, mLittleEndian) / 257.0),
                              int(decodeU16(p + 4, mLittleEndian) / 257.0));
        else
            mPicture.setPixel(x, int(y), p[0], p[1], p[2]);
    }
}

} // namespace korvane
