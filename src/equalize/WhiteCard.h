#pragma once

#include "Black.h"
#include "Correction.h"
#include "Light.h"
#include "base/Kernels.h"
#include "base/WindowKernels.h"
#include "tiff/StripRule.h"
#include "tiff/TiffFile.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Opens card.fi and checks that it can serve as a white card: accepted by the
// reader, in one strip (or in strips, as rule allows), with usable strips.
// Returns no problem when it can, else the reason (the reader's refusal
// first, then the strips'). Throws IoError when the file cannot be opened.
Problem OpenWhiteCard(TiffFile& card, StripRule rule = StripRule::OneStrip);

// Something about a card that makes its factors doubtful, found by the
// checks of AnalyzeWhiteCard. Positions count from the top-left pixel; the
// first of several pixels is the first in reading order.
//
// A pixel's neighbourhood is the rest of the 33 x 33 window around it
// (radius kSpeckRadius; near an edge a smaller one that keeps the pixel near
// its middle, centredColumns in base/WindowKernels.h); the
// card's noise is measured row by row as the spread of its pixels around
// their neighbourhoods (rowNoise in base/WindowKernels.h). A pixel stands out
// when it lies more than 8 noise deviations and at least 3 % away from its
// neighbourhood's mean, which noise alone does not reach even on a card of
// 24 megapixels.
struct CardWarning {
    enum class Kind {
        // `pixels` pixels stand out above their neighbourhood (isHot). The
        // figures are those of the brightest of them: `max` its level,
        // `level` its neighbourhood's mean (rounded), `percent` how far it
        // lies above that mean, (max / mean - 1) * 100 rounded to one
        // decimal. `lifts` when it holds the card's maximum and no pixel
        // that does not stand out holds it too: the target follows it then.
        HotPixel,
        // The card's brightest pixel does not stand out, but lies at least
        // 3 % above its smooth level (the mean of its whole 33 x 33 window):
        // the card's noise lifts every correction by `percent`
        // ((max / level - 1) * 100 rounded to one decimal). `pixels` pixels
        // hold that level `max`; `level` is the smooth level, rounded.
        Noise,
        // `pixels` pixels have the top green level (`level`: 255 or 65535):
        // the card was brighter there than the file can tell.
        Overexposed,
        // `pixels` pixels lie well below their neighbourhood (isSpeck): at
        // least 3 % below its mean, and beyond the noise either on their own
        // or with the pixels of their 3 x 3 block.
        Specks,
        // The card's colour strays from its reference (ColourSpread) by more
        // than kColourCastLimit in `pixels` pixels' 33 x 33 windows; `spread`
        // holds the red and blue ratios' extremes, (x, y) the window that
        // strays farthest and `percent` how far, rounded to one decimal.
        ColourCast
    };
    Kind kind = Kind::Specks;
    std::int64_t pixels = 0;
    std::int64_t x = 0; // the first of them
    std::int64_t y = 0;
    std::uint32_t level = 0; // HotPixel and Noise: the level compared with; Overexposed: the top level
    std::uint32_t max = 0;   // HotPixel and Noise: the bright pixel's level
    double percent = 0.0;    // HotPixel and Noise: how far above, rounded to one decimal
    bool lifts = false;      // HotPixel: the target follows the brightest hot pixel
    // ColourCast: the smallest and largest red ratio, then blue's.
    std::array<double, 4> spread{1.0, 1.0, 1.0, 1.0};

    // "hot-pixel", "noise", "overexposed", "specks" or "colour-cast": names
    // that scripts may rely on.
    const char* code() const noexcept;
    // The warning as a person reads it, from base/Messages.h.
    std::string message() const;
};

// The radius of the window that hot pixels, noise and specks are judged by.
inline constexpr int kSpeckRadius = 16;
// The radius of the square around the card's brightest pixel whose mean is
// its reference colour, and of the windows its colour is judged by.
inline constexpr int kColourRadius = 16;

// What a front end asks of the analysis beyond the scan for the extremes.
struct CardOptions {
    // Above 0, the maximum, minimum and position describe the card smoothed
    // with this radius (see SmoothedCard), as a smoothed run corrects with it.
    int smoothRadius = 0;
    // Look for hot pixels, noise, overexposure and specks (CardWarning).
    bool checks = false;
    // Measure the reference colour a colour correction brings every pixel to,
    // and refuse a card without red or blue there; with checks also how far
    // the card's colour strays from it (a ColourCast warning).
    bool colour = false;
    // The figures in light too (WhiteCardReport's light), by the card's tone
    // curves, from the same smoothing and, with colour, a reference in light.
    // A card without a profile takes assumed; without either it is refused
    // (no-profile), as is a profile whose curves cannot be used.
    bool linear = false;
    std::shared_ptr<const ProfileCurves> assumed;
    // A black to take away: the figures after it too (WhiteCardReport's
    // afterBlack), from the same smoothing and, with colour, a reference
    // after it. A dark frame of another size or depth than the card is
    // refused (dark-mismatch).
    std::shared_ptr<const BlackLevel> black;
    // Asked after each row: true stops the analysis there, and it is
    // refused as cancelled (code Cancelled, no message).
    std::function<bool()> cancelRequested;
};

// The card's figures in light (fractions of 1): the brightest and darkest
// light of its green (of its smoothed green, the windows' means in light,
// with a smoothing radius), where the brightest first lies, and with colour
// the reference colour as the mean light of each channel over the square
// around there (the sums in light over the count).
struct LightFigures {
    std::shared_ptr<const FileLight> curves; // the card's
    double max = 0.0;
    double min = 0.0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::optional<ReferenceColour> reference;

    // The light the run lifts the card to, as target() does with levels.
    double target(double amount) const noexcept { return targetLevel(max, min, amount); }
};

// What the analysis of a white card tells a person and the run.
struct WhiteCardReport {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bits = 0;
    double max = 0.0;   // the brightest green level
    double min = 0.0;   // the darkest
    std::int64_t x = 0; // where the brightest level first occurs, from the top left
    std::int64_t y = 0;
    int smoothRadius = 0;              // as asked for in CardOptions
    std::vector<CardWarning> warnings; // when checks were asked for; in the order of CardWarning::Kind
    // With colour: the mean of each channel of the card's own samples over
    // the (2 kColourRadius + 1)-pixel square around (x, y), cut off at the
    // card's edges, each the integer sum divided by the count.
    std::optional<ReferenceColour> reference;
    // With colour and checks: how far the card's colour strays from it, on
    // the means of windows of radius kColourRadius.
    std::optional<ColourSpread> spread;
    // With light: the figures in light.
    std::optional<LightFigures> light;
    // With a black: the black, and the figures of the card's levels after it
    // (CardAfterBlack), in codes (without light, or with checks) and, with
    // light, in light; a correction takes its target and reference from them.
    std::shared_ptr<const BlackLevel> black;
    std::optional<BlackFigures> afterBlack;
    std::optional<BlackFigures> afterBlackInLight;

    // The level the run lifts the card to: amount 1.0 is max, 0.0 is min.
    double target(double amount) const noexcept;
    // A level as people read it: "233", or for 16-bit cards also on the 8-bit
    // scale, "60000 (233)"; a level between whole numbers (a smoothed card's)
    // with two decimals, "59873.43 (233)".
    std::string levelText(double level) const;
};

// How a run corrects with the card this report describes, at amount (1.0
// is 100 %): the target, smoothing and reference of its figures, or of its
// figures in light with the card's curves and the profile assumed for
// subjects without one; those after the black when it has one, each factor
// held to maxGain when there is one; in light, above a black or with a
// largest gain, one image's rows on rowThreads cores.
CorrectionSettings correctionOf(const WhiteCardReport& report, double amount,
                                const std::shared_ptr<const ProfileCurves>& assumed, int rowThreads,
                                std::optional<double> maxGain = {});

struct WhiteCardAnalysis {
    Problem refusal;        // why the card cannot be used; none when it can
    WhiteCardReport report; // meaningful when refusal is empty
};

// Everything a front end does with a white card, in one call: opens card.fi
// (refusing a name without a file, or a folder, in words that do not repeat
// the name),
// checks it (OpenWhiteCard), refuses an image without pixels, scans it
// through the handle it checked (progress gets each row, from 1) and
// reports. A card that cannot be read is refused with the system's reason,
// never thrown. On success the card's stream stays open for the run.
// Without options the scan is FindMaxLuminanceDisk(); with them one pass
// reads each row for the checks and once more for the smoothing, memory
// flat in the card's height. Colour reads the rows of the reference's square
// once more, and with checks the whole card once more; a card without red,
// green or blue there is refused (card-no-colour).
WhiteCardAnalysis AnalyzeWhiteCard(TiffFile& card, StripRule rule, const RowProgress& progress = {},
                                   const CardOptions& options = {});

} // namespace korvane
