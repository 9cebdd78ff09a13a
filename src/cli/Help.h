#pragma once

// korvane-cli's help and its usage errors, both made from the table of
// commands and the options each command defines: the short help lists the
// commands, a command's help its synopsis, its options and an example, and
// a usage error is told in Korvane's words, never the option parser's.

#include "Commands.h"

#include <CLI/CLI.hpp>

#include <span>
#include <string>
#include <string_view>

namespace korvane::cli {

// text laid out in lines of at most width columns, broken between words:
// each line of text is a paragraph, and the lines a paragraph is broken into
// after its first start with indent spaces. A word longer than a line stands
// alone on one.
std::string wrapText(std::string_view text, int width, int indent = 0);

// korvane-cli --help: the usage, the commands one line each, the exit status
// and where to read more.
std::string shortHelp(std::span<const Command> commands, int width);

// korvane-cli COMMAND --help: its synopsis, what it does, its options each
// with its range and default, and an example.
std::string commandHelp(const Command& command, const CLI::App& defined, int width);

// Everything for the manual page (help2man): the synopsis of every command,
// the list of commands, and every command's options under a heading of its own.
std::string manualHelp(std::span<const Command> commands, const CLI::App& app, int width);

// A usage error in Korvane's words, from what the parser threw and what it
// had parsed: "--overwrite given twice", "equalize needs --white WHITE.tif".
// command is the command in use, or nullptr before one was named.
std::string usageProblem(const CLI::ParseError& error, const CLI::App& app, const CLI::App* command);

// The commands' names as a list people read: "analyze, equalize, card or check".
std::string commandNames(std::span<const Command> commands);

// The usage line of one command, or of every command when command is nullptr,
// and where to read more: what follows a usage error.
std::string usageHint(std::span<const Command> commands, const Command* command, int width);

} // namespace korvane::cli
