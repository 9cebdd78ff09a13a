#pragma once

// A black level under every sample (a sensor's offset, veiling flare), taken
// away from the card and the subjects before the correction: one level for
// every sample, or a dark frame's, pixel by pixel.

#include "Light.h"
#include "base/Kernels.h"
#include "base/Problem.h"
#include "tiff/RowsAhead.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

struct BlackLevel {
    // One level in the files' own codes, or
    std::uint32_t level = 0;
    // a dark frame (the lens capped, the same exposure): open and checked,
    // RGB or RGBA, its alpha ignored. Rows are read through streams of their
    // own, so one frame serves every job of a run.
    std::shared_ptr<TiffFile> dark;
};

// Whether dark can serve as the dark frame of an image of this size and
// depth: none, or dark-mismatch with what differs.
Problem darkMismatch(const TiffFile& dark, std::int64_t width, std::int64_t height, std::int64_t bits);

// The card's levels after the black, row by row from the top: w' = max(w -
// b, 0) of each pixel's own sample (radius 0), or the mean of w' over the
// (2R + 1)-pixel square around it, cut off at the card's edges (the integer
// sum over the count, in double). In light the level is W' = max(D(w) -
// D(b), 0) by the card's curves, and the windows sum each as round(W' x
// 2^40). Without a black (black null) these are the card's own levels, as
// SmoothedCard gives them.
//
// Memory grows with the width and R, never with the height: it keeps the
// card's samples (and the dark frame's) of the rows its windows span, and a
// running sum per column. It also gives the black of each row it reached,
// for the subject's row at the same place.
class CardAfterBlack {
public:
    enum Channel { Red = 0, Green = 1, Blue = 2 };

    // Requires an accepted card with at least one pixel and its stream open,
    // and a dark frame of its size and depth; both must outlive this.
    // Throws IoError when a stream cannot be duplicated.
    CardAfterBlack(TiffFile& card, const BlackLevel* black, int radius, bool colour,
                   const FileLight* light = nullptr);

    // Moves to the next row, from row 0. Throws IoError when a read fails.
    void advance();
    std::int64_t row() const noexcept { return mNext - 1; }
    // That row's levels of one channel (green, and with colour red and blue).
    std::span<const double> levels(Channel channel) const noexcept { return mPlanes[channel].levels; }
    // That row's black: red, green and blue of each pixel, in the card's codes.
    std::span<const std::uint16_t> black() const noexcept;
    bool hasBlack() const noexcept { return mBlack != nullptr; }
    // Also scans the card's own green for its extremes into raw, as each row
    // is read: the card's figures without a pass of their own.
    void scanRawGreen(LevelScan* raw) noexcept { mRawScan = raw; }

private:
    struct Plane {
        std::vector<std::uint16_t> ring; // the card's samples of the rows in the windows
        std::vector<std::int64_t> columnSums;
        std::vector<std::int64_t> sums;
        std::vector<double> levels;
    };
    bool smooths(int channel) const noexcept { return mColour || channel == Green; }
    // The value a sample adds to the sums: w', or W' x 2^40 rounded.
    std::int64_t value(int channel, std::uint32_t w, std::uint32_t b) const noexcept;
    double level(int channel, std::uint32_t w, std::uint32_t b) const noexcept;
    void enter(std::int64_t r, bool replacing);
    template <typename S> void enterRow(std::int64_t r, bool replacing);
    std::uint32_t blackAt(std::int64_t r, std::size_t x, int channel) const noexcept;

    TiffFile& mCard;
    const BlackLevel* mBlack;
    const FileLight* mLight;
    std::size_t mRadius;
    std::size_t mWidth;
    std::int64_t mHeight;
    std::int64_t mSlots;
    bool mColour;
    Plane mPlanes[3];
    std::vector<std::uint16_t> mDarkRing;  // red, green and blue of each pixel, a slot a row
    std::vector<std::uint16_t> mFlatBlack; // one row of the one level
    std::vector<std::int64_t> mPrefix;
    std::int64_t mNext = 0;
    std::int64_t mRead = 0;
    std::int64_t mRows = 0;
    LevelScan* mRawScan = nullptr;
    RowsAhead mAhead;
};

// The card's figures after the black: the extremes of its green levels
// (CardAfterBlack's), where the brightest first lies, and with colour the
// reference: the mean of each channel's levels over the (2 referenceRadius +
// 1)-pixel square around there, cut off at the edges.
struct BlackFigures {
    double max = 0.0;
    double min = 0.0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::optional<ReferenceColour> reference;
};

// The figures after the black of an open, checked card, in codes or (with
// light) in light, its levels smoothed with radius; with raw the card's own
// green extremes too, from the same reads. rowDone hears of each row of
// each pass. Throws IoError.
BlackFigures measureAfterBlack(TiffFile& card, const BlackLevel& black, int radius,
                               std::optional<int> referenceRadius, const FileLight* light,
                               const std::function<void(std::int64_t)>& rowDone, LevelScan* raw = nullptr);

} // namespace korvane
