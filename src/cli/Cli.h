#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace korvane::cli {

// Exit codes of korvane-cli.
enum Exit : int {
    kOk = 0,         // every subject written
    kFailed = 1,     // a subject failed, or the white card could not be analyzed
    kUsage = 2,      // bad arguments, or a white card that cannot be used
    kCancelled = 130 // Ctrl+C, as shells report an interrupted command
};

// Runs korvane-cli with its arguments (without the program name). Paths are
// UTF-8. Results go to out, errors and the progress bar to err; the progress
// bar is drawn only when showProgress is true.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress);

// Asks a run in progress to stop after the current row; safe in a signal handler.
void requestCancel() noexcept;

} // namespace korvane::cli
