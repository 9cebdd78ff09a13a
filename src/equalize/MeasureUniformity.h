#pragma once

// How even an image of a uniform target is, measured: its grid of cells read
// row by row, as the file holds it or as a correction would write it, and
// the figures of that grid.

#include "Correction.h"
#include "Light.h"
#include "Uniformity.h"

#include "base/Problem.h"
#include "base/UniformityKernels.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// The problem grid-too-fine when an image of width x height pixels is
// narrower or lower than the grid has cells on a side; none otherwise.
Problem gridProblem(int cells, std::int64_t width, std::int64_t height);

// The sums of a grid over an image, fed its rows in order from the top:
// memory is the grid's, however large the image. With light (the file's
// curves) each sample counts as its light; without, as its code.
class GridScan {
public:
    // Requires an accepted image no narrower or lower than cells (gridProblem).
    // light is borrowed and must outlive the scan.
    GridScan(const TiffFile& image, int cells, const FileLight* light);

    // Row `row` in the file's byte order (BytesPerRow bytes), as a correction
    // hands it over.
    void addFileRow(std::int64_t row, std::span<const std::uint8_t> bytes);
    // Row `row`, its samples in the machine's order (std::uint8_t for 8-bit
    // images, std::uint16_t for 16-bit ones).
    template <typename S> void addRow(std::int64_t row, std::span<const S> samples);

    // Each cell's mean of red, green and blue as a fraction of 1: the sum
    // over the count, over 2^40 in light, over the top code without.
    UniformityGrid grid() const;

private:
    std::int64_t mWidth, mHeight;
    int mCells;
    int mChannels;
    bool mGrey;
    bool mSixteenBit;
    bool mSwap;
    const FileLight* mLight;
    std::array<const std::int64_t*, 3> mLights{};
    std::vector<std::int64_t> mColumns; // cells + 1 edges
    int mBand = 0;                      // the band of cells the last row fell in
    std::vector<CellSums> mSums;        // row after row of cells
    std::vector<std::uint16_t> mNative; // a swapped row
};

// Measures image (accepted, its strips checked, its stream open) as the file
// holds it, row by row: the observer is asked before each row whether to
// cancel and told of each row measured (rowWritten). Returns Written with
// the grid filled in, or Cancelled. Throws IoError on a failing read.
Outcome MeasureUniformityDisk(TiffFile& image, int cells, const FileLight* light,
                              CorrectionObserver& observer, UniformityGrid& grid);

// Measures subject as EqualizeImageDisk() corrects it against card with
// settings (the same rows, bit for bit), writing nothing: the observer sees
// what a correction shows it. Requires what EqualizeImageDisk() requires.
// Returns Written with the grid filled in, or Cancelled. Throws IoError.
// stats, when given, gets what the correction did, as equalize reports it.
Outcome MeasureCorrectedDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings, int cells,
                             const FileLight* light, CorrectionObserver& observer, UniformityGrid& grid,
                             CorrectionStats* stats = nullptr);

// The figures of a grid (see UniformityFigures), in double in the order
// their formulas read. A cell whose mean green is 0 leaves nothing to
// compare with: the problem cannot-measure, figures untouched.
Problem uniformityFigures(const UniformityGrid& grid, UniformityFigures& figures);

// The cell of the largest mean green, the first in row order: x, then y.
std::array<int, 2> brightestCell(const UniformityGrid& grid);

} // namespace korvane
