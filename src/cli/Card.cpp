// korvane-cli card: a master card from several shots of a white card.

#include "Commands.h"
#include "Progress.h"
#include "Reporter.h"

#include "equalize/Equalize.h"
#include "tiff/Paths.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

namespace korvane::cli {

namespace {

struct CardOptions {
    std::string out;
    bool median = false;
    bool normalise = false;
    std::optional<double> reject; // in spreads; none when not given
    bool overwrite = false;
    bool json = false;
    std::vector<std::string> shots;
};

// The progress line while the rows are combined, and the signals.
class CardProgress : public MasterCardObserver {
public:
    explicit CardProgress(ProgressLine& progress) : mProgress(progress) {}
    void combining(std::int64_t rows) override { mProgress.start(rows); }
    void rowWritten(std::int64_t row) override { mProgress.row(row); }
    bool cancelRequested() override { return cli::cancelRequested(); }

private:
    ProgressLine& mProgress;
};

int card(const CardOptions& options, const Context& context) {
    const std::unique_ptr<Reporter> reporter = options.json
                                                   ? makeJsonReporter(context.out, context.err, false)
                                                   : makeTextReporter(context.out, context.err, false);
    std::vector<std::filesystem::path> shots;
    for (const std::string& name : options.shots)
        shots.push_back(utf8ToPath(name));
    const std::filesystem::path output = utf8ToPath(options.out);
    const CombineMethod method = options.median ? CombineMethod::Median : CombineMethod::Mean;

    removeLeftovers(output.has_parent_path() ? output.parent_path() : std::filesystem::path("."), context);
    ProgressLine progress(context.err, context.showProgress, 1);
    progress.subject(0, printable(pathToUtf8(output.filename())));
    CardProgress observer(progress);
    const MasterCardSettings settings{method, options.overwrite, options.normalise,
                                      options.reject.value_or(0.0)};
    const MasterCardResult result = MakeMasterCard(shots, output, settings, observer);
    progress.clear();

    switch (result.outcome) {
    case Outcome::Written:
        reporter->master({options.out, method, options.shots, result.warnings, result.otherImages,
                          result.scales, settings.reject, result.rejected, result.colourSamples});
        return kOk;
    case Outcome::Cancelled:
        reporter->masterError(options.out, {ProblemCode::Cancelled, msg::kCancelledNothingWritten}, 0, {});
        return cancelledExit();
    case Outcome::Failed:
    case Outcome::Skipped:
        break;
    }
    const std::string shot = result.shot > 0 ? options.shots[result.shot - 1] : std::string();
    reporter->masterError(options.out, result.problem, result.shot, shot);
    // A shot that cannot be used is like a white card that cannot be: no
    // retry with another output helps.
    return result.shotRefused ? kUsage : kFailed;
}

// A number above 0 as people write it, "3" or "2.5": no sign, no exponent,
// nothing infinite.
std::optional<double> parseSpreads(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || !(value > 0.0))
        return std::nullopt;
    return value;
}

} // namespace

CommandRun defineCard(CLI::App& command) {
    auto options = std::make_shared<CardOptions>();
    command.add_option("-o,--out", options->out, "The master card to write, a TIFF file")
        ->option_text("MASTER.tif")
        ->required();
    once(command.add_flag("--median", options->median,
                          "Take each sample's median over the shots instead of their mean: drops dust and "
                          "creases that only some shots show"));
    once(command.add_flag("--normalise", options->normalise,
                          "Scale each shot to the first's exposure before combining them: by the first's "
                          "mean green over the " +
                              std::to_string(kNormaliseSquare) + " x " + std::to_string(kNormaliseSquare) +
                              " pixels around its brightest green pixel over the shot's mean there"));
    once(command
             .add_option("--reject", "Take the mean of each sample without the shots' values that lie more "
                                     "than K spreads from their median (the spread 1.4826 x the median "
                                     "deviation from it, 1 at least): drops a speck or a shadow in one shot. "
                                     "Above 0; needs 3 shots at least, not with --median")
             ->check(CLI::Validator(
                 [options](std::string& text) {
                     const std::optional<double> value = parseSpreads(text);
                     if (!value)
                         return msg::rejectLimit(text);
                     options->reject = value;
                     return std::string();
                 },
                 "K"))
             ->option_text("K"));
    once(command.add_flag("--overwrite", options->overwrite,
                          "Replace the output if it exists (never a shot)"));
    once(command.add_flag("--json", options->json, "Print one JSON object instead of text"));
    command
        .add_option("SHOT", options->shots,
                    "The shots of the white card, 2 to " + std::to_string(kMostShots) +
                        ", all of one size, depth and number of samples per pixel (all greyscale or all RGB, "
                        "alike in alpha); the first leads")
        ->option_text("...")
        ->required();
    // Checked while parsing, so that a wrong count is a usage error like any other.
    command.callback([options] {
        // Known before a shot is read, so said before any is.
        if (options->out.empty())
            throw CLI::ValidationError("--out", msg::kMasterNameEmpty);
        if (options->shots.size() < kFewestShots || options->shots.size() > kMostShots)
            throw CLI::ValidationError(msg::shotCount(options->shots.size(), kFewestShots, kMostShots));
        if (options->reject && options->median)
            throw CLI::ValidationError(msg::kRejectAndMedian);
        if (options->reject && options->shots.size() < kFewestShotsToReject)
            throw CLI::ValidationError(msg::rejectShotCount(options->shots.size(), kFewestShotsToReject));
    });
    return [options](const Context& context) { return card(*options, context); };
}

} // namespace korvane::cli
