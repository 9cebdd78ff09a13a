#pragma once

// Not for front ends: the file layer and the tests that prove it never loses
// a file include this.

#include <cstddef>
#include <cstdint>

namespace korvane {

// Failures that tests inject into the file layer, to prove that a full disk or
// a failing flush, close or rename never loses a file. A plan is set while
// nothing runs; the reads of several threads may be noted at once.
// Errors are numbered as the file layer reports them: errno values, and
// Windows error codes (GetLastError) on Windows.
namespace faults {
struct Plan {
    std::int64_t writeBytesBeforeError = -1; // -1: writes never fail
    int writeError = 0;                      // the error of the failing write (a full disk when 0)
    int syncError = 0;
    int closeError = 0;
    int renameError = 0;
    bool refuseThreads = false; // no new thread, as under a process limit
    int syncMilliseconds = 0;   // each flush to the disk takes this long, as on a slow disk
    // Where a classic TIFF's addresses end for the copy (0: at 4 GiB, as
    // the format has it), so that a copy that outgrows them needs no file
    // of 4 GiB.
    std::uint64_t classicTiffEnd = 0;
};
void set(const Plan& plan) noexcept;
void clear() noexcept;
// The largest single read since the last set() or clear(): proof for tests that
// a pass streams row by row instead of loading an image.
std::size_t largestRead() noexcept;

// Used by the file layer itself.
std::size_t writeAllowance(std::size_t wanted) noexcept;
void noteRead(std::size_t bytes) noexcept;
int writeError() noexcept;
int syncError() noexcept;
int closeError() noexcept;
int renameError() noexcept;
bool threadRefused() noexcept;
void slowSync() noexcept;
std::uint64_t classicTiffEnd() noexcept; // the last byte a classic TIFF's offsets reach
} // namespace faults

} // namespace korvane
