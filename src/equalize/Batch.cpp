#include "Batch.h"

#include "CardLibrary.h"
#include "OutputName.h"
#include "SubjectFile.h"
#include "tiff/IoError.h"
#include "tiff/Threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace korvane {

namespace {

SubjectResult cancelledBefore(std::size_t index, const std::filesystem::path& subject,
                              std::filesystem::path intended) {
    FileResult result{Outcome::Cancelled, {ProblemCode::Cancelled, {}}, {}, {}};
    return {index, subject, std::move(result), std::move(intended), false, {}, {}};
}

// Every subject and the card (or every card of the folder) are inputs of the
// run, which no output may replace.
void addInputs(RunFiles& files, const TiffFile& card, const CardLibrary* cards,
               const std::vector<std::filesystem::path>& subjects, const BatchSettings& settings) {
    for (const std::filesystem::path& other : settings.otherInputs)
        files.addInput(other);
    if (cards) {
        for (const CardFile& each : cards->folder().cards)
            files.addInput(each.file);
    } else {
        files.addInput(card.fi);
    }
    for (const std::filesystem::path& subject : subjects)
        files.addInput(subject);
}

// The front end's observer, with the subjects whose files were named
// meanwhile handed over between rows.
class BetweenRows : public PipelineRelay {
public:
    BetweenRows(BatchObserver& observer, std::function<void()> deliver)
        : PipelineRelay(observer), mDeliver(std::move(deliver)) {}

    void rowWritten(std::int64_t row) override {
        PipelineRelay::rowWritten(row);
        mDeliver();
    }

private:
    std::function<void()> mDeliver;
};

// A worker's view of the front end: only the questions, which the front end
// answers from any thread.
class WorkerObserver : public PipelineObserver {
public:
    explicit WorkerObserver(BatchObserver& observer) : mObserver(observer) {}
    ExistingOutput existingOutput(const std::filesystem::path& output) override {
        return mObserver.existingOutput(output);
    }
    bool cancelRequested() override { return mObserver.cancelRequested(); }

private:
    BatchObserver& mObserver;
};

} // namespace

Batch::Batch(TiffFile& card, BatchSettings settings) : mCard(card), mSettings(std::move(settings)) {}

Batch::Batch(CardLibrary& cards, BatchSettings settings)
    : mCard(mNoCard), mCards(&cards), mSettings(std::move(settings)) {}

bool Batch::run(const std::vector<std::filesystem::path>& subjects, BatchObserver& observer) {
    const std::size_t workers = std::min<std::size_t>(std::max(mSettings.jobs, 1u), subjects.size());
    if (workers > 1)
        return runAtOnce(subjects, observer, workers);
    return runOneByOne(subjects, observer);
}

bool Batch::runOneByOne(const std::vector<std::filesystem::path>& subjects, BatchObserver& observer) {
    RunFiles files;
    addInputs(files, mCard, mCards, subjects, mSettings);
    struct Coming {
        std::size_t index;
        std::filesystem::path intended;
        PendingResult result;
        ChosenCard card;
    };
    std::deque<Coming> coming;
    auto deliver = [&](bool wait) {
        while (!coming.empty() && (wait || coming.front().result.ready())) {
            Coming done = std::move(coming.front());
            coming.pop_front();
            observer.subjectFinished({done.index, subjects[done.index], done.result.get(),
                                      std::move(done.intended), false, std::move(done.card.file),
                                      done.card.distance});
        }
    };
    BetweenRows forward(observer, [&] { deliver(false); });

    TiffFile subject;
    bool cancelled = false;
    // While one subject's output is flushed to the disk and named, the next
    // is read and corrected; the results still come in the order of the
    // subjects, each when its file has its name.
    Finisher finisher;
    const SubjectWork work{subject, mCard, mSettings, files, &finisher, mCards};
    try {
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            std::filesystem::path intended = outputPathFor(mSettings.outputFolder, subjects[i]);
            if (cancelled) {
                observer.subjectFinished(cancelledBefore(i, subjects[i], std::move(intended)));
                continue;
            }
            observer.subjectStarting(i, subjects[i]);
            ChosenCard card;
            PendingResult result = EqualizeSubject(work, subjects[i], forward, &card);
            if (result.settledEarly() && result.get().outcome == Outcome::Cancelled) {
                // The files before it are named first, and reported first.
                deliver(true);
                observer.subjectFinished({i, subjects[i], result.get(), std::move(intended), true,
                                          std::move(card.file), card.distance});
                cancelled = true;
                continue;
            }
            coming.push_back({i, std::move(intended), std::move(result), std::move(card)});
            deliver(false);
        }
    } catch (...) {
        deliver(true);
        throw;
    }
    deliver(true);
    return cancelled;
}

bool Batch::runAtOnce(const std::vector<std::filesystem::path>& subjects, BatchObserver& observer,
                      std::size_t workers) {
    RunFiles files;
    addInputs(files, mCard, mCards, subjects, mSettings);
    const std::size_t count = subjects.size();
    std::vector<std::optional<SubjectResult>> results(count);
    std::mutex lock;
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};

    // Subjects bound for one output name are decided in the order given, as
    // one job decides them: a later one waits for the earlier ones' ends, so
    // that the earliest that is written owns the name whatever the timing.
    // Each waits for the one before it of its name, which waited in turn.
    std::vector<std::optional<std::size_t>> previousOfName(count);
    {
        std::map<std::filesystem::path, std::size_t> lastOfName;
        for (std::size_t i = 0; i < count; ++i) {
            const auto [at, first] =
                lastOfName.try_emplace(outputNameKey(outputPathFor(mSettings.outputFolder, subjects[i])), i);
            if (!first) {
                previousOfName[i] = at->second;
                at->second = i;
            }
        }
    }
    auto waitForEarlier = [&](std::size_t i) {
        if (!previousOfName[i])
            return;
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [&] { return results[*previousOfName[i]].has_value(); });
    };

    // Each worker has a subject of its own and a stream of its own on the
    // checked card, memory flat per worker; each names its own files.
    auto work = [&](TiffFile& card) {
        TiffFile subject;
        WorkerObserver forward(observer);
        const SubjectWork job{subject, card, mSettings, files, nullptr, mCards};
        for (std::size_t i; (i = next++) < count;) {
            std::filesystem::path intended = outputPathFor(mSettings.outputFolder, subjects[i]);
            SubjectResult result;
            if (stopping) {
                result = cancelledBefore(i, subjects[i], std::move(intended));
            } else {
                waitForEarlier(i);
                ChosenCard chosen;
                FileResult done = EqualizeSubject(job, subjects[i], forward, &chosen).get();
                const bool interrupted = done.outcome == Outcome::Cancelled;
                result = {i,           subjects[i], std::move(done), std::move(intended),
                          interrupted, chosen.file, chosen.distance};
                if (interrupted)
                    stopping = true;
            }
            {
                const std::lock_guard<std::mutex> hold(lock);
                results[i] = std::move(result);
            }
            finished.notify_all();
        }
    };

    // A stream on the card per worker; when the system gives no more (a
    // limit of open files), fewer workers do the work. With a folder of
    // cards each worker lends the card of each subject instead.
    std::vector<TiffFile> cards;
    try {
        for (std::size_t k = 0; k < workers; ++k)
            cards.push_back(mCards ? TiffFile() : mCard.share());
    } catch (const IoError&) {
    }
    std::vector<std::thread> threads;
    for (TiffFile& card : cards) {
        std::thread thread = tryStartThread([&work, &card] { work(card); });
        if (!thread.joinable())
            break; // the system gives no more: the workers there are do the rest
        threads.push_back(std::move(thread));
    }
    // Without any worker the caller's thread does the work itself, one
    // subject after another; with them it only hands the results over, in
    // order, as they come.
    if (threads.empty())
        work(cards.empty() ? mCard : cards.front());
    bool cancelled = false;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [&] { return results[i].has_value(); });
        const SubjectResult result = std::move(*results[i]);
        hold.unlock();
        cancelled = cancelled || result.interrupted;
        observer.subjectFinished(result);
    }
    for (std::thread& thread : threads)
        thread.join();
    return cancelled;
}

} // namespace korvane
