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
    "position and the target";

struct AnalyzeOptions {
    std::string white;
    bool json = false;
    int smooth = 0;
    std::string map; // empty: no map
    int mapWidth = kCardMapDefaultWidth;
};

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

// Why a map may not be written under file's name, or an empty string. A map
// replaces a plain file of its name and nothing else: a device, a FIFO, a
// socket or a link would be replaced by a PNG (or, as root, a node of the
// system removed); a folder cannot be.
std::string mapNameProblem(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
        return {};
    if (std::filesystem::is_directory(status))
        return msg::kMapIsFolder;
    return msg::kMapNotRegular;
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
// card's. Stops at the first that cannot be written: the written ones go to
// findings.maps, the failed one and why to failedMap and findings.mapError.
void writeCardMaps(TiffFile& card, const AnalyzeOptions& options, CardFindings& findings,
                   std::string& failedMap) {
    std::vector<std::string> files{options.map};
    if (options.smooth > 0)
        files.push_back(smoothMapName(options.map));
    for (std::size_t k = 0; k < files.size() && !cancelRequested(); ++k) {
        const std::filesystem::path file = utf8ToPath(files[k]);
        // Written in place of the card it would destroy the very image it shows.
        std::string problem = mapNameProblem(file);
        if (!problem.empty()) {
        } else if (const std::optional<BinaryStream::Identity> id = identityOf(file);
                   id && *id == card.imagefile->identity()) {
            problem = msg::kMapReplacesCard;
        } else {
            Picture picture;
            try {
                picture = k == 0 ? cardMapPicture(card, options.mapWidth)
                                 : smoothedCardMapPicture(card, options.smooth, options.mapWidth);
                // Stopped while the picture was drawn: no map is written.
                if (cancelRequested())
                    return;
                problem = writeMap(picture, card.sixteenBit(), file);
            } catch (const IoError& e) {
                problem = msg::kCannotRead + (e.code() ? e.code().message() : std::string(e.what()));
            } catch (const std::bad_alloc&) {
                problem = msg::kMapNoMemory;
            }
        }
        if (!problem.empty()) {
            failedMap = files[k];
            findings.mapError = problem;
            return;
        }
        findings.maps.push_back(files[k]);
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
    cardOptions.cancelRequested = [] { return cancelRequested(); };
    const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::Strips, {}, cardOptions);
    if (analysis.refusal.code == ProblemCode::Cancelled) {
        reporter->fileProblem(options.white, msg::kCancelledAnalysis);
        return cancelledExit();
    }
    if (analysis.refusal) {
        reporter->fileError(options.white, analysis.refusal);
        return kFailed;
    }
    CardFindings findings{options.white, pathToUtf8(card.fi.filename()), analysis.report, {}, {}};
    std::string failedMap;
    // After the analysis, and only of a card that can be used.
    if (!options.map.empty())
        writeCardMaps(card, options, findings, failedMap);
    if (cancelRequested()) {
        reporter->fileProblem(options.white, msg::kCancelledAnalysis);
        return cancelledExit();
    }
    reporter->card(findings);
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
    command.add_option("WHITE", options->white, "The white card, a TIFF image")->type_name("")->required();
    CLI::Option* map =
        once(command
                 .add_option("--map", options->map,
                             "Also draw the card's tone map with its legend into this PNG file, "
                             "replacing a file of that name")
                 ->option_text("FILE.png"));
    once(command
             .add_option("--map-width", options->mapWidth,
                         "The longer side of the map's picture in pixels, " +
                             std::to_string(kCardMapMinWidth) + " to " + std::to_string(kCardMapMaxWidth) +
                             " (default " + std::to_string(kCardMapDefaultWidth) + ")")
             ->option_text("N")
             ->check(wholeNumber(kCardMapMinWidth, kCardMapMaxWidth))
             ->needs(map));
    return [options](const Context& context) {
        if (!options->map.empty() && !canWritePng()) {
            context.err << "korvane-cli: --map: " << msg::kNoPng << "\n";
            return int(kUsage);
        }
        return analyze(*options, context);
    };
}

} // namespace korvane::cli
