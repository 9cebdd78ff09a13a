#include "Pipeline.h"

#include "OutputName.h"
#include "base/Messages.h"

#include "tiff/IoError.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace korvane {

namespace {

// Removes an unfinished temporary file on every way out but success.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const std::filesystem::path& folder)
        : mStream(createTemporaryIn(folder)), mPath(mStream->path()) {}
    ~TemporaryOutput() {
        mStream.reset();
        if (!mKept)
            removeQuietly(mPath);
    }
    BinaryStream& stream() { return *mStream; }

    // Flushes to the disk, closes and gives the file its final name; false
    // when that name was taken meanwhile and replace was not asked for.
    bool commit(const std::filesystem::path& finalPath, bool replace) {
        mStream->flush();
        mStream->sync();
        mStream->close();
        mKept = giveFinalName(mPath, finalPath, replace);
        return mKept;
    }

private:
    std::unique_ptr<BinaryStream> mStream;
    std::filesystem::path mPath;
    bool mKept = false;
};

FileResult failed(std::string message) { return {Outcome::Failed, std::move(message), {}}; }

std::string reason(const IoError& e) { return e.code() ? e.code().message() : std::string(e.what()); }

bool nameTaken(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

// Why output may not be written, or an empty string: it is the subject, the
// card, another input of the run or an output the run wrote already.
std::string outputProblem(const std::filesystem::path& output, const TiffFile& subject, const TiffFile& card,
                          const RunFiles& run) {
    const std::optional<BinaryStream::Identity> id = identityOf(output);
    if (!id)
        return {};
    if (*id == subject.imagefile->identity())
        return msg::kSameAsSubject;
    const std::optional<BinaryStream::Identity> cardId =
        card.imagefile ? std::optional(card.imagefile->identity()) : identityOf(card.fi);
    if (cardId && *id == *cardId)
        return msg::kSameAsWhite;
    if (run.isOutput(*id))
        return msg::kWrittenByRun + pathToUtf8(output.filename()) + ".";
    if (run.isInput(*id))
        return msg::kReplacesInput;
    return {};
}

// Corrects subject into its temporary copy, every byte written once: the
// bytes around and between the strips as they are, the corrected rows where
// the strips hold them, all read through the subject's checked stream. For an
// image in one strip that is file order: head, rows, tail.
Outcome writeCorrectedCopy(TiffFile& subject, TiffFile& card, double target, BinaryStream& out,
                           PipelineObserver& observer, const std::string& outputName) {
    BinaryStream& in = *subject.imagefile;
    const auto pixels = subject.PixelRanges();
    std::uint64_t copied = 0;
    for (const auto& [begin, end] : pixels) {
        copyRange(in, copied, begin, out);
        copied = std::max(copied, end);
    }
    observer.correctionStarting(subject);
    observer.status(msg::kSaving + outputName);
    const Outcome outcome = EqualizeImageDisk(
        subject, card, target, out, [&](std::int64_t row) { observer.rowWritten(row); },
        [&] { return observer.cancelRequested(); },
        [&](std::int64_t row, std::span<const std::uint8_t> bytes) { observer.rowCorrected(row, bytes); });
    if (outcome == Outcome::Written)
        copyRange(in, copied, in.size(), out);
    return outcome;
}

FileResult equalizeChecked(TiffFile& subject, TiffFile& card, double target,
                           const std::filesystem::path& subjectFile,
                           const std::filesystem::path& outputFolder, PipelineObserver& observer,
                           RunFiles& run) {
    observer.subjectAccepted(subject);

    std::filesystem::path output = outputFolder / CreateOutputFileName(subjectFile.filename());
    bool replace = false;
    if (nameTooLong(output))
        return failed(msg::kNameTooLong);
    // Replacing an input with its own correction would destroy the very data
    // being read: asked before anyone is asked whether to replace.
    if (std::string problem = outputProblem(output, subject, card, run); !problem.empty())
        return failed(problem);
    if (nameTaken(output)) {
        std::optional<std::filesystem::path> chosen = observer.existingOutput(output);
        if (!chosen)
            return {Outcome::Cancelled, {}, {}};
        output = *chosen;
        replace = true;
        if (nameTooLong(output))
            return failed(msg::kNameTooLong);
        if (std::string problem = outputProblem(output, subject, card, run); !problem.empty())
            return failed(problem);
    }

    const std::string outputName = pathToUtf8(output.filename());
    observer.status(msg::kPreparing + outputName);
    std::unique_ptr<TemporaryOutput> temporary;
    try {
        temporary = std::make_unique<TemporaryOutput>(output.has_parent_path() ? output.parent_path() : ".");
    } catch (const IoError& e) {
        return failed(msg::kCannotCreateOutput + reason(e));
    }
    BinaryStream& out = temporary->stream();
    out.setLittleEndian(subject.LittleEndian);
    out.copyPermissionsFrom(*subject.imagefile);

    Outcome outcome;
    try {
        outcome = writeCorrectedCopy(subject, card, target, out, observer, outputName);
    } catch (const EndOfFile& e) {
        observer.correctionEnded();
        const bool cardEnded =
            card.imagefile && e.file() == card.imagefile->path() && e.file() != subjectFile;
        return failed(cardEnded ? msg::kCardShortRead : msg::kShortRead);
    } catch (const IoError& e) {
        observer.correctionEnded();
        if (out.lastError() != 0)
            return failed(msg::kWriteProblem);
        return failed(e.what());
    } catch (...) {
        observer.correctionEnded();
        throw;
    }
    observer.correctionEnded();
    if (outcome == Outcome::Cancelled)
        return {Outcome::Cancelled, {}, {}};

    try {
        if (!temporary->commit(output, replace))
            return failed(msg::kOutputExists);
    } catch (const IoError& e) {
        if (out.lastError() != 0)
            return failed(msg::kWriteProblem);
        if (e.code() == std::errc::filename_too_long)
            return failed(msg::kNameTooLong);
        return failed(msg::kCannotName + reason(e));
    }
    run.addOutput(output);
    return {Outcome::Written, {}, output};
}

} // namespace

void RunFiles::addInput(const std::filesystem::path& file) {
    if (const std::optional<BinaryStream::Identity> id = identityOf(file))
        mInputs.push_back(*id);
}

void RunFiles::addOutput(const std::filesystem::path& file) {
    if (const std::optional<BinaryStream::Identity> id = identityOf(file))
        mOutputs.push_back(*id);
}

bool RunFiles::isInput(const BinaryStream::Identity& file) const {
    return std::find(mInputs.begin(), mInputs.end(), file) != mInputs.end();
}

bool RunFiles::isOutput(const BinaryStream::Identity& file) const {
    return std::find(mOutputs.begin(), mOutputs.end(), file) != mOutputs.end();
}

FileResult EqualizeSubjectFile(TiffFile& subject, TiffFile& card, double target,
                               const std::filesystem::path& subjectFile,
                               const std::filesystem::path& outputFolder, PipelineObserver& observer,
                               RunFiles* run, StripRule rule) {
    struct CloseSubject {
        TiffFile& t;
        ~CloseSubject() { t.close(); }
    } closeSubject{subject};

    RunFiles single;
    if (!run) {
        single.addInput(subjectFile);
        single.addInput(card.fi);
        run = &single;
    }

    subject.fi = subjectFile;
    std::error_code ec;
    if (!std::filesystem::exists(subjectFile, ec))
        return failed(msg::kFileGone);
    try {
        if (subject.OpenTIFF())
            return failed(subject.errstr);
    } catch (const IoError& e) {
        return failed(msg::kCannotOpen + reason(e));
    }

    if (rule == StripRule::OneStrip && !subject.InOneStrip())
        return failed(msg::notOneStrip(subject.ImageHeight, subject.RowsPerStrip));
    if (subject.ImageWidth != card.ImageWidth || subject.ImageHeight != card.ImageHeight)
        return failed(
            msg::differentSize(card.ImageWidth, card.ImageHeight, subject.ImageWidth, subject.ImageHeight));
    try {
        const std::string problem =
            rule == StripRule::OneStrip ? subject.StripProblem() : subject.StripsProblem();
        if (!problem.empty())
            return failed(problem);
    } catch (const IoError& e) {
        return failed(msg::kCannotRead + reason(e));
    }

    try {
        return equalizeChecked(subject, card, target, subjectFile, outputFolder, observer, *run);
    } catch (const std::bad_alloc&) {
        return failed(msg::kNoMemory);
    } catch (const EndOfFile&) {
        return failed(msg::kShortRead);
    } catch (const IoError& e) {
        return failed(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return failed(msg::kCannotReadOrWrite + e.code().message());
    }
}

} // namespace korvane
