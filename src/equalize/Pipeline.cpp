#include "Equalize.h"

#include "tiff/IoError.h"

#include <system_error>

namespace korvane {

namespace {

std::string number(std::int64_t n) { return std::to_string(n); }

// Removes an unfinished temporary file on every way out but success.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const std::filesystem::path& finalPath)
        : mStream(createTemporaryBeside(finalPath)), mPath(mStream->path()) {}
    ~TemporaryOutput() {
        mStream.reset();
        if (!mKept)
            removeQuietly(mPath);
    }
    BinaryStream& stream() { return *mStream; }

    // Flushes to the disk, closes and gives the file its final name.
    void commit(const std::filesystem::path& finalPath) {
        mStream->flush();
        mStream->sync();
        mStream->close();
        replaceFile(mPath, finalPath);
        mKept = true;
    }

private:
    std::unique_ptr<BinaryStream> mStream;
    std::filesystem::path mPath;
    bool mKept = false;
};

FileResult failed(std::string message) { return {Outcome::Failed, std::move(message), {}}; }

std::string reason(const IoError& e) { return e.code() ? e.code().message() : std::string(e.what()); }

} // namespace

FileResult EqualizeSubjectFile(TiffFile& subject, TiffFile& card, double target,
                               const std::filesystem::path& subjectFile,
                               const std::filesystem::path& outputFolder, PipelineObserver& observer) {
    struct CloseSubject {
        TiffFile& t;
        ~CloseSubject() { t.close(); }
    } closeSubject{subject};

    subject.fi = subjectFile;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(subjectFile, ec))
        return failed(msg::kFileGone);
    try {
        if (subject.OpenTIFF())
            return failed(subject.errstr);
    } catch (const IoError& e) {
        return failed("The file cannot be opened: " + reason(e));
    }

    if (!subject.InOneStrip())
        return failed(msg::kNotOneStrip + number(subject.ImageHeight) +
                      "Rows per strip: " + number(subject.RowsPerStrip));
    if (subject.ImageWidth != card.ImageWidth || subject.ImageHeight != card.ImageHeight)
        return failed(msg::kDifferentSize + number(card.ImageWidth) + "x" + number(card.ImageHeight) + "  " +
                      "Image: " + number(subject.ImageWidth) + "x" + number(subject.ImageHeight));
    if (std::string problem = subject.StripProblem(); !problem.empty())
        return failed(problem);

    try {
        observer.subjectAccepted(subject);

        std::filesystem::path output = outputFolder / CreateOutputFileName(subjectFile.filename());
        if (std::filesystem::exists(std::filesystem::symlink_status(output, ec))) {
            std::optional<std::filesystem::path> chosen = observer.existingOutput(output);
            if (!chosen)
                return {Outcome::Cancelled, {}, {}};
            output = *chosen;
        }
        // Replacing the subject or the card with its own correction would
        // destroy the very data being read.
        if (sameFile(output, subjectFile))
            return failed(msg::kSameAsSubject);
        if (!card.fi.empty() && sameFile(output, card.fi))
            return failed(msg::kSameAsWhite);

        const std::string outputName = pathToUtf8(output.filename());
        observer.status("Preparing file: " + outputName);
        std::unique_ptr<TemporaryOutput> temporary;
        try {
            temporary = std::make_unique<TemporaryOutput>(output);
        } catch (const IoError& e) {
            return failed("The output file cannot be created: " + reason(e));
        }
        BinaryStream& out = temporary->stream();
        out.setLittleEndian(subject.LittleEndian);

        Outcome outcome;
        try {
            copyFileTo(subjectFile, out);
            observer.correctionStarting(subject);
            observer.status("Saving file: " + outputName);
            outcome = EqualizeImageDisk(
                subject, card, target, out, [&](std::int64_t row) { observer.rowWritten(row); },
                [&] { return observer.cancelRequested(); },
                [&](std::int64_t row, std::span<const std::uint8_t> bytes) {
                    observer.rowCorrected(row, bytes);
                });
        } catch (const IoError& e) {
            observer.correctionEnded();
            if (out.lastError() != 0)
                return failed(msg::kWriteProblem);
            return failed(e.code() ? std::string(e.what()) : msg::kShortRead);
        }
        observer.correctionEnded();
        if (outcome == Outcome::Cancelled)
            return {Outcome::Cancelled, {}, {}};

        try {
            temporary->commit(output);
        } catch (const IoError& e) {
            if (out.lastError() != 0)
                return failed(msg::kWriteProblem);
            return failed("The equalized file cannot be given its name: " + reason(e));
        }
        return {Outcome::Written, {}, output};
    } catch (const IoError& e) {
        return failed(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return failed(e.what());
    }
}

} // namespace korvane
