#pragma once

#include "tiff/FileOps.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// ---- Messages a person reads -------------------------------------------------

namespace msg {
inline constexpr const char* kWhiteNotOneStrip = "The white card image must be in one contiguous strip";
inline constexpr const char* kDifferentSize =
    "White and image files have different pixel dimensions. White: ";
inline constexpr const char* kNotOneStrip = "Image file is not in one single strip. Height: ";
inline constexpr const char* kWriteProblem = "Problem writing equalized TIFF file.";
inline constexpr const char* kFileGone = "The file does not exist.";
inline constexpr const char* kSameAsSubject = "The output file would replace the subject image itself.";
inline constexpr const char* kSameAsWhite = "The output file would replace the white card image.";
inline constexpr const char* kOutputExists = "The output file already exists.";
inline constexpr const char* kReplacesInput = "The output file would replace another image of this run.";
// Followed by the output's name and a full stop.
inline constexpr const char* kWrittenByRun = "Another image of this run was written to ";
inline constexpr const char* kNameTooLong = "The output file name is too long.";
inline constexpr const char* kShortRead = "The file ended before its last image row.";
inline constexpr const char* kCardShortRead = "The white card ended before its last image row.";
inline constexpr const char* kNoMemory = "There is not enough memory to equalize this image.";
} // namespace msg

// How a front end takes images stored in several strips: the window reads
// images in one strip only, korvane-cli in any number of strips.
enum class StripRule { OneStrip, Strips };

// ---- White card --------------------------------------------------------------

// Opens card.fi and checks that it can serve as a white card: accepted by the
// reader, in one strip (or in strips, as rule allows), with usable strips.
// Returns an empty string when it can, else the reason (the reader's refusal
// first, then the strips'). Throws IoError when the file cannot be opened.
std::string OpenWhiteCard(TiffFile& card, StripRule rule = StripRule::OneStrip);

// ---- Tone map ----------------------------------------------------------------

// The false colour of a preview pixel's green level g, or nullopt below 200,
// where the pixel keeps its own colour.
std::optional<std::uint32_t> ToneBandColour(int green) noexcept;
// Writes the tone map of preview into tone; both must have the same size.
void ComputeToneMap(const Picture& preview, Picture& tone) noexcept;

// ---- Output names ------------------------------------------------------------

// The subject's name with everything from its first ".tif" (any letter case)
// replaced by "_eq.tif", or with "_eq.tif" appended when it has none.
std::string CreateOutputFileName(const std::string& name);
std::filesystem::path CreateOutputFileName(const std::filesystem::path& name);

// ---- Result preview ----------------------------------------------------------

// The picture of a corrected image, built from the rows as they pass on their
// way to the disk: every row step-th row from row 0 and every column
// step-th pixel, without a second pass over the file.
class ResultPreview {
public:
    // For a subject as OpenTIFF() described it and a canvas of the given size.
    ResultPreview(const TiffFile& subject, int canvasWidth, int canvasHeight);

    // Hands over corrected row i in the file's byte order. A preview row is
    // drawn only when draw is true, but counted either way.
    void addRow(std::int64_t row, std::span<const std::uint8_t> bytes, bool draw);

    const Picture& picture() const noexcept { return mPicture; }
    Picture takePicture() noexcept { return std::move(mPicture); }

private:
    Picture mPicture;
    std::int64_t mColumnStep = 1;
    std::int64_t mByteStep = 1;
    std::int64_t mRowStep = 1;
    std::int64_t mPixelStep = 3;
    std::int64_t mRowCounter = 0;
    bool mSixteenBit = false;
    bool mLittleEndian = false;
};

// ---- Correction --------------------------------------------------------------

enum class Outcome { Written, Failed, Cancelled };

using CancelQuery = std::function<bool()>;
// Receives each corrected row (its index and its bytes as they will be written).
using RowSink = std::function<void(std::int64_t row, std::span<const std::uint8_t> bytes)>;

// Corrects the whole image of subject against card into output, row by row:
// both images are read in step, each row where its strips put it, and each
// corrected row is written where the subject holds it. Before each row the
// cancel query is asked; after the row is written the progress callback gets
// the row's index (from 0). Each image is read in its own layout and byte order.
// Requires two accepted images of the same size with open streams, their
// strips checked by StripProblem() or StripsProblem().
// Returns Written or Cancelled; throws IoError on a failing read or write.
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                          const RowProgress& progress = {}, const CancelQuery& cancelled = {},
                          const RowSink& sink = {});

// ---- One subject file, start to end ------------------------------------------

// What the per-file pipeline asks of its front end. Every method has a default
// that suits a front end without a screen.
class PipelineObserver {
public:
    virtual ~PipelineObserver() = default;
    // A status line: "Preparing file: ..." and the like.
    virtual void status(const std::string& text) { (void)text; }
    // The subject passed its checks; the window makes its preview here.
    virtual void subjectAccepted(TiffFile& subject) { (void)subject; }
    // The output already exists: return where to write instead (the same path
    // replaces it), or nullopt to stop the run.
    virtual std::optional<std::filesystem::path> existingOutput(const std::filesystem::path& output) {
        (void)output;
        return std::nullopt;
    }
    // The correction starts; rows will follow.
    virtual void correctionStarting(const TiffFile& subject) { (void)subject; }
    // A corrected row, handed over before it is written.
    virtual void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) {
        (void)row;
        (void)bytes;
    }
    // A row was written; a window repaints its progress and lets events through.
    virtual void rowWritten(std::int64_t row) { (void)row; }
    // Asked before each row.
    virtual bool cancelRequested() { return false; }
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

private:
    std::vector<BinaryStream::Identity> mInputs;
    std::vector<BinaryStream::Identity> mOutputs;
};

struct FileResult {
    Outcome outcome = Outcome::Failed;
    std::string message;          // why the file failed; empty otherwise
    std::filesystem::path output; // the file written, when Written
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
// the observer asks for it or declines to replace an existing output. Never
// throws for a problem of this one file.
FileResult EqualizeSubjectFile(TiffFile& subject, TiffFile& card, double target,
                               const std::filesystem::path& subjectFile,
                               const std::filesystem::path& outputFolder, PipelineObserver& observer,
                               RunFiles* run = nullptr, StripRule rule = StripRule::OneStrip);

} // namespace korvane
