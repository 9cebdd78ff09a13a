#include "SubjectFile.h"

#include "CardLibrary.h"
#include "OutputFile.h"
#include "OutputName.h"
#include "base/Messages.h"
#include "tiff/Paths.h"

#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/PixelCopy.h"
#include "tiff/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace korvane {

namespace {

const OutputTexts kTexts{msg::kWriteProblem, msg::kCannotName, msg::kNoMemory};

FileResult failed(ProblemCode code, std::string message) {
    return {Outcome::Failed, {code, std::move(message)}, {}, {}};
}
FileResult failed(Problem problem) { return {Outcome::Failed, std::move(problem), {}, {}}; }
// Cancelled is an outcome, not an error: what a front end says of it is its own.
FileResult cancelled() { return {Outcome::Cancelled, {ProblemCode::Cancelled, {}}, {}, {}}; }

Problem writtenByRun(const std::filesystem::path& output) {
    return {ProblemCode::WrittenByRun, msg::kWrittenByRun + pathToUtf8(output.filename()) + "."};
}

bool nameTaken(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

// Why output may not be written, or an empty string: it is the subject, the
// card, another input of the run or an output the run wrote already.
Problem outputProblem(const std::filesystem::path& output, const TiffFile& subject, const TiffFile& card,
                      const RunFiles& run) {
    const std::optional<BinaryStream::Identity> id = identityOf(output);
    if (!id)
        return {};
    if (*id == subject.identity())
        return {ProblemCode::ReplacesSubject, msg::kSameAsSubject};
    const std::optional<BinaryStream::Identity> cardId =
        card.isOpen() ? std::optional(card.identity()) : identityOf(card.fi);
    if (cardId && *id == *cardId)
        return {ProblemCode::ReplacesCard, msg::kSameAsWhite};
    if (run.isOutput(*id))
        return writtenByRun(output);
    if (run.isInput(*id))
        return {ProblemCode::ReplacesInput, msg::kReplacesInput};
    return {};
}

FileResult nameFile(TemporaryOutput& temporary, const std::filesystem::path& output, WhenTaken whenTaken,
                    RunFiles& run) {
    if (Problem problem = nameOutput(temporary, output, whenTaken == WhenTaken::Replace, kTexts)) {
        if (problem.code == ProblemCode::Exists && whenTaken == WhenTaken::Skip)
            return {Outcome::Skipped, std::move(problem), output, {}};
        return failed(std::move(problem));
    }
    run.addOutput(output);
    return {Outcome::Written, {}, output, {}};
}

// Flushes a complete temporary file to the disk, closes it and gives it its
// name; the result of its subject. A name not given is free for another
// subject of the run.
FileResult finishFile(TemporaryOutput& temporary, const std::filesystem::path& output, WhenTaken whenTaken,
                      RunFiles& run) {
    FileResult result = nameFile(temporary, output, whenTaken, run);
    if (result.outcome != Outcome::Written)
        run.release(output);
    return result;
}

// Where a subject's correction goes, and whether it replaces what is there;
// or the subject's end when it goes nowhere.
struct ChosenOutput {
    std::filesystem::path output;
    bool replace = false;
    std::optional<FileResult> ended;
};

ChosenOutput chooseOutput(const SubjectWork& work, const std::filesystem::path& subjectFile,
                          PipelineObserver& observer) {
    // Why output may not be written, checked for the output's name and again
    // for a name the front end chooses instead. An earlier file of the run
    // bound for the same name is named first, so that the checks see it.
    // Replacing an input with its own correction would destroy the very data
    // being read: that is refused before anyone is asked whether to replace.
    auto problemOf = [&](const std::filesystem::path& candidate) -> Problem {
        if (nameTooLong(candidate))
            return {ProblemCode::NameTooLong, msg::kNameTooLong};
        if (work.finisher)
            work.finisher->settle(candidate);
        return outputProblem(candidate, work.subject, work.card, work.run);
    };
    ChosenOutput chosen{outputPathFor(work.settings.outputFolder, subjectFile), false, {}};
    if (Problem problem = problemOf(chosen.output))
        return {{}, false, failed(std::move(problem))};
    if (!nameTaken(chosen.output))
        return chosen;
    const ExistingOutput choice = observer.existingOutput(chosen.output);
    switch (choice.answer) {
    case ExistingOutput::Answer::Stop:
        return {{}, false, cancelled()};
    case ExistingOutput::Answer::Skip:
        return {{},
                false,
                FileResult{Outcome::Skipped, {ProblemCode::Exists, msg::kOutputExists}, chosen.output, {}}};
    case ExistingOutput::Answer::Refuse:
        return {{},
                false,
                FileResult{Outcome::Failed, {ProblemCode::Exists, msg::kOutputExists}, chosen.output, {}}};
    case ExistingOutput::Answer::WriteTo:
        chosen.output = choice.elsewhere;
        if (Problem problem = problemOf(chosen.output))
            return {{}, false, failed(std::move(problem))};
        break;
    case ExistingOutput::Answer::Replace:
        break;
    }
    chosen.replace = true;
    return chosen;
}

PendingResult equalizeChecked(const SubjectWork& work, const std::filesystem::path& subjectFile,
                              PipelineObserver& observer) {
    TiffFile& subject = work.subject;
    TiffFile& card = work.card;
    RunFiles& run = work.run;
    // A greyscale subject has no colour to correct: it fails alone.
    if (work.settings.correction.colour && subject.Grey)
        return failed(ProblemCode::GreyColour, msg::kGreyColour);
    // A black serves subjects of its own depth (a dark frame: of its size
    // too); others fail alone.
    if (const std::optional<Calibration>& calibration = work.settings.correction.calibration;
        calibration && calibration->black) {
        const std::shared_ptr<TiffFile>& dark = calibration->black->dark;
        if (!dark && subject.BitsPerSample != card.BitsPerSample)
            return failed(
                ProblemCode::DarkMismatch,
                msg::blackDepths(card.BitsPerSample, pathToUtf8(subjectFile), subject.BitsPerSample));
        if (dark)
            if (Problem problem =
                    darkMismatch(*dark, subject.ImageWidth, subject.ImageHeight, subject.BitsPerSample))
                return failed(std::move(problem));
    }
    observer.subjectAccepted(subject);
    ChosenOutput chosen = chooseOutput(work, subjectFile, observer);
    if (chosen.ended)
        return std::move(*chosen.ended);
    const std::filesystem::path& output = chosen.output;
    const bool replace = chosen.replace;

    const std::string outputName = pathToUtf8(output.filename());
    // Two subjects at once bound for one name: the second gives way.
    if (!run.claim(output))
        return failed(writtenByRun(output));
    struct Unclaim {
        RunFiles& run;
        const std::filesystem::path& output;
        bool handedOver = false;
        ~Unclaim() {
            if (!handedOver)
                run.release(output);
        }
    } unclaim{run, output};
    // In light, each subject by its own curves: one without them fails alone.
    CorrectionSettings correction = work.settings.correction;
    if (correction.light) {
        auto own = std::make_shared<FileLight>();
        Problem problem;
        try {
            problem = lightOf(subject, correction.light->assumed, *own);
        } catch (const IoError& e) {
            problem = problemOf(e);
        }
        if (problem)
            return failed(std::move(problem));
        correction.light->subject = std::move(own);
    }
    observer.status(msg::kPreparing + outputName);
    // The rows of the copy: the subject's, corrected, read through its
    // checked stream, with the card's in step.
    CorrectionStats stats;
    auto correctRows = [&](PixelCopy& copy) {
        observer.correctionStarting(subject);
        observer.status(msg::kSaving + outputName);
        return EqualizeImageDisk(subject, card, correction, copy.rows(), observer, stats);
    };
    // A card that ends early is the card's problem, not the subject's.
    auto whoEnded = [&](const EndOfFile& e) -> std::optional<Problem> {
        if (card.reads(e.file()) && e.file() != subjectFile)
            return Problem{ProblemCode::CardShortRead, msg::kCardShortRead};
        return std::nullopt;
    };
    Problem cannotCreate;
    std::unique_ptr<TemporaryOutput> temporary = temporaryBeside(output, cannotCreate);
    if (!temporary)
        return failed(std::move(cannotCreate));
    // Once there is a file to write, the correction ends however it ends.
    struct EndCorrection {
        PipelineObserver& observer;
        ~EndCorrection() { observer.correctionEnded(); }
    };
    Rewrite rewrite;
    {
        const EndCorrection ending{observer};
        rewrite = rewritePixels(std::move(temporary), subject, correctRows, kTexts, whoEnded);
    }
    if (rewrite.outcome == Outcome::Cancelled)
        return cancelled();
    if (rewrite.problem)
        return failed(std::move(rewrite.problem));
    stats.otherImages = subject.OtherImages;
    // Known only once every row is corrected; the temporary file goes with
    // this return, and the name stays free.
    if (work.settings.maxClippedPercent && stats.clippedPercent() > *work.settings.maxClippedPercent)
        return FileResult{Outcome::Failed,
                          {ProblemCode::TooClipped,
                           msg::clipsTooMuch(stats.clipped, stats.samples, *work.settings.maxClippedPercent)},
                          {},
                          stats};

    unclaim.handedOver = true;
    const WhenTaken whenTaken = replace                           ? WhenTaken::Replace
                                : work.settings.skipWhenNameTaken ? WhenTaken::Skip
                                                                  : WhenTaken::Fail;
    if (work.finisher)
        return work.finisher->hand(std::move(rewrite.temporary), output, whenTaken, run, stats);
    FileResult result = finishFile(*rewrite.temporary, output, whenTaken, run);
    if (result.outcome == Outcome::Written)
        result.stats = stats;
    return result;
}

} // namespace

// ---- Finishing files in the background ---------------------------------------

struct Finisher::State {
    struct Job {
        std::unique_ptr<TemporaryOutput> temporary;
        std::filesystem::path output;
        WhenTaken whenTaken = WhenTaken::Fail;
        RunFiles* run = nullptr;
        CorrectionStats stats;
        std::promise<FileResult> done;
    };

    // One file being flushed and one waiting: more would only hold open
    // files (and temporary files a kill leaves behind) without the disk
    // getting any faster.
    static constexpr std::size_t kMostUnnamed = 2;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> queue;
    std::vector<std::filesystem::path> bound; // outputs of the files not yet named
    bool stopping = false;
    std::thread worker;

    static FileResult finish(Job& job) {
        FileResult result;
        try {
            result = finishFile(*job.temporary, job.output, job.whenTaken, *job.run);
            if (result.outcome == Outcome::Written)
                result.stats = job.stats;
        } catch (const std::exception&) {
            result = failed(ProblemCode::WriteFailed, msg::kWriteProblem);
        }
        job.temporary.reset(); // an unfinished file goes before anyone hears of it
        return result;
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return stopping || !queue.empty(); });
                if (queue.empty())
                    return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            FileResult result = finish(job);
            {
                const std::lock_guard<std::mutex> hold(lock);
                bound.erase(std::find(bound.begin(), bound.end(), job.output));
            }
            job.done.set_value(std::move(result));
            changed.notify_all();
        }
    }
};

Finisher::Finisher() : mState(std::make_unique<State>()) {
    mState->worker = tryStartThread([state = mState.get()] { state->work(); });
}

Finisher::~Finisher() {
    {
        const std::lock_guard<std::mutex> hold(mState->lock);
        mState->stopping = true;
    }
    mState->changed.notify_all();
    if (mState->worker.joinable())
        mState->worker.join();
}

PendingResult Finisher::hand(std::unique_ptr<TemporaryOutput> temporary, const std::filesystem::path& output,
                             WhenTaken whenTaken, RunFiles& run, const CorrectionStats& stats) {
    State::Job job{std::move(temporary), output, whenTaken, &run, stats, {}};
    if (!mState->worker.joinable())
        return State::finish(job);
    std::shared_future<FileResult> result = job.done.get_future().share();
    {
        std::unique_lock<std::mutex> hold(mState->lock);
        mState->changed.wait(hold, [&] { return mState->bound.size() < State::kMostUnnamed; });
        mState->bound.push_back(output);
        mState->queue.push_back(std::move(job));
    }
    mState->changed.notify_all();
    return PendingResult(std::move(result));
}

void Finisher::settle(const std::filesystem::path& output) {
    std::unique_lock<std::mutex> hold(mState->lock);
    mState->changed.wait(hold, [&] {
        return std::find(mState->bound.begin(), mState->bound.end(), output) == mState->bound.end();
    });
}

void RunFiles::addInput(const std::filesystem::path& file) {
    if (const std::optional<BinaryStream::Identity> id = identityOf(file))
        mInputs.push_back(*id);
}

void RunFiles::addOutput(const std::filesystem::path& file) {
    if (const std::optional<BinaryStream::Identity> id = identityOf(file)) {
        const std::lock_guard<std::mutex> hold(mLock);
        mOutputs.push_back(*id);
    }
}

bool RunFiles::isInput(const BinaryStream::Identity& file) const {
    return std::find(mInputs.begin(), mInputs.end(), file) != mInputs.end();
}

std::filesystem::path outputNameKey(const std::filesystem::path& output) {
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(output, ec);
    return ec ? std::filesystem::absolute(output, ec).lexically_normal() : key;
}

bool RunFiles::claim(const std::filesystem::path& output) {
    const std::filesystem::path key = outputNameKey(output);
    const std::lock_guard<std::mutex> hold(mLock);
    if (std::find(mClaimed.begin(), mClaimed.end(), key) != mClaimed.end())
        return false;
    mClaimed.push_back(key);
    return true;
}

void RunFiles::release(const std::filesystem::path& output) {
    const std::filesystem::path key = outputNameKey(output);
    const std::lock_guard<std::mutex> hold(mLock);
    if (const auto it = std::find(mClaimed.begin(), mClaimed.end(), key); it != mClaimed.end())
        mClaimed.erase(it);
}

bool RunFiles::isOutput(const BinaryStream::Identity& file) const {
    const std::lock_guard<std::mutex> hold(mLock);
    return std::find(mOutputs.begin(), mOutputs.end(), file) != mOutputs.end();
}

PendingResult EqualizeSubject(const SubjectWork& work, const std::filesystem::path& subjectFile,
                              PipelineObserver& observer, ChosenCard* chosen) {
    TiffFile& subject = work.subject;
    struct CloseSubject {
        TiffFile& t;
        ~CloseSubject() { t.close(); }
    } closeSubject{subject};

    subject.fi = subjectFile;
    std::error_code ec;
    if (!std::filesystem::exists(subjectFile, ec))
        return failed(ProblemCode::NotFound, msg::kFileGone);
    if (work.cards) {
        // The card is chosen by the subject's size and tags, read through
        // the stream that was checked.
        if (Problem problem = OpenChecked(subject, work.settings.rule))
            return failed(std::move(problem));
        // Before any card is chosen: no card corrects the colour of a grey subject.
        if (work.cards->colour() && subject.Grey)
            return failed(ProblemCode::GreyColour, msg::kGreyColour);
        CardLibrary::Lease lease;
        try {
            Problem problem = work.cards->lend(subject, lease);
            if (problem.code != ProblemCode::NoCard && chosen)
                *chosen = {work.cards->folder().cards[lease.index].file,
                           problem ? std::nullopt : std::optional(lease.distance)};
            if (problem)
                return failed(std::move(problem));
        } catch (const IoError& e) {
            return failed(problemOf(e));
        }
        BatchSettings settings = work.settings;
        settings.correction = *lease.correction;
        const SubjectWork own{subject, lease.card, settings, work.run, work.finisher, nullptr};
        try {
            return equalizeChecked(own, subjectFile, observer);
        } catch (const std::exception&) {
            return failed(problemOfFailure(nullptr, kTexts));
        }
    }
    if (Problem problem = OpenChecked(subject, work.settings.rule,
                                      ExpectedSize{work.card.ImageWidth, work.card.ImageHeight}))
        return failed(std::move(problem));

    // What the file layer throws while this subject is worked on becomes its
    // problem here, and nowhere else.
    try {
        return equalizeChecked(work, subjectFile, observer);
    } catch (const std::exception&) {
        return failed(problemOfFailure(nullptr, kTexts));
    }
}

} // namespace korvane
