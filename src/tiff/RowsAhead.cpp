#include "RowsAhead.h"

#include "Threads.h"

#include "base/ByteOrder.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace korvane {

namespace {
// Enough rows a slot that handing a slot over costs little next to reading
// it, few enough that all slots stay small.
constexpr std::size_t kSlotBytes = 512 * 1024;
constexpr std::size_t kMostRowsPerSlot = 64;
// A slot of many images (the shots of a master card) holds fewer rows, so
// that memory grows with the number of images times a row or two, not a
// slot's worth of rows each. Two images never reach the limit: each has at
// most kSlotBytes a slot.
constexpr std::size_t kMostSlotBytes = 1024 * 1024;
} // namespace

std::size_t RowsAhead::mostReadAtOnce(std::size_t bytesPerRow) noexcept {
    return std::clamp<std::size_t>(kSlotBytes / std::max<std::size_t>(bytesPerRow, 1), 1, kMostRowsPerSlot) *
           bytesPerRow;
}

RowsAhead::RowsAhead(std::vector<TiffFile*> images, bool oneRowARead) : mOneRowARead(oneRowARead) {
    std::size_t widest = 1;
    std::size_t allRows = 0; // one row of every image
    for (TiffFile* file : images) {
        Image image;
        image.file = file;
        image.stream = file->imagefile->duplicate();
        image.stream->setLittleEndian(file->LittleEndian);
        image.reader = std::make_unique<RowReader>(*file, *image.stream);
        image.bytesPerRow = std::size_t(file->BytesPerRow);
        image.wordsPerRow = (image.bytesPerRow + 1) / 2;
        widest = std::max(widest, image.bytesPerRow);
        allRows += image.wordsPerRow * 2;
        mImages.push_back(std::move(image));
    }
    mHeight = images.empty() ? 0 : images.front()->ImageHeight;
    mRowsPerSlot = std::clamp<std::size_t>(kSlotBytes / widest, 1, kMostRowsPerSlot);
    mRowsPerSlot =
        std::min(mRowsPerSlot, std::max<std::size_t>(kMostSlotBytes / std::max<std::size_t>(allRows, 1), 1));
    mRowsPerSlot = std::min<std::size_t>(mRowsPerSlot, std::size_t(std::max<std::int64_t>(mHeight, 1)));
    for (Image& image : mImages)
        image.rows =
            std::make_unique_for_overwrite<std::uint16_t[]>(kSlots * mRowsPerSlot * image.wordsPerRow);
    // Without a thread of its own (the system has none to give), the rows
    // are read when they are asked for.
    mReader = tryStartThread([this] { read(); });
}

RowsAhead::~RowsAhead() {
    {
        const std::lock_guard<std::mutex> hold(mLock);
        mStopping = true;
    }
    mChanged.notify_all();
    if (mReader.joinable())
        mReader.join();
}

// The slot's rows of each image at once: one read where they lie one after
// another in the file, instead of one a row. Rows padded to whole words are
// not one after another in the slot, and are read row by row.
bool RowsAhead::fillAtOnce(std::size_t slot, std::int64_t first, std::int64_t count) {
    try {
        for (Image& image : mImages) {
            if (image.wordsPerRow * 2 != image.bytesPerRow)
                return false;
            const std::span<std::uint16_t> words(image.rows.get() + slot * mRowsPerSlot * image.wordsPerRow,
                                                 std::size_t(count) * image.wordsPerRow);
            if (image.file->sixteenBit())
                image.reader->readRows(first, words);
            else
                image.reader->readRows(first, asBytes(words));
        }
        return true;
    } catch (...) {
        return false; // read once more row by row, which finds the first row that fails
    }
}

void RowsAhead::fill(std::size_t slot, std::int64_t first) {
    const std::int64_t count = std::min<std::int64_t>(std::int64_t(mRowsPerSlot), mHeight - first);
    std::int64_t done = 0;
    std::exception_ptr error;
    if (!mOneRowARead && fillAtOnce(slot, first, count)) {
        done = count;
    } else {
        try {
            for (; done < count; ++done)
                for (Image& image : mImages) {
                    TiffFile& file = *image.file;
                    const std::span<std::uint16_t> words(
                        image.rows.get() + (slot * mRowsPerSlot + std::size_t(done)) * image.wordsPerRow,
                        image.wordsPerRow);
                    if (file.sixteenBit())
                        image.reader->read(first + done, words.first(image.bytesPerRow / 2));
                    else
                        image.reader->read(first + done, asBytes(words).first(image.bytesPerRow));
                }
        } catch (...) {
            error = std::current_exception();
        }
    }
    const std::lock_guard<std::mutex> hold(mLock);
    mSlotFirst[slot] = first;
    mSlotCount[slot] = done;
    mSlotError[slot] = error;
    ++mFilled;
}

void RowsAhead::read() {
    for (std::size_t n = 0; std::int64_t(n * mRowsPerSlot) < mHeight; ++n) {
        {
            std::unique_lock<std::mutex> hold(mLock);
            mChanged.wait(hold, [&] { return mStopping || mFilled - mReleased < kSlots; });
            if (mStopping)
                return;
        }
        fill(n % kSlots, std::int64_t(n * mRowsPerSlot));
        mChanged.notify_all();
        if (mSlotError[n % kSlots])
            return;
    }
}

void RowsAhead::advance(std::int64_t row) {
    if (mHolding) {
        if (row < mSlotFirst[mSlot] + mSlotCount[mSlot]) {
            mRow = row;
            return;
        }
        if (mSlotError[mSlot])
            std::rethrow_exception(mSlotError[mSlot]);
    }
    {
        std::unique_lock<std::mutex> hold(mLock);
        if (mHolding) {
            ++mReleased;
            mHolding = false;
            mChanged.notify_all();
        }
        if (!mReader.joinable() && mFilled == mReleased) {
            hold.unlock();
            fill(mReleased % kSlots, row);
            hold.lock();
        }
        mChanged.wait(hold, [&] { return mFilled > mReleased; });
        mSlot = mReleased % kSlots;
        mHolding = true;
    }
    if (row < mSlotFirst[mSlot] || row >= mSlotFirst[mSlot] + mSlotCount[mSlot]) {
        if (mSlotError[mSlot])
            std::rethrow_exception(mSlotError[mSlot]);
        throw std::logic_error("RowsAhead: rows are asked for in order");
    }
    mRow = row;
}

} // namespace korvane
