#pragma once

// Helpers that take parts of the work of a row or of a block of rows, so that
// work that looks up or sorts every sample uses more than one core for one
// image. run() hands each helper a part and does one itself; it returns when
// all are done. A helper the system refuses leaves its part to the caller.
// A hand-over costs a helper's wake-up: the parts must be worth it.

#include "tiff/RowsAhead.h"
#include "tiff/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

// The cores one image's rows are spread over: a few, since each part's
// hand-over costs, and the rest of the machine may run other subjects.
inline std::size_t rowCores() noexcept {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// The rows a block of an image holds from row first: blockRows, or those
// left at the bottom.
inline std::size_t rowsOfBlock(std::int64_t first, std::int64_t height, std::int64_t blockRows) noexcept {
    return std::size_t(std::min(blockRows, height - first));
}

// Reads a block's rows through ahead: for each row of [first, first +
// rows), asks cancel() (true stops there, and this returns false), advances
// ahead to it and calls take(r), r its place in the block.
template <typename Cancel, typename Take>
bool readBlockRows(RowsAhead& ahead, std::int64_t first, std::size_t rows, Cancel&& cancel, Take&& take) {
    for (std::size_t r = 0; r < rows; ++r) {
        if (cancel())
            return false;
        ahead.advance(first + std::int64_t(r));
        take(r);
    }
    return true;
}

class RowParts {
public:
    explicit RowParts(std::size_t helpers) {
        for (std::size_t k = 0; k < helpers; ++k) {
            std::thread helper = tryStartThread([this, k] { work(k + 1); });
            if (!helper.joinable())
                break;
            mHelpers.push_back(std::move(helper));
        }
    }
    ~RowParts() {
        {
            const std::lock_guard<std::mutex> hold(mLock);
            mStopping = true;
        }
        mChanged.notify_all();
        for (std::thread& helper : mHelpers)
            helper.join();
    }
    RowParts(const RowParts&) = delete;
    RowParts& operator=(const RowParts&) = delete;

    std::size_t parts() const noexcept { return mHelpers.size() + 1; }

    // part(k) for k = 0 .. parts() - 1, at once.
    void run(const std::function<void(std::size_t)>& part) {
        if (mHelpers.empty()) {
            part(0);
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(mLock);
            mPart = &part;
            mLeft = mHelpers.size();
            ++mRound;
        }
        mChanged.notify_all();
        part(0);
        std::unique_lock<std::mutex> hold(mLock);
        mChanged.wait(hold, [&] { return mLeft == 0; });
        mPart = nullptr;
    }

private:
    void work(std::size_t k) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* part = nullptr;
            {
                std::unique_lock<std::mutex> hold(mLock);
                mChanged.wait(hold, [&] { return mStopping || mRound != seen; });
                if (mStopping)
                    return;
                seen = mRound;
                part = mPart;
            }
            (*part)(k);
            {
                const std::lock_guard<std::mutex> hold(mLock);
                --mLeft;
            }
            mChanged.notify_all();
        }
    }

    std::vector<std::thread> mHelpers;
    std::mutex mLock;
    std::condition_variable mChanged;
    const std::function<void(std::size_t)>* mPart = nullptr;
    std::size_t mLeft = 0;
    std::uint64_t mRound = 0;
    bool mStopping = false;
};

} // namespace korvane
