#pragma once

// A master card: several shots of one white card, moved a little between
// them, combined sample by sample into one card. The mean cuts the noise by
// the square root of the number of shots; the median also drops what appears
// in only a few of them (dust, a crease), while the falloff of the light,
// which every shot shares, stays.

#include "Correction.h"

#include "base/Kernels.h"
#include "base/Problem.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

enum class CombineMethod { Mean, Median };

// "mean" or "median", as korvane-cli's JSON names the method.
const char* combineMethodName(CombineMethod method) noexcept;

// The fewest shots that make a master card, and the most (kMostShots).
inline constexpr std::size_t kFewestShots = 2;
// The fewest shots whose outliers a mean can reject: with two, neither is
// an outlier of the other.
inline constexpr std::size_t kFewestShotsToReject = 3;

// The square, kNormaliseSquare pixels a side (cut at the edges), around the
// first shot's brightest green pixel over which --normalise measures every
// shot's level: the shots meet where the card is brightest, a patch large
// enough for the noise to average out, small enough for the falloff not to.
inline constexpr std::int64_t kNormaliseSquare = 33;

// How far, in percent, a shot's mean green may lie from the first shot's
// before the master is said to mix exposures.
inline constexpr double kExposureTolerancePercent = 2.0;

// A shot exposed unlike the first: its mean green lies more than
// kExposureTolerancePercent from the first's. The master is written all the same.
struct ExposureWarning {
    std::size_t shot = 0; // its place among the shots, from 1
    std::filesystem::path file;
    double percent = 0.0; // (its mean - the first's mean) / the first's mean x 100: below 0 when darker
    double scale = 0.0;   // what --normalise scaled it by; 0 when the shots were not scaled

    static const char* code() noexcept { return "exposure"; }
    // "Shot 3 is 4.1 % darker than the first: the master mixes exposures."
    // ("...: scaled by 1.0428 to its exposure." for a scaled shot).
    std::string message() const;
};

struct MasterCardSettings {
    CombineMethod method = CombineMethod::Mean;
    bool replace = false; // replace an existing output; never a shot
    // Scale every shot to the first's exposure before combining them.
    bool normalise = false;
    // Above 0: the mean leaves out, per sample, the shots' values that lie
    // more than this many spreads from their median (method Mean, at least
    // kFewestShotsToReject shots).
    double reject = 0.0;
};

// What making a master card asks of its caller, row by row (from 0).
class MasterCardObserver {
public:
    virtual ~MasterCardObserver() = default;
    // The shots and the output passed their checks; rows rows will follow.
    virtual void combining(std::int64_t rows) { (void)rows; }
    virtual void rowWritten(std::int64_t row) { (void)row; }
    // Asked before each row.
    virtual bool cancelRequested() { return false; }
};

struct MasterCardResult {
    Outcome outcome = Outcome::Failed; // Written, Failed or Cancelled
    Problem problem;                   // why it failed; the code alone when cancelled
    // The shot the problem is about, from 1; 0 when it is about the output.
    std::size_t shot = 0;
    // A shot was refused by its checks, before any work: it cannot make a
    // master, whatever is tried with the output.
    bool shotRefused = false;
    std::vector<ExposureWarning> warnings; // of a written master, in the order of the shots
    // The images the first shot holds beside its first (pages, smaller
    // levels), which the master keeps as they are.
    std::uint64_t otherImages = 0;
    // With settings.normalise, each shot's scale in the order of the shots
    // (the first's 1); empty otherwise.
    std::vector<double> scales;
    // With settings.reject, how many of each shot's red, green and blue
    // samples the mean left out, in the order of the shots; empty otherwise.
    std::vector<std::uint64_t> rejected;
    std::uint64_t colourSamples = 0; // red, green and blue samples a shot, of a written master
};

// Combines shots (kFewestShots to kMostShots, in their order; the first one
// leads) into output. Every shot is opened once and checked as korvane-cli
// takes images (StripRule::Strips): the reader's refusals, an image without
// pixels, and a size, depth or number of samples per pixel that differs from
// the first shot's (byte order and strips may differ). The output may not be
// one of the shots, nor an existing file unless settings.replace.
//
// Per sample of red, green and blue the master holds the mean of the shots,
// (sum + floor(N / 2)) / N rounded down, or their median (for an even N the
// two middle values' mean, halves up); alpha is the first shot's. With
// settings.normalise shot k's samples are first scaled by a_k = M_1 / M_k
// (in double), M_k its mean green over the kNormaliseSquare square around
// the first shot's brightest green pixel (the first in reading order), which
// costs a pass over the first shot and a read of the square's rows of every
// shot before the master's rows; a shot with M_k = 0 is refused (dark-square).
// With settings.reject the mean leaves out each sample's outliers, as
// rejectingMeanOfRows() says. Whenever the values are scaled or some left
// out, the mean and the median are taken in double, rounded to the nearest
// with halves up and clipped to the top value. The output
// is a byte copy of the first shot with only its pixel data replaced, with
// its permission bits, written to a temporary file in the output's folder,
// flushed and named in one step that replaces a file only with
// settings.replace. All shots are read row by row side by side, each
// through its checked handle: memory grows with the number of shots times a
// row or two, never with the height. Each shot's mean green is measured on
// the way, for the exposure warnings.
//
// Cancelled, leaving nothing behind, when the observer asks for it. Never
// throws for a problem of the files; throws std::invalid_argument for a
// number of shots out of range, and for a reject that is below 0, not
// finite, with the median or with fewer than kFewestShotsToReject shots.
MasterCardResult MakeMasterCard(const std::vector<std::filesystem::path>& shots,
                                const std::filesystem::path& output, const MasterCardSettings& settings,
                                MasterCardObserver& observer);

} // namespace korvane
