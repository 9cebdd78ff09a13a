/*
 * Runs the korvane-cli command line: it turns arguments into one command's run and that run into
 * an exit code. The entry point clears the cancel flag, clamps the help width and hands over to a
 * dispatcher, which registers a table of commands with CLI11, parses, then prints help or calls
 * the function that the chosen command's definition returned. The rest serves those commands:
 * option validators that check and store numbers during the parse, a process-wide cancel flag set
 * from a signal and polled by the work, and an escaper that makes text fit for a terminal.
 */
#include "Cli.h"

#include "Commands.h"
#include "Help.h"

#include "base/Messages.h"
#include "tiff/IoError.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

namespace korvane::cli {

namespace {

// 0, or the signal that asked the run to stop. Written by the signal handler
// while --jobs workers read it: it must be a lock-free atomic.
std::atomic<int> gCancel{0};
static_assert(std::atomic<int>::is_always_lock_free);

// One entry a command: name, argument pattern, summary, description, example and the function that
// defines its options. dispatch registers the entries in this order and looks them up by name. The
// array size must match the entries, since a missing one would be value-initialised and still
// registered.
const std::array<Command, 5> kCommands = {{
    {"analyze", "[OPTION]... WHITE.tif", "Measure a white card and warn of its faults",
     "Measure a white card, RGB or greyscale: its size and depth, its brightest green level and where it "
     "lies, and its darkest level; warn of a hot pixel, noise that lifts the target, overexposed pixels "
     "and specks, a line \"Warning: ...\" each. --map draws its tone map, --colour its reference colour "
     "and how far its colour strays from it, --linear its profile, its tone curves and its figures in "
     "light, --black and --dark its figures after a black level.",
     "korvane-cli analyze --map white-map.png samples/white.tif", defineAnalyze},
    {"equalize", "(-w WHITE.tif | --cards CARDS) -o DIR [OPTION]... [--] SUBJECT...",
     "Correct photographs against a white card",
     "Write a corrected copy of each SUBJECT, RGB or greyscale, into DIR, named after it with _eq.tif, "
     "lifting every pixel by the factor by which the white card falls short of the target level there; "
     "with --colour each channel has a factor of its own, with --linear the factors apply to light, "
     "through each file's ICC profile; --black or --dark takes a black level away first, --max-gain holds "
     "every factor to a largest gain. A line a subject on standard output, failures and a summary on "
     "standard error.",
     "korvane-cli equalize --white samples/white.tif --out corrected samples/subjects/*.tif", defineEqualize},
    {"card", "-o MASTER.tif [OPTION]... [--] SHOT...", "Combine shots of a white card into a master card",
     "Combine 2 to 64 shots of one white card, moved a little between them, into a master card: the mean "
     "of each red, green and blue sample (of greyscale shots, each grey), or its median; alpha and every "
     "other byte as the first shot has them. Warns of a shot whose mean green lies more than 2 % from the "
     "first's. --normalise brings each shot to the first's exposure first, --reject K leaves out of each "
     "mean the samples that lie far from their median, a speck or a shadow in one shot.",
     "korvane-cli card --median --out master.tif samples/shots/*.tif", defineCard},
    {"check", "[OPTION]... [--] IMAGE...", "Measure how even shots of a uniform target are",
     "Measure how even each IMAGE, a shot of a uniform target (a white card, a grey board), is: the mean "
     "light of each cell of an N x N grid, its non-uniformity ((brightest - darkest) / brightest), its "
     "delta L* and its colour spread (none for a greyscale image), compared with the limits given and "
     "with published guidelines' levels. With --white each IMAGE is first corrected in memory exactly as "
     "equalize with the same options writes it, and nothing is written. Samples count in light through "
     "the file's ICC profile (or --profile), else as code values. With --map, a picture of each grid. A "
     "block an image on standard output, failures on standard error.",
     "korvane-cli check --white samples/white.tif samples/white.tif", defineCheck},
    {"cards", "[--json] DIR", "List the white cards of a folder that equalize --cards chooses from",
     "List the white cards directly in DIR (files named .tif or .tiff whose tags can be read) with their "
     "size, depth, Make, Model, LensModel, FocalLength, FNumber and date, the files refused with the "
     "reason, and the cards that share one setting, of which equalize --cards tells apart only by date "
     "and name.",
     "korvane-cli cards samples", defineCards},
}};

// Exact, case-sensitive search. The pointer leads into the static table, so it stays valid, and is
// null for a name that is not there, "help" included.
const Command* commandNamed(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Works in two stages, each with its own error handling: parsing, whose failures give kUsage, then
// help or the command itself, where an IoError gives kFailed. Other exceptions from a command pass
// through to the caller.
int dispatch(const std::vector<std::string>& args, const Context& context, int width) {
    CLI::App app("Equalize lens and light falloff in TIFF images.", "korvane-cli");
    // On Windows CLI11 would take "/name" for an option; there it is a path
    // from the drive's root, and korvane-cli's options start with dashes
    // everywhere. Set before the subcommands, which inherit it.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("korvane-cli ") + KORVANE_VERSION);
    // Exactly one subcommand: a bare "korvane-cli" becomes a ParseError and so ends in kUsage with
    // the hint.
    app.require_subcommand(1);

    // Pairs each subcommand with the function its definition returned, so that the one parsed can
    // be found and run afterwards. The pointers belong to app, which outlives this vector's use.
    std::vector<std::pair<CLI::App*, CommandRun>> defined;
    for (const Command& c : kCommands) {
        CLI::App* command = app.add_subcommand(c.name, c.summary);
        defined.emplace_back(command, c.define(*command));
    }
    // "korvane-cli help [COMMAND]" as many tools take it; "help --all" is
    // the text the manual page is made from.
    CLI::App* helpCommand = app.add_subcommand("help", "")->group("");
    // CLI11 keeps references to these two and fills them during the parse, so they must live at
    // least as long as that.
    std::string helpTopic;
    bool helpAll = false;
    helpCommand->add_option("COMMAND", helpTopic);
    helpCommand->add_flag("--all", helpAll);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // The command met on the command line, or null when there was none or it was help. Leaving
    // help out matters: the callers dereference commandNamed's result, and help has no entry in
    // the table. It also works after a parse that threw midway, because CLI11 notes a subcommand
    // before it parses its options.
    const auto inUse = [&]() -> const CLI::App* {
        for (const CLI::App* command : app.get_subcommands())
            if (command != helpCommand)
                return command;
        return nullptr;
    };
    // CallForHelp and CallForVersion derive from ParseError, so their handlers must stand before
    // the general one, or asking for help would be reported as a usage error.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        if (const CLI::App* command = inUse())
            context.out << commandHelp(*commandNamed(command->get_name()), *command, width);
        else
            context.out << shortHelp(kCommands, width);
        return kOk;
    } catch (const CLI::CallForVersion& e) {
        context.out << e.what() << "\n";
        return kOk;
    } catch (const CLI::ParseError& e) {
        // Null when the mistake came before any command was named; the hint is then the general
        // one instead of the command's own.
        const CLI::App* command = inUse();
        context.err << "korvane-cli: " << printable(usageProblem(e, app, command)) << "\n"
                    << usageHint(kCommands, command ? commandNamed(command->get_name()) : nullptr, width);
        return kUsage;
    }

    try {
        if (helpCommand->parsed()) {
            // --all wins over a topic given beside it.
            if (helpAll) {
                context.out << manualHelp(kCommands, app, width);
            } else if (helpTopic.empty()) {
                context.out << shortHelp(kCommands, width);
            } else if (const Command* topic = commandNamed(helpTopic)) {
                // get_subcommand throws for an unknown name, but each table entry was registered
                // above, so a topic found in the table is found here too.
                context.out << commandHelp(*topic, *app.get_subcommand(topic->name), width);
            } else {
                // Also reached by "help help", as help is not in the table.
                context.err << "korvane-cli: "
                            << printable("no command '" + helpTopic + "': " + commandNames(kCommands)) << "\n"
                            << usageHint(kCommands, nullptr, width);
                return kUsage;
            }
            return kOk;
        }
        for (const auto& [command, runCommand] : defined)
            if (command->parsed())
                return runCommand(context);
        // A fallback: the parse already refuses a command line without a subcommand.
        return kUsage;
    } catch (const IoError& e) {
        context.err << "korvane-cli: " << printable(e.what()) << "\n";
        return kFailed;
    }
}

} // namespace

// A view of the static table, valid for the life of the program; nothing is copied.
std::span<const Command> commands() { return kCommands; }

LeftoversRemoved removeLeftovers(const std::filesystem::path& folder, const Context& context) {
    // A temporary file nobody has written to for this long, and that nobody
    // holds locked, is a leftover of a run that was killed: no run in work
    // leaves its file alone for minutes.
    constexpr std::chrono::minutes kLeftoverAge{15};
    // Age alone does not decide; the file must also be unlocked, so a slow run keeps its file.
    const LeftoversRemoved leftovers = removeLeftoverTemporaries(folder, kLeftoverAge);
    if (leftovers.files > 0) {
        context.err << "korvane-cli: " << msg::removedLeftovers(leftovers.files, leftovers.bytes) << "\n";
        context.err.flush();
    }
    return leftovers;
}

// Both bounds are allowed. The validator follows CLI11's convention: an empty string accepts, any
// other is the error message. It checks the text without changing it. With bounds 2 and 64, "2"
// and "64" pass, while "65", "+5", "5x" and an empty text are refused.
CLI::Validator wholeNumber(long long low, long long high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) {
            long long value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            // ptr != end catches trailing characters: "5x" parses as 5 and stops at the x. A
            // number too large for long long sets ec, so it is refused and does not wrap.
            if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
                return "needs a whole number from " + range + ", not \"" + text + "\"";
            return std::string();
        },
        "N");
}

namespace {

// A number of 0 or more as it was written, or nullopt when the text is not
// one: a decimal number, no sign, no spaces, no hex, no "nan".
std::optional<double> parseNonNegative(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars ignores the locale: "2.5" is read whole everywhere, while "2,5" stops at the
    // comma and is refused. It takes exponents, so "2e1" is 20, and also "inf" and "nan", which
    // the isfinite test turns away.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // "-0" reads as a number of 0 or more, but no sign is what was meant.
    if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end || !std::isfinite(value) ||
        value < 0)
        return std::nullopt;
    return value;
}

// An option whose value is a number of 0 or more, up to most when most is
// not negative, parsed once into store while CLI11 checks it; need says
// what it needs.
CLI::Option* addNonNegative(CLI::App& command, const std::string& name, double least, double most,
                            std::function<void(double)> store, const std::string& help, std::string need,
                            const char* kind) {
    // The option has no variable bound to it: the check itself hands the value over. store
    // therefore runs during the parse, possibly before a later option makes that parse fail, and
    // whatever it refers to must still exist then.
    return command.add_option(name, help)
        ->check(CLI::Validator(
            [store = std::move(store), need = std::move(need), least, most](std::string& text) {
                const std::optional<double> value = parseNonNegative(text);
                // Both bounds are inclusive. need ends with an opening quote that this line
                // closes: "0.5" given to addGain yields: needs a gain of 1 or more, not "0.5".
                if (!value || *value < least || (most >= 0 && *value > most))
                    return need + text + "\"";
                store(*value);
                return std::string();
            },
            kind));
}

} // namespace

// store receives the percentage as written, 5 for "5" and not 0.05. A negative most lifts the
// upper bound: "120" is refused with most at 100 and accepted with -1.
CLI::Option* addPercent(CLI::App& command, const std::string& name, double most,
                        std::function<void(double)> store, const std::string& help) {
    return addNonNegative(command, name, 0, most, std::move(store), help,
                          most >= 0 ? "needs a percentage from 0 to 100, not \""
                                    : "needs a percentage of 0 or more, not \"",
                          "PERCENT");
}

// The -1 means no upper bound, so any finite number from 0 up is taken.
CLI::Option* addNumber(CLI::App& command, const std::string& name, std::function<void(double)> store,
                       const std::string& help) {
    return addNonNegative(command, name, 0, -1, std::move(store), help, "needs a number of 0 or more, not \"",
                          "NUMBER");
}

// The lower bound is 1 here: "1" passes, "0.99" does not.
CLI::Option* addGain(CLI::App& command, const std::string& name, std::function<void(double)> store,
                     const std::string& help) {
    return addNonNegative(command, name, 1, -1, std::move(store), help, "needs a gain of 1 or more, not \"",
                          "GAIN");
}

// Relaxed order is enough, because the flag announces no other data that a worker would have to
// see along with it.
bool cancelRequested() noexcept { return gCancel.load(std::memory_order_relaxed) != 0; }

int cancelledExit() noexcept {
    // Read once, so that the test and the result use the same signal even if another arrives in
    // between.
    const int signal = gCancel.load(std::memory_order_relaxed);
    // Follows the shell's convention of 128 plus the signal number: SIGTERM, 15, gives 143. SIGINT
    // has the program's own code, as has 0, when no signal was recorded.
    return signal == SIGINT || signal == 0 ? int(kCancelled) : 128 + signal;
}

// Does nothing but a lock-free store, which a signal handler may do. A later signal replaces an
// earlier one, and 0 would read as no request.
void requestCancel(int signal) noexcept { gCancel.store(signal, std::memory_order_relaxed); }

namespace {

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0
// when none does (a stray byte, a cut-short or overlong sequence, a surrogate,
// beyond U+10FFFF).
std::size_t utf8Length(const std::string& text, std::size_t i) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would compare
    // as negative. i must lie within the text.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out, as they could start nothing but overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F
        // would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // The same for four bytes: 0xF0 0x90 starts at U+10000, and 0xF4 0x8F ends at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    // The size test must come first, as it keeps at(i + 1) inside the text. The bytes E2 82 at the
    // end of a text need a third byte and give 0.
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    return length;
}

} // namespace

// Keeps well-formed, visible UTF-8 and writes control characters and broken bytes as escapes, so
// the result is itself valid UTF-8 on one line. It cannot be undone: a backslash is copied as it
// is, so a newline and a backslash followed by n come out alike.
std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    auto escape = [&](std::size_t i, std::size_t n) {
        for (std::size_t k = i; k < i + n; ++k) {
            // Unsigned, or a negative char would index outside kHex. 0x1B becomes \x1B: 1 from the
            // high half, 11 and so B from the low.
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
            // Visible ASCII and longer sequences are copied whole. The C1 test has to come before
            // this branch, which would otherwise let those two-byte controls through.
            result.append(text, i, n);
            i += n;
        } else {
            // What is left is one byte, below 0x20 or 0x7F.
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

// Takes the width from columns if that is wholly a positive number, else from terminalColumns if
// positive, else kDefaultWidth. columns may be null. The result is not limited here; run clamps
// it.
int helpWidth(const char* columns, int terminalColumns) {
    int width = 0;
    if (columns && *columns) {
        const char* end = columns + std::strlen(columns);
        const auto [ptr, ec] = std::from_chars(columns, end, width);
        // from_chars has already stored 100 for "100x", so the partial value must be cleared for
        // the fallback to apply.
        if (ec != std::errc() || ptr != end)
            width = 0;
    }
    if (width <= 0)
        width = terminalColumns > 0 ? terminalColumns : kDefaultWidth;
    return width;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress,
        int width) {
    // The flag outlives a run: a signal left from an earlier one in the same process would stop
    // this one too.
    gCancel.store(0, std::memory_order_relaxed);
    const int code =
        dispatch(args, {out, err, showProgress}, std::clamp(width, kNarrowestWidth, kWidestWidth));
    // A report that did not reach its reader (a full disk, a closed pipe) is
    // a failure, even when every file was written.
    out.flush();
    // A stream's failure state stays set, so this one test covers each earlier write. The flush
    // has to come first, since buffered text may fail only then.
    if (!out) {
        err << "korvane-cli: " << msg::kReportNotWritten << "\n";
        err.flush();
        // Replaces only a success; a usage error or a cancelled run keeps its own code.
        return code == kOk ? int(kFailed) : code;
    }
    return code;
}

} // namespace korvane::cli
