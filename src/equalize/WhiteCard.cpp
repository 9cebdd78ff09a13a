#include "WhiteCard.h"

#include "SmoothedCard.h"
#include "base/Kernels.h"
#include "base/Messages.h"
#include "base/WindowKernels.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"
#include "tiff/StripRows.h"

#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <optional>

namespace korvane {

Problem OpenWhiteCard(TiffFile& card, StripRule rule) {
    Problem problem = OpenChecked(card, rule);
    // The card has a text of its own for the one-strip rule: it names no size.
    if (problem.code == ProblemCode::NotOneStrip)
        problem.message = msg::kWhiteNotOneStrip;
    return problem;
}

CorrectionSettings correctionOf(const WhiteCardReport& report, double amount,
                                const std::shared_ptr<const ProfileCurves>& assumed, int rowThreads,
                                std::optional<double> maxGain) {
    // With smoothing the target comes from the smoothed card's extremes, as
    // the factors come from its means; above a black, from those after it.
    const auto targetOf = [&](const BlackFigures& after) {
        return targetLevel(after.max, after.min, amount);
    };
    std::optional<CorrectionSettings> correction;
    if (!report.light) {
        correction.emplace(report.target(amount), report.smoothRadius, report.reference);
        if (report.afterBlack) {
            correction->target = targetOf(*report.afterBlack);
            correction->colour = report.reference ? report.afterBlack->reference : std::nullopt;
        }
    } else {
        // In light, the target and the reference are the card's in light.
        const LightFigures& light = *report.light;
        correction.emplace(light.target(amount), report.smoothRadius, light.reference);
        correction->light = LightCorrection{light.curves, assumed, {}, rowThreads};
        if (report.afterBlackInLight) {
            correction->target = targetOf(*report.afterBlackInLight);
            correction->colour = light.reference ? report.afterBlackInLight->reference : std::nullopt;
        }
    }
    if (report.black || maxGain) {
        Calibration calibration;
        if (report.black)
            calibration.black = *report.black;
        calibration.maxGain = maxGain;
        calibration.threads = rowThreads;
        correction->calibration = std::move(calibration);
    }
    return *correction;
}

double WhiteCardReport::target(double amount) const noexcept { return targetLevel(max, min, amount); }

std::string WhiteCardReport::levelText(double level) const {
    std::string text = std::to_string(std::int64_t(level));
    if (level != std::floor(level)) {
        std::array<char, 64> digits{};
        const auto [end, ec] =
            std::to_chars(digits.data(), digits.data() + digits.size(), level, std::chars_format::fixed, 2);
        if (ec == std::errc())
            text.assign(digits.data(), end);
    }
    if (bits != 16)
        return text;
    return text + " (" + std::to_string(std::int64_t(std::round(level / 257.0))) + ")";
}

const char* CardWarning::code() const noexcept {
    switch (kind) {
    case Kind::HotPixel:
        return "hot-pixel";
    case Kind::Noise:
        return "noise";
    case Kind::Overexposed:
        return "overexposed";
    case Kind::ColourCast:
        return "colour-cast";
    case Kind::Specks:
        break;
    }
    return "specks";
}

std::string CardWarning::message() const {
    switch (kind) {
    case Kind::HotPixel:
        return msg::hotPixel(pixels, x, y, percent, lifts);
    case Kind::Noise:
        return msg::noise(x, y, percent);
    case Kind::Overexposed:
        return msg::overexposed(pixels, level);
    case Kind::ColourCast:
        return msg::colourCast(pixels, spread[0], spread[1], spread[2], spread[3], x, y);
    case Kind::Specks:
        break;
    }
    return msg::specks(pixels, x, y);
}

namespace {

// The card's own green, row after row, each pixel with its neighbourhood:
// its extremes, how many pixels hold its brightest level and the top level,
// and the pixels that stand out, for CardWarning.
class CardChecks {
public:
    CardChecks(std::int64_t width, std::int64_t height, bool sixteenBit)
        : mHeight(height), mTop(sixteenBit ? 65535u : 255u), mLevels(sixteenBit ? 65536 : 256, 1),
          mDeviations(std::size_t(width)), mScratch(std::size_t(width)), mCentreColumns(std::size_t(width)),
          mPrefix(std::size_t(width) + 1), mCentred(std::size_t(width)) {}

    // The row the window has just reached.
    void add(const SmoothedCard& window) {
        const std::int64_t y = window.row();
        const std::span<const std::uint16_t> green = window.green();
        mLevels.add(green);
        const std::int64_t rows = centreRows(window);
        neighbourhoodDeviations(green, mCentred, rows, window.radius(), mDeviations);
        OutlierRow row{green, mCentred, rows, window.radius(), mDeviations, rowNoise(mDeviations, mScratch),
                       {}};
        for (std::int64_t d = -2; d <= 2; ++d)
            if (y + d >= 0 && y + d < mHeight)
                row.near[std::size_t(d + 2)] = window.green(y + d);
        const Outliers found = findOutliers(row);

        const LevelExtremes e = levelRange(green);
        if (mScan.add(e.max, e.min, [&] { return firstColumnOf(green, e.max); })) {
            const auto x = std::size_t(mScan.x());
            mMaxHot = isHot(row, x);
            // Its smooth level is the smoothed card's, as --smooth corrects with it.
            mMaxSamples =
                window.rows() * std::int64_t(windowColumns(x, window.radius(), green.size()).count());
            mMaxSum = window.sums()[x];
        }

        if (found.hot > 0) {
            if (mHot == 0) {
                mHotX = std::int64_t(found.firstHot);
                mHotY = y;
            }
            const std::size_t x = found.brightestHot;
            if (mHot == 0 || green[x] > mBrightestHot) {
                mBrightestHot = green[x];
                mBrightestHotRest = mCentred[x] - green[x];
                mBrightestHotOthers = row.others(x);
                mAtBrightestHot = 0;
            }
            mAtBrightestHot += green[x] == mBrightestHot ? found.atBrightestHot : 0;
            mHot += found.hot;
        }
        if (found.dark > 0 && mDark == 0) {
            mDarkX = std::int64_t(found.firstDark);
            mDarkY = y;
        }
        mDark += found.dark;
    }

    // The card's own extremes and where its brightest level first lies.
    const LevelScan& scan() const { return mScan; }

    std::vector<CardWarning> warnings() const {
        std::vector<CardWarning> found;
        const auto max = std::uint32_t(mScan.max());
        if (mHot > 0) {
            const double mean = double(mBrightestHotRest) / double(mBrightestHotOthers);
            CardWarning hot;
            hot.kind = CardWarning::Kind::HotPixel;
            hot.pixels = mHot;
            hot.x = mHotX;
            hot.y = mHotY;
            hot.level = std::uint32_t(std::lround(mean));
            hot.max = mBrightestHot;
            hot.percent = roundedPercent(double(mBrightestHot) / mean);
            hot.lifts = mBrightestHot == max && mAtBrightestHot == mLevels.count(max);
            found.push_back(hot);
        }
        // At least kOutlierPercent above, in integers: 100 * max * samples >= 103 * sum.
        if (!mMaxHot && mMaxSum > 0 &&
            100 * std::int64_t(max) * mMaxSamples >= (100 + kOutlierPercent) * mMaxSum) {
            const double smooth = double(mMaxSum) / double(mMaxSamples);
            CardWarning noise;
            noise.kind = CardWarning::Kind::Noise;
            noise.pixels = mLevels.count(max);
            noise.x = mScan.x();
            noise.y = mScan.y();
            noise.level = std::uint32_t(std::lround(smooth));
            noise.max = max;
            noise.percent = roundedPercent(double(max) / smooth);
            found.push_back(noise);
        }
        // The top level is the brightest wherever it occurs: its first pixel is the maximum's.
        if (mLevels.count(mTop) > 0) {
            CardWarning top;
            top.kind = CardWarning::Kind::Overexposed;
            top.pixels = mLevels.count(mTop);
            top.x = mScan.x();
            top.y = mScan.y();
            top.level = mTop;
            found.push_back(top);
        }
        if (mDark > 0) {
            CardWarning specks;
            specks.kind = CardWarning::Kind::Specks;
            specks.pixels = mDark;
            specks.x = mDarkX;
            specks.y = mDarkY;
            found.push_back(specks);
        }
        return found;
    }

private:
    // The sums of the centred windows of the window's row into mCentred;
    // returns the rows they span. Inside the card they are the window's own
    // rows; near the top and the bottom fewer (centredColumns).
    std::int64_t centreRows(const SmoothedCard& window) {
        const std::int64_t y = window.row();
        const WindowColumns rows = centredColumns(std::size_t(y), window.radius(), std::size_t(mHeight));
        std::span<const std::int64_t> columns = window.columnSums();
        if (std::int64_t(rows.count()) != window.rows() ||
            std::int64_t(rows.first) != y - std::int64_t(window.radius())) {
            std::fill(mCentreColumns.begin(), mCentreColumns.end(), 0);
            for (auto r = std::int64_t(rows.first); r <= std::int64_t(rows.last); ++r) {
                const std::span<const std::uint16_t> g = window.green(r);
                for (std::size_t x = 0; x < g.size(); ++x)
                    mCentreColumns[x] += g[x];
            }
            columns = mCentreColumns;
        }
        centredSums(columns, window.radius(), mPrefix, mCentred);
        return std::int64_t(rows.count());
    }

    // (ratio - 1) * 100, to one decimal.
    static double roundedPercent(double ratio) { return std::round((ratio - 1.0) * 1000.0) / 10.0; }

    std::int64_t mHeight;
    std::uint32_t mTop;
    TopLevels mLevels; // from the brightest level so far up
    std::vector<double> mDeviations;
    std::vector<double> mScratch;
    std::vector<std::int64_t> mCentreColumns; // near the top and the bottom
    std::vector<std::int64_t> mPrefix;
    std::vector<std::int64_t> mCentred;        // the sums of the centred windows
    LevelScan mScan;                           // the extremes, and the brightest level's first pixel
    bool mMaxHot = false;                      // whether it stands out
    std::int64_t mMaxSamples = 0, mMaxSum = 0; // its window
    std::int64_t mHot = 0, mHotX = 0, mHotY = 0;
    std::uint16_t mBrightestHot = 0;
    std::int64_t mBrightestHotRest = 0, mBrightestHotOthers = 0; // its neighbourhood
    std::int64_t mAtBrightestHot = 0;
    std::int64_t mDark = 0, mDarkX = 0, mDarkY = 0;
};

// The scan with options, in one pass over the rows: the checks read the card
// through a window of radius kSpeckRadius, the smoothing through its own.
void surveyCard(TiffFile& card, const CardOptions& options, const RowProgress& progress,
                WhiteCardReport& report) {
    std::optional<SmoothedCard> checked;
    std::optional<SmoothedCard> smoothed;
    std::optional<CardChecks> checks;
    if (options.checks) {
        checked.emplace(card, kSpeckRadius);
        checks.emplace(card.ImageWidth, card.ImageHeight, card.sixteenBit());
    }
    if (options.smoothRadius > 0)
        smoothed.emplace(card, options.smoothRadius);
    LevelScan smoothedScan;
    for (std::int64_t y = 0; y < card.ImageHeight; ++y) {
        if (checks) {
            checked->advance();
            checks->add(*checked);
        }
        if (smoothed) {
            smoothed->advance();
            const LevelExtremes e =
                windowMeanExtremes(smoothed->sums(), smoothed->rows(), smoothed->radius());
            smoothedScan.add(e.max, e.min, [&] { return e.firstMax; });
        }
        if (progress)
            progress(y);
    }
    // The figures of the smoothed card when there is one, else the card's own.
    const LevelScan* figures = smoothed ? &smoothedScan : checks ? &checks->scan() : nullptr;
    if (figures) {
        report.max = figures->max();
        report.min = figures->min();
        report.x = figures->x();
        report.y = figures->y();
    }
    if (checks)
        report.warnings = checks->warnings();
    report.smoothRadius = options.smoothRadius;
}

// The mean of each channel over the square of radius kColourRadius around
// (x, y), cut off at the card's edges, read through the card's own stream in
// whatever storage the card has.
template <typename S> ReferenceColour referenceColour(TiffFile& card, std::int64_t x, std::int64_t y) {
    const auto r = std::int64_t(kColourRadius);
    const std::int64_t firstRow = std::max<std::int64_t>(0, y - r);
    const std::int64_t lastRow = std::min(card.ImageHeight - 1, y + r);
    const WindowColumns columns = windowColumns(std::size_t(x), std::size_t(r), std::size_t(card.ImageWidth));
    const int channels = int(card.SamplesPerPixel);
    std::vector<S> row(std::size_t(card.ImageWidth) * std::size_t(channels));
    std::array<std::int64_t, 3> sums{};
    RowReader reader(card);
    for (std::int64_t k = firstRow; k <= lastRow; ++k) {
        reader.read(k, std::span<S>(row));
        if (channels == 4)
            addChannelSums<S, 4>(row, columns.first, columns.last, sums);
        else
            addChannelSums<S, 3>(row, columns.first, columns.last, sums);
    }
    const double count = double((lastRow - firstRow + 1) * std::int64_t(columns.count()));
    return {double(sums[0]) / count, double(sums[1]) / count, double(sums[2]) / count};
}

// How far the card's colour strays from reference, on the window means of
// radius kColourRadius, in one more pass over the card; rowDone hears of each row.
ColourSpread colourSpread(TiffFile& card, const ReferenceColour& reference, const RowProgress& rowDone) {
    SmoothedCard window(card, kColourRadius, true);
    const double redReference = reference.red / reference.green;
    const double blueReference = reference.blue / reference.green;
    ColourSpread spread;
    for (std::int64_t y = 0; y < card.ImageHeight; ++y) {
        window.advance();
        const std::span<const double> green = window.means();
        addColourSpread(window.means(SmoothedCard::Red), green, window.means(SmoothedCard::Blue),
                        redReference, blueReference, y, spread);
        rowDone(y);
    }
    return spread;
}

CardWarning colourCastWarning(const ColourSpread& spread) {
    CardWarning cast;
    cast.kind = CardWarning::Kind::ColourCast;
    cast.pixels = spread.straying;
    cast.x = spread.x;
    cast.y = spread.y;
    cast.percent = std::round(spread.farthest * 1000.0) / 10.0;
    cast.spread = {spread.redLow, spread.redHigh, spread.blueLow, spread.blueHigh};
    return cast;
}

// A reference that has no red, green or blue cannot correct colour: the
// refusal, or none. A black card (no green where it is brightest) measures
// no colour: its ratios would divide by 0 and send every red and blue sample
// to the top; without red or blue they would wipe the channel in every subject.
Problem referenceProblem(const ReferenceColour& reference) {
    if (reference.green == 0.0)
        return {ProblemCode::CardNoColour, msg::kCardNoGreen};
    if (reference.red == 0.0 || reference.blue == 0.0)
        return {ProblemCode::CardNoColour, msg::cardNoColour(reference.red == 0.0, reference.blue == 0.0)};
    return {};
}

// The reference colour, the card's refusal when it has no red or no blue
// there, and with checks the spread and its warning.
Problem measureColour(TiffFile& card, const CardOptions& options, const RowProgress& rowDone,
                      WhiteCardReport& report) {
    const ReferenceColour reference = card.sixteenBit()
                                          ? referenceColour<std::uint16_t>(card, report.x, report.y)
                                          : referenceColour<std::uint8_t>(card, report.x, report.y);
    if (Problem problem = referenceProblem(reference))
        return problem;
    report.reference = reference;
    if (options.checks) {
        report.spread = colourSpread(card, reference, rowDone);
        if (report.spread->strays())
            report.warnings.push_back(colourCastWarning(*report.spread));
    }
    return {};
}

// ---- In light ----------------------------------------------------------------

// The extremes of the card's green light, each pixel's own (radius 0) or its
// window's mean in light, and where the brightest first lies.
template <typename S>
LevelScan scanLight(TiffFile& card, const FileLight& light, int radius, const RowProgress& rowDone) {
    LevelScan scan;
    const std::size_t width = std::size_t(card.ImageWidth);
    std::vector<double> lights(width);
    std::optional<SmoothedCard> smoothed;
    std::optional<RowReader> reader;
    std::vector<S> row;
    if (radius > 0) {
        smoothed.emplace(card, radius, false, &light);
    } else {
        reader.emplace(card);
        row.resize(width * std::size_t(card.SamplesPerPixel));
    }
    const LightTable& green = *light.tables[1];
    const auto channels = std::size_t(card.SamplesPerPixel);
    for (std::int64_t y = 0; y < card.ImageHeight; ++y) {
        std::span<const double> values;
        if (smoothed) {
            values = smoothed->next();
        } else {
            reader->read(y, std::span<S>(row));
            for (std::size_t x = 0; x < width; ++x)
                lights[x] = green.light(row[x * channels + 1]);
            values = lights;
        }
        // The first of the brightest: minmax_element would give the last.
        const auto high = std::max_element(values.begin(), values.end());
        const auto low = std::min_element(values.begin(), values.end());
        scan.add(*high, *low, [&] { return std::size_t(high - values.begin()); });
        rowDone(y);
    }
    return scan;
}

// The mean light of each channel over the square of radius kColourRadius
// around (x, y), cut off at the card's edges: the sums in light over the count.
template <typename S>
ReferenceColour referenceInLight(TiffFile& card, const FileLight& light, std::int64_t x, std::int64_t y) {
    const auto r = std::int64_t(kColourRadius);
    const std::int64_t firstRow = std::max<std::int64_t>(0, y - r);
    const std::int64_t lastRow = std::min(card.ImageHeight - 1, y + r);
    const WindowColumns columns = windowColumns(std::size_t(x), std::size_t(r), std::size_t(card.ImageWidth));
    const auto channels = std::size_t(card.SamplesPerPixel);
    std::vector<S> row(std::size_t(card.ImageWidth) * channels);
    std::array<std::int64_t, 3> sums{};
    RowReader reader(card);
    for (std::int64_t k = firstRow; k <= lastRow; ++k) {
        reader.read(k, std::span<S>(row));
        for (std::size_t p = columns.first; p <= columns.last; ++p)
            for (std::size_t c = 0; c < 3; ++c)
                sums[c] += (*light.fixed[c])[row[p * channels + c]];
    }
    const double count = double((lastRow - firstRow + 1) * std::int64_t(columns.count()));
    return {double(sums[0]) / count / kLightScale, double(sums[1]) / count / kLightScale,
            double(sums[2]) / count / kLightScale};
}

// The figures in light, and with colour the reference in light, refused as
// the reference of codes is when it has no red, green or blue.
Problem measureInLight(TiffFile& card, const CardOptions& options, std::shared_ptr<const FileLight> curves,
                       const RowProgress& rowDone, WhiteCardReport& report) {
    const FileLight& light = *curves;
    const LevelScan scan = card.sixteenBit()
                               ? scanLight<std::uint16_t>(card, light, options.smoothRadius, rowDone)
                               : scanLight<std::uint8_t>(card, light, options.smoothRadius, rowDone);
    LightFigures figures{std::move(curves), scan.max(), scan.min(), scan.x(), scan.y(), {}};
    if (options.colour) {
        const ReferenceColour reference =
            card.sixteenBit() ? referenceInLight<std::uint16_t>(card, light, figures.x, figures.y)
                              : referenceInLight<std::uint8_t>(card, light, figures.x, figures.y);
        if (Problem problem = referenceProblem(reference))
            return problem;
        figures.reference = reference;
    }
    report.light = figures;
    return {};
}

// The figures after the black, in codes and with light in light, refused as
// the card's own are when the reference after it has no red, green or blue.
// A run in light takes no figures in codes, so they are measured only for
// a report (checks); a reference that has a channel in light has it in codes
// too, so no refusal is lost. With raw, the card's own figures from the
// same reads.
Problem measureAfterBlack(TiffFile& card, const CardOptions& options, const FileLight* light,
                          const RowProgress& rowDone, bool raw, WhiteCardReport& report) {
    const BlackLevel& black = *options.black;
    if (black.dark)
        if (Problem problem =
                darkMismatch(*black.dark, card.ImageWidth, card.ImageHeight, card.BitsPerSample))
            return problem;
    const std::optional<int> reference = options.colour ? std::optional<int>(kColourRadius) : std::nullopt;
    report.black = options.black;
    LevelScan own;
    const bool inCodes = !light || options.checks;
    if (inCodes)
        report.afterBlack = measureAfterBlack(card, black, options.smoothRadius, reference, nullptr, rowDone,
                                              raw ? &own : nullptr);
    if (light)
        report.afterBlackInLight = measureAfterBlack(card, black, options.smoothRadius, reference, light,
                                                     rowDone, raw && !inCodes ? &own : nullptr);
    if (raw) {
        report.max = own.max();
        report.min = own.min();
        report.x = own.x();
        report.y = own.y();
    }
    for (const std::optional<BlackFigures>* figures : {&report.afterBlack, &report.afterBlackInLight})
        if (*figures && (*figures)->reference)
            if (Problem problem = referenceProblem(*(*figures)->reference))
                return problem;
    return {};
}

} // namespace

WhiteCardAnalysis AnalyzeWhiteCard(TiffFile& card, StripRule rule, const RowProgress& progress,
                                   const CardOptions& options) {
    WhiteCardAnalysis analysis;
    std::error_code ec;
    if (!std::filesystem::exists(card.fi, ec))
        return {{ProblemCode::NotFound, msg::kFileGone}, {}};
    if (!std::filesystem::is_regular_file(card.fi, ec))
        return {{ProblemCode::NotRegular, msg::kCardNotAFile}, {}};
    // A cancel stops the pass after its row, from inside the row loops.
    struct Stopped {};
    const RowProgress rowDone = [&](std::int64_t row) {
        if (progress)
            progress(row);
        if (options.cancelRequested && options.cancelRequested())
            throw Stopped{};
    };
    std::shared_ptr<const FileLight> lightCurves;
    try {
        if (Problem problem = OpenWhiteCard(card, rule))
            return {problem, {}};
        if (card.ImageWidth == 0 || card.ImageHeight == 0) {
            card.close();
            return {{ProblemCode::NoPixels, msg::kCardWithoutPixels}, {}};
        }
        // A greyscale card has no colour to bring subjects to.
        if (options.colour && card.Grey) {
            card.close();
            return {{ProblemCode::GreyColour, msg::kGreyCardColour}, {}};
        }
        // A card whose curves cannot be had is refused before it is read.
        if (options.linear) {
            auto curves = std::make_shared<FileLight>();
            if (Problem problem = lightOf(card, options.assumed, *curves)) {
                card.close();
                return {problem, {}};
            }
            lightCurves = std::move(curves);
        }
        // Above a black the card's own figures come from the reads of the
        // pass after it, when no other pass reads the card.
        const bool rawAfterBlack = options.black && !options.checks && options.smoothRadius <= 0;
        if (options.checks || options.smoothRadius > 0 || rawAfterBlack) {
            analysis.report.width = card.ImageWidth;
            analysis.report.height = card.ImageHeight;
            analysis.report.bits = card.BitsPerSample;
            if (!rawAfterBlack)
                surveyCard(card, options, rowDone, analysis.report);
        } else {
            card.FindMaxLuminanceDisk(rowDone);
            WhiteCardReport& report = analysis.report;
            report.width = card.ImageWidth;
            report.height = card.ImageHeight;
            report.bits = card.BitsPerSample;
            report.max = card.MaxLuminance;
            report.min = card.MinLuminance;
            report.x = card.pxmax;
            report.y = card.pymax;
        }
        // The passes after the first stop on a cancel too, without reporting progress again.
        const RowProgress checkCancel = [&](std::int64_t) {
            if (options.cancelRequested && options.cancelRequested())
                throw Stopped{};
        };
        if (options.black) {
            if (Problem problem =
                    measureAfterBlack(card, options, lightCurves.get(), rawAfterBlack ? rowDone : checkCancel,
                                      rawAfterBlack, analysis.report)) {
                card.close();
                return {problem, {}};
            }
        }
        if (options.colour) {
            if (Problem problem = measureColour(card, options, checkCancel, analysis.report)) {
                card.close();
                return {problem, {}};
            }
        }
        if (lightCurves) {
            if (Problem problem = measureInLight(card, options, lightCurves, checkCancel, analysis.report)) {
                card.close();
                return {problem, {}};
            }
        }
    } catch (const Stopped&) {
        card.close();
        return {{ProblemCode::Cancelled, {}}, {}};
    } catch (const IoError& e) {
        card.close();
        return {problemOf(e), {}};
    } catch (const std::bad_alloc&) {
        card.close();
        return {{ProblemCode::NoMemory, msg::kCardNoMemory}, {}};
    }
    return analysis;
}

} // namespace korvane
