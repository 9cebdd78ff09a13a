#pragma once

#include "Correction.h"
#include "tiff/StripRule.h"
#include "tiff/TiffFile.h"

#include "base/Problem.h"

#include <filesystem>
#include <optional>
#include <string>

namespace korvane {

// The front end's answer when a subject's output exists already.
struct ExistingOutput {
    enum class Answer {
        Replace, // write the output and replace the file there
        WriteTo, // write to `elsewhere` instead, replacing a file there
        Skip,    // leave it: the subject is skipped
        Refuse,  // leave it: the subject fails with "The output file already exists."
        Stop     // stop the run: the subject is cancelled
    };
    Answer answer = Answer::Refuse;
    std::filesystem::path elsewhere;
};

// What the per-file pipeline asks of its front end: the correction's rows and
// cancel, and the steps around them. Every method has a default that suits a
// front end without a screen.
class PipelineObserver : public CorrectionObserver {
public:
    // A status line: "Preparing file: ..." and the like.
    virtual void status(const std::string& text) { (void)text; }
    // The subject passed its checks; the window makes its preview here.
    virtual void subjectAccepted(TiffFile& subject) { (void)subject; }
    // The output exists already: what to do. Never asked when the output is
    // an input of the run or an output it wrote: those are refused.
    virtual ExistingOutput existingOutput(const std::filesystem::path& output) {
        (void)output;
        return {};
    }
    // The correction starts; rows will follow.
    virtual void correctionStarting(const TiffFile& subject) { (void)subject; }
    // The correction ended, however it ended.
    virtual void correctionEnded() {}
};

struct FileResult {
    Outcome outcome = Outcome::Failed;
    // Why the file failed or was skipped; for a cancelled file the code
    // alone, since what to say of a cancel is the front end's; none when written.
    Problem problem;
    std::filesystem::path output; // the file written, kept, or that would have been written
    // What the correction did: for a written file, and for one refused
    // because it would clip more than the run allows.
    std::optional<CorrectionStats> stats;
};

} // namespace korvane
