#pragma once

#include "base/Picture.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <span>

namespace korvane {

// The picture of a corrected image, built from the rows as they pass on their
// way to the disk: every row step-th row from row 0 and every column
// step-th pixel, without a second pass over the file.
class ResultPreview {
public:
    // For a subject as OpenTIFF() described it and a canvas of the given size.
    ResultPreview(const TiffFile& subject, int canvasWidth, int canvasHeight);

    // Hands over corrected row i in the file's byte order. A preview row is
    // drawn only when draw is true, but counted either way.
    void addRow(std::int64_t row, std::span<const std::uint8_t> bytes, bool draw);

    const Picture& picture() const noexcept { return mPicture; }
    Picture takePicture() noexcept { return std::move(mPicture); }

private:
    Picture mPicture;
    std::int64_t mColumnStep = 1;
    std::int64_t mByteStep = 1;
    std::int64_t mRowStep = 1;
    std::int64_t mPixelStep = 3;
    std::int64_t mRowCounter = 0;
    bool mSixteenBit = false;
    bool mLittleEndian = false;
};

} // namespace korvane
