#include "Progress.h"

#include <cmath>
#include <ostream>

namespace korvane::cli {

std::string timeLeftText(double seconds) {
    const auto s = std::int64_t(std::ceil(seconds));
    if (s < 60)
        return std::to_string(s) + " s left";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s left";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min left";
}

ProgressLine::ProgressLine(std::ostream& err, bool shown, std::size_t total)
    : mErr(err), mShown(shown), mTotal(total), mStart(Clock::now()) {}

void ProgressLine::subject(std::size_t index, std::string name) {
    mIndex = index;
    mName = std::move(name);
}

void ProgressLine::start(std::int64_t rows) {
    mRows = rows;
    mPercent = -1;
}

void ProgressLine::row(std::int64_t row) {
    if (!mShown || mRows <= 0)
        return;
    const int percent = int((row + 1) * 100 / mRows);
    if (percent == mPercent)
        return;
    mPercent = percent;
    // Files count alike: a batch is mostly of one camera's images.
    const double done = (double(mIndex) + double(row + 1) / double(mRows)) / double(mTotal);
    const double elapsed = std::chrono::duration<double>(Clock::now() - mStart).count();
    mErr << "\r[" << mIndex + 1 << "/" << mTotal << "] " << mName << " " << percent << " %";
    // The first second says too little about the rest.
    if (elapsed >= 1.0 && done > 0)
        mErr << "  " << timeLeftText(elapsed * (1.0 - done) / done);
    mErr << "\033[K" << std::flush;
}

void ProgressLine::clear() {
    if (mShown && mPercent >= 0)
        mErr << "\r\033[K" << std::flush;
    mPercent = -1;
}

} // namespace korvane::cli
