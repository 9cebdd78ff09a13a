#pragma once

#include "Light.h"
#include "base/WindowKernels.h"
#include "tiff/RowsAhead.h"
#include "tiff/TiffFile.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// The white card's green with each sample replaced by the mean of the
// (2R+1) x (2R+1) window around it, restricted to the pixels inside the
// image: the sum of the window's green samples divided by their count, in
// double. A dust speck or a hot pixel then moves the factors of its
// neighbourhood a little instead of its own pixel a lot.
//
// Yields the rows one after another, top first, reading the card row by row
// through its open stream, each row once and only when a window first needs
// it: it keeps the green of the last 2R+1 rows and a running sum per column,
// so its memory grows with the width and R, never with the height, and the
// work per pixel does not grow with R. Radius 0 gives the card's own green.
// With colour, red and blue are smoothed the same way beside green, each
// with a ring and sums of its own.
class SmoothedCard {
public:
    // The channels a colour card smooths, by their place in a pixel.
    enum Channel { Red = 0, Green = 1, Blue = 2 };

    // Requires an accepted card with at least one pixel, its strips checked
    // (StripProblem() or StripsProblem()) and its stream open; card must
    // outlive this object. The rows are read ahead on another thread,
    // through a stream of its own on the card's file.
    // With light, the windows are of each sample's light as the card's
    // curves give it (sums in light, kLightScale), and so are the means.
    SmoothedCard(TiffFile& card, int radius, bool colour = false, const FileLight* light = nullptr);

    // Moves to the next row (row() tells which), from row 0: its window
    // sums, without their means. Requires a row left. Throws IoError when a
    // read fails.
    void advance();
    // The means of that row, valid until the next advance().
    std::span<const double> means() { return means(Green); }
    // Those of one channel; red and blue require a colour card.
    std::span<const double> means(Channel channel);
    // advance(), then means().
    std::span<const double> next() {
        advance();
        return means();
    }

    // The row that advance() reached last, counted from 0.
    std::int64_t row() const noexcept { return mNext - 1; }
    // The card's own green samples of that row.
    std::span<const std::uint16_t> green() const noexcept { return green(row()); }
    // Those of row r, one of the rows its windows span (row() - radius() to
    // row() + radius(), within the card).
    std::span<const std::uint16_t> green(std::int64_t r) const noexcept;
    // The sum of each window of that row, and how many rows its windows span:
    // a window at column x holds rows() * windowColumns(x, radius(), width).count() samples.
    std::span<const std::int64_t> sums(Channel channel = Green) const noexcept {
        return mPlanes[channel].sums;
    }
    // The sum of each column over the rows those windows span.
    std::span<const std::int64_t> columnSums() const noexcept { return mPlanes[Green].columnSums; }
    std::int64_t rows() const noexcept { return mRows; }
    std::size_t radius() const noexcept { return mRadius; }

private:
    // One channel's window: its samples of the rows in the window, row r in
    // slot r % mSlots, its column sums, window sums and means.
    struct Plane {
        std::vector<std::uint16_t> ring;
        std::vector<std::int64_t> columnSums;
        std::vector<std::int64_t> sums;
        std::vector<double> means;
        const std::vector<std::int64_t>* weights = nullptr; // each level's light, in light
    };

    // Reads row r into its slot of the rings and its samples into the column
    // sums, in place of the row that held the slot (replacing) or in an
    // empty slot.
    void enter(std::int64_t r, bool replacing);
    // Whether the channel is smoothed: green always, red and blue for colour.
    bool smooths(int channel) const noexcept { return mColour || channel == Green; }

    TiffFile& mCard;
    std::size_t mRadius;
    std::size_t mWidth;
    std::int64_t mHeight;
    std::int64_t mSlots; // rows a ring holds: 2R+1, or the height when smaller
    bool mColour;
    Plane mPlanes[3]; // by Channel; red and blue stay empty without colour
    std::vector<std::int64_t> mPrefix;
    std::int64_t mNext = 0; // the row advance() moves to
    std::int64_t mRead = 0; // rows read so far
    std::int64_t mRows = 0;
    RowsAhead mAhead; // the card's rows, read ahead on a thread of their own
};

} // namespace korvane
