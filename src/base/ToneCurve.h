#pragma once

// The tone curves of an RGB ICC profile, read from the profile's bytes: what
// a correction in light undoes before it corrects and puts back after. Only
// the red, green and blue TRC tags are read (curv and para), as small and
// exact as the format allows; no colour management beyond them.

#include "Problem.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// One channel's curve from code values to light, each evaluated in double
// and clamped to [0, 1].
struct ToneCurve {
    enum class Kind { Identity, Gamma, Table, Parametric };
    Kind kind = Kind::Identity;
    double gamma = 1.0;               // Gamma: the u8Fixed8 exponent (563 is 2.19921875)
    std::vector<std::uint16_t> table; // Table: two entries or more, 0 to 65535 for 0 to 1
    int function = 0;                 // Parametric: function type 0 to 4
    std::array<double, 7> params{};   // Parametric: g, a, b, c, d, e, f as s15Fixed16 values

    // The light of code v, of a sample whose largest code is top.
    double decode(std::uint32_t v, std::uint32_t top) const noexcept;
    // As a person reads it: "identity", "gamma 2.199", "table of 4096
    // entries", "parametric type 3".
    std::string describe() const;

    bool operator==(const ToneCurve&) const = default;
};

// What a correction in light needs of a profile: its curves for red, green
// and blue, and the profile's description for the report (empty when it has
// none).
struct ProfileCurves {
    std::string description;
    std::array<ToneCurve, 3> rgb; // a grey profile's one curve three times
    bool grey = false;            // a profile of colour space 'GRAY'
};

// Reads the curves of an ICC profile: its colour space must be 'RGB ' with
// rTRC, gTRC and bTRC tags, or 'GRAY' with a kTRC tag, of type curv or para
// (LUT tags beside them do not matter). A profile that is not so, or whose bytes do not hold
// what they say, is the problem profile-unsupported, with a text naming what
// was found.
std::optional<ProfileCurves> parseProfileCurves(std::span<const std::uint8_t> profile, Problem& problem);

// A curve as a table over every code 0 .. top, to decode a sample by a
// lookup and to encode light back into the nearest code. Built once per
// curve and depth.
class LightTable {
public:
    LightTable(const ToneCurve& curve, std::uint32_t top);

    std::uint32_t top() const noexcept { return mTop; }
    double light(std::uint32_t v) const noexcept { return mLight[v]; }
    // The first code after which the curve falls, or nullopt when it never
    // does: a falling curve has no one code for a light.
    std::optional<std::uint32_t> firstFall() const noexcept;
    // The code whose light is nearest y, the lowest such code on a tie. y is
    // not negative; above the curve's last light it gives top.
    // Inline: it runs for every sample of a correction in light.
    std::uint32_t nearest(double y) const noexcept {
        // The first code at or above y: a walk up from the first code of the
        // bucket below y's, which lies at or below it however the root rounds.
        const double scaled = std::sqrt(y) * double(kBuckets);
        const std::uint32_t k = scaled >= double(kBuckets) ? kBuckets : std::uint32_t(scaled);
        std::uint32_t above = k > 0 ? mFirstAtLeast[k - 1] : 0;
        // A few steps without a branch (the lights past the top are infinite),
        // then on for a bucket that holds more codes.
        for (;;) {
            const double* l = mLight.data() + above;
            std::uint32_t steps = 0;
            for (std::uint32_t s = 0; s < kSteps; ++s)
                steps += l[s] < y ? 1u : 0u;
            above += steps;
            if (steps < kSteps || above > mTop)
                break;
        }
        above = std::min(above, mTop + 1);
        if (above == 0)
            return 0;
        // The nearer of the code below and the one at or above, the lower on
        // a tie; chosen without a branch, since which it is changes from
        // sample to sample. Past the top there is only the one below.
        const double below = mLight[above - 1];
        const bool past = above > mTop;
        const double at = mLight[std::min(above, mTop)];
        const bool lower = past | (y - below <= at - y);
        const std::uint32_t code = above - std::uint32_t(lower);
        // A flat stretch below: its first code.
        if (lower && code > 0 && mLight[code - 1] == below)
            return firstOfStretch(code);
        return code;
    }

    // Buckets of light even in its square root: bucket k holds the lights
    // from (k / kBuckets)^2 up to ((k + 1) / kBuckets)^2.
    static constexpr std::uint32_t kBuckets = 1u << 16;
    // Thresholds a search may compare without a test of where it is.
    static constexpr std::uint32_t kSteps = 4;

    // What the vector kernel reads to find nearest(y) without the final
    // choice between two codes (LightKernels.h): the code is the first one
    // whose threshold is at least y, found by a walk up from the first one
    // of y's bucket. Empty for a falling curve, which that search cannot
    // serve. The pointers live as long as the table.
    struct Thresholds {
        // top + 1 lights, then kSteps infinite ones.
        const double* light = nullptr;
        // Per code, the largest y whose nearest code is at most that code
        // (infinite for the codes of the top light, and kSteps past them).
        const double* threshold = nullptr;
        // kBuckets + 1 entries: the first code whose threshold is at least
        // (k / kBuckets)^2.
        const std::uint32_t* first = nullptr;
        // The most thresholds one bucket holds, 1 to kSteps: the comparisons
        // that find every code of most curves.
        std::uint32_t steps = 0;
        // Whether steps comparisons find every code; otherwise a search
        // whose threshold steps up is still below y must go on.
        bool enough = true;
    };
    std::optional<Thresholds> thresholds() const noexcept {
        if (mThreshold.empty())
            return std::nullopt;
        return Thresholds{mLight.data(), mThreshold.data(), mFirstThreshold.data(), mSteps, mEnough};
    }

private:
    // The first code of the flat stretch that code ends.
    std::uint32_t firstOfStretch(std::uint32_t code) const noexcept;
    void buildThresholds();

    std::uint32_t mTop;
    // top + 1 lights, one a code, then kSteps infinite ones, so that a search
    // may look past the top without a test.
    std::vector<double> mLight;
    // The first code whose light is at least (k / kBuckets)^2, for k = 0 ..
    // kBuckets: a search for y looks among a handful of codes, not all.
    std::vector<std::uint32_t> mFirstAtLeast;
    // What thresholds() points into; empty for a falling curve.
    std::vector<double> mThreshold;
    std::vector<std::uint32_t> mFirstThreshold;
    std::uint32_t mSteps = 0;
    bool mEnough = true;
};

} // namespace korvane
