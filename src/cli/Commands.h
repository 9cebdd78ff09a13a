#pragma once

// korvane-cli's commands: each defines its options on its own CLI11
// subcommand and runs from the values parsed there. The dispatcher and the
// help both read the table.

#include "Cli.h"

#include <CLI/CLI.hpp>

#include "base/ToneCurve.h"
#include "equalize/Black.h"
#include "tiff/FileOps.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace korvane {
struct CardOptions;
}

namespace korvane::cli {

// Where a command reports.
struct Context {
    std::ostream& out;
    std::ostream& err;
    bool showProgress; // a progress line on err is wanted (a terminal)
};

// Runs a command whose options are parsed; returns the exit status.
using CommandRun = std::function<int(const Context&)>;

struct Command {
    const char* name;
    const char* synopsis; // what follows "korvane-cli NAME " in the usage line
    const char* summary;  // a few words, for the list of commands
    const char* about;    // what the command does, above its options
    const char* example;  // one command line that runs on the samples
    // Adds the command's options to its subcommand, bound to values of its
    // own, and returns what runs the command once they are parsed.
    CommandRun (*define)(CLI::App& command);
};

// analyze, equalize, card, check and cards, in the order the help lists them.
std::span<const Command> commands();

// The commands' definitions.
CommandRun defineAnalyze(CLI::App& command);
CommandRun defineEqualize(CLI::App& command);
CommandRun defineCard(CLI::App& command);
CommandRun defineCheck(CLI::App& command);
CommandRun defineCards(CLI::App& command);

// ---- Shared by the commands ----------------------------------------------------

// A flag may be given once: twice is more likely a slip than a wish.
inline CLI::Option* once(CLI::Option* option) {
    return option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A whole number from low to high, written as one ("1e3" and "12.0" are
// not): a check that names what the option needs.
CLI::Validator wholeNumber(long long low, long long high);

// A percentage option, parsed once into its typed value (store) while CLI11
// checks it: text that is not a percentage, or one above most (when most is
// not negative), is a usage error naming the option.
CLI::Option* addPercent(CLI::App& command, const std::string& name, double most,
                        std::function<void(double)> store, const std::string& help);
// The same for a number of 0 or more that is no percentage.
CLI::Option* addNumber(CLI::App& command, const std::string& name, std::function<void(double)> store,
                       const std::string& help);

// The same for a factor of 1 or more.
CLI::Option* addGain(CLI::App& command, const std::string& name, std::function<void(double)> store,
                     const std::string& help);

// A window wider than 1001 pixels evens out the falloff itself, not only the
// specks on the card.
inline constexpr int kMaxSmoothRadius = 500;

// --linear and --profile, which analyze and equalize share: the options
// bound to values, and the profile assumed for files without one.
struct LightOptions {
    bool linear = false;
    std::string profile; // empty: none assumed
};
void addLightOptions(CLI::App& command, LightOptions& options, const char* linearHelp);
// The profile --profile names, read and parsed; the problem when it cannot
// be used, with nothing assumed.
Problem assumedProfile(const LightOptions& options, std::shared_ptr<const ProfileCurves>& assumed);

// --black and --dark, which analyze, equalize and check share, and
// --max-gain of equalize and check: the options bound to values.
struct BlackOptions {
    std::optional<std::uint32_t> level; // --black
    std::string dark;                   // --dark; empty: none
    std::optional<double> maxGain;      // --max-gain
};
// Adds --black and --dark, and with gain --max-gain; each needs `needs`
// when one is given (check's --white).
void addBlackOptions(CLI::App& command, BlackOptions& options, bool gain, CLI::Option* needs = nullptr);
// The black the options name: none, the level, or the dark frame opened and
// checked; the dark frame's problem when it cannot be used, nothing set.
Problem blackOf(const BlackOptions& options, std::shared_ptr<const BlackLevel>& black);
class Reporter;
// What a card's analysis takes from the command line beyond its own options:
// the profile --profile assumes and the black of --black or --dark, into
// card. False when one cannot be used, the file at fault reported; the
// command then ends with kUsage.
bool cardInputs(const LightOptions& light, const BlackOptions& black, CardOptions& card, Reporter& reporter);

// With --black, the usage error when the level lies above the card's top or
// an image's depth is not the card's (without a card, the first image's),
// names as given; empty when there is none. A file whose header cannot be
// read is left to its own refusal.
std::string blackUsageProblem(const BlackOptions& options, const std::string& card,
                              const std::vector<std::string>& images);

// Removes what runs killed before left in the folder where a command
// writes, and says so on the error stream even when the command is asked to
// be quiet: space appears that the person did not free.
LeftoversRemoved removeLeftovers(const std::filesystem::path& folder, const Context& context);

// True once Ctrl+C, SIGTERM or SIGHUP asked the run to stop.
bool cancelRequested() noexcept;
// The exit status of a cancelled run: as shells report a command ended by
// that signal.
int cancelledExit() noexcept;

} // namespace korvane::cli
