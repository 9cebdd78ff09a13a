#include "MasterCard.h"
#include "RowParts.h"

#include "OutputFile.h"

#include "base/ByteOrder.h"
#include "base/Messages.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"
#include "tiff/PixelCopy.h"
#include "tiff/RowsAhead.h"
#include "tiff/TiffFile.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace korvane {

const char* combineMethodName(CombineMethod method) noexcept {
    return method == CombineMethod::Median ? "median" : "mean";
}

std::string ExposureWarning::message() const {
    return scale > 0.0 ? msg::exposureScaled(shot, percent, scale) : msg::exposure(shot, percent);
}

namespace {

const OutputTexts kTexts{msg::kMasterWriteProblem, msg::kMasterCannotName, msg::kMasterNoMemory};

MasterCardResult failed(Problem problem, std::size_t shot = 0, bool shotRefused = false) {
    MasterCardResult result;
    result.problem = std::move(problem);
    result.shot = shot;
    result.shotRefused = shotRefused;
    return result;
}

// A greyscale shot, read as RGB, has its one sample (or two with alpha).
msg::ShotShape shapeOf(const TiffFile& file) {
    return {file.ImageWidth, file.ImageHeight, file.BitsPerSample,
            file.Grey ? file.SamplesPerPixel - 2 : file.SamplesPerPixel};
}

bool sameShape(const msg::ShotShape& a, const msg::ShotShape& b) {
    return a.width == b.width && a.height == b.height && a.bits == b.bits && a.samples == b.samples;
}

// Opens and checks shot number `place` (from 1) into file; the first shot,
// when given, is the one it must match.
Problem checkShot(TiffFile& file, std::size_t place, const std::filesystem::path& name,
                  const TiffFile* first) {
    const std::string shown = pathToUtf8(name);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec))
        return {ProblemCode::NotFound, msg::shotProblem(place, shown, msg::kFileGone)};
    file.fi = name;
    if (Problem problem = OpenChecked(file, StripRule::Strips))
        return {problem.code, msg::shotProblem(place, shown, problem.message)};
    if (!first && (file.ImageWidth == 0 || file.ImageHeight == 0))
        return {ProblemCode::NoPixels, msg::shotProblem(place, shown, msg::kShotWithoutPixels)};
    if (first && !sameShape(shapeOf(*first), shapeOf(file)))
        return {ProblemCode::ShotMismatch, msg::shotMismatch(place, shown, shapeOf(*first), shapeOf(file))};
    return {};
}

// Why the master may not be written to output, or no problem: the place (from
// 1) of a shot it would replace goes to shot.
Problem outputProblem(const std::filesystem::path& output, const std::vector<TiffFile>& shots, bool replace,
                      std::size_t& shot) {
    if (nameTooLong(output))
        return {ProblemCode::NameTooLong, msg::kNameTooLong};
    if (const std::optional<BinaryStream::Identity> id = identityOf(output))
        for (std::size_t k = 0; k < shots.size(); ++k)
            if (*id == shots[k].identity()) {
                shot = k + 1;
                return {ProblemCode::OutputIsShot, msg::outputIsShot(k + 1, pathToUtf8(shots[k].fi))};
            }
    // The name is given by hand, so it may be a device or a link by a slip:
    // only a plain file is ever replaced.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(output, ec);
    if (!std::filesystem::exists(status))
        return {};
    if (!std::filesystem::is_regular_file(status))
        return {ProblemCode::NotRegular, msg::kMasterNotPlain};
    if (!replace)
        return {ProblemCode::Exists, msg::kOutputExists};
    return {};
}

// The I/O loop around the combining kernels, for one layout: every shot's
// row i side by side, combined, written where the first shot holds row i.
// How the rows are combined: the method, the scales (empty: none) and the
// limit of --reject (0: none); what the kernels count.
struct Combining {
    const MasterCardSettings& settings;
    const std::vector<double>& scales;
    std::vector<std::uint64_t>& greenSums;
    std::vector<std::uint64_t>& rejected;
};

// The arithmetic in double (scales, --reject) on a few cores: the shots'
// rows gathered a block at a time, each core combining whole rows of it, so
// that a hand-over carries many rows instead of a part of one. Each part
// counts into sums of its own, which add up in any order to the same.
template <typename S, int Channels>
Outcome combineBlocks(std::vector<TiffFile>& shots, Combining& how, std::span<const double> scales,
                      const std::vector<SortStep>& steps, PixelCopy& out, MasterCardObserver& observer) {
    constexpr std::int64_t kBlockRows = 16;
    TiffFile& first = shots.front();
    const std::size_t perRow = std::size_t(first.ImageWidth) * Channels;
    const std::size_t n = shots.size();
    // A master is made alone, never beside other subjects: its arithmetic
    // may take more of the machine than one subject's correction does.
    RowParts parts(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) - 1);
    std::vector<std::vector<std::uint64_t>> partGreens(parts.parts(), std::vector<std::uint64_t>(n));
    std::vector<std::vector<std::uint64_t>> partRejected(parts.parts(), std::vector<std::uint64_t>(n));
    std::vector<std::vector<std::span<const S>>> partRows(parts.parts(), std::vector<std::span<const S>>(n));
    const auto blockRows = std::size_t(kBlockRows);
    // Row r of shot k at (r * n + k) * perRow; the master's row r at r * perRow.
    std::vector<S> in(perRow * n * blockRows), master(perRow * blockRows);
    const bool swapOut = sizeof(S) == 2 && first.LittleEndian != nativeLittleEndian();
    const double reject = how.settings.reject;
    const bool median = how.settings.method == CombineMethod::Median;
    std::vector<TiffFile*> files;
    for (TiffFile& shot : shots)
        files.push_back(&shot);
    RowsAhead ahead(files);
    for (std::int64_t block = 0; block < first.ImageHeight; block += kBlockRows) {
        const std::size_t rows = rowsOfBlock(block, first.ImageHeight, kBlockRows);
        const bool read = readBlockRows(
            ahead, block, rows, [&] { return observer.cancelRequested(); },
            [&](std::size_t r) {
                for (std::size_t k = 0; k < n; ++k) {
                    const std::span<const S> row = ahead.samples<S>(k);
                    std::copy(row.begin(), row.end(), in.begin() + std::ptrdiff_t((r * n + k) * perRow));
                }
            });
        if (!read)
            return Outcome::Cancelled;
        parts.run([&](std::size_t p) {
            std::vector<std::span<const S>>& of = partRows[p];
            for (std::size_t r = p; r < rows; r += parts.parts()) {
                for (std::size_t k = 0; k < n; ++k)
                    of[k] = std::span<const S>(in).subspan((r * n + k) * perRow, perRow);
                const std::span<S> to = std::span<S>(master).subspan(r * perRow, perRow);
                if (reject > 0.0)
                    rejectingMeanOfRows<S, Channels>(of, scales, steps, reject, to, partGreens[p],
                                                     partRejected[p]);
                else if (median)
                    scaledMedianOfRows<S, Channels>(of, scales, steps, to, partGreens[p]);
                else
                    scaledMeanOfRows<S, Channels>(of, scales, to, partGreens[p]);
            }
        });
        for (std::size_t r = 0; r < rows; ++r) {
            const std::int64_t i = block + std::int64_t(r);
            out.write(i, inFileOrder(std::span<S>(master).subspan(r * perRow, perRow), swapOut));
            observer.rowWritten(i);
        }
    }
    for (std::size_t p = 0; p < parts.parts(); ++p)
        for (std::size_t k = 0; k < n; ++k) {
            how.greenSums[k] += partGreens[p][k];
            how.rejected[k] += partRejected[p][k];
        }
    return Outcome::Written;
}

template <typename S, int Channels>
Outcome combineRows(std::vector<TiffFile>& shots, Combining& how, PixelCopy& out,
                    MasterCardObserver& observer) {
    const std::vector<SortStep> steps = medianSteps(shots.size());
    TiffFile& first = shots.front();
    observer.combining(first.ImageHeight);
    // The arithmetic in double (scales, --reject) is worth a few cores; the
    // integer mean and median are not worth the hand-over.
    const bool scaled = !how.scales.empty();
    if (scaled || how.settings.reject > 0.0) {
        // The shots as they are, for --reject without --normalise.
        const std::vector<double> ones(shots.size(), 1.0);
        return combineBlocks<S, Channels>(shots, how, scaled ? std::span<const double>(how.scales) : ones,
                                          steps, out, observer);
    }
    std::vector<S> master(std::size_t(first.ImageWidth) * Channels);
    std::vector<std::span<const S>> rows(shots.size());
    const bool swapOut = sizeof(S) == 2 && first.LittleEndian != nativeLittleEndian();
    // One reader for all shots, each in its own strips and byte order.
    std::vector<TiffFile*> files;
    for (TiffFile& shot : shots)
        files.push_back(&shot);
    RowsAhead ahead(files);
    for (std::int64_t i = 0; i < first.ImageHeight; ++i) {
        if (observer.cancelRequested())
            return Outcome::Cancelled;
        ahead.advance(i);
        for (std::size_t k = 0; k < shots.size(); ++k)
            rows[k] = ahead.samples<S>(k);
        if (how.settings.method == CombineMethod::Median)
            medianOfRows<S, Channels>(rows, steps, master, how.greenSums);
        else
            meanOfRows<S, Channels>(rows, master, how.greenSums);
        out.write(i, inFileOrder(std::span<S>(master), swapOut));
        observer.rowWritten(i);
    }
    return Outcome::Written;
}

Outcome combineShots(std::vector<TiffFile>& shots, Combining& how, PixelCopy& out,
                     MasterCardObserver& observer) {
    const TiffFile& first = shots.front();
    const bool four = first.SamplesPerPixel == 4;
    if (first.sixteenBit())
        return four ? combineRows<std::uint16_t, 4>(shots, how, out, observer)
                    : combineRows<std::uint16_t, 3>(shots, how, out, observer);
    return four ? combineRows<std::uint8_t, 4>(shots, how, out, observer)
                : combineRows<std::uint8_t, 3>(shots, how, out, observer);
}

// ---- --normalise: every shot's level where the first is brightest -------------

// What the measure of --normalise found: the scales, or why there are none.
struct Normalising {
    std::vector<double> scales;
    Outcome outcome = Outcome::Written; // Cancelled, or Failed with problem
    Problem problem;
    std::size_t shot = 0; // the shot at fault, from 1
    bool shotRefused = false;
};

// The first pixel of the first shot's brightest green, in reading order: a
// pass over the whole shot. Returns false when cancelled.
template <typename S, int Channels>
bool brightestOfFirst(TiffFile& first, MasterCardObserver& observer, std::int64_t& x, std::int64_t& y) {
    LevelScan scan;
    RowsAhead ahead({&first});
    for (std::int64_t r = 0; r < first.ImageHeight; ++r) {
        if (observer.cancelRequested())
            return false;
        ahead.advance(r);
        const GreenExtremes g = scanGreenRow<S, Channels>(ahead.samples<S>(0));
        scan.add(double(g.max), double(g.min), [&] { return g.firstMax; });
    }
    x = scan.x();
    y = scan.y();
    return true;
}

// Shot k's mean green over the square's rows [top, bottom] and columns
// [left, right]: the sum of the samples over their count, read row by row.
template <typename S, int Channels>
double squareMean(TiffFile& shot, std::int64_t left, std::int64_t right, std::int64_t top,
                  std::int64_t bottom) {
    RowReader reader(shot);
    std::vector<S> row(std::size_t(shot.ImageWidth) * Channels);
    std::uint64_t sum = 0;
    for (std::int64_t r = top; r <= bottom; ++r) {
        if constexpr (sizeof(S) == 2)
            reader.read(r, std::span<std::uint16_t>(row));
        else
            reader.read(r, std::span<std::uint8_t>(row));
        sum += greenSumOf<S, Channels>(row, std::size_t(left), std::size_t(right) + 1);
    }
    const std::uint64_t count = std::uint64_t(right - left + 1) * std::uint64_t(bottom - top + 1);
    return double(sum) / double(count);
}

// Scales a_k = M_1 / M_k, M_k shot k's mean green over the square around
// the first shot's brightest green pixel, cut at the edges.
template <typename S, int Channels>
Normalising normaliseShots(std::vector<TiffFile>& shots, MasterCardObserver& observer) {
    Normalising result;
    TiffFile& first = shots.front();
    std::int64_t x = 0, y = 0;
    std::size_t reading = 1;
    try {
        if (!brightestOfFirst<S, Channels>(first, observer, x, y)) {
            result.outcome = Outcome::Cancelled;
            result.problem = {ProblemCode::Cancelled, msg::kCancelledNothingWritten};
            return result;
        }
        constexpr std::int64_t half = kNormaliseSquare / 2;
        const std::int64_t left = std::max<std::int64_t>(x - half, 0);
        const std::int64_t right = std::min<std::int64_t>(x + half, first.ImageWidth - 1);
        const std::int64_t top = std::max<std::int64_t>(y - half, 0);
        const std::int64_t bottom = std::min<std::int64_t>(y + half, first.ImageHeight - 1);
        std::vector<double> means;
        for (std::size_t k = 0; k < shots.size(); ++k) {
            reading = k + 1;
            means.push_back(squareMean<S, Channels>(shots[k], left, right, top, bottom));
        }
        for (std::size_t k = 0; k < shots.size(); ++k)
            if (means[k] == 0.0) {
                result.outcome = Outcome::Failed;
                result.problem = {ProblemCode::DarkSquare,
                                  msg::shotProblem(k + 1, pathToUtf8(shots[k].fi),
                                                   msg::darkSquare(kNormaliseSquare, x, y))};
                result.shot = k + 1;
                result.shotRefused = true;
                return result;
            }
        for (const double mean : means)
            result.scales.push_back(means.front() / mean);
    } catch (const IoError& e) {
        const Problem problem = problemOf(e);
        result.outcome = Outcome::Failed;
        result.problem = {problem.code,
                          msg::shotProblem(reading, pathToUtf8(shots[reading - 1].fi), problem.message)};
        result.shot = reading;
    }
    return result;
}

Normalising normalise(std::vector<TiffFile>& shots, MasterCardObserver& observer) {
    const TiffFile& first = shots.front();
    const bool four = first.SamplesPerPixel == 4;
    if (first.sixteenBit())
        return four ? normaliseShots<std::uint16_t, 4>(shots, observer)
                    : normaliseShots<std::uint16_t, 3>(shots, observer);
    return four ? normaliseShots<std::uint8_t, 4>(shots, observer)
                : normaliseShots<std::uint8_t, 3>(shots, observer);
}

std::vector<ExposureWarning> exposureWarnings(const std::vector<TiffFile>& shots,
                                              const std::vector<std::uint64_t>& greenSums,
                                              const std::vector<double>& scales) {
    const double pixels = double(shots.front().ImageWidth) * double(shots.front().ImageHeight);
    const double firstMean = double(greenSums.front()) / pixels;
    std::vector<ExposureWarning> warnings;
    // A black first shot gives nothing to compare with.
    if (firstMean <= 0.0)
        return warnings;
    for (std::size_t k = 1; k < shots.size(); ++k) {
        const double mean = double(greenSums[k]) / pixels;
        const double percent = (mean - firstMean) / firstMean * 100.0;
        if (std::fabs(percent) > kExposureTolerancePercent)
            warnings.push_back({k + 1, shots[k].fi, percent, scales.empty() ? 0.0 : scales[k]});
    }
    return warnings;
}

// Which shot a read that ended early was reading, from 1; 0 when none.
std::size_t shotOf(const EndOfFile& e, const std::vector<TiffFile>& shots) {
    for (std::size_t k = 0; k < shots.size(); ++k)
        if (shots[k].reads(e.file()))
            return k + 1;
    return 0;
}

MasterCardResult makeChecked(std::vector<TiffFile>& shots, const std::filesystem::path& output,
                             const MasterCardSettings& settings, MasterCardObserver& observer) {
    std::size_t shotReplaced = 0;
    if (Problem problem = outputProblem(output, shots, settings.replace, shotReplaced))
        return failed(std::move(problem), shotReplaced);

    // The scales are known before anything is written: a shot they refuse
    // leaves no temporary file behind.
    Normalising normalised;
    if (settings.normalise) {
        normalised = normalise(shots, observer);
        if (normalised.outcome == Outcome::Cancelled) {
            MasterCardResult result;
            result.outcome = Outcome::Cancelled;
            result.problem = std::move(normalised.problem);
            return result;
        }
        if (normalised.outcome == Outcome::Failed)
            return failed(std::move(normalised.problem), normalised.shot, normalised.shotRefused);
    }

    Problem cannotCreate;
    std::unique_ptr<TemporaryOutput> temporary = temporaryBeside(output, cannotCreate);
    if (!temporary)
        return failed(std::move(cannotCreate));
    // A copy of the first shot with the combined rows in its storage.
    std::vector<std::uint64_t> greenSums(shots.size());
    std::vector<std::uint64_t> rejected(shots.size());
    Combining how{settings, normalised.scales, greenSums, rejected};
    auto combine = [&](PixelCopy& copy) { return combineShots(shots, how, copy, observer); };
    // A shot that ends early is named.
    std::size_t shotEnded = 0;
    auto whoEnded = [&](const EndOfFile& e) -> std::optional<Problem> {
        shotEnded = shotOf(e, shots);
        if (shotEnded == 0)
            return std::nullopt;
        return Problem{ProblemCode::ShortRead,
                       msg::shotProblem(shotEnded, pathToUtf8(shots[shotEnded - 1].fi), msg::kShortRead)};
    };
    Rewrite rewrite = rewritePixels(std::move(temporary), shots.front(), combine, kTexts, whoEnded);
    if (rewrite.outcome == Outcome::Cancelled) {
        MasterCardResult result;
        result.outcome = Outcome::Cancelled;
        result.problem = std::move(rewrite.problem);
        return result;
    }
    if (rewrite.problem)
        return failed(std::move(rewrite.problem), shotEnded);
    if (Problem problem = nameOutput(*rewrite.temporary, output, settings.replace, kTexts))
        return failed(std::move(problem));

    MasterCardResult result;
    result.outcome = Outcome::Written;
    result.warnings = exposureWarnings(shots, greenSums, normalised.scales);
    result.otherImages = shots.front().OtherImages;
    result.scales = std::move(normalised.scales);
    // Greyscale shots are combined as three equal channels: each grey
    // sample left out is left out thrice.
    const bool grey = shots.front().Grey;
    result.colourSamples =
        std::uint64_t(shots.front().ImageWidth) * std::uint64_t(shots.front().ImageHeight) * (grey ? 1 : 3);
    if (settings.reject > 0.0) {
        if (grey)
            for (std::uint64_t& lost : rejected)
                lost /= 3;
        result.rejected = std::move(rejected);
    }
    return result;
}

} // namespace

MasterCardResult MakeMasterCard(const std::vector<std::filesystem::path>& shots,
                                const std::filesystem::path& output, const MasterCardSettings& settings,
                                MasterCardObserver& observer) {
    if (shots.size() < kFewestShots || shots.size() > kMostShots)
        throw std::invalid_argument("MakeMasterCard: 2 to 64 shots");
    if (settings.reject < 0.0 || !std::isfinite(settings.reject) ||
        (settings.reject > 0.0 &&
         (settings.method == CombineMethod::Median || shots.size() < kFewestShotsToReject)))
        throw std::invalid_argument("MakeMasterCard: --reject needs 3 shots and the mean");
    // Each shot keeps its checked handle open to the end: what was checked is
    // what is read.
    std::vector<TiffFile> files(shots.size());
    try {
        for (std::size_t k = 0; k < shots.size(); ++k)
            if (Problem problem = checkShot(files[k], k + 1, shots[k], k == 0 ? nullptr : &files[0]))
                return failed(std::move(problem), k + 1, true);
        return makeChecked(files, output, settings, observer);
    } catch (const std::exception&) {
        return failed(problemOfFailure(nullptr, kTexts));
    }
}

} // namespace korvane
