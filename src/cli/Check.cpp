// korvane-cli check: how even images of a uniform target are, as they stand
// or as equalize would correct them, in a grid of cells.

#include "Commands.h"
#include "PngFile.h"
#include "Progress.h"
#include "Reporter.h"

#include "equalize/Equalize.h"
#include "equalize/Guidelines.h"
#include "equalize/MeasureUniformity.h"
#include "equalize/RowParts.h"
#include "equalize/UniformityMap.h"
#include "tiff/BinaryStream.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace korvane::cli {

namespace {

// A table of limits is a few lines; a file past this is no such table.
constexpr std::uint64_t kMostTableBytes = 1u << 20;

struct CheckOptions {
    bool json = false;
    std::string white;
    bool colour = false;
    int smooth = 0;
    double amount = 1.0; // a fraction: 1.0 is 100 %
    LightOptions light;
    BlackOptions black;
    int cells = kDefaultCells;
    std::optional<double> maxNonUniformity; // in percent
    std::optional<double> maxDeltaL;
    std::string limits; // a table of limits of one's own; empty: the one Korvane carries
    std::string map;    // empty: no maps
    int mapWidth = kCardMapDefaultWidth;
    std::vector<std::string> images;
};

// The progress line while an image is read, and the signals.
class MeasureProgress : public CorrectionObserver {
public:
    explicit MeasureProgress(ProgressLine& progress) : mProgress(progress) {}
    void rowWritten(std::int64_t row) override { mProgress.row(row); }
    bool cancelRequested() override { return cli::cancelRequested(); }

private:
    ProgressLine& mProgress;
};

// The table of limits: the one Korvane carries, or the file --limits names.
Problem limitsTable(const std::string& file, std::vector<GuidelineLimit>& limits) {
    if (file.empty())
        return parseGuidelines(builtInGuidelines(), limits);
    std::error_code ec;
    if (!std::filesystem::exists(utf8ToPath(file), ec))
        return {ProblemCode::NotFound, msg::kFileGone};
    std::string text;
    try {
        BinaryStream stream(utf8ToPath(file), BinaryStream::Mode::Read);
        if (!stream.isRegularFile())
            return {ProblemCode::NotRegular, msg::kNotRegular};
        if (stream.size() > kMostTableBytes)
            return {ProblemCode::LimitsTable, msg::kLimitsTooLarge};
        std::vector<std::uint8_t> bytes(std::size_t(stream.size()));
        stream.readExact(bytes);
        text.assign(bytes.begin(), bytes.end());
    } catch (const IoError& e) {
        return problemOf(e, ProblemCode::CannotOpen, msg::kCannotOpen);
    }
    return parseGuidelines(text, limits);
}

// What the run knows before the first image: the card and its correction.
struct Run {
    const CheckOptions& options;
    TiffFile card;
    std::optional<CorrectionSettings> correction; // with a card
    std::shared_ptr<const ProfileCurves> assumed;
};

// What measuring one image gave: its grid and the profile it was read
// through, or why it could not be measured.
struct Measured {
    Outcome outcome = Outcome::Failed;
    Problem problem;
    UniformityGrid grid;
    std::string profile;
    std::int64_t width = 0; // the image's, for the map's proportions
    std::int64_t height = 0;
    CorrectionStats stats; // with a card
};

Measured measure(Run& run, const std::string& name, ProgressLine& progress, CorrectionObserver& observer) {
    Measured result;
    TiffFile image;
    image.fi = utf8ToPath(name);
    std::error_code ec;
    if (!std::filesystem::exists(image.fi, ec)) {
        result.problem = {ProblemCode::NotFound, msg::kFileGone};
        return result;
    }
    std::optional<ExpectedSize> size;
    if (run.correction)
        size = ExpectedSize{run.card.ImageWidth, run.card.ImageHeight};
    if ((result.problem = OpenChecked(image, StripRule::Strips, size)))
        return result;
    if ((result.problem = gridProblem(run.options.cells, image.ImageWidth, image.ImageHeight)))
        return result;
    result.width = image.ImageWidth;
    result.height = image.ImageHeight;
    if (run.correction && run.correction->colour && image.Grey) {
        result.problem = {ProblemCode::GreyColour, msg::kGreyColour};
        return result;
    }
    // A black serves images of the card's depth, a dark frame of its own.
    if (run.correction && run.correction->calibration && run.correction->calibration->black) {
        const std::shared_ptr<TiffFile>& dark = run.correction->calibration->black->dark;
        if ((result.problem = darkMismatch(dark ? *dark : run.card, image.ImageWidth, image.ImageHeight,
                                           image.BitsPerSample)))
            return result;
    }
    progress.start(image.ImageHeight);
    try {
        // The image's light, through its own profile or the one assumed: a
        // correction in light needs it, a measurement takes it when there.
        auto light = std::make_shared<FileLight>();
        Problem noLight = lightOf(image, run.assumed, *light);
        const bool inLight = run.correction && run.correction->light;
        if (noLight && (noLight.code != ProblemCode::NoProfile || inLight)) {
            result.problem = std::move(noLight);
            return result;
        }
        const FileLight* decode = noLight ? nullptr : light.get();
        if (decode)
            result.profile = light->description;
        if (run.correction) {
            CorrectionSettings settings = *run.correction;
            if (settings.light)
                settings.light->subject = light;
            result.outcome = MeasureCorrectedDisk(image, run.card, settings, run.options.cells, decode,
                                                  observer, result.grid, &result.stats);
        } else {
            result.outcome = MeasureUniformityDisk(image, run.options.cells, decode, observer, result.grid);
        }
    } catch (const EndOfFile& e) {
        // A card that ends early is the card's problem, not the image's.
        result.problem = run.card.reads(e.file()) && e.file() != image.fi
                             ? Problem{ProblemCode::CardShortRead, msg::kCardShortRead}
                             : problemOf(e);
    } catch (const IoError& e) {
        result.problem = problemOf(e);
    } catch (const std::bad_alloc&) {
        result.problem = {ProblemCode::NoMemory, msg::kNoMemory};
    }
    return result;
}

// The limits given that figures exceed, as one problem; none when met.
Problem limitsExceeded(const CheckOptions& options, const UniformityFigures& figures) {
    std::string message;
    if (options.maxNonUniformity && figures.nonUniformity > *options.maxNonUniformity)
        message = msg::nonUniformityAbove(figures.nonUniformity, *options.maxNonUniformity);
    if (options.maxDeltaL && figures.deltaL > *options.maxDeltaL)
        message += (message.empty() ? "" : " ") + msg::deltaLAbove(figures.deltaL, *options.maxDeltaL);
    if (message.empty())
        return {};
    return {ProblemCode::TooUneven, message};
}

// The map of the image at index among the images: FILE.png for the first,
// then FILE_2.png, FILE_3.png, ... by the image's place, whether or not the
// images before it could be measured.
std::string mapNameOf(const std::string& map, std::size_t index) {
    return index == 0 ? map : besideMap(map, "_" + std::to_string(index + 1));
}

// Everything the command reads, by identity: a map written over one of them
// would destroy what is being checked.
std::vector<BinaryStream::Identity> inputsOf(const CheckOptions& options) {
    std::vector<std::string> names = options.images;
    for (const std::string* name :
         {&options.white, &options.limits, &options.light.profile, &options.black.dark})
        if (!name->empty())
            names.push_back(*name);
    std::vector<BinaryStream::Identity> inputs;
    for (const std::string& name : names)
        if (const std::optional<BinaryStream::Identity> id = identityOf(utf8ToPath(name)))
            inputs.push_back(*id);
    return inputs;
}

// The limits as the map shows them: those given, then the guidelines'.
std::vector<MapLimit> mapLimitsOf(const CheckOptions& options, const UniformityFigures& figures,
                                  const std::vector<Verdict>& verdicts) {
    std::vector<MapLimit> limits;
    if (options.maxNonUniformity)
        limits.push_back({MapFigure::NonUniformity, *options.maxNonUniformity,
                          !(figures.nonUniformity > *options.maxNonUniformity)});
    if (options.maxDeltaL)
        limits.push_back({MapFigure::DeltaL, *options.maxDeltaL, !(figures.deltaL > *options.maxDeltaL)});
    for (const Verdict& v : verdicts)
        limits.push_back({v.limit.figure == LimitedFigure::NonUniformity ? MapFigure::NonUniformity
                          : v.limit.figure == LimitedFigure::DeltaL      ? MapFigure::DeltaL
                                                                         : MapFigure::ColourSpread,
                          v.limit.limit, v.met});
    return limits;
}

// Draws and writes the map of one image; why it could not, or an empty
// string. Nothing is written when a cancel comes while it is drawn.
std::string writeCheckMap(const std::string& name, const std::vector<BinaryStream::Identity>& inputs,
                          const Measured& measured, const UniformityFigures& figures,
                          const std::vector<MapLimit>& limits, int side) {
    const std::filesystem::path file = utf8ToPath(name);
    if (std::string problem = mapNameProblem(file); !problem.empty())
        return problem;
    if (const std::optional<BinaryStream::Identity> id = identityOf(file);
        id && std::find(inputs.begin(), inputs.end(), *id) != inputs.end())
        return msg::kMapReplacesInput;
    try {
        const Picture map =
            uniformityMapPicture(measured.grid, figures, limits, measured.width, measured.height, side);
        if (cancelRequested())
            return {};
        return writeMap(map, file);
    } catch (const std::bad_alloc&) {
        return msg::kMapNoMemory;
    }
}

int check(const CheckOptions& options, const Context& context) {
    const std::unique_ptr<Reporter> reporter = options.json
                                                   ? makeJsonReporter(context.out, context.err, false)
                                                   : makeTextReporter(context.out, context.err, false);
    std::vector<GuidelineLimit> limits;
    if (Problem problem = limitsTable(options.limits, limits)) {
        reporter->fileError(options.limits, problem);
        return kUsage;
    }
    Run run{options, {}, {}, {}};
    if (Problem problem = assumedProfile(options.light, run.assumed)) {
        reporter->fileError(options.light.profile, problem);
        return kUsage;
    }
    if (!options.white.empty()) {
        // The card as equalize analyzes it, and the correction it sets.
        run.card.fi = utf8ToPath(options.white);
        CardOptions cardOptions;
        cardOptions.smoothRadius = options.smooth;
        cardOptions.colour = options.colour;
        cardOptions.linear = options.light.linear;
        cardOptions.assumed = run.assumed;
        if (Problem problem = blackOf(options.black, cardOptions.black)) {
            reporter->fileError(options.black.dark, problem);
            return kUsage;
        }
        cardOptions.cancelRequested = [] { return cancelRequested(); };
        const WhiteCardAnalysis analysis = AnalyzeWhiteCard(run.card, StripRule::Strips, {}, cardOptions);
        if (analysis.refusal.code == ProblemCode::Cancelled) {
            reporter->fileProblem(options.white, msg::kCancelledNothingWritten);
            return cancelledExit();
        }
        if (analysis.refusal) {
            const bool dark = analysis.refusal.code == ProblemCode::DarkMismatch;
            reporter->fileError(dark ? options.black.dark : options.white, analysis.refusal);
            return kUsage;
        }
        // In light one image on a few cores, as equalize corrects one subject at a time.
        run.correction = correctionOf(analysis.report, options.amount, run.assumed, int(rowCores()),
                                      options.black.maxGain);
    }

    const std::vector<BinaryStream::Identity> inputs =
        options.map.empty() ? std::vector<BinaryStream::Identity>() : inputsOf(options);
    ProgressLine progress(context.err, context.showProgress, options.images.size());
    MeasureProgress observer(progress);
    bool failed = false;
    for (std::size_t index = 0; index < options.images.size(); ++index) {
        const std::string& name = options.images[index];
        if (cancelRequested())
            return cancelledExit();
        progress.subject(index, printable(pathToUtf8(utf8ToPath(name).filename())));
        const Measured measured = measure(run, name, progress, observer);
        progress.clear();
        if (measured.outcome == Outcome::Cancelled) {
            reporter->fileProblem(name, msg::kCancelledInWork);
            return cancelledExit();
        }
        UniformityFigures figures;
        Problem problem = measured.problem;
        if (!problem)
            problem = uniformityFigures(measured.grid, figures);
        if (problem) {
            reporter->fileError(name, problem);
            failed = true;
            continue;
        }
        const std::vector<Verdict> verdicts = verdictsOf(figures, limits);
        const Problem tooUneven = limitsExceeded(options, figures);
        const std::string mapName = options.map.empty() ? std::string() : mapNameOf(options.map, index);
        std::string mapError;
        if (!mapName.empty()) {
            mapError = writeCheckMap(mapName, inputs, measured, figures,
                                     mapLimitsOf(options, figures, verdicts), options.mapWidth);
            if (cancelRequested())
                return cancelledExit();
        }
        const std::optional<CorrectionStats> correction =
            measured.stats.capped ? std::optional(measured.stats) : std::nullopt;
        // Corners left darker on purpose are told beside the figures.
        if (correction && *correction->capped > 0)
            context.err << "Warning: " << printable(name) << ": "
                        << msg::gainCapped(*correction->capped, correction->samples, *correction->maxGain)
                        << "\n";
        reporter->checked({name, measured.grid, figures, brightestCell(measured.grid), verdicts,
                           options.white, measured.profile, options.maxNonUniformity, options.maxDeltaL,
                           tooUneven, mapError.empty() ? mapName : std::string(), mapError, correction});
        if (!mapError.empty()) {
            reporter->fileProblem(mapName, mapError);
            failed = true;
        }
        if (tooUneven) {
            reporter->fileProblem(name, tooUneven.message);
            failed = true;
        }
    }
    return failed ? kFailed : kOk;
}

} // namespace

CommandRun defineCheck(CLI::App& command) {
    auto options = std::make_shared<CheckOptions>();
    once(command.add_flag("--json", options->json, "Print one JSON object a line per image"));
    CLI::Option* white = once(command
                                  .add_option("-w,--white", options->white,
                                              "Measure each image as equalize corrects it against this white "
                                              "card, in memory: nothing is written")
                                  ->option_text("CARD.tif"));
    once(command
             .add_flag("--colour", options->colour,
                       "With --white: correct each channel against the card, as equalize --colour does")
             ->needs(white));
    once(
        command
            .add_option("--smooth", options->smooth,
                        "With --white: smooth the card as equalize --smooth RADIUS does. 0 to 500, default 0")
            ->option_text("RADIUS")
            ->check(wholeNumber(0, kMaxSmoothRadius))
            ->needs(white));
    once(command
             .add_flag("--linear", options->light.linear,
                       "With --white: correct in light, as equalize --linear does")
             ->needs(white));
    once(
        addPercent(
            command, "-a,--amount", -1, [options](double percent) { options->amount = percent / 100.0; },
            "With --white: the target level, from the card's darkest (0) to its brightest (100), as equalize "
            "--amount. 0 or more, default 100")
            ->option_text("PERCENT")
            ->needs(white));
    once(command
             .add_option(
                 "--profile", options->light.profile,
                 "The ICC profile to assume for images (and a card) that embed none: their samples are "
                 "measured in light through its curves (an embedded profile always wins)")
             ->option_text("FILE.icc"));
    once(command
             .add_option("--grid", options->cells,
                         "Cells of the grid on a side. " + std::to_string(kFewestCells) + " to " +
                             std::to_string(kMostCells) + ", default " + std::to_string(kDefaultCells))
             ->option_text("N")
             ->check(wholeNumber(kFewestCells, kMostCells)));
    once(addPercent(
             command, "--max-nonuniformity", -1,
             [options](double percent) { options->maxNonUniformity = percent; },
             "Fail an image whose non-uniformity lies above PERCENT. Default none (no limit)")
             ->option_text("PERCENT"));
    once(addNumber(
             command, "--max-delta-l", [options](double delta) { options->maxDeltaL = delta; },
             "Fail an image whose delta L* lies above DELTA. Default none (no limit)")
             ->option_text("DELTA"));
    once(command
             .add_option("--limits", options->limits,
                         "Judge by the guidelines' limits in this table, in the columns of the one Korvane "
                         "carries, instead of that one")
             ->option_text("FILE.tsv"));
    CLI::Option* map = once(
        command
            .add_option("--map", options->map,
                        "Also draw each image's grid into this PNG file: each cell coloured by how far its "
                        "lightness falls below the brightest cell's, with its L*, the darkest framed, and "
                        "a legend of the figures and limits. A file of that name is replaced; the second "
                        "IMAGE's map goes to FILE_2.png, the third's to FILE_3.png, and so on")
            ->option_text("FILE.png"));
    once(command
             .add_option("--map-width", options->mapWidth,
                         "The longer side of the map's grid in pixels. " + std::to_string(kCardMapMinWidth) +
                             " to " + std::to_string(kCardMapMaxWidth) + ", default " +
                             std::to_string(kCardMapDefaultWidth))
             ->option_text("N")
             ->check(wholeNumber(kCardMapMinWidth, kCardMapMaxWidth))
             ->needs(map));
    addBlackOptions(command, options->black, true, white);
    command.add_option("IMAGE", options->images, "Shots of a uniform target, RGB or greyscale TIFF images")
        ->option_text("...")
        ->required();
    command.callback([options] {
        if (const std::string problem = blackUsageProblem(options->black, options->white, options->images);
            !problem.empty())
            throw CLI::ValidationError(problem);
    });
    return [options](const Context& context) { return check(*options, context); };
}

} // namespace korvane::cli
