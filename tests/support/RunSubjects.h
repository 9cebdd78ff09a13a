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

class ForwardingObserver : public PipelineRelay {
public:
    explicit ForwardingObserver(PipelineObserver& observer) : PipelineRelay(observer) {}

    void subjectAccepted(TiffFile& subject) override {
        mSubject = &subject;
        PipelineRelay::subjectAccepted(subject);
    }
    void subjectFinished(const SubjectResult& result) override {
        run.results.push_back(result.result);
        run.openWhenFinished.push_back(mSubject && mSubject->isOpen());
    }

    RunOfSubjects run;

private:
    TiffFile* mSubject = nullptr;
};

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
