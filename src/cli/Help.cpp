#include "Help.h"

#include <algorithm>
#include <vector>

namespace korvane::cli {

namespace {

// Where to read everything the help leaves out.
constexpr const char* kReadMore =
    "'korvane-cli COMMAND --help' gives a command's options. The manual tells the rest: man "
    "korvane-cli, and docs/ beside the README (once installed, /usr/share/doc/korvane/docs/).";

constexpr const char* kExitStatus =
    "Exit status: 0 nothing failed, 1 a file failed, 2 a usage error or a card or shot that cannot be "
    "used, 3 the output folder cannot be made, 130 cancelled (143 by SIGTERM, 129 by SIGHUP).";

constexpr const char* kAbout =
    "Equalize lens and light falloff in RGB and greyscale TIFF images against a white card.";

// Columns a piece of UTF-8 text takes: one a character ("×", "—" one each).
int columnsOf(std::string_view text) {
    int columns = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++columns;
    return columns;
}

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Words laid out from column `column` on in lines of at most width columns:
// a line that is full ends with lineEnd (which its width allows for) and the
// next starts indented by indent; without a line end after the last word.
std::string fillWords(std::string_view words, int width, int column, int indent, std::string_view lineEnd) {
    const int reserve = int(lineEnd.size());
    std::string text;
    bool first = true;
    for (const std::string_view word : wordsOf(words)) {
        const int size = columnsOf(word);
        if (!first && column + 1 + size + reserve > width) {
            text += std::string(lineEnd) + "\n" + std::string(std::size_t(indent), ' ');
            column = indent;
        } else if (!first) {
            text += ' ';
            ++column;
        }
        text += word;
        column += size;
        first = false;
    }
    return text;
}

// One paragraph laid out from column `column` on (what stands before it on
// its first line is the caller's), later lines indented; without a line end.
std::string fillParagraph(std::string_view paragraph, int width, int column, int indent) {
    std::string text;
    const std::size_t lead = paragraph.find_first_not_of(' ');
    if (lead != std::string_view::npos && column == 0) {
        // A paragraph that is indented keeps its indent on every line.
        indent += int(lead);
        text.append(lead, ' ');
        column = int(lead);
    }
    return text + fillWords(paragraph, width, column, indent, "");
}

// A command line in lines of at most width columns, broken as a shell reads
// it on: each line but the last ends with " \", the next indented by four more.
std::string fillCommand(std::string_view command, int width, int indent) {
    return std::string(std::size_t(indent), ' ') + fillWords(command, width, indent, indent + 4, " \\") +
           "\n";
}

// A list of rows, each a name and what it does beside it: the name indented
// by two, the text from column `at` on (on a line of its own when the name
// reaches it), wrapped there.
std::string rowOf(const std::string& name, std::string_view text, int width, int at) {
    std::string row = "  " + name;
    const int column = 2 + columnsOf(name);
    if (column + 2 > at) {
        row += "\n" + std::string(std::size_t(at), ' ');
        return row + fillParagraph(text, width, at, at) + "\n";
    }
    row.append(std::size_t(at - column), ' ');
    return row + fillParagraph(text, width, at, at) + "\n";
}

// An option as its row names it: "-w, --white WHITE.tif", "--json",
// "SUBJECT...".
std::string optionName(const CLI::Option& option) {
    if (option.get_positional()) {
        const std::string& text = option.get_option_text();
        // A value's kind (".tif") or a list ("...") follows the name.
        return option.get_name(true) + (text.empty() || text.front() == '.' ? text : "...");
    }
    std::string name;
    for (const std::string& s : option.get_snames())
        name += "-" + s + ", ";
    for (const std::string& l : option.get_lnames())
        name += "--" + l + ", ";
    name.resize(name.size() - 2);
    if (!option.get_option_text().empty())
        name += " " + option.get_option_text();
    return name;
}

// The options of a command as rows, its positional arguments last.
std::string optionRows(const CLI::App& defined, int width) {
    const int at = width >= 70 ? 26 : 22;
    std::string rows;
    for (const bool positional : {false, true})
        for (const CLI::Option* option : defined.get_options())
            if (option != defined.get_help_ptr() && option->get_positional() == positional) {
                std::string text = option->get_description();
                if (option->get_required() && !positional)
                    text += " (required)";
                rows += rowOf(optionName(*option), text, width, at);
            }
    return rows;
}

std::string usageLine(const Command& command) {
    return std::string("korvane-cli ") + command.name + " " + command.synopsis;
}

std::string commandRows(std::span<const Command> commands, int width) {
    std::string rows;
    for (const Command& c : commands)
        rows += rowOf(c.name, c.summary, width, 12);
    return rows;
}

// The usage lines as GNU writes them ("Usage: ...", then "  or:  ..."), which
// help2man turns into the manual page's synopsis.
std::string usageLines(const std::vector<std::string>& lines, int width) {
    std::string text;
    for (std::size_t k = 0; k < lines.size(); ++k)
        text += wrapText((k == 0 ? "Usage: " : "  or:  ") + lines[k], width, 7) + "\n";
    return text;
}

} // namespace

std::string wrapText(std::string_view text, int width, int indent) {
    std::string result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (start > 0)
            result += "\n";
        result += fillParagraph(text.substr(start, end - start), width, 0, indent);
        start = end + 1;
    }
    return result;
}

std::string shortHelp(std::span<const Command> commands, int width) {
    return usageLines({"korvane-cli COMMAND [OPTION]... FILE...", "korvane-cli COMMAND --help",
                       "korvane-cli --help | --version"},
                      width) +
           wrapText(kAbout, width) + "\n\nCommands:\n" + commandRows(commands, width) + "\n" +
           wrapText(kExitStatus, width) + "\n\n" + wrapText(kReadMore, width) + "\n";
}

std::string commandHelp(const Command& command, const CLI::App& defined, int width) {
    return usageLines({usageLine(command)}, width) + wrapText(command.about, width) + "\n\nOptions:\n" +
           optionRows(defined, width) + "\nExample:\n" + fillCommand(command.example, width, 2);
}

std::string manualHelp(std::span<const Command> commands, const CLI::App& app, int width) {
    std::vector<std::string> lines;
    for (const Command& c : commands)
        lines.push_back(usageLine(c));
    lines.push_back("korvane-cli COMMAND --help");
    lines.push_back("korvane-cli --help | --version");
    std::string text =
        usageLines(lines, width) + wrapText(kAbout, width) + "\n\nCommands:\n" + commandRows(commands, width);
    for (const Command& c : commands) {
        const CLI::App* defined = app.get_subcommand(c.name);
        // What the command does as a paragraph of its own, then its options
        // under a heading that help2man makes a section.
        text += "\n" + wrapText(std::string(c.name) + ": " + c.about, width) + "\n\nOptions of " + c.name +
                ":\n" + optionRows(*defined, width);
    }
    return text + "\n" + wrapText(kExitStatus, width) + "\n";
}

namespace {

// The name a message of the parser starts with, up to sep ("--jobs" of
// "--jobs: ..."), or an empty string when it starts with none.
std::string nameBefore(const std::string& what, const std::string& sep) {
    const std::size_t end = what.find(sep);
    if (end == std::string::npos || end == 0 || what.find(' ') < end)
        return {};
    return what.substr(0, end);
}

// The option of command (or of the program) that the parser names, or nullptr.
const CLI::Option* findOption(const CLI::App* command, const CLI::App& app, const std::string& name) {
    if (name.empty())
        return nullptr;
    for (const CLI::App* where : {command, &app})
        if (where)
            for (const CLI::Option* option : where->get_options())
                if (option->check_name(name) || option->get_name(true) == name || option->get_name() == name)
                    return option;
    return nullptr;
}

std::string timesText(std::size_t times) { return times == 2 ? "twice" : std::to_string(times) + " times"; }

std::string commandName(const CLI::App* command) {
    return command ? command->get_name() : std::string("korvane-cli");
}

} // namespace

std::string usageProblem(const CLI::ParseError& error, const CLI::App& app, const CLI::App* command) {
    const std::string what = error.what();
    const std::string named = command ? command->get_name() + " " : std::string();
    // An option given more often than once.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        const std::string name = nameBefore(what, ": ");
        const CLI::Option* option = findOption(command, app, name);
        if (option && what.find("At Most") != std::string::npos) {
            if (option->get_positional())
                return named + "takes one " + optionName(*option) + ", not " +
                       std::to_string(option->count());
            return name + " given " + timesText(option->count());
        }
        if (option)
            return name + " needs a value (" + option->get_option_text() + ")";
    }
    if (!command) {
        // Before a command was named: none, or a word that names none.
        const std::vector<std::string> extra = app.remaining();
        if (extra.empty())
            return "no command given: " + commandNames(commands());
        if (extra.front().empty() || extra.front().front() != '-')
            return "no command '" + extra.front() + "': " + commandNames(commands());
        return "no option " + extra.front().substr(0, extra.front().find('=')) +
               " before a command: " + commandNames(commands());
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error)) {
        const std::string name = nameBefore(what, " is required");
        const CLI::Option* option = name.empty() ? nullptr : findOption(command, app, name);
        if (option && option->get_positional())
            return named + "needs " +
                   (option->get_option_text() == "..." ? "at least one " + option->get_name(true)
                                                       : optionName(*option));
        if (option)
            return named + "needs " + name + " " + option->get_option_text();
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        const std::vector<std::string> extra = (command ? *command : app).remaining();
        const std::string first = extra.empty() ? std::string() : extra.front();
        if (!command)
            return "no option " + first.substr(0, first.find('='));
        if (!first.empty() && first.front() == '-' && first != "-")
            return command->get_name() + " has no option " + first.substr(0, first.find('='));
        return command->get_name() + " does not take '" + first + "' (one argument too many)";
    }
    if (const auto* excludes = dynamic_cast<const CLI::ExcludesError*>(&error)) {
        (void)excludes;
        const std::string first = nameBefore(what, " excludes ");
        const std::string second = what.substr(std::min(what.size(), first.size() + 10));
        if (!first.empty())
            return second + " and " + first + " cannot be given together";
    }
    if (dynamic_cast<const CLI::RequiresError*>(&error)) {
        const std::string first = nameBefore(what, " requires ");
        if (!first.empty())
            return first + " needs " + what.substr(first.size() + 10);
    }
    if (dynamic_cast<const CLI::ValidationError*>(&error)) {
        // The checks are Korvane's own: the option's name, then what it needs.
        const std::string name = nameBefore(what, ": ");
        if (!name.empty())
            return name + " " + what.substr(name.size() + 2);
        return what;
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error)) {
        const std::string name = nameBefore(what, ": ");
        if (!name.empty())
            return name + " takes no value";
    }
    return "the command line of " + commandName(command) + " cannot be read";
}

std::string commandNames(std::span<const Command> commands) {
    std::string names;
    for (std::size_t k = 0; k < commands.size(); ++k)
        names += std::string(k == 0 ? "" : k + 1 == commands.size() ? " or " : ", ") + commands[k].name;
    return names;
}

std::string usageHint(std::span<const Command> commands, const Command* command, int width) {
    if (command)
        return usageLines({usageLine(*command)}, width) + "Try 'korvane-cli " + command->name +
               " --help' for more information.\n";
    std::vector<std::string> lines;
    for (const Command& c : commands)
        lines.push_back(usageLine(c));
    return usageLines(lines, width) + "Try 'korvane-cli --help' for more information.\n";
}

} // namespace korvane::cli
