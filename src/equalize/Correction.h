#pragma once

#include "Black.h"
#include "Light.h"
#include "base/Kernels.h"
#include "tiff/BinaryStream.h"
#include "tiff/StripRows.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// What became of one subject: written; failed, with a message; skipped, its
// output being there already and the front end having said so; cancelled,
// the run being stopped.
enum class Outcome { Written, Failed, Skipped, Cancelled };

// What the correction did to one image: the largest factor it took from the
// card, and how many of the image's colour samples (alpha is not one) it
// sent to the top value from below it. A sample at the top already is not
// counted: it was clipped before.
struct CorrectionStats {
    double largestFactor = 1.0;
    // With colour, the smallest factor of any channel (red and blue may go
    // down); the plain correction has none below 1 and leaves it empty.
    std::optional<double> lowestFactor;
    std::uint64_t clipped = 0;
    std::uint64_t samples = 0; // the colour samples of the image
    // The images of the subject's file beside the one corrected, copied as
    // they are (pages, a pyramid's smaller levels).
    std::uint64_t otherImages = 0;

    // With a largest gain: the colour samples whose factor passed it, and
    // were lifted by it instead.
    std::optional<std::uint64_t> capped;
    std::optional<double> maxGain;

    // The clipped samples in percent of the colour samples; 0 for an image
    // without any.
    double clippedPercent() const noexcept { return percentOfSamples(clipped); }
    double cappedPercent() const noexcept { return percentOfSamples(capped.value_or(0)); }
    double percentOfSamples(std::uint64_t count) const noexcept {
        return samples == 0 ? 0.0 : double(count) * 100.0 / double(samples);
    }
};

// What the correction of one image asks of its caller, row by row. Rows are
// numbered from 0, top first.
class CorrectionObserver {
public:
    virtual ~CorrectionObserver() = default;
    // A corrected row, in the file's byte order, handed over before it is written.
    virtual void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) {
        (void)row;
        (void)bytes;
    }
    // A row was written; a window repaints its progress and lets events through.
    virtual void rowWritten(std::int64_t row) { (void)row; }
    // Asked before each row.
    virtual bool cancelRequested() { return false; }
};

// How a run turns the card into factors: the target level, the radius of
// the window whose mean replaces each card sample (0: the card's own
// samples), and, to correct colour, the card's reference colour (each
// channel its own factor, channelFactors()). A plain target converts to
// settings without smoothing or colour.
// A correction in light: the card's curves, the profile assumed for
// subjects without one, and the subject's own curves, which the run finds
// for each subject before its correction.
struct LightCorrection {
    std::shared_ptr<const FileLight> card;
    std::shared_ptr<const ProfileCurves> assumed; // none: a subject without a profile is refused
    std::shared_ptr<const FileLight> subject;
    // The cores one image is corrected on: every sample is looked up.
    int threads = 1;
};

// A correction above a black level, or with a largest gain, or both: the
// card's levels after the black (CardAfterBlack) give the factors, each
// factor is held to maxGain, and each sample above its black is lifted from
// it (sampleAboveBlack()); one image's rows on threads cores.
struct Calibration {
    std::optional<BlackLevel> black;
    std::optional<double> maxGain;
    int threads = 1;
};

struct CorrectionSettings {
    CorrectionSettings(double target, int smoothRadius = 0, std::optional<ReferenceColour> colour = {})
        : target(target), smoothRadius(smoothRadius), colour(colour) {}
    double target;
    int smoothRadius;
    std::optional<ReferenceColour> colour;
    // In light: target and colour are the card's in light (LightFigures),
    // each sample corrected by equalizeRowInLight().
    std::optional<LightCorrection> light;
    // The target and reference are then those after the black (BlackFigures).
    std::optional<Calibration> calibration;
};

// Corrects the whole image of subject against card into output, row by row:
// both images are read in step, each row where its strips put it, and each
// corrected row is written where the subject holds it, with the observer
// asked before each row and told of each row corrected and written. Each
// image is read in its own layout and byte order. With a positive radius the
// card is smoothed as SmoothedCard describes: factor equalizeFactor(target,
// mean) per pixel; radius 0 takes each pixel's factor from a table of the
// card's levels. With a reference colour each channel has its factor,
// channelFactors() of the card's levels (each channel smoothed alike), and
// stats tells the lowest factor too.
// Requires two accepted images of the same size with open streams, their
// strips checked by StripProblem() or StripsProblem().
// Returns Written or Cancelled; throws IoError on a failing read or write.
// stats is filled in when the image was Written.
// The rows go through output: a RowWriter, whose finish() is the caller's,
// or any other RowSink (a measurement that writes nothing).
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          RowSink& output, CorrectionObserver& observer, CorrectionStats& stats);
// The same into a copy of the subject in output, finished here: a strip table
// that cannot hold the new strips throws IoError.
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output, CorrectionObserver& observer, CorrectionStats& stats);
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output, CorrectionObserver& observer);
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output);

} // namespace korvane
