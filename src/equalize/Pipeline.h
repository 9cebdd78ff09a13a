#pragma once

#include "Correction.h"
#include "StripRule.h"
#include "tiff/FileOps.h"
#include "tiff/TiffFile.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The files of one run, by identity (links and other spellings of a name
// included): its inputs, which no output may replace, and the outputs written
// so far, which a later subject may not write again.
class RunFiles {
public:
    // Records a subject or the white card; a name without a file is passed over.
    void addInput(const std::filesystem::path& file);
    void addOutput(const std::filesystem::path& file);
    bool isInput(const BinaryStream::Identity& file) const;
    bool isOutput(const BinaryStream::Identity& file) const;
    // Binds an output name to one subject while it is written: false when
    // another subject of the run has it (subjects corrected at once on
    // several threads). A name stays bound to a subject that wrote it.
    bool claim(const std::filesystem::path& output);
    void release(const std::filesystem::path& output);

private:
    std::vector<BinaryStream::Identity> mInputs;
    std::vector<BinaryStream::Identity> mOutputs; // written by a Finisher's thread too
    std::vector<std::filesystem::path> mClaimed;
    mutable std::mutex mLock;
};

struct FileResult {
    Outcome outcome = Outcome::Failed;
    std::string message;          // why the file failed or was skipped; empty otherwise
    std::filesystem::path output; // the file written, when Written
    // What the correction did: for a written file, and for one refused
    // because it would clip more than EqualizeSettings allow.
    std::optional<CorrectionStats> stats;
};

// How a run treats each subject beyond the correction itself; the defaults
// write every subject that can be corrected.
struct EqualizeSettings {
    // A subject whose correction would clip more than this percentage of its
    // colour samples fails instead of being written.
    std::optional<double> maxClippedPercent;
};

// The result of a subject that may still be on its way to the disk: a file
// handed to a Finisher is written and corrected, and is being flushed and
// named. Everything but such a file has its result at once.
class PendingResult {
public:
    PendingResult(FileResult ready) : mReady(std::move(ready)) {}
    explicit PendingResult(std::shared_future<FileResult> coming) : mComing(std::move(coming)) {}

    // True when get() will not wait.
    bool ready() const {
        return !mComing.valid() || mComing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Cancelled, or failed before the file was complete: known at once.
    bool settledEarly() const { return !mComing.valid(); }
    FileResult get() const { return mComing.valid() ? mComing.get() : mReady; }

private:
    FileResult mReady;
    std::shared_future<FileResult> mComing;
};

class TemporaryOutput;

// Finishes complete output files in the background, one after another in the
// order they come: flush to the disk, close, give the name, sync the folder.
// While one file waits for the disk, the run reads and corrects the next.
// The destructor waits for every file handed over: a run that is cancelled
// or ends still names every complete file it wrote, and leaves nothing
// half-written.
class Finisher {
public:
    Finisher();
    ~Finisher();
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;

    // Used by the pipeline: queues a complete file for output.
    PendingResult hand(std::unique_ptr<TemporaryOutput> temporary, const std::filesystem::path& output,
                       bool replace, RunFiles& run, const CorrectionStats& stats);
    // Waits until no file bound for output is still unnamed.
    void settle(const std::filesystem::path& output);
    // Waits until every file handed over is named (or has failed).
    void settleAll();

private:
    struct State;
    std::unique_ptr<State> mState;
};

// Equalizes subjectFile against the analyzed white card into outputFolder under
// CreateOutputFileName(). The subject is opened once: what was checked is what
// is copied and corrected. The corrected copy is written to a temporary file
// in the output folder, flushed to the disk and given its name only when
// complete, and only while no file has that name, unless the observer chose
// to replace an existing output: a failed or cancelled file leaves nothing
// behind and every other file untouched. An output never replaces an input
// of the run nor an output it wrote before (run; without one, the run is this
// subject and the card). subject is the run's TiffFile, opened anew for this
// file and closed again; card is read through its open stream. Cancelled when
// the observer asks for it, or answers Stop for an existing output. The
// correction is the target level, with the card smoothed when it says so. A
// subject that settings refuse once it is corrected fails and leaves nothing
// behind. Never throws for a problem of this one file.
FileResult EqualizeSubjectFile(TiffFile& subject, TiffFile& card, const CorrectionSettings& correction,
                               const std::filesystem::path& subjectFile,
                               const std::filesystem::path& outputFolder, PipelineObserver& observer,
                               RunFiles* run = nullptr, StripRule rule = StripRule::OneStrip,
                               const EqualizeSettings& settings = {});

// The same, but a complete file is handed to finisher to be flushed and named
// while the caller goes on to the next subject; run must outlive the
// finisher's work on it. Results come in the order of the calls.
PendingResult EqualizeSubjectFile(TiffFile& subject, TiffFile& card, const CorrectionSettings& correction,
                                  const std::filesystem::path& subjectFile,
                                  const std::filesystem::path& outputFolder, PipelineObserver& observer,
                                  RunFiles& run, StripRule rule, Finisher& finisher,
                                  const EqualizeSettings& settings = {});

} // namespace korvane
