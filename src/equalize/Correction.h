#pragma once

#include "tiff/BinaryStream.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <span>

namespace korvane {

// What became of one subject: written; failed, with a message; skipped, its
// output being there already and the front end having said so; cancelled,
// the run being stopped.
enum class Outcome { Written, Failed, Skipped, Cancelled };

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

// Corrects the whole image of subject against card into output, row by row:
// both images are read in step, each row where its strips put it, and each
// corrected row is written where the subject holds it, with the observer
// asked before each row and told of each row corrected and written. Each
// image is read in its own layout and byte order.
// Requires two accepted images of the same size with open streams, their
// strips checked by StripProblem() or StripsProblem().
// Returns Written or Cancelled; throws IoError on a failing read or write.
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                          CorrectionObserver& observer);
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output);

// How a run turns the card into factors: the target level, and the radius of
// the window whose mean replaces each card sample (0: the card's own
// samples). A plain target converts to settings without smoothing.
struct CorrectionSettings {
    CorrectionSettings(double target, int smoothRadius = 0) : target(target), smoothRadius(smoothRadius) {}
    double target;
    int smoothRadius;
};

// The same, with the card smoothed as SmoothedCard describes when the radius
// is positive: factor equalizeFactor(target, mean) per pixel, the card read
// once more in step with the subject. Radius 0 is the correction above.
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output, CorrectionObserver& observer);

} // namespace korvane
