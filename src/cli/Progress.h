#pragma once

// The progress line on a terminal: the file in work, its place in the batch,
// its progress and the time the batch still needs, drawn over itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace korvane::cli {

// "2 min 5 s left": what a person waiting wants to know, not a precise figure.
std::string timeLeftText(double seconds);

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // Draws nothing unless shown; total: the subjects of the batch.
    ProgressLine(std::ostream& err, bool shown, std::size_t total);

    // The subject at index (from 0) is next, under a printable name.
    void subject(std::size_t index, std::string name);
    // Its correction starts, with rows rows.
    void start(std::int64_t rows);
    // Row row (from 0) is written: "[3/120] a.tif 45 %  2 min 10 s left".
    void row(std::int64_t row);
    // Takes the line off the screen, for a report line or the end.
    void clear();

private:
    std::ostream& mErr;
    bool mShown;
    std::size_t mTotal;
    Clock::time_point mStart;
    std::size_t mIndex = 0;
    std::string mName;
    std::int64_t mRows = 0;
    int mPercent = -1; // the percentage on the screen; -1 when nothing is
};

} // namespace korvane::cli
