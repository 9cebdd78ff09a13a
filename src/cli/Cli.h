#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace korvane::cli {

// Exit codes of korvane-cli.
enum Exit : int {
    kOk = 0,          // nothing failed: every subject written or skipped
    kFailed = 1,      // a subject failed, or the white card could not be analyzed
    kUsage = 2,       // bad arguments, or a white card that cannot be used
    kCannotStart = 3, // the run could not start: its output folder cannot be made
    kCancelled = 130  // Ctrl+C, as shells report an interrupted command; SIGTERM
                      // gives 143 and SIGHUP 129, 128 + the signal's number
};

// The width help is wrapped at when the output is not a terminal, and the
// narrowest and widest it is ever wrapped at.
inline constexpr int kDefaultWidth = 80;
inline constexpr int kNarrowestWidth = 40;
inline constexpr int kWidestWidth = 200;

// Runs korvane-cli with its arguments (without the program name). Paths are
// UTF-8. Results (text lines or JSON) go to out; failures, usage errors, the
// closing summary and the progress line go to err. The progress line is drawn
// only when showProgress is true. Help is wrapped at width columns (kept
// within kNarrowestWidth and kWidestWidth).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress,
        int width = kDefaultWidth);

// The width help is wrapped at: COLUMNS when it holds a number, else the
// terminal's width when standard output is one (terminalColumns, 0 when
// not), else kDefaultWidth.
int helpWidth(const char* columns, int terminalColumns);

// Asks a run in progress to stop after the current row, for the signal given
// (SIGINT, SIGTERM or SIGHUP), which sets the exit status; safe in a signal
// handler.
void requestCancel(int signal) noexcept;

// A name or message as a report line may show it: control characters, a
// newline among them, are written as escapes (\n, \t, \xHH), so that a file
// name cannot fake a line of its own; C1 controls (U+0080 to U+009F) and
// every byte that is not part of valid UTF-8 as \xHH of each byte, since
// some terminals act on them.
std::string printable(const std::string& text);

} // namespace korvane::cli
