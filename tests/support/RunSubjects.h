#pragma once

// Subjects run through the engine's Batch as a front end runs them, with a
// plain PipelineObserver watching the pipeline's calls: for tests of what
// happens to one subject, or to a few in one run.

#include "equalize/Batch.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace korvane::fixtures {

// What a batch of subjects gives its front end.
struct RunOfSubjects {
    std::vector<FileResult> results; // in the order of the subjects
    // Whether the subject's file was still open in the run when its result
    // came: a subject is closed as soon as its file is done.
    std::vector<bool> openWhenFinished;
    bool cancelled = false;
};

class ForwardingObserver : public BatchObserver {
public:
    explicit ForwardingObserver(PipelineObserver& observer) : mObserver(observer) {}

    void status(const std::string& text) override { mObserver.status(text); }
    void subjectAccepted(TiffFile& subject) override {
        mSubject = &subject;
        mObserver.subjectAccepted(subject);
    }
    ExistingOutput existingOutput(const std::filesystem::path& output) override {
        return mObserver.existingOutput(output);
    }
    void correctionStarting(const TiffFile& subject) override { mObserver.correctionStarting(subject); }
    void correctionEnded() override { mObserver.correctionEnded(); }
    void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) override {
        mObserver.rowCorrected(row, bytes);
    }
    void rowWritten(std::int64_t row) override { mObserver.rowWritten(row); }
    bool cancelRequested() override { return mObserver.cancelRequested(); }
    void subjectFinished(const SubjectResult& result) override {
        run.results.push_back(result.result);
        run.openWhenFinished.push_back(mSubject && mSubject->imagefile != nullptr);
    }

    RunOfSubjects run;

private:
    PipelineObserver& mObserver;
    TiffFile* mSubject = nullptr;
};

// The subjects as one run with the settings given.
inline RunOfSubjects runSubjects(TiffFile& card, const BatchSettings& settings,
                                 const std::vector<std::filesystem::path>& subjects,
                                 PipelineObserver& observer) {
    ForwardingObserver forward(observer);
    forward.run.cancelled = Batch(card, settings).run(subjects, forward);
    return forward.run;
}

inline RunOfSubjects runSubjects(TiffFile& card, const CorrectionSettings& correction,
                                 const std::vector<std::filesystem::path>& subjects,
                                 const std::filesystem::path& outputFolder, PipelineObserver& observer,
                                 StripRule rule = StripRule::OneStrip,
                                 std::optional<double> maxClippedPercent = std::nullopt, unsigned jobs = 1) {
    BatchSettings settings;
    settings.correction = correction;
    settings.outputFolder = outputFolder;
    settings.rule = rule;
    settings.maxClippedPercent = maxClippedPercent;
    settings.jobs = jobs;
    return runSubjects(card, settings, subjects, observer);
}

// One subject as a run of its own.
inline FileResult runSubject(TiffFile& card, const CorrectionSettings& correction,
                             const std::filesystem::path& subject, const std::filesystem::path& outputFolder,
                             PipelineObserver& observer, StripRule rule = StripRule::OneStrip) {
    return runSubjects(card, correction, {subject}, outputFolder, observer, rule).results.front();
}

} // namespace korvane::fixtures
