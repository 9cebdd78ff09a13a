#pragma once

// What a person sees of an image before and beside its figures: a preview
// sampled from its rows, read row by row through its checked stream.

#include "base/Picture.h"
#include "tiff/TiffFile.h"

#include <cstdint>

namespace korvane {

// A preview fitting width x height, never enlarged, sampling every n-th
// pixel of every m-th row in one pass. Requires an accepted file without
// StripProblem(). Throws IoError on a failing read.
Picture MakeScaledPictureDisk(TiffFile& image, int width, int height);

// Every step-th pixel of every step-th row, picked as MakeScaledPictureDisk()
// picks them at that step, and all of them: a picture ceil(width / step)
// pixels wide, for a front end that scales it itself. Requires an accepted
// file without StripProblem(). Throws IoError on a failing read.
Picture SampleGridDisk(TiffFile& image, std::int64_t step);

} // namespace korvane
