#pragma once

#include "StripRows.h"
#include "TiffFile.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace korvane {

// Reads the rows of one or more images of the same height in step, a few
// rows ahead of their user, on a thread of its own: the system copies (or
// the codec decodes) the next rows while the caller works on the last ones.
// Each row is read where the image's strips put it (RowReader), in the
// image's byte order, and handed over in the machine's; memory stays a few
// hundred kilobytes an image whatever the height, and for many images at
// most three slots of 1 MB, or three rows of each image where one row of all
// is more.
//
// The rows are read through streams of its own on the images' open files:
// the images' streams keep their positions, and several RowsAhead may read
// one file at once. The TiffFiles must not change while it reads; the
// destructor stops the reading and waits for it. Rows are asked for in order.
class RowsAhead {
public:
    // Requires accepted images with open streams whose strips were checked.
    // Throws IoError when a stream cannot be duplicated. With oneRowARead
    // every read is a single row (RowReader::read), for a pass that promises
    // to read no more than a row at a time.
    explicit RowsAhead(std::vector<TiffFile*> images, bool oneRowARead = false);
    ~RowsAhead();
    RowsAhead(const RowsAhead&) = delete;
    RowsAhead& operator=(const RowsAhead&) = delete;

    // Waits until row is read, rows before it being given up; rethrows the
    // IoError or EndOfFile of a failed read of it.
    void advance(std::int64_t row);
    // The samples of image k's row last advanced to: S is std::uint8_t for
    // 8-bit images and std::uint16_t for 16-bit ones.
    template <typename S> std::span<const S> samples(std::size_t image) const;

    // The largest single read of an image whose rows are bytesPerRow long: a
    // slot's rows lie one after another and are read at once, so that a
    // system call carries many rows, yet never more than this.
    static std::size_t mostReadAtOnce(std::size_t bytesPerRow) noexcept;

private:
    struct Image {
        TiffFile* file = nullptr;
        std::unique_ptr<BinaryStream> stream;
        std::unique_ptr<RowReader> reader;
        std::size_t bytesPerRow = 0;
        std::size_t wordsPerRow = 0; // storage per row, in 16-bit words
        // Every slot's rows, one after another; left unset, since every row is
        // read before it is handed over.
        std::unique_ptr<std::uint16_t[]> rows;
    };
    // Reads the rows from first into slot, or as many as can be read and the
    // error that stopped it.
    void fill(std::size_t slot, std::int64_t first);
    bool fillAtOnce(std::size_t slot, std::int64_t first, std::int64_t count);
    void read();

    static constexpr std::size_t kSlots = 3;
    std::vector<Image> mImages;
    std::int64_t mHeight = 0;
    std::size_t mRowsPerSlot = 1;
    bool mOneRowARead = false;

    // Slot s holds rows [mSlotFirst[s], mSlotFirst[s] + mSlotCount[s]); the
    // reader fills slots in turn, the user empties them in the same turn.
    std::int64_t mSlotFirst[kSlots] = {};
    std::int64_t mSlotCount[kSlots] = {};
    std::exception_ptr mSlotError[kSlots];
    std::size_t mFilled = 0;   // slots filled so far, counted from the start
    std::size_t mReleased = 0; // slots given back so far
    bool mStopping = false;
    std::mutex mLock;
    std::condition_variable mChanged;

    std::size_t mSlot = 0; // the user's slot
    std::int64_t mRow = -1;
    bool mHolding = false; // the user holds slot mSlot
    std::thread mReader;
};

template <typename S> std::span<const S> RowsAhead::samples(std::size_t image) const {
    const Image& i = mImages[image];
    const std::uint16_t* row = i.rows.get() + mSlot * mRowsPerSlot * i.wordsPerRow +
                               std::size_t(mRow - mSlotFirst[mSlot]) * i.wordsPerRow;
    if constexpr (sizeof(S) == 2)
        return {row, i.bytesPerRow / 2};
    else
        return {reinterpret_cast<const std::uint8_t*>(row), i.bytesPerRow};
}

} // namespace korvane
