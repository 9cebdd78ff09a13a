#include "WhiteCard.h"

#include "SmoothedCard.h"
#include "base/Kernels.h"
#include "base/Messages.h"
#include "base/WindowKernels.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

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
    case Kind::Overexposed:
        return "overexposed";
    case Kind::Specks:
        break;
    }
    return "specks";
}

std::string CardWarning::message() const {
    switch (kind) {
    case Kind::HotPixel:
        return msg::hotPixel(pixels, x, y, percent);
    case Kind::Overexposed:
        return msg::overexposed(pixels, level);
    case Kind::Specks:
        break;
    }
    return msg::specks(pixels, x, y);
}

namespace {

// The card's own green, row after row: its extremes, how many pixels hold
// each of its brightest levels, and the pixels darker than their
// surroundings, for CardWarning.
class CardChecks {
public:
    // 0.01 % of the pixels, rounded up: a level that fewer pixels hold is rare.
    CardChecks(std::int64_t width, std::int64_t height, bool sixteenBit)
        : mTop(sixteenBit ? 65535u : 255u), mPixels(width * height),
          mLevels(sixteenBit ? 65536 : 256, (mPixels + 9999) / 10000) {}

    void add(std::int64_t y, std::span<const std::uint16_t> green, const DarkPixels& dark) {
        mLevels.add(green);
        const LevelExtremes e = levelRange(green);
        if (y == 0 || e.max > mExtremes.max) {
            mExtremes.max = e.max;
            mX = std::int64_t(firstColumnOf(green, e.max));
            mY = y;
        }
        mExtremes.min = y == 0 || e.min < mExtremes.min ? e.min : mExtremes.min;
        if (dark.count > 0 && mDark == 0) {
            mDarkX = std::int64_t(dark.first);
            mDarkY = y;
        }
        mDark += dark.count;
    }

    const LevelExtremes& extremes() const { return mExtremes; }
    std::int64_t x() const { return mX; }
    std::int64_t y() const { return mY; }

    std::vector<CardWarning> warnings() const {
        std::vector<CardWarning> found;
        const auto max = std::uint32_t(mExtremes.max);
        const std::int64_t atMax = mLevels.count(max);
        if (atMax * 10000 < mPixels) {
            const std::uint32_t level = mLevels.floor();
            if (level > 0 && 100 * std::uint64_t(max) > 101 * std::uint64_t(level)) {
                CardWarning hot;
                hot.kind = CardWarning::Kind::HotPixel;
                hot.pixels = atMax;
                hot.x = mX;
                hot.y = mY;
                hot.level = level;
                hot.max = max;
                hot.percent = std::round((double(max) / double(level) - 1.0) * 1000.0) / 10.0;
                found.push_back(hot);
            }
        }
        // The top level is the brightest wherever it occurs: its first pixel is the maximum's.
        if (mLevels.count(mTop) > 0) {
            CardWarning top;
            top.kind = CardWarning::Kind::Overexposed;
            top.pixels = mLevels.count(mTop);
            top.x = mX;
            top.y = mY;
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
    std::uint32_t mTop;
    std::int64_t mPixels;
    TopLevels mLevels;
    LevelExtremes mExtremes;
    std::int64_t mX = 0, mY = 0;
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
    for (std::int64_t y = 0; y < card.ImageHeight; ++y) {
        if (checks) {
            checked->advance();
            checks->add(y, checked->green(),
                        darkPixels(checked->green(), checked->sums(), checked->rows(), checked->radius()));
        }
        if (smoothed) {
            smoothed->advance();
            const LevelExtremes e =
                windowMeanExtremes(smoothed->sums(), smoothed->rows(), smoothed->radius());
            if (y == 0 || e.max > report.max) {
                report.max = e.max;
                report.x = std::int64_t(e.firstMax);
                report.y = y;
            }
            report.min = y == 0 || e.min < report.min ? e.min : report.min;
        }
        if (progress)
            progress(y);
    }
    if (checks) {
        if (!smoothed) {
            report.max = checks->extremes().max;
            report.min = checks->extremes().min;
            report.x = checks->x();
            report.y = checks->y();
        }
        report.warnings = checks->warnings();
    }
    report.smoothRadius = options.smoothRadius;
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
    try {
        if (Problem problem = OpenWhiteCard(card, rule))
            return {problem, {}};
        if (card.ImageWidth == 0 || card.ImageHeight == 0) {
            card.close();
            return {{ProblemCode::NoPixels, msg::kCardWithoutPixels}, {}};
        }
        if (options.checks || options.smoothRadius > 0) {
            analysis.report.width = card.ImageWidth;
            analysis.report.height = card.ImageHeight;
            analysis.report.bits = card.BitsPerSample;
            surveyCard(card, options, progress, analysis.report);
            return analysis;
        }
        card.FindMaxLuminanceDisk(progress);
    } catch (const IoError& e) {
        card.close();
        return {problemOf(e), {}};
    } catch (const std::bad_alloc&) {
        card.close();
        return {{ProblemCode::NoMemory, msg::kCardNoMemory}, {}};
    }
    WhiteCardReport& report = analysis.report;
    report.width = card.ImageWidth;
    report.height = card.ImageHeight;
    report.bits = card.BitsPerSample;
    report.max = card.MaxLuminance;
    report.min = card.MinLuminance;
    report.x = card.pxmax;
    report.y = card.pymax;
    return analysis;
}

} // namespace korvane
