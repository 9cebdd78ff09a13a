#pragma once

// The work on one subject of a batch, and what a batch keeps while it runs:
// the files of the run and the thread that names finished files. Batch's own
// business: front ends and their tests go through Batch.

#include "Batch.h"
#include "Pipeline.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane {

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
    // another subject of the run has it. A name stays bound to a subject
    // that wrote it.
    bool claim(const std::filesystem::path& output);
    void release(const std::filesystem::path& output);

private:
    std::vector<BinaryStream::Identity> mInputs;
    std::vector<BinaryStream::Identity> mOutputs; // written by a Finisher's thread too
    std::vector<std::filesystem::path> mClaimed;
    mutable std::mutex mLock;
};

// One spelling per output name: the folder as the system resolves it, so
// that two spellings of one name are one name.
std::filesystem::path outputNameKey(const std::filesystem::path& output);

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

// What naming a finished file does when its name is there by then: another
// program or run gave it first, or the front end chose to replace a file.
enum class WhenTaken {
    Fail,   // the subject fails: "The output file already exists."
    Skip,   // the subject is skipped, the other file kept (a resumable run)
    Replace // the file there is replaced
};

// Finishes complete output files in the background, one after another in the
// order they come: flush to the disk, close, give the name, sync the folder.
// While one file waits for the disk, the run reads and corrects the next; at
// most one more waits behind it, so that a slow disk holds the work back
// instead of letting open files pile up. Without a thread of its own (the
// system gives none) each file is finished as it is handed over. The
// destructor waits for every file handed over: a run that is cancelled or
// ends still names every complete file it wrote, and leaves nothing
// half-written.
class Finisher {
public:
    Finisher();
    ~Finisher();
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;

    // Queues a complete file for output; waits while two are unnamed.
    PendingResult hand(std::unique_ptr<TemporaryOutput> temporary, const std::filesystem::path& output,
                       WhenTaken whenTaken, RunFiles& run, const CorrectionStats& stats);
    // Waits until no file bound for output is still unnamed.
    void settle(const std::filesystem::path& output);

private:
    struct State;
    std::unique_ptr<State> mState;
};

class CardLibrary;

// One subject's work: everything EqualizeSubject needs besides the observer.
struct SubjectWork {
    TiffFile& subject; // the run's (or the worker's) reader, opened anew for this file and closed again
    TiffFile& card;    // the checked card, read through its open stream; unused with cards
    const BatchSettings& settings;
    RunFiles& run;
    Finisher* finisher = nullptr; // names the finished file in the background, when given
    // When given, the subject is corrected against the card of the folder
    // that suits it, with that card's correction.
    CardLibrary* cards = nullptr;
};

// The card a subject of a folder of cards was given.
struct ChosenCard {
    std::filesystem::path file; // empty: none
    std::optional<double> distance;
};

// Equalizes subjectFile against the card into the output folder under
// CreateOutputFileName(). The subject is opened once: what was checked is
// what is copied and corrected. The corrected copy is written to a temporary
// file in the output folder, flushed to the disk and given its name only when
// complete, and only while no file has that name, unless the observer chose
// to replace an existing output: a failed or cancelled file leaves nothing
// behind and every other file untouched. An output never replaces an input
// of the run nor an output it wrote before. Cancelled when the observer asks
// for it, or answers Stop for an existing output. A subject that clips more
// than the limit fails once it is corrected and leaves nothing behind. Never
// throws for a problem of this one file.
// With work.cards, the subject is opened and checked first, then given its
// card (told in chosen, when given) or failed with the library's problem.
PendingResult EqualizeSubject(const SubjectWork& work, const std::filesystem::path& subjectFile,
                              PipelineObserver& observer, ChosenCard* chosen = nullptr);

} // namespace korvane
