#pragma once

#include "Correction.h"
#include "Pipeline.h"
#include "tiff/StripRule.h"
#include "tiff/TiffFile.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// What a batch does with every subject: the correction, where the outputs go
// and how the subjects are read.
struct BatchSettings {
    CorrectionSettings correction{0.0};
    std::filesystem::path outputFolder;
    StripRule rule = StripRule::OneStrip;
    // A subject whose correction would clip more than this percentage of its
    // colour samples fails instead of being written.
    std::optional<double> maxClippedPercent;
    // Subjects corrected at once, each on a thread of its own; 1 corrects
    // them one after another on the caller's thread.
    unsigned jobs = 1;
    // An output that another program or run gave its name first, between the
    // check before the work and the naming, skips its subject instead of
    // failing it: two resumable runs of one batch do not fail each other.
    bool skipWhenNameTaken = false;
    // Files the run reads beside the card and the subjects (a dark frame),
    // which no output may replace either.
    std::vector<std::filesystem::path> otherInputs;
};

// One subject's end, as the batch hands it over.
struct SubjectResult {
    std::size_t index = 0;          // its place among the subjects, from 0
    std::filesystem::path subject;  // as given
    FileResult result;              // the pipeline's result
    std::filesystem::path intended; // where its output goes: outputPathFor(), in the output folder
    bool interrupted = false;       // cancelled while in work, not before it was reached
    // With a folder of cards: the card chosen for it, as the folder was given
    // joined with its name, and how far its setting lies, in stops; empty
    // when none was chosen.
    std::filesystem::path card;
    std::optional<double> cardDistance;

    // The file written, kept, or that would have been written.
    const std::filesystem::path& output() const { return result.output.empty() ? intended : result.output; }
};

// What a front end sees of a batch: the pipeline's questions and rows of the
// subject in work, and each subject's end. With one job every call comes on
// the caller's thread. With more, existingOutput() and cancelRequested() come
// from the workers' threads, several at once, and nothing else of the
// pipeline is reported (rows of several files would only mix); the
// subjects' ends still come on the caller's thread.
class BatchObserver : public PipelineObserver {
public:
    // One job only: a subject is about to be worked on.
    virtual void subjectStarting(std::size_t index, const std::filesystem::path& subject) {
        (void)index;
        (void)subject;
    }
    // A subject's end, in the order of the subjects, as soon as its file has
    // its name (or its failure is known); between rows of a later subject
    // too. Every subject gets one call, also those a cancel kept from
    // starting.
    virtual void subjectFinished(const SubjectResult& result) { (void)result; }
};

// A BatchObserver that passes every call of the pipeline on to another
// observer: for a front end, or a part of the batch itself, that adds to
// what that observer does.
class PipelineRelay : public BatchObserver {
public:
    explicit PipelineRelay(PipelineObserver& target) : mTarget(target) {}

    void status(const std::string& text) override { mTarget.status(text); }
    void subjectAccepted(TiffFile& subject) override { mTarget.subjectAccepted(subject); }
    ExistingOutput existingOutput(const std::filesystem::path& output) override {
        return mTarget.existingOutput(output);
    }
    void correctionStarting(const TiffFile& subject) override { mTarget.correctionStarting(subject); }
    void correctionEnded() override { mTarget.correctionEnded(); }
    void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) override {
        mTarget.rowCorrected(row, bytes);
    }
    void rowWritten(std::int64_t row) override { mTarget.rowWritten(row); }
    bool cancelRequested() override { return mTarget.cancelRequested(); }

private:
    PipelineObserver& mTarget;
};

// A run over many subjects against one white card: the order of the
// subjects, the run-wide guard that no output replaces an input or another
// output of the run, the hand-off of finished files to a thread that flushes
// and names them while the next is corrected, cancel, and several subjects at
// once.
class CardLibrary;

class Batch {
public:
    // card: the checked white card with its stream open (AnalyzeWhiteCard);
    // it must outlive the batch.
    Batch(TiffFile& card, BatchSettings settings);
    // Each subject against the card of cards that suits it (CardLibrary),
    // with that card's correction in place of settings.correction; a subject
    // that no card suits, or whose card cannot serve, fails alone. cards must
    // outlive the batch.
    Batch(CardLibrary& cards, BatchSettings settings);

    // Corrects every subject in turn and reports each to observer. A cancel
    // (observer.cancelRequested(), or Stop for an existing output) stops
    // after the current row: files finished before stay, the one in work
    // leaves nothing, the rest are reported cancelled. Returns true when the
    // run was cancelled. Never throws for a problem of one file.
    bool run(const std::vector<std::filesystem::path>& subjects, BatchObserver& observer);

private:
    bool runOneByOne(const std::vector<std::filesystem::path>& subjects, BatchObserver& observer);
    bool runAtOnce(const std::vector<std::filesystem::path>& subjects, BatchObserver& observer,
                   std::size_t workers);

    TiffFile mNoCard; // the card of a run with a library: none until a subject has its own
    TiffFile& mCard;
    CardLibrary* mCards = nullptr;
    BatchSettings mSettings;
};

} // namespace korvane
