// korvane-cli analyze: a white card's figures, its warnings and its maps.

#include "Commands.h"
#include "PngFile.h"
#include "Reporter.h"

#include "equalize/Equalize.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

#include <memory>
#include <new>

namespace korvane::cli {

namespace {

constexpr const char* kAnalyzeSmoothHelp =
    "Report the card smoothed as equalize --smooth RADIUS corrects with it: its extremes, their "
    "position and the target. 0 to 500, default 0 (not smoothed)";

struct AnalyzeOptions {
    std::string white;
    bool json = false;
    int smooth = 0;
    bool colour = false;
    LightOptions light;
    BlackOptions black;
    std::string map; // empty: no map
    int mapWidth = kCardMapDefaultWidth;
};

// The maps --map asks for: the card's, with --smooth also the smoothed
// card's, and with --colour the card's colour. Stops at the first that
// cannot be written: the written ones go to findings.maps, the failed one
// and why to failedMap and findings.mapError.
void writeCardMaps(TiffFile& card, const AnalyzeOptions& options, CardFindings& findings,
                   std::string& failedMap) {
    enum class Kind { Card, Smoothed, Colour };
    std::vector<std::pair<Kind, std::string>> maps{{Kind::Card, options.map}};
    if (options.smooth > 0)
        maps.emplace_back(Kind::Smoothed, besideMap(options.map, "_smooth"));
    const std::optional<ReferenceColour>& reference = findings.report.reference;
    if (reference)
        maps.emplace_back(Kind::Colour, besideMap(options.map, "_colour"));
    for (std::size_t k = 0; k < maps.size() && !cancelRequested(); ++k) {
        const auto& [kind, name] = maps[k];
        const std::filesystem::path file = utf8ToPath(name);
        // Written in place of the card it would destroy the very image it shows.
        std::string problem = mapNameProblem(file);
        if (!problem.empty()) {
        } else if (const std::optional<BinaryStream::Identity> id = identityOf(file);
                   id && *id == card.identity()) {
            problem = msg::kMapReplacesCard;
        } else {
            try {
                const bool sixteenBit = card.sixteenBit();
                const int width = options.mapWidth;
                const Picture map =
                    kind == Kind::Card ? composeCardMap(cardMapPicture(card, width), sixteenBit)
                    : kind == Kind::Smoothed
                        ? composeCardMap(smoothedCardMapPicture(card, options.smooth, width), sixteenBit)
                        : composeColourMap(colourCastMapPicture(card, *reference, kColourRadius, width));
                // Stopped while the picture was drawn: no map is written.
                if (cancelRequested())
                    return;
                problem = writeMap(map, file);
            } catch (const IoError& e) {
                problem = msg::kCannotRead + reasonOf(e);
            } catch (const std::bad_alloc&) {
                problem = msg::kMapNoMemory;
            }
        }
        if (!problem.empty()) {
            failedMap = name;
            findings.mapError = problem;
            return;
        }
        findings.maps.emplace_back(kind == Kind::Card       ? "map"
                                   : kind == Kind::Smoothed ? "smoothMap"
                                                            : "colourMap",
                                   name);
    }
}

int analyze(const AnalyzeOptions& options, const Context& context) {
    const std::unique_ptr<Reporter> reporter = options.json
                                                   ? makeJsonReporter(context.out, context.err, false)
                                                   : makeTextReporter(context.out, context.err, false);
    TiffFile card;
    card.fi = utf8ToPath(options.white);
    CardOptions cardOptions;
    cardOptions.smoothRadius = options.smooth;
    cardOptions.checks = true;
    cardOptions.colour = options.colour;
    cardOptions.linear = options.light.linear;
    if (!cardInputs(options.light, options.black, cardOptions, *reporter))
        return kUsage;
    cardOptions.cancelRequested = [] { return cancelRequested(); };
    WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, cardOptions);
    // A card that cannot correct colour still has its plain figures and
    // warnings to tell: they come first, then why --colour refuses it.
    Problem colourRefusal;
    if (analysis.refusal.code == ProblemCode::CardNoColour ||
        analysis.refusal.code == ProblemCode::GreyColour) {
        colourRefusal = analysis.refusal;
        cardOptions.colour = false;
        analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, cardOptions);
    }
    if (analysis.refusal.code == ProblemCode::Cancelled) {
        reporter->fileProblem(options.white, msg::kCancelledAnalysis);
        return cancelledExit();
    }
    if (analysis.refusal.code == ProblemCode::DarkMismatch) {
        reporter->fileError(options.black.dark, analysis.refusal);
        return kUsage;
    }
    if (analysis.refusal) {
        reporter->fileError(options.white, analysis.refusal);
        return kFailed;
    }
    CardFindings findings{options.white, analysis.report, {}, {}, colourRefusal};
    std::string failedMap;
    // After the analysis, and only of a card that can be used.
    if (!options.map.empty())
        writeCardMaps(card, options, findings, failedMap);
    if (cancelRequested()) {
        reporter->fileProblem(options.white, msg::kCancelledAnalysis);
        return cancelledExit();
    }
    reporter->card(findings);
    if (colourRefusal) {
        reporter->fileProblem(options.white, colourRefusal.message);
        return kFailed;
    }
    if (findings.mapError.empty())
        return kOk;
    reporter->fileProblem(failedMap, findings.mapError);
    return kFailed;
}

} // namespace

CommandRun defineAnalyze(CLI::App& command) {
    auto options = std::make_shared<AnalyzeOptions>();
    once(command.add_flag("--json", options->json, "Print one JSON object instead of text"));
    once(command.add_option("--smooth", options->smooth, kAnalyzeSmoothHelp)
             ->option_text("RADIUS")
             ->check(wholeNumber(0, kMaxSmoothRadius)));
    once(command.add_flag("--colour", options->colour,
                          "Also report the card's reference colour and how far its colour strays from it"));
    addLightOptions(command, options->light,
                    "Also report the card's profile, its tone curves and its figures in light, as equalize "
                    "--linear corrects with them");
    addBlackOptions(command, options->black, false);
    command.add_option("WHITE", options->white, "The white card, an RGB or greyscale TIFF image")
        ->type_name("")
        ->option_text(".tif")
        ->required();
    CLI::Option* map =
        once(command
                 .add_option("--map", options->map,
                             "Also draw the card's tone map with its legend into this PNG file, "
                             "replacing a file of that name; with --smooth also FILE_smooth.png, with "
                             "--colour FILE_colour.png")
                 ->option_text("FILE.png"));
    once(command
             .add_option("--map-width", options->mapWidth,
                         "The longer side of the map's picture in pixels. " +
                             std::to_string(kCardMapMinWidth) + " to " + std::to_string(kCardMapMaxWidth) +
                             ", default " + std::to_string(kCardMapDefaultWidth))
             ->option_text("N")
             ->check(wholeNumber(kCardMapMinWidth, kCardMapMaxWidth))
             ->needs(map));
    command.callback([options] {
        if (const std::string problem = blackUsageProblem(options->black, options->white, {});
            !problem.empty())
            throw CLI::ValidationError(problem);
    });
    return [options](const Context& context) { return analyze(*options, context); };
}

} // namespace korvane::cli
