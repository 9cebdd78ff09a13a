// korvane-cli equalize: a batch of subjects against one white card.

#include "Commands.h"
#include "Progress.h"
#include "Reporter.h"

#include "equalize/CardLibrary.h"
#include "equalize/Equalize.h"
#include "equalize/RowParts.h"
#include "tiff/FileOps.h"
#include "tiff/Paths.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace korvane::cli {

namespace {

constexpr const char* kSmoothHelp =
    "Take the card's green at each pixel as the mean of the (2 RADIUS + 1)-pixel square around it, "
    "clipped at the edges, which evens out dust and hot pixels. 0 to 500, default 0 (off)";

struct EqualizeOptions {
    std::string white;
    std::string cards;            // a folder of cards in place of white
    double maxCardDistance = 1.0; // in stops
    std::string out;
    double amount = 1.0; // a fraction: 1.0 is 100 %
    bool overwrite = false;
    bool skipExisting = false;
    bool json = false;
    bool quiet = false;
    unsigned jobs = 1;
    int smooth = 0;
    bool colour = false;
    LightOptions light;
    BlackOptions black;
    std::optional<double> maxClipped; // in percent
    std::vector<std::string> subjects;
};

// The run as a person or a script sees it: the progress line while a subject
// is corrected, a report for each subject in order, the answer to an existing
// output, and the signals.
class RunReport : public BatchObserver {
public:
    RunReport(const EqualizeOptions& options, Reporter& reporter, ProgressLine& progress)
        : mOptions(options), mReporter(reporter), mProgress(progress),
          mWhenOutputExists(options.overwrite      ? ExistingOutput::Answer::Replace
                            : options.skipExisting ? ExistingOutput::Answer::Skip
                                                   : ExistingOutput::Answer::Refuse) {}

    // --overwrite replaces an existing output, --skip-existing skips its
    // subject, and without either the subject fails.
    ExistingOutput existingOutput(const std::filesystem::path&) override { return {mWhenOutputExists, {}}; }
    bool cancelRequested() override { return cli::cancelRequested(); }

    void subjectStarting(std::size_t index, const std::filesystem::path& subject) override {
        mProgress.subject(index, printable(pathToUtf8(subject.filename())));
    }
    void correctionStarting(const TiffFile& subject) override { mProgress.start(subject.ImageHeight); }
    void rowWritten(std::int64_t row) override { mProgress.row(row); }
    void correctionEnded() override { mProgress.clear(); }

    void subjectFinished(const SubjectResult& result) override {
        // A file named while the next is corrected: its line goes above the
        // progress line, which the next row draws again.
        mProgress.clear();
        mCounts.add(result.result.outcome);
        mReporter.subject(mOptions.subjects[result.index], result);
    }

    const Counts& counts() const { return mCounts; }

private:
    const EqualizeOptions& mOptions;
    Reporter& mReporter;
    ProgressLine& mProgress;
    ExistingOutput::Answer mWhenOutputExists;
    Counts mCounts;
};

// The correction a card's analysis gives the run: the same for --white and
// for each card of --cards.
CorrectionSettings correctionOf(const WhiteCardReport& report, const EqualizeOptions& options,
                                const CardOptions& cardOptions) {
    // In light one image on a few cores, when subjects are not spread over them already.
    return korvane::correctionOf(report, options.amount, cardOptions.assumed,
                                 options.jobs > 1 ? 1 : int(rowCores()), options.black.maxGain);
}

int equalize(const EqualizeOptions& options, const Context& context) {
    const std::unique_ptr<Reporter> reporter =
        options.json ? makeJsonReporter(context.out, context.err, options.quiet)
                     : makeTextReporter(context.out, context.err, options.quiet);
    TiffFile card;
    card.fi = utf8ToPath(options.white);
    CardOptions cardOptions;
    cardOptions.smoothRadius = options.smooth;
    cardOptions.colour = options.colour;
    cardOptions.linear = options.light.linear;
    if (!cardInputs(options.light, options.black, cardOptions, *reporter))
        return kUsage;
    // With --cards each card is read when a subject first needs it; here
    // only their headers.
    std::unique_ptr<CardLibrary> library;
    WhiteCardAnalysis analysis;
    if (!options.cards.empty()) {
        CardFolder folder;
        if (Problem problem = listCards(utf8ToPath(options.cards), folder)) {
            reporter->fileError(options.cards, problem);
            return kUsage;
        }
        if (folder.cards.empty()) {
            reporter->fileError(options.cards, {ProblemCode::NoCards, msg::kNoCardsInFolder});
            return kUsage;
        }
        // One black level must lie within every card it may be taken from.
        if (options.black.level)
            for (const CardFile& each : folder.cards)
                if (const std::uint32_t top = each.bits == 16 ? 65535u : 255u; *options.black.level > top) {
                    context.err << "korvane-cli: " << printable(pathToUtf8(each.file)) << ": "
                                << msg::blackAboveTop(*options.black.level, top) << "\n";
                    return kUsage;
                }
        library = std::make_unique<CardLibrary>(
            std::move(folder), StripRule::Strips, cardOptions,
            [&options, cardOptions](const WhiteCardReport& report) {
                return correctionOf(report, options, cardOptions);
            },
            options.maxCardDistance);
    } else {
        analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, cardOptions);
        if (analysis.refusal) {
            // A dark frame that does not fit the card is the frame's fault.
            const bool dark = analysis.refusal.code == ProblemCode::DarkMismatch;
            reporter->fileError(dark ? options.black.dark : options.white, analysis.refusal);
            return kUsage;
        }
    }
    const std::filesystem::path outputFolder = utf8ToPath(options.out);
    std::error_code ec;
    std::filesystem::create_directories(outputFolder, ec);
    if (!std::filesystem::is_directory(outputFolder, ec)) {
        reporter->runError(options.out, {ProblemCode::OutputFolder, msg::kOutputFolderNotMade});
        return kCannotStart;
    }

    const LeftoversRemoved leftovers = removeLeftovers(outputFolder, context);

    BatchSettings settings;
    if (!library)
        settings.correction = correctionOf(analysis.report, options, cardOptions);
    settings.outputFolder = outputFolder;
    settings.rule = StripRule::Strips;
    settings.maxClippedPercent = options.maxClipped;
    settings.jobs = options.jobs;
    // A resumable run skips a subject whose output another run named first.
    settings.skipWhenNameTaken = options.skipExisting;
    if (!options.black.dark.empty())
        settings.otherInputs.push_back(utf8ToPath(options.black.dark));
    std::vector<std::filesystem::path> subjects;
    for (const std::string& name : options.subjects)
        subjects.push_back(utf8ToPath(name));

    // Progress lines of several files at once would only mix.
    ProgressLine progress(context.err, context.showProgress && !options.quiet && options.jobs <= 1,
                          subjects.size());
    RunReport report(options, *reporter, progress);
    const bool cancelled = library ? Batch(*library, settings).run(subjects, report)
                                   : Batch(card, settings).run(subjects, report);
    Counts counts = report.counts();
    counts.removedTemporary = leftovers.files;
    counts.removedBytes = leftovers.bytes;
    reporter->summary(counts);
    if (cancelled)
        return cancelledExit();
    return report.counts().failed > 0 ? kFailed : kOk;
}

} // namespace

CommandRun defineEqualize(CLI::App& command) {
    auto options = std::make_shared<EqualizeOptions>();
    CLI::Option* white =
        command.add_option("-w,--white", options->white, "The white card, an RGB or greyscale TIFF image")
            ->option_text("WHITE.tif");
    CLI::Option* cards =
        command
            .add_option("--cards", options->cards,
                        "A folder of white cards: each subject is corrected against the card whose size, "
                        "Make, Model and LensModel are its own and whose FocalLength and FNumber lie "
                        "nearest (docs/cards.md). In place of --white")
            ->option_text("DIR")
            ->excludes(white);
    once(addNumber(
             command, "--max-card-distance", [options](double stops) { options->maxCardDistance = stops; },
             "With --cards: fail a subject whose nearest card lies farther than STOPS (a stop of focal "
             "length counts 1, of aperture 2). 0 or more, default 1")
             ->option_text("STOPS")
             ->needs(cards));
    command.add_option("-o,--out", options->out, "The output folder, made when missing")
        ->option_text("DIR")
        ->required();
    addPercent(
        command, "-a,--amount", -1, [options](double percent) { options->amount = percent / 100.0; },
        "The target level, from the card's darkest (0) to its brightest (100). 0 or more, default 100")
        ->option_text("PERCENT");
    CLI::Option* overwrite =
        once(command.add_flag("--overwrite", options->overwrite, "Replace outputs that already exist"));
    once(command
             .add_flag("--skip-existing", options->skipExisting,
                       "Leave subjects whose output exists alone and report them as skipped")
             ->excludes(overwrite));
    once(command.add_flag("--json", options->json, "Print one JSON object a line per subject"));
    once(command.add_flag("-q,--quiet", options->quiet, "Print failures only"));
    once(command
             .add_option("-j,--jobs", options->jobs,
                         "Subjects corrected at once, each on a thread of its own. 1 to 64, default 1")
             ->option_text("N")
             ->check(wholeNumber(1, 64)));
    once(command.add_option("--smooth", options->smooth, kSmoothHelp)
             ->option_text("RADIUS")
             ->check(wholeNumber(0, kMaxSmoothRadius)));
    once(command.add_flag("--colour", options->colour,
                          "Correct each channel against the card, so that a colour cast goes too: red and "
                          "blue may go down. A greyscale subject fails and a greyscale card is refused: "
                          "they have no colour"));
    addLightOptions(command, options->light,
                    "Correct in light: undo each file's tone curve (from its ICC profile), correct, and put "
                    "the curve back");
    addBlackOptions(command, options->black, true);
    once(addPercent(
             command, "--max-clipped", 100, [options](double percent) { options->maxClipped = percent; },
             "Fail a subject whose correction would clip more than PERCENT of its samples, instead of "
             "writing it. 0 to 100, default none (no limit)")
             ->option_text("PERCENT"));
    command.add_option("SUBJECT", options->subjects, "The images to correct, RGB or greyscale TIFF images")
        ->option_text("...")
        ->required();
    // Known before the card is read: no folder of that name can be made.
    command.callback([options] {
        if (options->white.empty() && options->cards.empty())
            throw CLI::ValidationError(msg::kCardsOrWhite);
        if (options->out.empty())
            throw CLI::ValidationError("--out", msg::kOutputFolderNameEmpty);
        // The outputs would become cards of the next run.
        std::error_code ec;
        if (!options->cards.empty() &&
            std::filesystem::equivalent(utf8ToPath(options->cards), utf8ToPath(options->out), ec))
            throw CLI::ValidationError("--out", msg::kCardsFolderIsOutput);
        // One black level means the same light only in files of one depth.
        if (const std::string problem = blackUsageProblem(options->black, options->white, options->subjects);
            !problem.empty())
            throw CLI::ValidationError(problem);
    });
    return [options](const Context& context) { return equalize(*options, context); };
}

} // namespace korvane::cli
