#pragma once

// What korvane-cli tells a person or a script. Failures always go to the
// error stream as text lines "korvane-cli: FILE: MESSAGE", whatever the
// format; a format decides what goes to the output stream. Adding a format
// is one more Reporter.

#include "base/Problem.h"
#include "equalize/Batch.h"
#include "equalize/Guidelines.h"
#include "equalize/MasterCard.h"
#include "equalize/WhiteCard.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cli {

// The subjects of a run by how they ended.
struct Counts {
    int written = 0;
    int failed = 0;
    int skipped = 0;
    int cancelled = 0;
    // Leftovers of killed runs removed from the output folder before the run.
    std::uint64_t removedTemporary = 0;
    std::uint64_t removedBytes = 0;

    void add(Outcome outcome);
};

// What analyze found out about a card.
struct CardFindings {
    std::string file; // as given, which every report shows
    const WhiteCardReport& report;
    // The maps written, each with its key in JSON ("map", "smoothMap", "colourMap").
    std::vector<std::pair<std::string, std::string>> maps;
    std::string mapError; // why the next map was not written; empty when none failed
    // Why --colour refuses the card whose plain figures these are; no
    // problem when it does not. JSON carries it as error and code.
    Problem colourRefusal;
};

// What card made.
struct MasterFindings {
    std::string output; // as given
    CombineMethod method;
    const std::vector<std::string>& shots; // as given
    const std::vector<ExposureWarning>& warnings;
    std::uint64_t otherImages = 0;              // kept from the first shot, uncorrected
    const std::vector<double>& scales;          // --normalise's, in the order of the shots; empty without it
    double reject = 0.0;                        // --reject's limit in spreads; 0 without it
    const std::vector<std::uint64_t>& rejected; // samples each shot lost to --reject
    std::uint64_t colourSamples = 0;            // red, green and blue samples a shot
};

// What check measured of one image.
struct CheckFindings {
    std::string file; // as given
    const UniformityGrid& grid;
    const UniformityFigures& figures;
    std::array<int, 2> brightest; // the cell of the largest mean green, x then y
    const std::vector<Verdict>& verdicts;
    std::string card;    // the card it was corrected by, as given; empty: measured as it stands
    std::string profile; // the description of the profile it was measured through (decoded grids)
    std::optional<double> maxNonUniformity; // the limits given, in percent and in L*
    std::optional<double> maxDeltaL;
    Problem tooUneven;    // too-uneven when a limit is exceeded
    std::string map;      // the map written, as named; empty: none
    std::string mapError; // why the map asked for was not written; empty when none failed
    // With a largest gain: what the correction did, with how many samples it capped.
    std::optional<CorrectionStats> correction;
};

class Reporter {
public:
    // quiet: failures only.
    Reporter(std::ostream& out, std::ostream& err, bool quiet) : mOut(out), mErr(err), mQuiet(quiet) {}
    virtual ~Reporter() = default;

    // A file that stops the whole command: the white card, the output folder.
    void fileError(const std::string& file, const Problem& problem);
    // A run that cannot start where it was asked to write: the output folder.
    void runError(const std::string& folder, const Problem& problem);
    // A file beside the command's work that could not be written (a map).
    void fileProblem(const std::string& file, const std::string& message);
    // analyze's findings.
    virtual void card(const CardFindings& findings) = 0;
    // card's master, written.
    virtual void master(const MasterFindings& findings) = 0;
    // card's master, not written: shot is the place (from 1) of the shot at
    // fault, with its name as given, or 0 when the output is.
    void masterError(const std::string& output, const Problem& problem, std::size_t shot,
                     const std::string& shotName);
    // One image of check, in the order given.
    virtual void checked(const CheckFindings& findings) = 0;
    // One subject of equalize, in the order given.
    void subject(const std::string& name, const SubjectResult& result);
    // The end of equalize's run.
    void summary(const Counts& counts);

protected:
    virtual void writeFileError(const std::string& file, const Problem& problem) {
        (void)file;
        (void)problem;
    }
    virtual void writeRunError(const std::string& folder, const Problem& problem) {
        (void)folder;
        (void)problem;
    }
    virtual void writeMasterError(const std::string& output, const Problem& problem, std::size_t shot,
                                  const std::string& shotName) {
        (void)output;
        (void)problem;
        (void)shot;
        (void)shotName;
    }
    virtual void writeSubject(const std::string& name, const SubjectResult& result, bool failure) = 0;
    virtual void writeSummary(const Counts& counts) { (void)counts; }

    std::ostream& mOut;
    std::ostream& mErr;
    bool mQuiet;
};

// Lines for people.
std::unique_ptr<Reporter> makeTextReporter(std::ostream& out, std::ostream& err, bool quiet);
// One JSON object a line.
std::unique_ptr<Reporter> makeJsonReporter(std::ostream& out, std::ostream& err, bool quiet);

} // namespace korvane::cli
