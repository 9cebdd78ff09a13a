#include "Reporter.h"

#include "Cli.h"
#include "Json.h"

#include "base/Messages.h"
#include "tiff/Paths.h"

#include <cmath>
#include <ostream>

namespace korvane::cli {

void Counts::add(Outcome outcome) {
    switch (outcome) {
    case Outcome::Written:
        ++written;
        break;
    case Outcome::Failed:
        ++failed;
        break;
    case Outcome::Skipped:
        ++skipped;
        break;
    case Outcome::Cancelled:
        ++cancelled;
        break;
    }
}

void Reporter::fileError(const std::string& file, const Problem& problem) {
    fileProblem(file, problem.message);
    writeFileError(file, problem);
}

void Reporter::runError(const std::string& folder, const Problem& problem) {
    fileProblem(folder, problem.message);
    writeRunError(folder, problem);
}

void Reporter::fileProblem(const std::string& file, const std::string& message) {
    mErr << "korvane-cli: " << printable(file) << ": " << printable(message) << "\n";
    mErr.flush();
}

void Reporter::masterError(const std::string& output, const Problem& problem, std::size_t shot,
                           const std::string& shotName) {
    fileProblem(output, problem.message);
    writeMasterError(output, problem, shot, shotName);
}

void Reporter::subject(const std::string& name, const SubjectResult& result) {
    const Outcome outcome = result.result.outcome;
    const bool failure = outcome == Outcome::Failed || outcome == Outcome::Cancelled;
    // Subjects that a cancel kept from starting are only counted, and listed in JSON.
    if (outcome == Outcome::Failed) {
        std::string message = result.result.problem.message;
        // Where the existing file is, and what to do about it: for people.
        if (result.result.problem.code == ProblemCode::Exists && !result.result.output.empty())
            message += " (" + pathToUtf8(result.result.output) + msg::kExistsHint + ")";
        fileProblem(name, message);
    } else if (result.interrupted) {
        fileProblem(name, msg::kCancelledInWork);
    }
    // Corners left darker on purpose: told even to a quiet run.
    if (const std::optional<CorrectionStats>& stats = result.result.stats;
        outcome == Outcome::Written && stats && stats->maxGain && stats->capped.value_or(0) > 0) {
        mErr << "Warning: " << printable(name) << ": "
             << msg::gainCapped(*stats->capped, stats->samples, *stats->maxGain) << "\n";
        mErr.flush();
    }
    writeSubject(name, result, failure);
    mOut.flush();
}

void Reporter::summary(const Counts& counts) {
    if (mQuiet)
        return;
    writeSummary(counts);
    mErr << counts.written << " written, " << counts.failed << " failed, " << counts.skipped << " skipped";
    if (counts.cancelled > 0)
        mErr << ", " << counts.cancelled << " cancelled";
    mErr << "\n";
    mErr.flush();
}

namespace {

class TextReporter : public Reporter {
public:
    using Reporter::Reporter;

    void card(const CardFindings& f) override {
        const WhiteCardReport& report = f.report;
        // A smoothed card's figures say so, and give the target a run with
        // them lifts to (at 100 %), since it lies between whole levels.
        const bool smoothed = report.smoothRadius > 0;
        mOut << printable(f.file) << "\n"
             << report.width << " x " << report.height << " pixels  " << report.bits << " bits/channel\n";
        if (smoothed)
            mOut << "Smoothed: radius " << report.smoothRadius << ", the mean of "
                 << 2 * report.smoothRadius + 1 << " x " << 2 * report.smoothRadius + 1 << " pixels\n";
        mOut << "Maximum: " << report.levelText(report.max) << "\n"
             << "Position: x: " << report.x << "  y: " << report.y << "\n"
             << "Minimum: " << report.levelText(report.min) << "\n";
        if (smoothed)
            mOut << "Target: " << report.levelText(report.target(1.0)) << "\n";
        if (report.reference)
            mOut << "Reference colour: red " << report.levelText(report.reference->red) << ", green "
                 << report.levelText(report.reference->green) << ", blue "
                 << report.levelText(report.reference->blue) << " (the mean of " << 2 * kColourRadius + 1
                 << " x " << 2 * kColourRadius + 1 << " pixels around the maximum)\n";
        if (report.afterBlack) {
            const BlackFigures& after = *report.afterBlack;
            mOut << "After the black: maximum " << report.levelText(after.max) << ", minimum "
                 << report.levelText(after.min) << ", target "
                 << report.levelText(targetLevel(after.max, after.min, 1.0)) << " (position x: " << after.x
                 << "  y: " << after.y << ")\n";
            if (after.reference)
                mOut << "Reference colour after the black: red " << report.levelText(after.reference->red)
                     << ", green " << report.levelText(after.reference->green) << ", blue "
                     << report.levelText(after.reference->blue) << "\n";
        }
        if (report.spread) {
            mOut << "Red spread: " << msg::spreadText(report.spread->redLow, report.spread->redHigh) << "\n"
                 << "Blue spread: " << msg::spreadText(report.spread->blueLow, report.spread->blueHigh)
                 << "\n";
        }
        if (report.light) {
            const LightFigures& light = *report.light;
            const FileLight& curves = *light.curves;
            mOut << "Profile: "
                 << printable(curves.description.empty() ? "(no description)" : curves.description) << "\n"
                 << (curves.grey ? "Curve: grey " + curves.kinds[1]
                                 : "Curves: red " + curves.kinds[0] + ", green " + curves.kinds[1] +
                                       ", blue " + curves.kinds[2])
                 << "\n"
                 << "In light: maximum " << msg::lightText(light.max) << ", minimum "
                 << msg::lightText(light.min) << ", target " << msg::lightText(light.target(1.0))
                 << " (position x: " << light.x << "  y: " << light.y << ")\n";
            if (light.reference)
                mOut << "Reference colour in light: red " << msg::lightText(light.reference->red)
                     << ", green " << msg::lightText(light.reference->green) << ", blue "
                     << msg::lightText(light.reference->blue) << "\n";
        }
        if (report.afterBlackInLight) {
            const BlackFigures& after = *report.afterBlackInLight;
            mOut << "After the black in light: maximum " << msg::lightText(after.max) << ", minimum "
                 << msg::lightText(after.min) << ", target "
                 << msg::lightText(targetLevel(after.max, after.min, 1.0)) << " (position x: " << after.x
                 << "  y: " << after.y << ")\n";
            if (after.reference)
                mOut << "Reference colour after the black in light: red "
                     << msg::lightText(after.reference->red) << ", green "
                     << msg::lightText(after.reference->green) << ", blue "
                     << msg::lightText(after.reference->blue) << "\n";
        }
        for (const CardWarning& warning : report.warnings)
            mOut << "Warning: " << warning.message() << "\n";
        for (const auto& [key, map] : f.maps)
            mOut << "Map: " << printable(map) << "\n";
    }

    void master(const MasterFindings& f) override {
        mOut << printable(f.output) << ": " << msg::masterMethod(combineMethodName(f.method), f.shots.size())
             << (f.scales.empty() ? "" : msg::kMasterNormalised)
             << (f.reject > 0.0 ? msg::masterRejecting(f.reject) : std::string()) << "\n";
        for (std::size_t k = 0; k < f.rejected.size(); ++k)
            mOut << msg::shotRejected(k + 1, f.rejected[k], f.colourSamples) << "\n";
        for (const ExposureWarning& warning : f.warnings)
            mOut << "Warning: " << warning.message() << "\n";
        if (f.otherImages > 0)
            mOut << "Warning: " << printable(f.output) << ": " << msg::otherImagesCopied(f.otherImages)
                 << "\n";
        mOut.flush();
    }

    void checked(const CheckFindings& f) override {
        const UniformityFigures& figures = f.figures;
        mOut << printable(f.file) << "\n"
             << "Grid: " << f.grid.cells << " x " << f.grid.cells << " cells, "
             << (f.grid.decoded
                     ? "in light through the profile " +
                           printable(f.profile.empty() ? "(no description)" : "\"" + f.profile + "\"")
                     : std::string("code values (no profile)"))
             << "\n";
        if (!f.card.empty())
            mOut << "Corrected by: " << printable(f.card) << ", in memory, nothing written\n";
        if (f.correction && f.correction->capped)
            mOut << "Capped: " << msg::percentText(*f.correction->capped, f.correction->samples)
                 << " of samples at the largest gain\n";
        mOut << "Non-uniformity: " << msg::figureText(figures.nonUniformity) << " %\n"
             << "Delta L*: " << msg::figureText(figures.deltaL) << "\n"
             << "Colour spread: "
             << (figures.colourSpread ? msg::figureText(*figures.colourSpread) + " %"
                 : f.grid.grey        ? std::string("none (a greyscale image)")
                                      : std::string("none (no red or no blue to compare)"))
             << "\n"
             << "Brightest cell: x " << f.brightest[0] << ", y " << f.brightest[1] << "\n"
             << "Darkest cell: x " << figures.darkestX << ", y " << figures.darkestY << ", "
             << msg::figureText(figures.darkestPercent) << " % of the brightest\n";
        if (f.maxNonUniformity)
            mOut << "Limit: non-uniformity at most " << msg::limitText(*f.maxNonUniformity)
                 << " %: " << (figures.nonUniformity > *f.maxNonUniformity ? "exceeded" : "met") << "\n";
        if (f.maxDeltaL)
            mOut << "Limit: delta L* at most " << msg::limitText(*f.maxDeltaL) << ": "
                 << (figures.deltaL > *f.maxDeltaL ? "exceeded" : "met") << "\n";
        for (const Verdict& v : f.verdicts) {
            const GuidelineLimit& l = v.limit;
            const bool percent = l.figure != LimitedFigure::DeltaL;
            mOut << "Guideline: "
                 << printable(l.guideline + " " + l.edition + ", " + l.level + " (" + l.source + ")") << ": "
                 << (l.figure == LimitedFigure::NonUniformity ? "non-uniformity"
                     : l.figure == LimitedFigure::DeltaL      ? "delta L*"
                                                              : "colour spread")
                 << (l.strict ? " below " : " at most ") << msg::limitText(l.limit) << (percent ? " %" : "")
                 << ": "
                 << (!v.met   ? "cannot tell"
                     : *v.met ? "met"
                              : "not met")
                 << "\n";
        }
        if (!f.map.empty())
            mOut << "Map: " << printable(f.map) << "\n";
        mOut.flush();
    }

protected:
    void writeSubject(const std::string& name, const SubjectResult& result, bool) override {
        if (mQuiet)
            return;
        const FileResult& r = result.result;
        if (r.outcome == Outcome::Written) {
            mOut << printable(name) << ": written " << printable(pathToUtf8(result.output()));
            if (!result.card.empty())
                mOut << " with " << printable(pathToUtf8(result.card));
            if (r.stats)
                mOut << " — "
                     << msg::liftAndClip(r.stats->largestFactor, r.stats->lowestFactor, r.stats->clipped,
                                         r.stats->samples);
            if (r.stats && r.stats->capped)
                mOut << ", "
                     << (*r.stats->capped == 0
                             ? std::string("none capped")
                             : msg::percentText(*r.stats->capped, r.stats->samples) + " capped");
            mOut << "\n";
            if (r.stats && r.stats->otherImages > 0)
                mOut << "Warning: " << printable(name) << ": " << msg::otherImagesCopied(r.stats->otherImages)
                     << "\n";
        } else if (r.outcome == Outcome::Skipped) {
            mOut << printable(name) << ": skipped, kept " << printable(pathToUtf8(result.output())) << "\n";
        }
    }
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
    case CardWarning::Kind::ColourCast:
        object["percent"] = warning.percent;
        break;
    case CardWarning::Kind::Specks:
        break;
    }
    return object;
}

const char* statusName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Written:
        return "written";
    case Outcome::Failed:
        return "failed";
    case Outcome::Skipped:
        return "skipped";
    case Outcome::Cancelled:
        break;
    }
    return "cancelled";
}

// What failed, named under key, with its message and code.
Json errorObject(const char* key, const std::string& name, const Problem& problem) {
    Json object;
    putName(object, key, name);
    object["error"] = problem.message;
    object["code"] = problem.codeName();
    return object;
}

class JsonReporter : public Reporter {
public:
    using Reporter::Reporter;

    void card(const CardFindings& f) override {
        const WhiteCardReport& report = f.report;
        const bool smoothed = report.smoothRadius > 0;
        Json object;
        putName(object, "file", f.file);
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
        if (report.reference)
            object["reference"] = {report.reference->red, report.reference->green, report.reference->blue};
        if (report.light) {
            const LightFigures& light = *report.light;
            const FileLight& curves = *light.curves;
            object["profile"] = {{"description", curves.description},
                                 {"curves", curves.grey
                                                ? Json::array({curves.kinds[1]})
                                                : Json{curves.kinds[0], curves.kinds[1], curves.kinds[2]}}};
            object["maxLight"] = light.max;
            object["minLight"] = light.min;
            object["targetLight"] = light.target(1.0);
            // A correction in light brings every pixel to the reference in light.
            if (light.reference)
                object["reference"] = {light.reference->red, light.reference->green, light.reference->blue};
        }
        if (report.afterBlack) {
            const BlackFigures& after = *report.afterBlack;
            Json black{{"max", levelJson(after.max)},
                       {"min", levelJson(after.min)},
                       {"x", after.x},
                       {"y", after.y},
                       {"target", levelJson(targetLevel(after.max, after.min, 1.0))}};
            if (after.reference)
                black["reference"] = {after.reference->red, after.reference->green, after.reference->blue};
            if (report.afterBlackInLight) {
                const BlackFigures& light = *report.afterBlackInLight;
                black["maxLight"] = light.max;
                black["minLight"] = light.min;
                black["targetLight"] = targetLevel(light.max, light.min, 1.0);
                if (light.reference)
                    black["referenceLight"] = {light.reference->red, light.reference->green,
                                               light.reference->blue};
            }
            object["black"] = black;
        }
        if (report.spread) {
            object["redSpread"] = {report.spread->redLow, report.spread->redHigh};
            object["blueSpread"] = {report.spread->blueLow, report.spread->blueHigh};
        }
        Json warnings = Json::array();
        for (const CardWarning& warning : report.warnings)
            warnings.push_back(warningJson(warning));
        object["warnings"] = std::move(warnings);
        for (const auto& [key, map] : f.maps)
            putName(object, key, map);
        if (!f.mapError.empty())
            object["mapError"] = f.mapError;
        if (f.colourRefusal) {
            object["error"] = f.colourRefusal.message;
            object["code"] = f.colourRefusal.codeName();
        }
        mOut << jsonLine(object) << "\n";
    }

    void master(const MasterFindings& f) override {
        Json object;
        putName(object, "output", f.output);
        object["shots"] = f.shots.size();
        object["method"] = combineMethodName(f.method);
        if (!f.scales.empty())
            object["scale"] = f.scales;
        if (f.reject > 0.0) {
            object["reject"] = f.reject;
            object["rejected"] = f.rejected;
        }
        Json warnings = Json::array();
        for (const ExposureWarning& warning : f.warnings) {
            Json w;
            w["code"] = warning.code();
            w["message"] = warning.message();
            w["shot"] = warning.shot;
            putName(w, "file", f.shots[warning.shot - 1]);
            warnings.push_back(std::move(w));
        }
        object["warnings"] = std::move(warnings);
        if (f.otherImages > 0)
            object["otherImages"] = f.otherImages;
        mOut << jsonLine(object) << "\n";
        mOut.flush();
    }

    void checked(const CheckFindings& f) override {
        const UniformityFigures& figures = f.figures;
        Json object;
        putName(object, "file", f.file);
        object["grid"] = f.grid.cells;
        object["nonUniformity"] = figures.nonUniformity;
        object["deltaL"] = figures.deltaL;
        object["colourSpread"] = figures.colourSpread ? Json(*figures.colourSpread) : Json(nullptr);
        object["darkest"] = {
            {"x", figures.darkestX}, {"y", figures.darkestY}, {"percent", figures.darkestPercent}};
        Json cells = Json::array();
        for (int j = 0; j < f.grid.cells; ++j) {
            Json row = Json::array();
            for (int i = 0; i < f.grid.cells; ++i) {
                const std::array<double, 3>& cell = f.grid.at(i, j);
                // A greyscale image's one channel.
                if (f.grid.grey)
                    row.push_back(Json::array({cell[1]}));
                else
                    row.push_back({cell[0], cell[1], cell[2]});
            }
            cells.push_back(std::move(row));
        }
        object["cells"] = std::move(cells);
        Json verdicts = Json::array();
        for (const Verdict& v : f.verdicts) {
            const GuidelineLimit& l = v.limit;
            verdicts.push_back({{"guideline", l.guideline},
                                {"edition", l.edition},
                                {"level", l.level},
                                {"source", l.source},
                                {"figure", limitedFigureName(l.figure)},
                                {"limit", l.limit},
                                {"strict", l.strict},
                                {"value", v.value ? Json(*v.value) : Json(nullptr)},
                                {"met", v.met ? Json(*v.met) : Json(nullptr)}});
        }
        object["verdicts"] = std::move(verdicts);
        object["light"] = f.grid.decoded ? "profile" : "code values";
        if (f.card.empty())
            object["corrected"] = nullptr;
        else
            putName(object, "corrected", f.card);
        if (f.correction && f.correction->capped) {
            object["lift"] = f.correction->largestFactor;
            object["capped"] = *f.correction->capped;
            object["cappedPercent"] = f.correction->cappedPercent();
        }
        if (!f.map.empty())
            putName(object, "map", f.map);
        if (!f.mapError.empty())
            object["mapError"] = f.mapError;
        if (f.tooUneven) {
            object["error"] = f.tooUneven.message;
            object["code"] = f.tooUneven.codeName();
        }
        mOut << jsonLine(object) << "\n";
        mOut.flush();
    }

protected:
    void writeFileError(const std::string& file, const Problem& problem) override {
        mOut << jsonLine(errorObject("file", file, problem)) << "\n";
    }

    void writeRunError(const std::string& folder, const Problem& problem) override {
        mOut << jsonLine(errorObject("folder", folder, problem)) << "\n";
    }

    void writeMasterError(const std::string& output, const Problem& problem, std::size_t shot,
                          const std::string& shotName) override {
        Json object = errorObject("output", output, problem);
        if (shot > 0) {
            object["shot"] = shot;
            putName(object, "file", shotName);
        }
        mOut << jsonLine(object) << "\n";
        mOut.flush();
    }

    void writeSubject(const std::string& name, const SubjectResult& result, bool failure) override {
        if (mQuiet && !failure)
            return;
        const FileResult& r = result.result;
        Json object;
        putName(object, "subject", name);
        putName(object, "output", pathToUtf8(result.output()));
        object["status"] = statusName(r.outcome);
        if (!result.card.empty()) {
            putName(object, "card", pathToUtf8(result.card));
            if (result.cardDistance)
                object["cardDistance"] = *result.cardDistance;
        }
        if (r.outcome == Outcome::Written) {
            object["message"] = nullptr;
        } else {
            object["code"] = r.problem.codeName();
            object["message"] = r.outcome != Outcome::Cancelled ? r.problem.message
                                : result.interrupted            ? msg::kCancelledNothingWritten
                                                                : msg::kCancelledBefore;
        }
        if (r.stats) {
            object["lift"] = r.stats->largestFactor;
            if (r.stats->lowestFactor)
                object["lowest"] = *r.stats->lowestFactor;
            object["clipped"] = r.stats->clipped;
            object["clippedPercent"] = r.stats->clippedPercent();
            if (r.stats->capped) {
                object["capped"] = *r.stats->capped;
                object["cappedPercent"] = r.stats->cappedPercent();
            }
            if (r.stats->otherImages > 0)
                object["otherImages"] = r.stats->otherImages;
        }
        mOut << jsonLine(object) << "\n";
    }

    void writeSummary(const Counts& counts) override {
        Json summary;
        summary["written"] = counts.written;
        summary["failed"] = counts.failed;
        summary["skipped"] = counts.skipped;
        summary["cancelled"] = counts.cancelled;
        summary["removedTemporary"] = counts.removedTemporary;
        summary["removedBytes"] = counts.removedBytes;
        mOut << jsonLine(Json{{"summary", summary}}) << "\n";
    }
};

} // namespace

std::unique_ptr<Reporter> makeTextReporter(std::ostream& out, std::ostream& err, bool quiet) {
    return std::make_unique<TextReporter>(out, err, quiet);
}

std::unique_ptr<Reporter> makeJsonReporter(std::ostream& out, std::ostream& err, bool quiet) {
    return std::make_unique<JsonReporter>(out, err, quiet);
}

} // namespace korvane::cli
