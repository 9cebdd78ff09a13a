#include "Cli.h"

#include "PngFile.h"

#include "equalize/Equalize.h"
#include "tiff/IoError.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

namespace korvane::cli {

namespace {

using Json = nlohmann::ordered_json;

// 0, or the signal that asked the run to stop.
volatile std::sig_atomic_t gCancel = 0;

// Cancelled runs exit as shells report a command ended by that signal.
int cancelledExit() { return gCancel == SIGINT || gCancel == 0 ? int(kCancelled) : 128 + int(gCancel); }

// A window wider than 1001 pixels evens out the falloff itself, not only the
// specks on the card.
constexpr int kMaxSmoothRadius = 500;

constexpr const char* kSmoothHelp =
    "Take the card's green at each pixel as the mean of the (2 RADIUS + 1)-pixel square around it, "
    "clipped at the edges, which evens out dust and hot pixels; 0 to 500, 0 (the default) is off";
constexpr const char* kAnalyzeSmoothHelp =
    "Report the card smoothed as equalize --smooth RADIUS corrects with it: its extremes, their "
    "position and the target";

// GNU's form, which help2man turns into the manual page's synopsis.
constexpr const char* kUsageText =
    "Usage: korvane-cli analyze [--json] [--smooth RADIUS] [--map FILE.png [--map-width N]] WHITE.tif\n"
    "  or:  korvane-cli equalize --white WHITE.tif --out DIR [OPTION]... [--] SUBJECT...\n"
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
    "\n"
    "equalize writes a corrected copy of each SUBJECT into DIR, named after it\n"
    "with _eq.tif, lifting every pixel by the factor by which the white card\n"
    "falls short of the target level there.\n";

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
    "min, x, y, warnings, and map (the PNG written) or mapError; or file and\n"
    "error. With --smooth also smooth (the radius) and target, and max, min and\n"
    "target may have decimals. warnings is an array of objects with code\n"
    "(hot-pixel, noise, overexposed or specks), message, pixels and x, y (the\n"
    "first such pixel), hot-pixel and noise also with max (the bright pixel's\n"
    "level), level (the mean of its surroundings) and percent (how far above it\n"
    "lies), overexposed with level (the top level). Warnings do not change the\n"
    "exit status.\n"
    "equalize --json prints one object a line per\n"
    "subject, in the order given: subject, output, status (written, failed,\n"
    "skipped or cancelled) and message (null when written), for a corrected\n"
    "subject lift, clipped (a count) and clippedPercent, then a last line\n"
    "{\"summary\": {\"written\": N, \"failed\": N, \"skipped\": N, \"cancelled\": N}}.\n"
    "A name that is not valid UTF-8 shows U+FFFD for each byte that is not, and\n"
    "its exact bytes follow in base64 under the same key with \"_base64\"\n"
    "appended (file_base64, subject_base64, output_base64).\n"
    "\n"
    "Exit status: 0 nothing failed, 1 a subject failed (or the white card could\n"
    "not be analyzed, or the report could not be written), 2 usage error or\n"
    "unusable white card, 130 cancelled with Ctrl+C (143 by SIGTERM, 129 by\n"
    "SIGHUP).";

// ---- JSON -------------------------------------------------------------------------

bool isUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::string base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    result.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            result += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return result;
}

// File names on POSIX are bytes, not text; JSON strings are text. A name that
// is not UTF-8 keeps a readable stand-in under key and its exact bytes under
// key_base64, so that a script can still find the file.
void putName(Json& object, const std::string& key, const std::string& name) {
    object[key] = name;
    if (!isUtf8(name))
        object[key + "_base64"] = base64(name);
}

// One object on one line; bytes that are not UTF-8 (in a message quoting a
// name) become U+FFFD rather than an exception.
std::string jsonLine(const Json& object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Reports ------------------------------------------------------------------------

// A file that stops the whole command (the white card, the output folder):
// a line on err as people read it and, under --json, an object on out.
void reportFileError(std::ostream& out, std::ostream& err, bool json, const std::string& file,
                     const std::string& message) {
    err << "korvane-cli: " << printable(file) << ": " << printable(message) << "\n";
    err.flush();
    if (json) {
        Json object;
        putName(object, "file", file);
        object["error"] = message;
        out << jsonLine(object) << "\n";
    }
}

// ---- analyze ------------------------------------------------------------------------

// Opens, checks and scans a white card as korvane-cli takes files, in strips too.
WhiteCardAnalysis analyzeCard(TiffFile& card, const std::string& file, const CardOptions& options) {
    card.fi = utf8ToPath(file);
    return AnalyzeWhiteCard(card, StripRule::Strips, {}, options);
}

struct AnalyzeOptions {
    std::string white;
    bool json = false;
    int smooth = 0;
    std::string map; // empty: no map
    int mapWidth = kCardMapDefaultWidth;
};

// A level as JSON carries it: a whole number as one, a smoothed card's
// level as the double it is.
Json levelJson(double level) {
    if (level == std::floor(level))
        return std::int64_t(level);
    return level;
}

Json warningJson(const CardWarning& warning) {
    Json object;
    object["code"] = warning.code();
    object["message"] = warning.message();
    object["pixels"] = warning.pixels;
    object["x"] = warning.x;
    object["y"] = warning.y;
    switch (warning.kind) {
    case CardWarning::Kind::HotPixel:
    case CardWarning::Kind::Noise:
        object["max"] = warning.max;
        object["level"] = warning.level;
        object["percent"] = warning.percent;
        break;
    case CardWarning::Kind::Overexposed:
        object["level"] = warning.level;
        break;
    case CardWarning::Kind::Specks:
        break;
    }
    return object;
}

// Writes the map of one picture of a card to file; why it could not, or an
// empty string. Another picture of the same card (a smoothed card, say) is
// one more call, with a file of its own.
std::string writeMap(const Picture& cardPicture, bool sixteenBit, const std::filesystem::path& file) {
    try {
        writePng(composeCardMap(cardPicture, sixteenBit), file);
    } catch (const IoError& e) {
        return e.code() ? msg::kMapNotWritten + e.code().message() : std::string(e.what());
    } catch (const std::bad_alloc&) {
        return msg::kMapNoMemory;
    }
    return {};
}

// Where the map of the smoothed card goes: beside the other, its name with
// "_smooth" before the extension (map.png, map_smooth.png).
std::string smoothMapName(const std::string& map) {
    std::filesystem::path file = utf8ToPath(map);
    std::filesystem::path name = file.stem();
    name += "_smooth";
    name += file.extension();
    file.replace_filename(name);
    return pathToUtf8(file);
}

// The maps --map asks for: the card's, and with --smooth also the smoothed
// card's. Stops at the first that cannot be written.
struct MapsResult {
    std::vector<std::string> written;
    std::string failed;  // the map that could not be written
    std::string problem; // why; empty when every map was written
};

MapsResult writeCardMaps(TiffFile& card, const AnalyzeOptions& options) {
    MapsResult result;
    std::vector<std::string> files{options.map};
    if (options.smooth > 0)
        files.push_back(smoothMapName(options.map));
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::filesystem::path file = utf8ToPath(files[k]);
        // Written in place of the card it would destroy the very image it shows.
        std::string problem;
        if (const std::optional<BinaryStream::Identity> id = identityOf(file);
            id && *id == card.imagefile->identity()) {
            problem = msg::kMapReplacesCard;
        } else {
            Picture picture;
            try {
                picture = k == 0 ? cardMapPicture(card, options.mapWidth)
                                 : smoothedCardMapPicture(card, options.smooth, options.mapWidth);
                problem = writeMap(picture, card.sixteenBit(), file);
            } catch (const IoError& e) {
                problem = msg::kCannotRead + (e.code() ? e.code().message() : std::string(e.what()));
            } catch (const std::bad_alloc&) {
                problem = msg::kMapNoMemory;
            }
        }
        if (!problem.empty())
            return {std::move(result.written), files[k], problem};
        result.written.push_back(files[k]);
    }
    return result;
}

int analyze(const AnalyzeOptions& options, std::ostream& out, std::ostream& err) {
    TiffFile card;
    const WhiteCardAnalysis analysis = analyzeCard(card, options.white, {options.smooth, true});
    if (!analysis.refusal.empty()) {
        reportFileError(out, err, options.json, options.white, analysis.refusal);
        return kFailed;
    }
    const WhiteCardReport& report = analysis.report;
    // A smoothed card's figures say so, and give the target a run with them
    // lifts to (at 100 %), since it lies between whole levels.
    const bool smoothed = report.smoothRadius > 0;
    // After the analysis, and only of a card that can be used.
    const MapsResult maps = options.map.empty() ? MapsResult() : writeCardMaps(card, options);
    auto mapResult = [&] {
        if (maps.problem.empty())
            return int(kOk);
        err << "korvane-cli: " << printable(maps.failed) << ": " << printable(maps.problem) << "\n";
        err.flush();
        return int(kFailed);
    };
    if (options.json) {
        Json object;
        putName(object, "file", options.white);
        object["width"] = report.width;
        object["height"] = report.height;
        object["bits"] = report.bits;
        if (smoothed)
            object["smooth"] = report.smoothRadius;
        object["max"] = levelJson(report.max);
        object["min"] = levelJson(report.min);
        object["x"] = report.x;
        object["y"] = report.y;
        if (smoothed)
            object["target"] = levelJson(report.target(1.0));
        Json warnings = Json::array();
        for (const CardWarning& warning : report.warnings)
            warnings.push_back(warningJson(warning));
        object["warnings"] = std::move(warnings);
        for (std::size_t k = 0; k < maps.written.size(); ++k)
            putName(object, k == 0 ? "map" : "smoothMap", maps.written[k]);
        if (!maps.problem.empty())
            object["mapError"] = maps.problem;
        out << jsonLine(object) << "\n";
        return mapResult();
    }
    out << printable(pathToUtf8(card.fi.filename())) << "\n"
        << report.width << " x " << report.height << " pixels  " << report.bits << " bits/channel\n";
    if (smoothed)
        out << "Smoothed: radius " << report.smoothRadius << ", the mean of " << 2 * report.smoothRadius + 1
            << " x " << 2 * report.smoothRadius + 1 << " pixels\n";
    out << "Maximum: " << report.levelText(report.max) << "\n"
        << "Position: x: " << report.x << "  y: " << report.y << "\n"
        << "Minimum: " << report.levelText(report.min) << "\n";
    if (smoothed)
        out << "Target: " << report.levelText(report.target(1.0)) << "\n";
    for (const CardWarning& warning : report.warnings)
        out << "Warning: " << warning.message() << "\n";
    for (const std::string& map : maps.written)
        out << "Map: " << printable(map) << "\n";
    return mapResult();
}

// ---- equalize -----------------------------------------------------------------------

struct EqualizeOptions {
    std::string white;
    std::string out;
    std::string amount = "100";
    bool overwrite = false;
    bool skipExisting = false;
    bool json = false;
    bool quiet = false;
    unsigned jobs = 1;
    int smooth = 0;
    std::string maxClipped; // empty: no limit
    std::vector<std::string> subjects;
};

// A percentage of 0 or more as it was written, or nullopt when the text is
// not one: a decimal number, no sign, no spaces, no hex, no "nan".
std::optional<double> parsePercent(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

// The amount as a fraction, or nullopt when the text is not a percentage of 0
// or more.
std::optional<double> parseAmount(const std::string& text) {
    const std::optional<double> percent = parsePercent(text);
    return percent ? std::optional(*percent / 100.0) : std::nullopt;
}

// The limit of --max-clipped in percent, or nullopt when the text is not a
// percentage from 0 to 100.
std::optional<double> parseClipLimit(const std::string& text) {
    const std::optional<double> percent = parsePercent(text);
    return percent && *percent <= 100.0 ? percent : std::nullopt;
}

// "2 min 5 s left": what a person waiting wants to know, not a precise figure.
std::string timeLeftText(double seconds) {
    const auto s = std::int64_t(std::ceil(seconds));
    if (s < 60)
        return std::to_string(s) + " s left";
    if (s < 3600)
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s left";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min left";
}

// Reports a run on a terminal: one line for the file in work, with its place
// in the batch and the time the batch still needs.
class CliObserver : public PipelineObserver {
public:
    using Clock = std::chrono::steady_clock;

    CliObserver(std::ostream& err, bool showProgress, ExistingOutput::Answer whenOutputExists,
                std::size_t total)
        : mErr(err), mShow(showProgress), mWhenOutputExists(whenOutputExists), mTotal(total),
          mStart(Clock::now()) {}

    void startSubject(std::size_t index, std::string name) {
        mIndex = index;
        mName = std::move(name);
    }

    // --overwrite replaces an existing output, --skip-existing skips its
    // subject, and without either the subject fails.
    ExistingOutput existingOutput(const std::filesystem::path&) override { return {mWhenOutputExists, {}}; }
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
        // Files count alike: a batch is mostly of one camera's images.
        const double done = (double(mIndex) + double(row + 1) / double(mRows)) / double(mTotal);
        const double elapsed = std::chrono::duration<double>(Clock::now() - mStart).count();
        mErr << "\r[" << mIndex + 1 << "/" << mTotal << "] " << mName << " " << percent << " %";
        // The first second says too little about the rest.
        if (elapsed >= 1.0 && done > 0)
            mErr << "  " << timeLeftText(elapsed * (1.0 - done) / done);
        mErr << "\033[K" << std::flush;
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
    ExistingOutput::Answer mWhenOutputExists;
    std::size_t mTotal;
    Clock::time_point mStart;
    std::size_t mIndex = 0;
    std::string mName;
    std::int64_t mRows = 0;
    int mShown = -1;
};

enum class Status { Written, Failed, Skipped, Cancelled };

const char* statusName(Status status) {
    switch (status) {
    case Status::Written:
        return "written";
    case Status::Failed:
        return "failed";
    case Status::Skipped:
        return "skipped";
    case Status::Cancelled:
        return "cancelled";
    }
    return "";
}

struct Counts {
    int written = 0;
    int failed = 0;
    int skipped = 0;
    int cancelled = 0;

    void add(Status status) {
        switch (status) {
        case Status::Written:
            ++written;
            break;
        case Status::Failed:
            ++failed;
            break;
        case Status::Skipped:
            ++skipped;
            break;
        case Status::Cancelled:
            ++cancelled;
            break;
        }
    }
};

// One subject as the run reports it.
struct SubjectReport {
    Status status = Status::Cancelled;
    std::filesystem::path output;              // written, kept, or where it would have gone
    std::string message;                       // why; empty when written
    bool interrupted = false;                  // the subject in work when the cancel came
    std::optional<CorrectionStats> stats = {}; // what the correction did, when it ran to the end
};

// The pipeline's result in the terms of a batch.
SubjectReport reportOf(const FileResult& result, std::filesystem::path intended) {
    switch (result.outcome) {
    case Outcome::Written:
        return {Status::Written, result.output, {}, false, result.stats};
    case Outcome::Skipped:
        return {Status::Skipped, result.output, result.message};
    case Outcome::Failed:
        if (result.message == msg::kOutputExists && !result.output.empty())
            return {Status::Failed, result.output,
                    result.message + " (" + pathToUtf8(result.output) + msg::kExistsHint + ")"};
        return {Status::Failed, std::move(intended), result.message, false, result.stats};
    case Outcome::Cancelled:
        break;
    }
    return {Status::Cancelled, std::move(intended), msg::kCancelledNothingWritten, true};
}

// Successes to out, failures to err; under --json every subject to out as
// well, or only the failures with --quiet.
void printSubject(std::ostream& out, std::ostream& err, const EqualizeOptions& options,
                  const std::string& name, const SubjectReport& report) {
    const bool failure = report.status == Status::Failed || report.status == Status::Cancelled;
    // Subjects that a cancel kept from starting are only counted, and listed in JSON.
    if (report.status == Status::Failed || report.interrupted) {
        err << "korvane-cli: " << printable(name) << ": "
            << printable(report.interrupted ? msg::kCancelledInWork : report.message) << "\n";
        err.flush();
    }
    if (options.json) {
        if (!options.quiet || failure) {
            Json object;
            putName(object, "subject", name);
            putName(object, "output", pathToUtf8(report.output));
            object["status"] = statusName(report.status);
            object["message"] = report.message.empty() ? Json(nullptr) : Json(report.message);
            if (report.stats) {
                object["lift"] = report.stats->largestFactor;
                object["clipped"] = report.stats->clipped;
                object["clippedPercent"] = report.stats->clippedPercent();
            }
            out << jsonLine(object) << "\n";
        }
    } else if (!options.quiet) {
        if (report.status == Status::Written) {
            out << printable(name) << ": written " << printable(pathToUtf8(report.output));
            if (report.stats)
                out << " — "
                    << msg::liftAndClip(report.stats->largestFactor, report.stats->clipped,
                                        report.stats->samples);
            out << "\n";
        } else if (report.status == Status::Skipped)
            out << printable(name) << ": skipped, kept " << printable(pathToUtf8(report.output)) << "\n";
    }
    out.flush();
}

void printSummary(std::ostream& out, std::ostream& err, const EqualizeOptions& options,
                  const Counts& counts) {
    if (options.quiet)
        return;
    if (options.json) {
        Json summary;
        summary["written"] = counts.written;
        summary["failed"] = counts.failed;
        summary["skipped"] = counts.skipped;
        summary["cancelled"] = counts.cancelled;
        out << jsonLine(Json{{"summary", summary}}) << "\n";
    }
    err << counts.written << " written, " << counts.failed << " failed, " << counts.skipped << " skipped";
    if (counts.cancelled > 0)
        err << ", " << counts.cancelled << " cancelled";
    err << "\n";
    err.flush();
}

using ReportFn = std::function<void(const std::string& name, const SubjectReport& report)>;

// --jobs: subjects corrected at once, each worker with a subject of its own
// and a stream of its own on the checked card, memory flat per worker. The
// reports still come in argument order. Returns true when the run was
// cancelled.
bool equalizeInParallel(const EqualizeOptions& options, const TiffFile& card,
                        const CorrectionSettings& correction, const std::filesystem::path& outputFolder,
                        RunFiles& runFiles, ExistingOutput::Answer whenOutputExists,
                        const EqualizeSettings& settings, std::ostream& err, const ReportFn& report) {
    const std::size_t count = options.subjects.size();
    const std::size_t workers = std::min<std::size_t>(options.jobs, count);
    std::vector<TiffFile> cards;
    for (std::size_t k = 0; k < workers; ++k)
        cards.push_back(card.share());

    std::vector<std::optional<SubjectReport>> reports(count);
    std::mutex lock;
    std::condition_variable reported;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    auto work = [&](TiffFile& cardView) {
        TiffFile subject;
        // Progress lines of several files at once would only mix.
        CliObserver observer(err, false, whenOutputExists, count);
        for (std::size_t i; (i = next++) < count;) {
            const std::filesystem::path file = utf8ToPath(options.subjects[i]);
            std::filesystem::path intended = outputFolder / CreateOutputFileName(file.filename());
            SubjectReport subjectReport;
            if (stopping) {
                subjectReport = {Status::Cancelled, std::move(intended), msg::kCancelledBefore};
            } else {
                subjectReport =
                    reportOf(EqualizeSubjectFile(subject, cardView, correction, file, outputFolder, observer,
                                                 &runFiles, StripRule::Strips, settings),
                             std::move(intended));
                if (subjectReport.interrupted)
                    stopping = true;
            }
            {
                const std::lock_guard<std::mutex> hold(lock);
                reports[i] = std::move(subjectReport);
            }
            reported.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (TiffFile& cardView : cards)
        threads.emplace_back(work, std::ref(cardView));

    bool cancelled = false;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> hold(lock);
        reported.wait(hold, [&] { return reports[i].has_value(); });
        const SubjectReport subjectReport = *reports[i];
        hold.unlock();
        cancelled = cancelled || subjectReport.interrupted;
        report(options.subjects[i], subjectReport);
    }
    for (std::thread& thread : threads)
        thread.join();
    return cancelled;
}

int equalize(const EqualizeOptions& options, std::ostream& out, std::ostream& err, bool showProgress) {
    const double amount = parseAmount(options.amount).value_or(1.0);
    TiffFile card;
    const WhiteCardAnalysis analysis = analyzeCard(card, options.white, {options.smooth, false});
    if (!analysis.refusal.empty()) {
        reportFileError(out, err, options.json, options.white, analysis.refusal);
        return kUsage;
    }
    const std::filesystem::path outputFolder = utf8ToPath(options.out);
    std::error_code ec;
    std::filesystem::create_directories(outputFolder, ec);
    if (!std::filesystem::is_directory(outputFolder, ec)) {
        reportFileError(out, err, options.json, options.out, msg::kOutputFolderNotMade);
        return kUsage;
    }
    // Every subject and the card are inputs of this run, which no output may replace.
    RunFiles runFiles;
    runFiles.addInput(card.fi);
    for (const std::string& name : options.subjects)
        runFiles.addInput(utf8ToPath(name));

    // With --smooth the target comes from the smoothed card's extremes, as
    // the factors come from its means.
    const CorrectionSettings correction(analysis.report.target(amount), options.smooth);
    EqualizeSettings settings;
    if (!options.maxClipped.empty())
        settings.maxClippedPercent = parseClipLimit(options.maxClipped);
    const ExistingOutput::Answer whenOutputExists = options.overwrite      ? ExistingOutput::Answer::Replace
                                                    : options.skipExisting ? ExistingOutput::Answer::Skip
                                                                           : ExistingOutput::Answer::Refuse;
    CliObserver observer(err, showProgress && !options.quiet, whenOutputExists, options.subjects.size());
    TiffFile subject;
    Counts counts;
    bool cancelled = false;
    // While one subject's output is flushed to the disk and named, the next
    // is read and corrected; the reports still come in the order of the
    // arguments, each when its file has its name.
    struct Coming {
        std::string name;
        std::filesystem::path intended;
        PendingResult result;
    };
    std::deque<Coming> coming;
    auto report = [&](const std::string& name, const SubjectReport& subjectReport) {
        counts.add(subjectReport.status);
        printSubject(out, err, options, name, subjectReport);
    };
    auto reportFinished = [&](bool wait) {
        while (!coming.empty() && (wait || coming.front().result.ready())) {
            Coming done = std::move(coming.front());
            coming.pop_front();
            report(done.name, reportOf(done.result.get(), std::move(done.intended)));
        }
    };
    if (options.jobs > 1) {
        cancelled = equalizeInParallel(options, card, correction, outputFolder, runFiles, whenOutputExists,
                                       settings, err, report);
    } else {
        {
            Finisher finisher;
            for (std::size_t i = 0; i < options.subjects.size(); ++i) {
                const std::string& name = options.subjects[i];
                const std::filesystem::path file = utf8ToPath(name);
                std::filesystem::path intended = outputFolder / CreateOutputFileName(file.filename());
                if (cancelled) {
                    report(name, {Status::Cancelled, std::move(intended), msg::kCancelledBefore});
                    continue;
                }
                observer.startSubject(i, printable(pathToUtf8(file.filename())));
                PendingResult result =
                    EqualizeSubjectFile(subject, card, correction, file, outputFolder, observer, runFiles,
                                        StripRule::Strips, finisher, settings);
                if (result.settledEarly() && result.get().outcome == Outcome::Cancelled) {
                    // The files before it are named first, and reported first.
                    reportFinished(true);
                    report(name, reportOf(result.get(), std::move(intended)));
                    cancelled = true;
                    continue;
                }
                coming.push_back({name, std::move(intended), std::move(result)});
                reportFinished(false);
            }
            reportFinished(true);
        }
    }
    printSummary(out, err, options, counts);
    if (cancelled)
        return cancelledExit();
    return counts.failed > 0 ? kFailed : kOk;
}

// ---- The command line -------------------------------------------------------------------

// A flag may be given once: twice is more likely a slip than a wish.
CLI::Option* once(CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

// The whole story in one text, for --help and the manual page: the usage,
// then each command's options as CLI11 describes them.
std::string fullHelp(const CLI::App& app, const std::vector<const CLI::App*>& commands) {
    CLI::Formatter formatter;
    formatter.column_width(26);
    std::string text = std::string(kUsageText) + kDescription;
    for (const CLI::App* command : commands) {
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

int dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
    CLI::App app("Equalize lens and light falloff in TIFF images.", "korvane-cli");
    // On Windows CLI11 would take "/name" for an option; there it is a path
    // from the drive's root, and korvane-cli's options start with dashes
    // everywhere. Set before the subcommands, which inherit it.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("korvane-cli ") + KORVANE_VERSION);
    app.footer(kFooter);
    app.require_subcommand(1);
    app.get_formatter()->column_width(26);

    AnalyzeOptions analyzeOptions;
    CLI::App* analyzeCommand = app.add_subcommand(
        "analyze", "Measure a white card: its size and depth, its brightest green level and where it "
                   "lies, and its darkest level; warn of a hot pixel, noise, overexposed pixels and specks.");
    once(analyzeCommand->add_flag("--json", analyzeOptions.json, "Print one JSON object instead of text"));
    once(analyzeCommand->add_option("--smooth", analyzeOptions.smooth, kAnalyzeSmoothHelp)
             ->option_text("RADIUS")
             ->check(CLI::Range(0, kMaxSmoothRadius)));
    analyzeCommand->add_option("WHITE", analyzeOptions.white, "The white card, a TIFF image")
        ->type_name("")
        ->required();
    CLI::Option* map =
        once(analyzeCommand
                 ->add_option("--map", analyzeOptions.map,
                              "Also draw the card's tone map with its legend into this PNG file, replacing a "
                              "file of that name")
                 ->option_text("FILE.png"));
    once(analyzeCommand
             ->add_option("--map-width", analyzeOptions.mapWidth,
                          "The longer side of the map's picture in pixels, " +
                              std::to_string(kCardMapMinWidth) + " to " + std::to_string(kCardMapMaxWidth) +
                              " (default " + std::to_string(kCardMapDefaultWidth) + ")")
             ->option_text("N")
             ->check(CLI::Range(kCardMapMinWidth, kCardMapMaxWidth))
             ->needs(map));

    EqualizeOptions equalizeOptions;
    CLI::App* equalizeCommand = app.add_subcommand(
        "equalize", "Write a corrected copy of each SUBJECT into DIR, named after it with _eq.tif, "
                    "lifting every pixel by the factor by which the white card falls short of the target "
                    "level there.");
    equalizeCommand->add_option("-w,--white", equalizeOptions.white, "The white card, a TIFF image")
        ->option_text("WHITE.tif")
        ->required();
    equalizeCommand->add_option("-o,--out", equalizeOptions.out, "The output folder, made when missing")
        ->option_text("DIR")
        ->required();
    const CLI::Validator percentage(
        [](std::string& text) {
            return parseAmount(text) ? std::string()
                                     : "needs a percentage of 0 or more, not \"" + text + "\"";
        },
        "PERCENT");
    equalizeCommand
        ->add_option("-a,--amount", equalizeOptions.amount,
                     "Target between the card's darkest (0) and brightest (100, the default) level")
        ->option_text("PERCENT")
        ->check(percentage);
    CLI::Option* overwrite = once(equalizeCommand->add_flag("--overwrite", equalizeOptions.overwrite,
                                                            "Replace outputs that already exist"));
    once(equalizeCommand
             ->add_flag("--skip-existing", equalizeOptions.skipExisting,
                        "Leave subjects whose output exists alone and report them as skipped")
             ->excludes(overwrite));
    once(equalizeCommand->add_flag("--json", equalizeOptions.json,
                                   "Print one JSON object a line per subject"));
    once(equalizeCommand->add_flag("-q,--quiet", equalizeOptions.quiet, "Print failures only"));
    once(equalizeCommand
             ->add_option("-j,--jobs", equalizeOptions.jobs,
                          "Subjects corrected at once, each on a thread of its own (default 1)")
             ->option_text("N")
             ->check(CLI::Range(1u, 64u)));
    once(equalizeCommand->add_option("--smooth", equalizeOptions.smooth, kSmoothHelp)
             ->option_text("RADIUS")
             ->check(CLI::Range(0, kMaxSmoothRadius)));
    once(equalizeCommand
             ->add_option("--max-clipped", equalizeOptions.maxClipped,
                          "Fail a subject whose correction would clip more than PERCENT (0 to 100) of its "
                          "samples, instead of writing it")
             ->option_text("PERCENT")
             ->check(CLI::Validator(
                 [](std::string& text) {
                     return parseClipLimit(text) ? std::string()
                                                 : "needs a percentage from 0 to 100, not \"" + text + "\"";
                 },
                 "PERCENT")));
    equalizeCommand->add_option("SUBJECT", equalizeOptions.subjects, "The images to correct")
        ->option_text("...")
        ->required();

    // "korvane-cli help" as many tools take it.
    CLI::App* helpCommand = app.add_subcommand("help", "")->group("");

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        if (app.get_subcommands().empty())
            out << fullHelp(app, {analyzeCommand, equalizeCommand});
        else
            out << app.help();
        return kOk;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return kOk;
    } catch (const CLI::ParseError& e) {
        err << "korvane-cli: " << printable(e.what()) << "\n"
            << kUsageText << "Try 'korvane-cli --help' for more information.\n";
        return kUsage;
    }

    try {
        if (helpCommand->parsed()) {
            out << fullHelp(app, {analyzeCommand, equalizeCommand});
            return kOk;
        }
        if (analyzeCommand->parsed()) {
            if (!analyzeOptions.map.empty() && !canWritePng()) {
                err << "korvane-cli: --map: " << msg::kNoPng << "\n";
                return kUsage;
            }
            return analyze(analyzeOptions, out, err);
        }
        return equalize(equalizeOptions, out, err, showProgress);
    } catch (const IoError& e) {
        err << "korvane-cli: " << printable(e.what()) << "\n";
        return kFailed;
    }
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

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool showProgress) {
    gCancel = 0;
    const int code = dispatch(args, out, err, showProgress);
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
