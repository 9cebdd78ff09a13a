#include "Cli.h"

#include "Commands.h"

#include "base/Messages.h"
#include "tiff/IoError.h"

#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <ostream>

namespace korvane::cli {

namespace {

// 0, or the signal that asked the run to stop. Written by the signal handler
// while --jobs workers read it: it must be a lock-free atomic.
std::atomic<int> gCancel{0};
static_assert(std::atomic<int>::is_always_lock_free);

// GNU's form, which help2man turns into the manual page's synopsis.
constexpr const char* kUsageText =
    "Usage: korvane-cli analyze [--json] [--smooth RADIUS] [--colour] [--map FILE.png [--map-width N]] "
    "WHITE.tif\n"
    "  or:  korvane-cli equalize --white WHITE.tif --out DIR [OPTION]... [--] SUBJECT...\n"
    "  or:  korvane-cli card --out MASTER.tif [--median] [--overwrite] [--json] [--] SHOT...\n"
    "  or:  korvane-cli COMMAND --help\n"
    "  or:  korvane-cli --help | --version\n";

constexpr const char* kDescription =
    "Equalize lens and light falloff in TIFF images.\n"
    "\n"
    "analyze measures a white card: its size and depth, its brightest green\n"
    "level and where it lies, and its darkest level, and warns of a hot pixel,\n"
    "noise that lifts the target, overexposed pixels and specks on the card,\n"
    "each a line \"Warning: ...\"\n"
    "after the report. With --map it also draws the card's tone map into a PNG\n"
    "file: the card as the window's preview samples it, its green levels from\n"
    "200 up in eleven colour bands, and a legend of the bands' lowest levels.\n"
    "With --colour it reports the card's reference colour (the mean of each\n"
    "channel over 33 x 33 pixels around the brightest green) and how far its\n"
    "colour strays from it, warns of a cast beyond 2 %, and with --map draws\n"
    "where the card is too red, cyan, blue or yellow into FILE_colour.png.\n"
    "\n"
    "equalize writes a corrected copy of each SUBJECT into DIR, named after it\n"
    "with _eq.tif, lifting every pixel by the factor by which the white card\n"
    "falls short of the target level there. With --colour each channel has a\n"
    "factor of its own that brings the pixel to the card's reference colour,\n"
    "which corrects a colour cast too; red and blue may go down.\n"
    "\n"
    "card combines 2 to 64 shots of one white card, moved a little between\n"
    "them, into a master card: per red, green and blue sample their mean\n"
    "(rounded, halves up) or with --median their median, the alpha of the\n"
    "first shot, every other byte as the first shot has it. It warns, a line\n"
    "\"Warning: ...\" each, of a shot whose mean green lies more than 2 % from\n"
    "the first's.\n";

constexpr const char* kFooter =
    "Options take their value as --out DIR or --out=DIR, short ones as -o DIR or\n"
    "-oDIR. An option may be given once. After -- every argument is a subject,\n"
    "even one that starts with a dash.\n"
    "\n"
    "Reports: each written or skipped subject is a line on standard output;\n"
    "each failure is a line \"korvane-cli: FILE: MESSAGE\" on standard error,\n"
    "followed by a summary (\"12 written, 1 failed, 2 skipped\"). --quiet keeps\n"
    "the failures only. A written subject's line tells the largest factor the\n"
    "card called for and the share of its red, green and blue samples that the\n"
    "correction sent to the top value (\"written out/a_eq.tif — lifted up to\n"
    "× 1.52, 0.3 % of samples clipped\"); a sample at the top already does not\n"
    "count. --max-clipped fails a subject that would clip more, and writes nothing\n"
    "for it.\n"
    "\n"
    "JSON: analyze --json prints one object: file, width, height, bits, max,\n"
    "min, x, y, warnings, and map (the PNG written) or mapError; or file,\n"
    "error and code. With --smooth also smooth (the radius) and target, and max, min and\n"
    "target may have decimals. With --colour also reference ([red, green,\n"
    "blue]), redSpread and blueSpread ([smallest, largest] ratio to the\n"
    "reference's), and colourMap. warnings is an array of objects with code\n"
    "(hot-pixel, noise, overexposed, specks or colour-cast), message, pixels and x, y (the\n"
    "first such pixel), hot-pixel and noise also with max (the bright pixel's\n"
    "level), level (the mean of its surroundings) and percent (how far above it\n"
    "lies), overexposed with level (the top level). Warnings do not change the\n"
    "exit status.\n"
    "equalize --json prints one object a line per\n"
    "subject, in the order given: subject, output, status (written, failed,\n"
    "skipped or cancelled), code (a stable name of the problem, not when\n"
    "written; the README lists them) and message (null when written), for a corrected\n"
    "subject lift, clipped (a count) and clippedPercent (with --colour also\n"
    "lowest, the smallest factor), then a last line\n"
    "{\"summary\": {\"written\": N, \"failed\": N, \"skipped\": N, \"cancelled\": N}}.\n"
    "A run that cannot start prints {\"folder\": ..., \"error\": ..., \"code\": ...}.\n"
    "A name that is not valid UTF-8 shows U+FFFD for each byte that is not, and\n"
    "its exact bytes follow in base64 under the same key with \"_base64\"\n"
    "appended (file_base64, subject_base64, output_base64).\n"
    "\n"
    "card prints \"MASTER.tif: median of 5 shots\" and a line \"Warning: ...\" per\n"
    "shot exposed unlike the first; card --json prints one object: output,\n"
    "shots (their count), method (mean or median) and warnings, each with code\n"
    "(exposure), message, shot (its place, from 1) and file; or output, error\n"
    "and code, with shot and file when a shot is at fault.\n"
    "\n"
    "Exit status: 0 nothing failed, 1 a subject failed (or the white card could\n"
    "not be analyzed, or the master card not written, or the report could not\n"
    "be written), 2 usage error or unusable white card or shot, 3 the run could\n"
    "not start (equalize's output folder cannot be made), 130 cancelled with\n"
    "Ctrl+C (143 by SIGTERM, 129 by SIGHUP).";

const std::array<Command, 3> kCommands = {{
    {"analyze",
     "Measure a white card: its size and depth, its brightest green level and where it lies, and its "
     "darkest level; warn of a hot pixel, noise, overexposed pixels and specks.",
     defineAnalyze},
    {"equalize",
     "Write a corrected copy of each SUBJECT into DIR, named after it with _eq.tif, lifting every pixel by "
     "the factor by which the white card falls short of the target level there.",
     defineEqualize},
    {"card",
     "Combine 2 to 64 shots of one white card into a master card, by the mean of each sample or its "
     "median; warn of a shot exposed unlike the first.",
     defineCard},
}};

// The whole story in one text, for --help and the manual page: the usage,
// then each command's options as CLI11 describes them.
std::string fullHelp(const CLI::App& app) {
    CLI::Formatter formatter;
    formatter.column_width(26);
    std::string text = std::string(kUsageText) + kDescription;
    for (const Command& c : kCommands) {
        const CLI::App* command = app.get_subcommand(c.name);
        text += "\nOptions of " + command->get_name() + ":\n";
        for (const CLI::Option* option : command->get_options())
            if (option != command->get_help_ptr())
                text += formatter.make_option(option, option->get_positional());
    }
    text += "\nOther options:\n";
    for (const CLI::Option* option : app.get_options())
        text += formatter.make_option(option, false);
    return text + "\n" + app.get_footer() + "\n";
}

int dispatch(const std::vector<std::string>& args, const Context& context) {
    CLI::App app("Equalize lens and light falloff in TIFF images.", "korvane-cli");
    // On Windows CLI11 would take "/name" for an option; there it is a path
    // from the drive's root, and korvane-cli's options start with dashes
    // everywhere. Set before the subcommands, which inherit it.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("korvane-cli ") + KORVANE_VERSION);
    app.footer(kFooter);
    app.require_subcommand(1);
    app.get_formatter()->column_width(26);

    std::vector<std::pair<CLI::App*, CommandRun>> defined;
    for (const Command& c : kCommands) {
        CLI::App* command = app.add_subcommand(c.name, c.summary);
        defined.emplace_back(command, c.define(*command));
    }
    // "korvane-cli help" as many tools take it.
    CLI::App* helpCommand = app.add_subcommand("help", "")->group("");

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        if (app.get_subcommands().empty())
            context.out << fullHelp(app);
        else
            context.out << app.help();
        return kOk;
    } catch (const CLI::CallForVersion& e) {
        context.out << e.what() << "\n";
        return kOk;
    } catch (const CLI::ParseError& e) {
        context.err << "korvane-cli: " << printable(e.what()) << "\n"
                    << kUsageText << "Try 'korvane-cli --help' for more information.\n";
        return kUsage;
    }

    try {
        if (helpCommand->parsed()) {
            context.out << fullHelp(app);
            return kOk;
        }
        for (const auto& [command, runCommand] : defined)
            if (command->parsed())
                return runCommand(context);
        return kUsage;
    } catch (const IoError& e) {
        context.err << "korvane-cli: " << printable(e.what()) << "\n";
        return kFailed;
    }
}

} // namespace

std::span<const Command> commands() { return kCommands; }

LeftoversRemoved removeLeftovers(const std::filesystem::path& folder, const Context& context) {
    // A temporary file nobody has written to for this long, and that nobody
    // holds locked, is a leftover of a run that was killed: no run in work
    // leaves its file alone for minutes.
    constexpr std::chrono::minutes kLeftoverAge{15};
    const LeftoversRemoved leftovers = removeLeftoverTemporaries(folder, kLeftoverAge);
    if (leftovers.files > 0) {
        context.err << "korvane-cli: " << msg::removedLeftovers(leftovers.files, leftovers.bytes) << "\n";
        context.err.flush();
    }
    return leftovers;
}

CLI::Validator wholeNumber(long long low, long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) {
            long long value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
                return "needs a whole number from " + range + ", not \"" + text + "\"";
            return std::string();
        },
        "N");
}

bool cancelRequested() noexcept { return gCancel.load(std::memory_order_relaxed) != 0; }

int cancelledExit() noexcept {
    const int signal = gCancel.load(std::memory_order_relaxed);
    return signal == SIGINT || signal == 0 ? int(kCancelled) : 128 + signal;
}

void requestCancel(int signal) noexcept { gCancel.store(signal, std::memory_order_relaxed); }

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0
// when none does (a stray byte, a cut-short or overlong sequence, a surrogate,
// beyond U+10FFFF).
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    auto escape = [&](std::size_t i, std::size_t n) {
        for (std::size_t k = i; k < i + n; ++k) {
            const auto byte = static_cast<unsigned char>(text[k]);
            result += "\\x";
            result += kHex[byte >> 4];
            result += kHex[byte & 15];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t n = utf8Length(text, i);
        if (n == 0) {
            // Not UTF-8: the byte as it is, which no terminal acts on.
            escape(i, 1);
            ++i;
        } else if (n == 2 && static_cast<unsigned char>(c) == 0xC2 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control (U+0080 to U+009F): some terminals act on them.
            escape(i, 2);
            i += 2;
        } else if (n > 1 || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) {
            result.append(text, i, n);
            i += n;
        } else {
            if (c == '\n')
                result += "\\n";
            else if (c == '\t')
                result += "\\t";
            else if (c == '\r')
                result += "\\r";
            else
                escape(i, 1);
            ++i;
        }
    }
    return result;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
    gCancel.store(0, std::memory_order_relaxed);
    const int code = dispatch(args, {out, err, showProgress});
    // A report that did not reach its reader (a full disk, a closed pipe) is
    // a failure, even when every file was written.
    out.flush();
    if (!out) {
        err << "korvane-cli: " << msg::kReportNotWritten << "\n";
        err.flush();
        return code == kOk ? int(kFailed) : code;
    }
    return code;
}

} // namespace korvane::cli
