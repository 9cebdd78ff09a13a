// korvane-cli as a batch tool: the forms its command line takes, what goes to
// which stream in each mode, and JSON reports that parse back to the names
// that were given.

#include "CliTestSupport.h"

#include "equalize/Equalize.h"

#include <nlohmann/json.hpp>

namespace korvane::fixtures {
namespace {

using korvane::cli::printable;
using nlohmann::json;

// Runs korvane-cli through runCli and checks the exit code, both output streams and the files left
// behind. Two tables drive the parameterized tests: a row holds arguments and expected results
// with placeholders, and expand() turns these into real paths once the fixture's folder exists.
// Text output is compared line by line, while JSON lines are first cut down by shortForm() so that
// both modes fit one table. On POSIX a further test feeds in file names with awkward bytes and
// recovers them from the reports through nameOf() and base64Decoded(). The last test needs no run
// of the tool and calls printable() directly.
std::string text(const fs::path& path) { return path.string(); }

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains from is
    // not replaced again and the loop ends. from must not be empty: an empty string is found at
    // every position and the loop would never finish.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A card, subjects of its size and room for an output folder, in a private folder.
class CliBatch : public CardAndSubject {
protected:
    // Static constants, so they can be handed to the base class constructor before this object
    // exists. Streams also derives its misfit subject from them, one less in width.
    static constexpr std::int64_t kWidth = 7, kHeight = 4;

    CliBatch() : CardAndSubject(kWidth, kHeight, 8) {}

    // "@card", "@subject" and "@out/" stand for the fixture's paths, "@lift"
    // for the end of a line that reports the subject written.
    std::string expand(const std::string& arg) const {
        // On Windows preferred_separator is a wide character, hence the cast to char.
        const std::string separator(1, char(fs::path::preferred_separator));
        // The order of the replacements matters: "@out/" has to go before "@out", or the shorter
        // one would match inside it and leave a plain "/" where the platform's own separator is
        // expected. Placeholders are found anywhere in an argument, so "--white=@card" and
        // "-w@card" work as well as "@card" alone. The lift text is made for 100, so "@lift" suits
        // runs that leave the amount at its default.
        std::string result = replaced(arg, "@lift", liftText(mSubject, mCard, 100));
        result = replaced(result, "@card", text(mFolder / "card.tif"));
        result = replaced(result, "@subject", text(mFolder / "subject.tif"));
        result = replaced(result, "@out/", text(out()) + separator);
        result = replaced(result, "@out", text(out()));
        return replaced(result, "@/", text(mFolder.path()) + separator);
    }
};

// ---- The forms of the command line ----------------------------------------------------

struct FormCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits that GoogleTest accepts.
    const char* name;
    // The whole command line without the program's name, placeholders still unexpanded. It must
    // not be empty, because the test looks at the first argument.
    std::vector<std::string> args;
    // Exit code expected: 0 for a run in which everything worked, 1 for one that was accepted but
    // had a subject fail, 2 for a command line that was refused.
    int code;
    double percent = 100; // the amount the written output must show
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// FormCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class CommandLineForms : public CliBatch, public ::testing::WithParamInterface<FormCase> {};

TEST_P(CommandLineForms, AreTakenOrRefused) {
    // The table is built without a fixture and so knows no paths; the placeholders can be expanded
    // only here, in the running test.
    const FormCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(expand(arg));
    const CliRun run = runCli(args);
    // Stops the test on a wrong code, since the code decides which of the checks below apply. Both
    // streams are printed to show what the tool said.
    ASSERT_EQ(run.code, c.code) << run.out << run.err;
    // A refusal must come before any work: nothing on standard output, a message followed or
    // accompanied by the usage on the error stream, and no output folder created.
    if (c.code == 2) {
        EXPECT_EQ(run.out, "");
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // test.
        EXPECT_EQ(run.err.rfind("korvane-cli: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out()));
    } else if (c.code == 0 && args[0] == "equalize") {
        // Comparing the whole listing also catches leftovers, such as a temporary file beside the
        // result. Runs of analyze and runs with code 1 are checked by their exit code alone.
        EXPECT_EQ(namesIn(out()), std::vector<std::string>{"subject_eq.tif"});
        // The amount comes from the row: "AmountShort" passes -a 25.5 and expects an output
        // corrected by 25.5, while rows that name no amount expect 100.
        expectEqualized(out() / "subject_eq.tif", mFolder / "subject.tif", mSubject, mCard, c.percent);
    }
}

// Code 2 does not tell which argument was refused, so a row meant to be refused should be valid in
// every other respect. The "Twice" rows repeat an option with the same value, which shows that the
// repetition itself is refused and not a conflict between values. Limits are tried close to the
// edge: --max-clipped takes 99.5 and 100 but not 100.1, and --smooth refuses 501.
INSTANTIATE_TEST_SUITE_P(
    Cli, CommandLineForms,
    ::testing::Values(
        FormCase{"LongWithSpace", {"equalize", "--white", "@card", "--out", "@out", "@subject"}, 0},
        FormCase{"LongWithEquals", {"equalize", "--white=@card", "--out=@out", "@subject"}, 0},
        FormCase{"Short", {"equalize", "-w", "@card", "-o", "@out", "@subject"}, 0},
        FormCase{"ShortJoined", {"equalize", "-w@card", "-o@out", "@subject"}, 0},
        FormCase{"OptionsAfterSubjects", {"equalize", "@subject", "--out", "@out", "-w", "@card"}, 0},
        FormCase{"AmountLong", {"equalize", "-w", "@card", "-o", "@out", "--amount=50", "@subject"}, 0, 50},
        FormCase{"AmountShort", {"equalize", "-w", "@card", "-o", "@out", "-a", "25.5", "@subject"}, 0, 25.5},
        FormCase{"EveryFlag",
                 {"equalize", "-w", "@card", "-o", "@out", "--overwrite", "--json", "-q", "@subject"},
                 0},
        FormCase{"MaxClippedAll",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped", "100", "@subject"},
                 0},
        FormCase{"MaxClippedDecimal",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped=99.5", "@subject"},
                 0},
        FormCase{"MaxClippedAbove100",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped", "100.1", "@subject"},
                 2},
        FormCase{"MaxClippedNegative",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped=-1", "@subject"},
                 2},
        FormCase{"MaxClippedPercentSign",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped", "5%", "@subject"},
                 2},
        FormCase{"MaxClippedNotANumber",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped", "nan", "@subject"},
                 2},
        FormCase{"MaxClippedWithoutValue",
                 {"equalize", "-w", "@card", "-o", "@out", "@subject", "--max-clipped"},
                 2},
        FormCase{
            "MaxClippedTwice",
            {"equalize", "-w", "@card", "-o", "@out", "--max-clipped", "5", "--max-clipped", "5", "@subject"},
            2},
        // A sign is never part of a percentage, not even before 0.
        FormCase{"AmountMinusZero", {"equalize", "-w", "@card", "-o", "@out", "--amount=-0", "@subject"}, 2},
        FormCase{"MaxClippedMinusZero",
                 {"equalize", "-w", "@card", "-o", "@out", "--max-clipped", "-0", "@subject"},
                 2},
        // Whole numbers are written as such.
        FormCase{"MapWidthWithExponent", {"analyze", "--map", "@/map.png", "--map-width", "1e3", "@card"}, 2},
        FormCase{
            "MapWidthWithDecimals", {"analyze", "--map", "@/map.png", "--map-width", "100.0", "@card"}, 2},
        FormCase{"JobsWithExponent", {"equalize", "-w", "@card", "-o", "@out", "-j", "1e1", "@subject"}, 2},
        FormCase{
            "SmoothWithSign", {"equalize", "-w", "@card", "-o", "@out", "--smooth", "+3", "@subject"}, 2},
        FormCase{"AnalyzeJsonAfterTheCard", {"analyze", "@card", "--json"}, 0},
        // After "--" an option's name is a subject's: a file that is not there.
        FormCase{"DoubleDashEndsOptions", {"equalize", "-w", "@card", "-o", "@out", "--", "--json"}, 1},
        // A subject named like a command is a subject, not a second command.
        FormCase{"SubjectNamedLikeACommand", {"equalize", "-w", "@card", "-o", "@out", "analyze"}, 1},
        FormCase{"WhiteTwice", {"equalize", "-w", "@card", "--white", "@card", "-o", "@out", "@subject"}, 2},
        FormCase{"OutTwice", {"equalize", "-w", "@card", "-o", "@out", "--out=@out", "@subject"}, 2},
        FormCase{
            "AmountTwice", {"equalize", "-w", "@card", "-o", "@out", "-a", "10", "-a", "10", "@subject"}, 2},
        FormCase{"QuietTwice", {"equalize", "-w", "@card", "-o", "@out", "-q", "--quiet", "@subject"}, 2},
        FormCase{"OverwriteTwice",
                 {"equalize", "-w", "@card", "-o", "@out", "--overwrite", "--overwrite", "@subject"},
                 2},
        FormCase{"JsonTwice", {"analyze", "--json", "--json", "@card"}, 2},
        FormCase{"OverwriteAndSkip",
                 {"equalize", "-w", "@card", "-o", "@out", "--overwrite", "--skip-existing", "@subject"},
                 2},
        FormCase{"UnknownLong", {"equalize", "-w", "@card", "-o", "@out", "--fast", "@subject"}, 2},
        FormCase{"UnknownShort", {"equalize", "-w", "@card", "-o", "@out", "-x", "@subject"}, 2},
        FormCase{"PrefixOfAnOption", {"equalize", "--whi", "@card", "-o", "@out", "@subject"}, 2},
        FormCase{"ValueMissingAtTheEnd", {"equalize", "-o", "@out", "@subject", "--white"}, 2},
        FormCase{"OptionBeforeTheCommand", {"--white", "@card", "equalize", "-o", "@out", "@subject"}, 2},
        FormCase{"OptionOfAnotherCommand", {"analyze", "--out", "@out", "@card"}, 2},
        FormCase{"AnalyzeTwoCards", {"analyze", "@card", "@card"}, 2},
        // --smooth 0 is no smoothing: the plain correction.
        FormCase{
            "SmoothZeroWithEquals", {"equalize", "-w", "@card", "-o", "@out", "--smooth=0", "@subject"}, 0},
        FormCase{"AnalyzeSmooth", {"analyze", "--smooth", "3", "@card"}, 0},
        FormCase{
            "SmoothNegative", {"equalize", "-w", "@card", "-o", "@out", "--smooth", "-1", "@subject"}, 2},
        FormCase{"SmoothAboveTheLimit",
                 {"equalize", "-w", "@card", "-o", "@out", "--smooth", "501", "@subject"},
                 2},
        FormCase{
            "SmoothNotANumber", {"equalize", "-w", "@card", "-o", "@out", "--smooth", "x", "@subject"}, 2},
        FormCase{"SmoothFraction", {"equalize", "-w", "@card", "-o", "@out", "--smooth=1.5", "@subject"}, 2},
        FormCase{"SmoothTwice",
                 {"equalize", "-w", "@card", "-o", "@out", "--smooth", "2", "--smooth", "2", "@subject"},
                 2},
        FormCase{
            "SmoothWithoutItsValue", {"equalize", "-w", "@card", "-o", "@out", "@subject", "--smooth"}, 2},
        FormCase{"AnalyzeSmoothNegative", {"analyze", "--smooth", "-1", "@card"}, 2},
        FormCase{"AnalyzeSmoothAboveTheLimit", {"analyze", "--smooth=501", "@card"}, 2},
        FormCase{"AnalyzeSmoothNotANumber", {"analyze", "--smooth", "x", "@card"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Streams, summary, --quiet and --skip-existing -------------------------------------

struct StreamCase {
    const char* name;
    // Inserted between the output folder and the subjects. The test looks for the exact string
    // "--json" here to decide how to read standard output.
    std::vector<std::string> options;
    // Bare file names, given to the tool in this order; the expected lines below follow the same
    // order.
    std::vector<std::string> subjects; // of ok.tif, old.tif (its output exists), small.tif
    int code;
    // Text: the lines as printed. JSON: "NAME: STATUS" per subject and
    // "summary: WRITTEN FAILED SKIPPED CANCELLED".
    std::vector<std::string> out;
    // Only the beginnings are compared, but the number of lines must match exactly, so an extra
    // message fails the row.
    std::vector<std::string> errStarts; // each line of the error stream starts so
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// Separate from CommandLineForms because a GoogleTest fixture takes a single parameter type.
class Streams : public CliBatch, public ::testing::WithParamInterface<StreamCase> {};

// A JSON line in the short form of StreamCase::out; fails on anything else.
std::string shortForm(const std::string& line) {
    // Throws on a line that is not JSON, which GoogleTest reports as a failure of the running
    // test.
    const json object = json::parse(line);
    // The object is const, and operator[] on a const object requires the key to exist, so its
    // presence is asked first.
    if (object.contains("summary")) {
        // Six fields are required but four are shown; the other two, removedTemporary and
        // removedBytes, are compared in JsonGivesEveryNameBackExactly. dump() writes a number as
        // plain digits, so 1 written and 2 failed give "summary: 1 2 0 0".
        const json& s = object["summary"];
        EXPECT_EQ(s.size(), 6u) << line;
        return "summary: " + s["written"].dump() + " " + s["failed"].dump() + " " + s["skipped"].dump() +
               " " + s["cancelled"].dump();
    }
    const std::string status = object["status"];
    // A written subject carries the correction's figures as well, any other
    // the code of its problem.
    EXPECT_EQ(object.size(), status == "written" ? 7u : 5u) << line;
    // Together these two checks tie the fields to the status: a written subject has no code and a
    // message that is present but null, any other has a code and a message that is not null.
    EXPECT_EQ(object.contains("code"), status != "written") << line;
    EXPECT_EQ(object["message"].is_null(), status == "written") << line;
    // The folder is dropped because it differs from run to run: a subject ending in "/ok.tif" with
    // status "written" becomes "ok.tif: written".
    return fs::path(object["subject"].get<std::string>()).filename().string() + ": " + status;
}

TEST_P(Streams, CarryWhatTheirReadersExpect) {
    const StreamCase& c = GetParam();
    // Three subjects with three fates: ok.tif can be written, old.tif finds its output already
    // there, and small.tif is 6 wide where the card is 7.
    fs::copy_file(mFolder / "subject.tif", mFolder / "ok.tif");
    fs::copy_file(mFolder / "subject.tif", mFolder / "old.tif");
    writeTiff(mFolder / "small.tif", subjectSpec(kWidth - 1, kHeight, 8));
    fs::create_directories(out());
    // Three bytes that are no image, so any rewriting of the file, even with a correct result,
    // would show in the last check.
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    writeBytes(out() / "old_eq.tif", old);

    std::vector<std::string> args = {"equalize", "--white", expand("@card"), "--out", expand("@out")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const std::string& s : c.subjects)
        args.push_back(expand("@/" + s));
    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;

    // From here on json means this flag and hides the type of the same name. Code in this test
    // that needs the type must spell it nlohmann::json or sit in a helper such as shortForm().
    const bool json = std::find(c.options.begin(), c.options.end(), "--json") != c.options.end();
    std::vector<std::string> outLines = linesOf(run.out);
    if (json)
        for (std::string& line : outLines)
            line = shortForm(line);
    std::vector<std::string> expectedOut;
    // Short JSON forms hold bare file names and are taken as they stand; text lines carry
    // placeholders and need the fixture's paths.
    for (const std::string& line : c.out)
        expectedOut.push_back(json ? line : expand(line));
    // Compares the vectors whole, so a missing line, an extra one or a changed order fails as
    // well.
    EXPECT_EQ(outLines, expectedOut);

    const std::vector<std::string> errLines = linesOf(run.err);
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(errLines.size(), c.errStarts.size()) << run.err;
    for (std::size_t i = 0; i < errLines.size(); ++i)
        EXPECT_EQ(errLines[i].rfind(expand(c.errStarts[i]), 0), 0u) << errLines[i];

    // Holds for every row, whether old.tif was reported as failed, skipped or not given at all.
    EXPECT_EQ(readBytes(out() / "old_eq.tif"), old) << "an existing output was replaced";
}

// The placeholder stays in the constant and is expanded when the error lines are compared.
const std::string kOldExists = std::string("korvane-cli: @/old.tif: ") + msg::kOutputExists;
const std::string kSmallFails = std::string("korvane-cli: @/small.tif: ") + msg::kDifferentSize;
const std::vector<std::string> kAll = {"ok.tif", "old.tif", "small.tif"};

// Read against "Text", the rows show what each option moves. --skip-existing turns old.tif from a
// failure into a skip, so the counts go from 1, 2, 0 to 1, 1, 1; the code stays 1 only because of
// small.tif, and without that subject it is 0. --quiet drops the written and skipped lines and the
// closing counts but keeps failures. With --json it also drops the summary object, while --json
// alone leaves the error stream as in text mode.
INSTANTIATE_TEST_SUITE_P(
    Cli, Streams,
    ::testing::Values(
        StreamCase{"Text",
                   {},
                   kAll,
                   1,
                   {"@/ok.tif: written @out/ok_eq.tif@lift"},
                   {kOldExists, kSmallFails, "1 written, 2 failed, 0 skipped"}},
        StreamCase{"SkipExisting",
                   {"--skip-existing"},
                   kAll,
                   1,
                   {"@/ok.tif: written @out/ok_eq.tif@lift", "@/old.tif: skipped, kept @out/old_eq.tif"},
                   {kSmallFails, "1 written, 1 failed, 1 skipped"}},
        StreamCase{"SkipExistingWithoutFailures",
                   {"--skip-existing"},
                   {"old.tif", "ok.tif"},
                   0,
                   {"@/old.tif: skipped, kept @out/old_eq.tif", "@/ok.tif: written @out/ok_eq.tif@lift"},
                   {"1 written, 0 failed, 1 skipped"}},
        StreamCase{"Quiet", {"-q"}, kAll, 1, {}, {kOldExists, kSmallFails}},
        StreamCase{"QuietSkipExisting", {"--quiet", "--skip-existing"}, kAll, 1, {}, {kSmallFails}},
        StreamCase{"QuietNothingFailed", {"--quiet"}, {"ok.tif"}, 0, {}, {}},
        StreamCase{"Json",
                   {"--json"},
                   kAll,
                   1,
                   {"ok.tif: written", "old.tif: failed", "small.tif: failed", "summary: 1 2 0 0"},
                   {kOldExists, kSmallFails, "1 written, 2 failed, 0 skipped"}},
        StreamCase{"JsonSkipExisting",
                   {"--json", "--skip-existing"},
                   kAll,
                   1,
                   {"ok.tif: written", "old.tif: skipped", "small.tif: failed", "summary: 1 1 1 0"},
                   {kSmallFails, "1 written, 1 failed, 1 skipped"}},
        StreamCase{"JsonQuiet",
                   {"--json", "-q"},
                   kAll,
                   1,
                   {"old.tif: failed", "small.tif: failed"},
                   {kOldExists, kSmallFails}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- JSON names ------------------------------------------------------------------------

// Names that are not UTF-8, or that hold quotes, backslashes or control
// characters, exist only on POSIX systems.
#ifndef _WIN32

std::string base64Decoded(const std::string& text) {
    // A character's position in this string is its six-bit value, so the order must not change.
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The encoding must be padded with "=" to a multiple of four characters.
    EXPECT_EQ(text.size() % 4, 0u) << text;
    std::string bytes;
    // Collects six bits per character; count says how many of the low bits are still waiting to be
    // output. At most 12 are needed at once, so older bits may fall off the top unnoticed.
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        // Padding ends the data; the bits left over at this point are filler and are dropped.
        if (c == '=')
            break;
        const std::size_t value = digits.find(c);
        EXPECT_NE(value, std::string::npos) << text;
        bits = bits << 6 | std::uint32_t(value);
        count += 6;
        // Worked through for "/w==": the values 63 and 48 give bits = 63 * 64 + 48 = 4080 with
        // count 12. Taking off 8 leaves count 4, and 4080 >> 4 is 255, the single byte 0xFF.
        if (count >= 8) {
            count -= 8;
            bytes += char((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

// The name under key as a script recovers it: the exact bytes when the
// report gives them, else the string.
std::string nameOf(const json& object, const std::string& key) {
    // The "_base64" key takes precedence, because the plain string beside it cannot hold bytes
    // that are not UTF-8.
    if (object.contains(key + "_base64"))
        return base64Decoded(object[key + "_base64"]);
    return object[key];
}

// POSIX names are bytes: quotes, backslashes, control characters, and bytes
// that are not UTF-8 at all. The JSON must parse, strictly, and give every
// name back exactly.
TEST_F(CliBatch, JsonGivesEveryNameBackExactly) {
    // The flag says whether the report must do without a "_base64" key for the name. When adding
    // names, mind that a \x escape swallows every hexadecimal digit after it; here a space, a "t"
    // or the end of the string stops it.
    const struct {
        std::string stem;
        bool utf8;
    } names[] = {
        {"quote\"d", true},
        {"back\\slash", true},
        {"new\nline", true},
        {"tab\tand\x01", true},
        {"caf\xC3\xA9", true},
        {"latin \xE9t\xE9", false},
        {"cut \xE2\x82 short", false},
        {"lone \x80 follower", false},
    };
    std::vector<std::string> args = {"equalize", "--json", "-w", expand("@card"), "-o", expand("@out")};
    for (const auto& name : names) {
        fs::copy_file(mFolder / "subject.tif", mFolder / (name.stem + ".tif"));
        args.push_back(expand("@/" + name.stem + ".tif"));
    }
    // No file of this name is created, so the run also has to report a failure under a name that
    // is not UTF-8. It is also what makes the expected exit code 1.
    const std::string gone = "gone \xFF";
    args.push_back(expand("@/" + gone + ".tif"));
    const std::size_t count = std::size(names);

    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, 1) << run.err;
    const std::vector<std::string> lines = linesOf(run.out);
    // Eight names, the missing file and the summary make ten lines. The count also proves that the
    // newline inside one of the names was escaped, as a raw one would split its line.
    ASSERT_EQ(lines.size(), count + 2) << run.out;
    // Runs one step past the table on purpose: index count stands for the missing file, whose
    // report comes last because it was given last.
    for (std::size_t i = 0; i <= count; ++i) {
        const bool missing = i == count;
        const std::string stem = missing ? gone : names[i].stem;
        // Names the current file in any failure below, escaped so that its raw bytes do not reach
        // the terminal.
        SCOPED_TRACE(printable(stem));
        const json object = json::parse(lines[i]); // throws on bytes that are not UTF-8
        EXPECT_EQ(nameOf(object, "subject"), expand("@/" + stem + ".tif"));
        // The output's name is reported even for the missing subject, for which nothing was
        // written.
        EXPECT_EQ(nameOf(object, "output"), expand("@out/" + stem + "_eq.tif"));
        // A name in UTF-8 has no second spelling.
        const bool utf8 = !missing && names[i].utf8;
        EXPECT_EQ(object.contains("subject_base64"), !utf8);
        EXPECT_EQ(object.contains("output_base64"), !utf8);
        EXPECT_EQ(object["status"], missing ? "failed" : "written");
        if (missing) {
            EXPECT_EQ(object["message"], msg::kFileGone);
        } else {
            // The report alone is not enough: the file must exist under the very same bytes.
            EXPECT_TRUE(fs::exists(out() / (stem + "_eq.tif")));
        }
    }
    // Compares the whole object, so an added or renamed field fails here. The parentheses around
    // the expected value are needed because the preprocessor does not treat braces as grouping and
    // would split the macro's arguments at the commas.
    EXPECT_EQ(json::parse(lines.back()), (json{{"summary",
                                                {{"written", int(count)},
                                                 {"failed", 1},
                                                 {"skipped", 0},
                                                 {"cancelled", 0},
                                                 {"removedTemporary", 0},
                                                 {"removedBytes", 0}}}}));

    // analyze names its card the same way.
    const fs::path card = mFolder / "white \xE9.tif";
    fs::copy_file(mFolder / "card.tif", card);
    const CliRun analyze = runCli({"analyze", "--json", text(card)});
    EXPECT_EQ(analyze.code, 0) << analyze.err;
    // The card stands under "file", not "subject". All of standard output is parsed as one value,
    // so any further text after the object would make the parse throw.
    EXPECT_EQ(nameOf(json::parse(analyze.out), "file"), text(card));
}
#endif

// ---- What a report line shows of a name -------------------------------------------

// Control characters, C1 controls and bytes that are not UTF-8 reach no
// terminal as they are; everything else that is text does.
TEST(Printable, EscapesWhatATerminalMightActOn) {
    // Some literals are split before a "b" because that letter is a hexadecimal digit and would
    // otherwise become part of the \x escape. In the expected text the backslashes are doubled:
    // printable() writes a real backslash, an "x" and two uppercase digits for each escaped byte,
    // so a refused sequence of three bytes becomes twelve characters. Newline, tab and return get
    // their short forms instead.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "photo 01.tif", "photo 01.tif"},
        {"accented UTF-8", "caf\xC3\xA9.tif", "caf\xC3\xA9.tif"},
        {"four-byte UTF-8", "\xF0\x9F\x93\xB7.tif", "\xF0\x9F\x93\xB7.tif"},
        {"no-break space",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"newline, tab, return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"escape and delete", "a\x1B[2Jb\x7F", "a\\x1B[2Jb\\x7F"},
        {"C1 next line",
         "a\xC2\x85"
         "b",
         "a\\xC2\\x85b"},
        {"C1 control sequence introducer",
         "a\xC2\x9B"
         "2Jb",
         "a\\xC2\\x9B2Jb"},
        {"raw C1 byte",
         "a\x9B"
         "2Jb",
         "a\\x9B2Jb"},
        {"Latin-1 byte", "Caf\xE9.tif", "Caf\\xE9.tif"},
        {"cut-short sequence", "Euro\xE2\x82", "Euro\\xE2\\x82"},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a\\xC0\\xAFb"},
        {"surrogate",
         "a\xED\xA0\x80"
         "b",
         "a\\xED\\xA0\\x80b"},
        {"beyond U+10FFFF", "a\xF4\x90\x80\x80", "a\\xF4\\x90\\x80\\x80"},
    };
    // Failures are labelled with the case's name, which is plain text, unlike the string under
    // test.
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.name;
}

} // namespace
} // namespace korvane::fixtures
