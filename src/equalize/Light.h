#pragma once

// Corrections in light: each file's tone curves, from the ICC profile it
// embeds, undone before the correction and put back after it.

#include "base/Problem.h"
#include "base/ToneCurve.h"
#include "tiff/TiffFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// Sums of light are of each sample's light times 2^40 rounded to a 64-bit
// integer, so that no order of summation can change a mean; a mean is the
// sum over the count over 2^40, in double.
inline constexpr double kLightScale = 1099511627776.0;

// A file's curves for red, green and blue at its depth: each code's light,
// the nearest code to a light, and each code's light as a sum takes it.
struct FileLight {
    std::string description;          // the profile's, empty when it has none
    bool grey = false;                // a greyscale file's: one curve, kinds and tables thrice
    std::array<std::string, 3> kinds; // as ToneCurve::describe() tells them
    std::array<std::shared_ptr<const LightTable>, 3> tables;
    std::array<std::shared_ptr<const std::vector<std::int64_t>>, 3> fixed;
};

// The curves of an open, checked file: from the profile it embeds, else from
// assumed (the profile a person named for files without one), else the
// problem no-profile. A profile that cannot be read, or a curve that falls
// anywhere over the file's codes, is the problem profile-unsupported. Throws
// IoError when the profile cannot be read.
Problem lightOf(const TiffFile& file, const std::shared_ptr<const ProfileCurves>& assumed, FileLight& light);

} // namespace korvane
