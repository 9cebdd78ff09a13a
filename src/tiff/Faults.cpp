#include "Faults.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace korvane {

namespace faults {
namespace {
Plan gPlan;
std::int64_t gWritten = 0;
// Every read of every thread notes its size here (--jobs reads on several).
std::atomic<std::size_t> gLargestRead{0};
} // namespace

void set(const Plan& plan) noexcept {
    gPlan = plan;
    gWritten = 0;
    gLargestRead = 0;
}

std::size_t largestRead() noexcept { return gLargestRead.load(std::memory_order_relaxed); }

void noteRead(std::size_t bytes) noexcept {
    std::size_t largest = gLargestRead.load(std::memory_order_relaxed);
    while (bytes > largest &&
           !gLargestRead.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
    }
}

void clear() noexcept { set(Plan{}); }

std::size_t writeAllowance(std::size_t wanted) noexcept {
    if (gPlan.writeBytesBeforeError < 0)
        return wanted;
    const std::int64_t left = gPlan.writeBytesBeforeError - gWritten;
    const std::size_t allowed = left <= 0 ? 0 : (std::int64_t(wanted) < left ? wanted : std::size_t(left));
    gWritten += std::int64_t(allowed);
    return allowed;
}

int writeError() noexcept {
    if (gPlan.writeError)
        return gPlan.writeError;
#ifdef _WIN32
    // The file layer reports Windows error codes here, where 28 (ENOSPC
    // elsewhere) reads "The printer is out of paper".
    return ERROR_DISK_FULL;
#else
    return ENOSPC;
#endif
}
int syncError() noexcept { return gPlan.syncError; }
int closeError() noexcept { return gPlan.closeError; }
int renameError() noexcept { return gPlan.renameError; }
bool threadRefused() noexcept { return gPlan.refuseThreads; }
void slowSync() noexcept {
    if (gPlan.syncMilliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(gPlan.syncMilliseconds));
}
std::uint64_t classicTiffEnd() noexcept {
    return gPlan.classicTiffEnd != 0 ? gPlan.classicTiffEnd : 0xFFFFFFFFu;
}
} // namespace faults

} // namespace korvane
