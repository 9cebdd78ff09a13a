#include "Cli.h"

#include "base/Kernels.h"
#include "equalize/Equalize.h"
#include "tiff/IoError.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <new>
#include <ostream>
#include <sstream>

namespace korvane::cli {

namespace {

// 0, or the signal that asked the run to stop.
volatile std::sig_atomic_t gCancel = 0;

// Cancelled runs exit as shells report a command ended by that signal.
int cancelledExit() { return gCancel == SIGINT || gCancel == 0 ? int(kCancelled) : 128 + int(gCancel); }

constexpr const char* kUsageText =
    "Usage:\n"
    "  korvane-cli analyze [--json] WHITE.tif\n"
    "  korvane-cli equalize --white WHITE.tif --out DIR [--amount PERCENT] [--overwrite] SUBJECT...\n"
    "  korvane-cli --help | --version\n";

constexpr const char* kHelpText =
    "Equalize lens and light falloff in TIFF images.\n"
    "\n"
    "analyze    measures a white card: its size and depth, its brightest green\n"
    "           level and where it lies, and its darkest level.\n"
    "           --json  prints one JSON object instead of text.\n"
    "equalize   writes a corrected copy of each SUBJECT into DIR, named after it\n"
    "           with _eq.tif, lifting every pixel by the factor by which the\n"
    "           white card falls short of the target level there.\n"
    "           --amount PERCENT  target between the card's darkest (0) and\n"
    "                             brightest (100, the default) level\n"
    "           --overwrite       replace outputs that already exist\n"
    "\n"
    "Exit status: 0 all written, 1 a subject failed (or the report could not be\n"
    "written), 2 usage error or unusable white card, 130 cancelled with Ctrl+C\n"
    "(143 by SIGTERM, 129 by SIGHUP).\n";

struct UsageError {
    std::string message;
};

// "--help" after a command: people type it there as often as first.
struct HelpRequest {};

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

std::string whole(double value) {
    std::ostringstream s;
    s << std::int64_t(value);
    return s.str();
}

// A level as people read it: 16-bit levels also on the 8-bit scale.
std::string level(double value, const TiffFile& card) {
    if (!card.sixteenBit())
        return whole(value);
    return whole(value) + " (" + whole(std::round(value / 257.0)) + ")";
}

// Opens and scans a white card; returns an empty string or the reason it cannot be used.
std::string analyzeCard(TiffFile& card, const std::string& file) {
    card.fi = utf8ToPath(file);
    std::error_code ec;
    if (!std::filesystem::exists(card.fi, ec))
        return "The file does not exist: " + file;
    if (!std::filesystem::is_regular_file(card.fi, ec))
        return "Not a file: " + file;
    // A card that cannot be read is as unusable as one that is refused, and
    // equalize must say so with its own exit code.
    try {
        std::string problem = OpenWhiteCard(card, StripRule::Strips);
        if (!problem.empty())
            return problem;
        card.FindMaxLuminanceDisk();
    } catch (const IoError& e) {
        card.close();
        return e.what();
    } catch (const std::bad_alloc&) {
        card.close();
        return "There is not enough memory to analyze the white card.";
    }
    if (card.ImageWidth == 0 || card.ImageHeight == 0)
        return "The white card image has no pixels.";
    return {};
}

int analyze(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool json = false;
    std::string file;
    for (const std::string& a : args) {
        if (isHelp(a))
            throw HelpRequest{};
        if (a == "--json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            throw UsageError{"unknown option " + a};
        else if (file.empty())
            file = a;
        else
            throw UsageError{"analyze takes one white card"};
    }
    if (file.empty())
        throw UsageError{"analyze needs a white card"};

    TiffFile card;
    if (std::string problem = analyzeCard(card, file); !problem.empty()) {
        err << "Error: " << printable(problem) << "\n";
        return kFailed;
    }
    if (json) {
        out << "{\"width\": " << card.ImageWidth << ", \"height\": " << card.ImageHeight
            << ", \"bits\": " << card.BitsPerSample << ", \"max\": " << whole(card.MaxLuminance)
            << ", \"min\": " << whole(card.MinLuminance) << ", \"x\": " << card.pxmax
            << ", \"y\": " << card.pymax << "}\n";
        return kOk;
    }
    out << printable(pathToUtf8(card.fi.filename())) << "\n"
        << card.ImageWidth << " x " << card.ImageHeight << " pixels  " << card.BitsPerSample
        << " bits/channel\n"
        << "Maximum: " << level(card.MaxLuminance, card) << "\n"
        << "Position: x: " << card.pxmax << "  y: " << card.pymax << "\n"
        << "Minimum: " << level(card.MinLuminance, card) << "\n";
    return kOk;
}

double parseAmount(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0)
        throw UsageError{"--amount needs a percentage of 0 or more, not \"" + text + "\""};
    return value / 100.0;
}

// Reports a run on a terminal: a progress bar for the file in work.
class CliObserver : public PipelineObserver {
public:
    CliObserver(std::ostream& err, bool showProgress, bool overwrite)
        : mErr(err), mShow(showProgress), mOverwrite(overwrite) {}

    void setName(std::string name) { mName = std::move(name); }

    // Without --overwrite an existing output fails this subject only.
    ExistingOutput existingOutput(const std::filesystem::path&) override {
        return {mOverwrite ? ExistingOutput::Answer::Replace : ExistingOutput::Answer::Refuse, {}};
    }
    void correctionStarting(const TiffFile& subject) override {
        mRows = subject.ImageHeight;
        mShown = -1;
    }
    void rowWritten(std::int64_t row) override {
        if (!mShow || mRows <= 0)
            return;
        const int percent = int((row + 1) * 100 / mRows);
        if (percent == mShown)
            return;
        mShown = percent;
        const int filled = percent * 30 / 100;
        mErr << "\r[" << std::string(std::size_t(filled), '#') << std::string(std::size_t(30 - filled), ' ')
             << "] " << percent << "%  " << mName << std::flush;
    }
    void correctionEnded() override {
        if (mShow && mShown >= 0)
            mErr << "\r\033[K" << std::flush;
        mShown = -1;
    }
    bool cancelRequested() override { return gCancel != 0; }

private:
    std::ostream& mErr;
    bool mShow;
    bool mOverwrite;
    std::string mName;
    std::int64_t mRows = 0;
    int mShown = -1;
};

int equalize(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
    std::string white, folder;
    double amount = 1.0;
    bool overwrite = false;
    std::vector<std::string> subjects;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError{a + " needs a value"};
            return args[++i];
        };
        if (isHelp(a))
            throw HelpRequest{};
        if (a == "--white")
            white = value();
        else if (a == "--out")
            folder = value();
        else if (a == "--amount")
            amount = parseAmount(value());
        else if (a == "--overwrite")
            overwrite = true;
        else if (a == "--")
            subjects.insert(subjects.end(), args.begin() + std::ptrdiff_t(i) + 1, args.end()),
                i = args.size();
        else if (!a.empty() && a[0] == '-')
            throw UsageError{"unknown option " + a};
        else
            subjects.push_back(a);
    }
    if (white.empty() || folder.empty() || subjects.empty())
        throw UsageError{"equalize needs --white, --out and at least one subject"};

    TiffFile card;
    if (std::string problem = analyzeCard(card, white); !problem.empty()) {
        err << "Error: " << printable(problem) << "\n";
        return kUsage;
    }
    const std::filesystem::path outputFolder = utf8ToPath(folder);
    std::error_code ec;
    std::filesystem::create_directories(outputFolder, ec);
    if (!std::filesystem::is_directory(outputFolder, ec)) {
        err << "Error: The output folder cannot be created: " << printable(folder) << "\n";
        return kUsage;
    }
    // Every subject and the card are inputs of this run, which no output may replace.
    RunFiles runFiles;
    runFiles.addInput(card.fi);
    for (const std::string& name : subjects)
        runFiles.addInput(utf8ToPath(name));

    const double target = targetLevel(card.MaxLuminance, card.MinLuminance, amount);
    CliObserver observer(err, showProgress, overwrite);
    TiffFile subject;
    bool allWritten = true;
    for (const std::string& name : subjects) {
        const std::filesystem::path file = utf8ToPath(name);
        observer.setName(pathToUtf8(file.filename()));
        FileResult result = EqualizeSubjectFile(subject, card, target, file, outputFolder, observer,
                                                &runFiles, StripRule::Strips);
        if (result.outcome == Outcome::Failed && result.message == msg::kOutputExists &&
            !result.output.empty())
            result.message += " (" + pathToUtf8(result.output) + "; --overwrite replaces it)";

        switch (result.outcome) {
        case Outcome::Written:
            out << printable(name) << ": written " << printable(pathToUtf8(result.output)) << "\n";
            break;
        case Outcome::Failed:
        case Outcome::Skipped:
            out << printable(name) << ": failed: " << printable(result.message) << "\n";
            allWritten = false;
            break;
        case Outcome::Cancelled:
            out << printable(name) << ": cancelled, nothing written\n";
            err << "Cancelled.\n";
            return cancelledExit();
        }
        out.flush();
    }
    return allWritten ? kOk : kFailed;
}

} // namespace

void requestCancel(int signal) noexcept { gCancel = signal; }

std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\t') {
            result += "\\t";
        } else if (c == '\r') {
            result += "\\r";
        } else {
            result += "\\x";
            result += kHex[byte >> 4];
            result += kHex[byte & 15];
        }
    }
    return result;
}

namespace {

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
    try {
        if (args.empty())
            throw UsageError{"a command is needed"};
        const std::string& command = args[0];
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (isHelp(command) || command == "help")
            throw HelpRequest{};
        if (command == "--version") {
            out << "korvane-cli " << KORVANE_VERSION << "\n";
            return kOk;
        }
        if (command == "analyze")
            return analyze(rest, out, err);
        if (command == "equalize")
            return equalize(rest, out, err, showProgress);
        throw UsageError{"unknown command " + command};
    } catch (const HelpRequest&) {
        out << kUsageText << "\n" << kHelpText;
        return kOk;
    } catch (const UsageError& e) {
        err << "korvane-cli: " << e.message << "\n" << kUsageText;
        return kUsage;
    } catch (const IoError& e) {
        err << "Error: " << printable(e.what()) << "\n";
        return kFailed;
    }
}

} // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
    gCancel = 0;
    const int code = dispatch(args, out, err, showProgress);
    // A report that did not reach its reader (a full disk, a closed pipe) is
    // a failure, even when every file was written.
    out.flush();
    if (!out) {
        err << "korvane-cli: the report could not be written.\n";
        err.flush();
        return code == kOk ? int(kFailed) : code;
    }
    return code;
}

} // namespace korvane::cli
