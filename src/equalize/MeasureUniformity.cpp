#include "MeasureUniformity.h"

#include "base/ByteOrder.h"
#include "base/Messages.h"
#include "tiff/RowsAhead.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvane {

Problem gridProblem(int cells, std::int64_t width, std::int64_t height) {
    if (width < cells || height < cells)
        return {ProblemCode::GridTooFine, msg::gridTooFine(width, height, cells)};
    return {};
}

GridScan::GridScan(const TiffFile& image, int cells, const FileLight* light)
    : mWidth(image.ImageWidth), mHeight(image.ImageHeight), mCells(cells),
      mChannels(int(image.SamplesPerPixel)), mGrey(image.Grey), mSixteenBit(image.sixteenBit()),
      mSwap(image.sixteenBit() && image.LittleEndian != nativeLittleEndian()), mLight(light),
      mColumns(std::size_t(cells) + 1), mSums(std::size_t(cells) * std::size_t(cells)) {
    for (int i = 0; i <= cells; ++i)
        mColumns[std::size_t(i)] = cellEdge(i, mWidth, cells);
    if (light)
        for (std::size_t c = 0; c < 3; ++c)
            mLights[c] = light->fixed[c]->data();
}

template <typename S> void GridScan::addRow(std::int64_t row, std::span<const S> samples) {
    while (mBand + 1 < mCells && row >= cellEdge(mBand + 1, mHeight, mCells))
        ++mBand;
    const std::span<CellSums> band(mSums.data() + std::size_t(mBand) * std::size_t(mCells),
                                   std::size_t(mCells));
    const std::array<const std::int64_t*, 3>* lights = mLight ? &mLights : nullptr;
    if (mChannels == 4)
        addRowToCells<S, 4>(samples, mColumns, lights, band);
    else
        addRowToCells<S, 3>(samples, mColumns, lights, band);
}

template void GridScan::addRow<std::uint8_t>(std::int64_t, std::span<const std::uint8_t>);
template void GridScan::addRow<std::uint16_t>(std::int64_t, std::span<const std::uint16_t>);

void GridScan::addFileRow(std::int64_t row, std::span<const std::uint8_t> bytes) {
    if (!mSixteenBit) {
        addRow<std::uint8_t>(row, bytes);
        return;
    }
    // The bytes may lie at any address and in either order: copied into
    // words of the machine's order first.
    mNative.resize(bytes.size() / 2);
    std::memcpy(mNative.data(), bytes.data(), mNative.size() * 2);
    if (mSwap)
        swapBytes(mNative);
    addRow<std::uint16_t>(row, mNative);
}

UniformityGrid GridScan::grid() const {
    UniformityGrid grid;
    grid.cells = mCells;
    grid.decoded = mLight != nullptr;
    grid.grey = mGrey;
    grid.means.resize(mSums.size());
    const double scale = mLight ? kLightScale : (mSixteenBit ? 65535.0 : 255.0);
    for (int j = 0; j < mCells; ++j)
        for (int i = 0; i < mCells; ++i) {
            const std::size_t k = std::size_t(j) * std::size_t(mCells) + std::size_t(i);
            const double count = double((mColumns[std::size_t(i) + 1] - mColumns[std::size_t(i)]) *
                                        (cellEdge(j + 1, mHeight, mCells) - cellEdge(j, mHeight, mCells)));
            for (std::size_t c = 0; c < 3; ++c)
                grid.means[k][c] = mSums[k][c].value() / count / scale;
        }
    return grid;
}

namespace {

// Takes the corrected rows into the scan and writes nothing.
class MeasuringSink : public RowSink {
public:
    explicit MeasuringSink(GridScan& scan) : mScan(scan) {}
    void write(std::int64_t row, std::span<const std::uint8_t> bytes) override {
        mScan.addFileRow(row, bytes);
    }

private:
    GridScan& mScan;
};

template <typename S> Outcome measureRows(TiffFile& image, GridScan& scan, CorrectionObserver& observer) {
    RowsAhead ahead({&image});
    for (std::int64_t row = 0; row < image.ImageHeight; ++row) {
        if (observer.cancelRequested())
            return Outcome::Cancelled;
        ahead.advance(row);
        scan.addRow<S>(row, ahead.samples<S>(0));
        observer.rowWritten(row);
    }
    return Outcome::Written;
}

} // namespace

Outcome MeasureUniformityDisk(TiffFile& image, int cells, const FileLight* light,
                              CorrectionObserver& observer, UniformityGrid& grid) {
    GridScan scan(image, cells, light);
    const Outcome outcome = image.sixteenBit() ? measureRows<std::uint16_t>(image, scan, observer)
                                               : measureRows<std::uint8_t>(image, scan, observer);
    if (outcome == Outcome::Written)
        grid = scan.grid();
    return outcome;
}

Outcome MeasureCorrectedDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings, int cells,
                             const FileLight* light, CorrectionObserver& observer, UniformityGrid& grid,
                             CorrectionStats* stats) {
    GridScan scan(subject, cells, light);
    MeasuringSink sink(scan);
    CorrectionStats own;
    const Outcome outcome = EqualizeImageDisk(subject, card, settings, sink, observer, stats ? *stats : own);
    if (outcome == Outcome::Written)
        grid = scan.grid();
    return outcome;
}

namespace {

// CIE 1976 lightness of a luminance relative to white's.
double lightness(double t) {
    constexpr double kDelta = 6.0 / 29.0;
    const double f = t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3.0 * kDelta * kDelta) + 4.0 / 29.0;
    return 116.0 * f - 16.0;
}

} // namespace

Problem uniformityFigures(const UniformityGrid& grid, UniformityFigures& figures) {
    const int n = grid.cells;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (grid.at(i, j)[1] == 0.0)
                return {ProblemCode::CannotMeasure, msg::cannotMeasure(i, j)};
    UniformityFigures f;
    double maxY = grid.means[0][1], minY = grid.means[0][1];
    std::size_t darkest = 0;
    for (std::size_t k = 1; k < grid.means.size(); ++k) {
        const double y = grid.means[k][1];
        maxY = std::max(maxY, y);
        if (y < minY) {
            minY = y;
            darkest = k;
        }
    }
    f.nonUniformity = (maxY - minY) / maxY * 100.0;
    f.darkestX = int(darkest % std::size_t(n));
    f.darkestY = int(darkest / std::size_t(n));
    f.darkestPercent = 100.0 * minY / maxY;
    f.lightness.resize(grid.means.size());
    double minL = 100.0;
    for (std::size_t k = 0; k < grid.means.size(); ++k) {
        f.lightness[k] = lightness(grid.means[k][1] / maxY);
        minL = std::min(minL, f.lightness[k]);
    }
    f.deltaL = 100.0 - minL;
    // Red and blue against green, cell by cell, then each against its mean.
    double meanR = 0.0, meanB = 0.0;
    for (const std::array<double, 3>& cell : grid.means) {
        meanR += cell[0] / cell[1];
        meanB += cell[2] / cell[1];
    }
    meanR /= double(grid.means.size());
    meanB /= double(grid.means.size());
    // A greyscale image has one channel: no colour to spread.
    if (meanR != 0.0 && meanB != 0.0 && !grid.grey) {
        double spread = 0.0;
        for (const std::array<double, 3>& cell : grid.means) {
            spread = std::max(spread, std::abs(cell[0] / cell[1] / meanR - 1.0));
            spread = std::max(spread, std::abs(cell[2] / cell[1] / meanB - 1.0));
        }
        f.colourSpread = spread * 100.0;
    }
    figures = std::move(f);
    return {};
}

std::array<int, 2> brightestCell(const UniformityGrid& grid) {
    std::size_t brightest = 0;
    for (std::size_t k = 1; k < grid.means.size(); ++k)
        if (grid.means[k][1] > grid.means[brightest][1])
            brightest = k;
    const auto n = std::size_t(grid.cells);
    return {int(brightest % n), int(brightest / n)};
}

} // namespace korvane
