#include "Correction.h"
#include "RowParts.h"
#include "SmoothedCard.h"

#include "base/BlackKernels.h"
#include "base/ByteOrder.h"
#include "base/Kernels.h"
#include "base/LightKernels.h"
#include "tiff/IoError.h"
#include "tiff/RowsAhead.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace korvane {

namespace {

// Hands a corrected row (native order) to the observer and the output, in the
// file's byte order; the row is swapped in place when they differ.
template <typename S>
void putRow(std::int64_t i, std::span<S> outRow, bool swapOut, RowSink& output,
            CorrectionObserver& observer) {
    const std::span<const std::uint8_t> bytes = inFileOrder(outRow, swapOut);
    observer.rowCorrected(i, bytes);
    output.write(i, bytes);
    observer.rowWritten(i);
}

// A greyscale image's samples are its grey, one a pixel.
std::uint64_t colourSamples(const TiffFile& subject) {
    return std::uint64_t(std::max<std::int64_t>(subject.ImageWidth, 0)) * (subject.Grey ? 1 : 3) *
           std::uint64_t(std::max<std::int64_t>(subject.ImageHeight, 0));
}

// Widens the factors' range of the image so far by a row's.
void widen(CorrectionStats& stats, const FactorRange& row, bool first) {
    const FactorRange range = widened({stats.lowestFactor.value_or(0.0), stats.largestFactor}, first, row);
    stats.largestFactor = range.largest;
    stats.lowestFactor = range.lowest;
}

// The I/O loop around the row kernel, for one combination of layouts.
template <typename S, int SubjectChannels, typename W, int CardChannels>
Outcome correctStrip(TiffFile& subject, TiffFile& card, double target,
                     const std::optional<ReferenceColour>& colour, RowSink& output,
                     CorrectionObserver& observer, CorrectionStats& stats) {
    const std::size_t pixels = std::size_t(subject.ImageWidth);
    stats = {};
    // Rows without pixels leave nothing to correct, however many a file claims.
    if (pixels == 0)
        return Outcome::Written;
    std::vector<S> outRow(pixels * SubjectChannels);
    const std::vector<double> factorOf = factorTable<W>(target);
    std::vector<std::uint8_t> sampleTable;
    if constexpr (sizeof(S) == 1 && sizeof(W) == 1)
        sampleTable = sampleTable8(factorOf);
    const bool swapOut = sizeof(S) == 2 && subject.LittleEndian != nativeLittleEndian();
    W darkest = W(~W(0));

    // Both images are read a few rows ahead on another thread, each in its
    // own strips and byte order, while this one corrects and writes.
    RowsAhead ahead({&subject, &card});
    for (std::int64_t i = 0; i < subject.ImageHeight; ++i) {
        // Events are processed only between rows, so asking once per row sees
        // every cancel as soon as asking before each pixel would.
        if (observer.cancelRequested())
            return Outcome::Cancelled;
        ahead.advance(i);
        const std::span<const S> subjectRow = ahead.samples<S>(0);
        const std::span<const W> cardRow = ahead.samples<W>(1);
        if (colour) {
            widen(stats,
                  equalizeRowColour<S, SubjectChannels, W, CardChannels>(subjectRow, cardRow, factorOf,
                                                                         *colour, outRow),
                  i == 0);
        } else if constexpr (sizeof(S) == 1 && sizeof(W) == 1) {
            darkest = std::min(darkest, equalizeRow8<SubjectChannels, CardChannels>(subjectRow, cardRow,
                                                                                    sampleTable, outRow));
        } else {
            darkest = std::min(darkest, equalizeRow<S, SubjectChannels, W, CardChannels>(subjectRow, cardRow,
                                                                                         factorOf, outRow));
        }
        // Counted before the bytes are put in the file's order.
        stats.clipped += countClipped<S>(subjectRow, outRow);
        putRow<S>(i, outRow, swapOut, output, observer);
    }
    if (subject.ImageHeight > 0 && !colour)
        stats.largestFactor = factorOf[darkest];
    stats.samples = colourSamples(subject);
    return Outcome::Written;
}

template <typename S, int SubjectChannels>
Outcome forCardLayout(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings, RowSink& output,
                      CorrectionObserver& observer, CorrectionStats& stats) {
    const bool four = card.SamplesPerPixel == 4;
    const double target = settings.target;
    const std::optional<ReferenceColour>& colour = settings.colour;
    if (card.sixteenBit())
        return four ? correctStrip<S, SubjectChannels, std::uint16_t, 4>(subject, card, target, colour,
                                                                         output, observer, stats)
                    : correctStrip<S, SubjectChannels, std::uint16_t, 3>(subject, card, target, colour,
                                                                         output, observer, stats);
    return four ? correctStrip<S, SubjectChannels, std::uint8_t, 4>(subject, card, target, colour, output,
                                                                    observer, stats)
                : correctStrip<S, SubjectChannels, std::uint8_t, 3>(subject, card, target, colour, output,
                                                                    observer, stats);
}

// The I/O loop for a smoothed card: the subject's rows and the card's smoothed
// rows in step, a factor per pixel instead of a table. The card's layout is
// SmoothedCard's concern.
template <typename S, int SubjectChannels>
Outcome correctSmoothed(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                        RowSink& output, CorrectionObserver& observer, CorrectionStats& stats) {
    const std::size_t pixels = std::size_t(subject.ImageWidth);
    stats = {};
    if (pixels == 0 || subject.ImageHeight == 0)
        return Outcome::Written;
    const std::optional<ReferenceColour>& colour = settings.colour;
    SmoothedCard smoothed(card, settings.smoothRadius, colour.has_value());
    std::vector<S> outRow(pixels * SubjectChannels);
    std::vector<double> factors(pixels);
    const bool swapOut = sizeof(S) == 2 && subject.LittleEndian != nativeLittleEndian();

    // The subject is read ahead on another thread; the card is smoothed here.
    RowsAhead ahead({&subject});
    for (std::int64_t i = 0; i < subject.ImageHeight; ++i) {
        if (observer.cancelRequested())
            return Outcome::Cancelled;
        ahead.advance(i);
        const std::span<const S> subjectRow = ahead.samples<S>(0);
        smoothed.advance();
        const std::span<const double> green = smoothed.means();
        factorsOfLevels(settings.target, green, factors);
        if (colour) {
            widen(stats,
                  equalizeRowByColour<S, SubjectChannels>(
                      subjectRow, factors, smoothed.means(SmoothedCard::Red), green,
                      smoothed.means(SmoothedCard::Blue), *colour, outRow),
                  i == 0);
        } else {
            equalizeRowByFactors<S, SubjectChannels>(subjectRow, factors, outRow);
            stats.largestFactor =
                std::max(stats.largestFactor, *std::max_element(factors.begin(), factors.end()));
        }
        stats.clipped += countClipped<S>(subjectRow, outRow);
        putRow<S>(i, outRow, swapOut, output, observer);
    }
    stats.samples = colourSamples(subject);
    return Outcome::Written;
}

// Hands the rows of a block (from row first, perRow samples each) to the
// observer and the output, as putRow() does.
template <typename S>
void putBlock(std::int64_t first, std::size_t rows, std::span<S> block, std::size_t perRow, bool swapOut,
              RowSink& output, CorrectionObserver& observer) {
    for (std::size_t r = 0; r < rows; ++r)
        putRow<S>(first + std::int64_t(r), block.subspan(r * perRow, perRow), swapOut, output, observer);
}

// The figures of an image corrected a block at a time: without colour no
// factor is below 1, and the report has none.
Outcome finishedImage(const TiffFile& subject, bool colour, CorrectionStats& stats) {
    if (!colour)
        stats.lowestFactor.reset();
    stats.samples = colourSamples(subject);
    return Outcome::Written;
}

// The card's lights of one channel along a row of its samples (W card samples
// a pixel in channels), by the card's curve.
template <typename W>
void lightsOf(std::span<const W> card, std::size_t channel, std::size_t channels, const LightTable& curve,
              std::span<double> lights) {
    for (std::size_t x = 0; x < lights.size(); ++x)
        lights[x] = curve.light(card[x * channels + channel]);
}

// The I/O loop in light: the subject's rows and the card's in step, the
// card's lights each pixel's own (through its curves) or its windows' means
// in light, every sample decoded, corrected and encoded by the subject's curves.
template <typename S, int SubjectChannels>
Outcome correctInLight(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings, RowSink& output,
                       CorrectionObserver& observer, CorrectionStats& stats) {
    const std::size_t pixels = std::size_t(subject.ImageWidth);
    stats = {};
    if (pixels == 0 || subject.ImageHeight == 0)
        return Outcome::Written;
    const LightCorrection& light = *settings.light;
    const FileLight& cardLight = *light.card;
    const std::array<const LightTable*, 3> curves = {
        light.subject->tables[0].get(), light.subject->tables[1].get(), light.subject->tables[2].get()};
    const std::optional<ReferenceColour>& colour = settings.colour;
    std::optional<SmoothedCard> smoothed;
    if (settings.smoothRadius > 0)
        smoothed.emplace(card, settings.smoothRadius, colour.has_value(), &cardLight);
    const bool swapOut = sizeof(S) == 2 && subject.LittleEndian != nativeLittleEndian();
    const auto cardChannels = std::size_t(card.SamplesPerPixel);

    // The rows go to the cores a block at a time: one hand-over for many
    // rows, where one a row would cost more than a row's work.
    constexpr std::int64_t kBlockRows = 16;
    const std::size_t perRow = pixels * SubjectChannels;
    std::vector<S> inBlock(perRow * std::size_t(kBlockRows)), outBlock(perRow * std::size_t(kBlockRows));
    std::array<std::vector<double>, 3> lights; // the card's, row after row of the block
    for (std::vector<double>& channel : lights)
        channel.resize(pixels * std::size_t(kBlockRows));
    RowParts parts(std::size_t(std::max(light.threads, 1) - 1));
    struct PartFigures {
        FactorRange range;
        bool any = false;
        std::uint64_t clipped = 0;
    };
    std::vector<PartFigures> figures(parts.parts());
    bool firstFigures = true;
    // The card is read in step with the subject unless it is smoothed, which
    // reads it itself.
    std::vector<TiffFile*> images{&subject};
    if (!smoothed)
        images.push_back(&card);
    RowsAhead ahead(images);
    for (std::int64_t block = 0; block < subject.ImageHeight; block += kBlockRows) {
        const std::size_t rows = rowsOfBlock(block, subject.ImageHeight, kBlockRows);
        const bool read = readBlockRows(
            ahead, block, rows, [&] { return observer.cancelRequested(); },
            [&](std::size_t r) {
                const std::span<const S> subjectRow = ahead.samples<S>(0);
                std::copy(subjectRow.begin(), subjectRow.end(), inBlock.begin() + std::ptrdiff_t(r * perRow));
                if (smoothed)
                    smoothed->advance();
                for (std::size_t c = 0; c < 3; ++c) {
                    if (c != 1 && !colour)
                        continue;
                    const std::span<double> row(lights[c].data() + r * pixels, pixels);
                    if (smoothed) {
                        const std::span<const double> means = smoothed->means(SmoothedCard::Channel(c));
                        std::copy(means.begin(), means.end(), row.begin());
                    } else if (card.sixteenBit()) {
                        lightsOf<std::uint16_t>(ahead.samples<std::uint16_t>(1), c, cardChannels,
                                                *cardLight.tables[c], row);
                    } else {
                        lightsOf<std::uint8_t>(ahead.samples<std::uint8_t>(1), c, cardChannels,
                                               *cardLight.tables[c], row);
                    }
                }
            });
        if (!read)
            return Outcome::Cancelled;
        // Each core corrects rows of its own; their figures meet in any
        // order to the same result.
        parts.run([&](std::size_t k) {
            PartFigures& part = figures[k];
            part = {};
            for (std::size_t r = k; r < rows; r += parts.parts()) {
                const auto channel = [&](std::size_t c) {
                    return colour ? lights[c].data() + r * pixels : nullptr;
                };
                const LightRow row = equalizeRowInLight<S, SubjectChannels>(
                    std::span<const S>(inBlock).subspan(r * perRow, perRow),
                    std::span<const double>(lights[1]).subspan(r * pixels, pixels), channel(0), channel(2),
                    colour ? &*colour : nullptr, settings.target, curves,
                    std::span<S>(outBlock).subspan(r * perRow, perRow));
                part.range = widened(part.range, !part.any, row.range);
                part.any = true;
                part.clipped += row.clipped;
            }
        });
        for (const PartFigures& part : figures) {
            if (!part.any)
                continue;
            widen(stats, part.range, firstFigures);
            firstFigures = false;
            stats.clipped += part.clipped;
        }
        putBlock<S>(block, rows, outBlock, perRow, swapOut, output, observer);
    }
    return finishedImage(subject, colour.has_value(), stats);
}

// The rows of the card (and the dark frame) a correction above a black reads
// in step with the subject, a block at a time. Each pixel's own levels
// (radius 0) are worked out on the cores from the raw rows, kept as 16-bit
// samples whatever the files' depths; a smoothed card's levels come from
// CardAfterBlack here, its windows being one pass down the card.
class BlackBlock {
public:
    // greenForAll: the subject is greyscale, read as three equal channels,
    // and each takes the black of the green (a dark frame's green or grey).
    BlackBlock(TiffFile& card, const BlackLevel* black, int radius, bool colour, const FileLight* cardLight,
               std::size_t rows, bool greenForAll)
        : mBlack(black), mColour(colour), mGreenForAll(greenForAll), mLight(cardLight),
          mWidth(std::size_t(card.ImageWidth)), mCardChannels(std::size_t(card.SamplesPerPixel)),
          mDarkChannels(black && black->dark ? std::size_t(black->dark->SamplesPerPixel) : 0),
          mSixteen(card.sixteenBit()) {
        if (radius > 0) {
            mSmoothed.emplace(card, black, radius, colour, cardLight);
            mBlackRows.resize(mWidth * 3 * rows);
            for (int c = 0; c < 3; ++c)
                if (c == 1 || colour)
                    mLevels[std::size_t(c)].resize(mWidth * rows);
            return;
        }
        std::vector<TiffFile*> images{&card};
        if (mDarkChannels > 0)
            images.push_back(black->dark.get());
        mAhead.emplace(images);
        mCardRows.resize(mWidth * mCardChannels * rows);
        mDarkRows.resize(mWidth * mDarkChannels * rows);
    }

    // Reads row y into place r of the block.
    void read(std::int64_t y, std::size_t r) {
        if (mSmoothed) {
            mSmoothed->advance();
            const std::span<const std::uint16_t> black = mSmoothed->black();
            std::copy(black.begin(), black.end(), mBlackRows.begin() + std::ptrdiff_t(r * mWidth * 3));
            if (mGreenForAll)
                greenEverywhere(std::span<std::uint16_t>(mBlackRows).subspan(r * mWidth * 3, mWidth * 3));
            for (std::size_t c = 0; c < 3; ++c)
                if (!mLevels[c].empty()) {
                    const std::span<const double> levels = mSmoothed->levels(CardAfterBlack::Channel(c));
                    std::copy(levels.begin(), levels.end(), mLevels[c].begin() + std::ptrdiff_t(r * mWidth));
                }
            return;
        }
        mAhead->advance(y);
        copyRow(0, mCardRows, r * mWidth * mCardChannels);
        if (mDarkChannels > 0)
            copyRow(1, mDarkRows, r * mWidth * mDarkChannels);
    }

    // Room a core works out a row's levels and black in.
    struct Scratch {
        std::array<std::vector<double>, 3> levels;
        std::vector<std::uint16_t> black;
    };
    Scratch scratch() const {
        Scratch s;
        if (mSmoothed)
            return s;
        for (int c = 0; c < 3; ++c)
            if (c == 1 || mColour)
                s.levels[std::size_t(c)].resize(mWidth);
        s.black.resize(mWidth * 3);
        return s;
    }

    // The levels and the black of place r, worked out in scratch when they are
    // each pixel's own.
    LevelsRow levels(std::size_t r, Scratch& s, std::span<const std::uint16_t>& black) const {
        if (mSmoothed) {
            black = std::span<const std::uint16_t>(mBlackRows).subspan(r * mWidth * 3, mWidth * 3);
            const auto at = [&](std::size_t c) {
                return mLevels[c].empty() ? nullptr : mLevels[c].data() + r * mWidth;
            };
            return {std::span<const double>(at(1), mWidth), at(0), at(2)};
        }
        const std::uint16_t* card = mCardRows.data() + r * mWidth * mCardChannels;
        const std::uint16_t* dark =
            mDarkChannels > 0 ? mDarkRows.data() + r * mWidth * mDarkChannels : nullptr;
        const std::uint32_t level = mBlack ? mBlack->level : 0;
        for (std::size_t c = 0; c < 3; ++c)
            if (!s.levels[c].empty())
                levelsAboveBlack<std::uint16_t>(card, mCardChannels, dark, mDarkChannels, level, c,
                                                mLight ? mLight->tables[c].get() : nullptr, mBlack != nullptr,
                                                s.levels[c]);
        blackOfRow<std::uint16_t>(dark, mDarkChannels, level, s.black);
        if (mGreenForAll)
            greenEverywhere(s.black);
        black = s.black;
        const auto at = [&](std::size_t c) { return s.levels[c].empty() ? nullptr : s.levels[c].data(); };
        return {s.levels[1], at(0), at(2)};
    }

private:
    static void greenEverywhere(std::span<std::uint16_t> black) noexcept {
        for (std::size_t x = 0; x + 2 < black.size(); x += 3)
            black[x] = black[x + 2] = black[x + 1];
    }

    void copyRow(std::size_t image, std::vector<std::uint16_t>& rows, std::size_t at) {
        if (mSixteen) {
            const std::span<const std::uint16_t> row = mAhead->samples<std::uint16_t>(image);
            std::copy(row.begin(), row.end(), rows.begin() + std::ptrdiff_t(at));
        } else {
            const std::span<const std::uint8_t> row = mAhead->samples<std::uint8_t>(image);
            std::copy(row.begin(), row.end(), rows.begin() + std::ptrdiff_t(at));
        }
    }

    const BlackLevel* mBlack;
    bool mColour;
    bool mGreenForAll;
    const FileLight* mLight;
    std::size_t mWidth;
    std::size_t mCardChannels;
    std::size_t mDarkChannels;
    bool mSixteen; // the card's depth, which a dark frame shares
    std::optional<CardAfterBlack> mSmoothed;
    std::array<std::vector<double>, 3> mLevels;
    std::vector<std::uint16_t> mBlackRows;
    std::optional<RowsAhead> mAhead;
    std::vector<std::uint16_t> mCardRows;
    std::vector<std::uint16_t> mDarkRows;
};

// The I/O loop above a black level or with a largest gain: the card's levels
// after the black (each pixel's own or its windows' means, in codes or in
// light) in step with the subject, which takes the black of its own row.
template <typename S, int SubjectChannels>
Outcome correctAboveBlack(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          RowSink& output, CorrectionObserver& observer, CorrectionStats& stats) {
    const std::size_t pixels = std::size_t(subject.ImageWidth);
    stats = {};
    const Calibration& calibration = *settings.calibration;
    if (calibration.maxGain) {
        stats.capped = 0;
        stats.maxGain = calibration.maxGain;
    }
    if (pixels == 0 || subject.ImageHeight == 0)
        return Outcome::Written;
    const std::optional<ReferenceColour>& colour = settings.colour;
    const BlackLevel* black = calibration.black ? &*calibration.black : nullptr;
    const LightCorrection* light = settings.light ? &*settings.light : nullptr;
    std::array<const LightTable*, 3> curves{};
    if (light)
        curves = {light->subject->tables[0].get(), light->subject->tables[1].get(),
                  light->subject->tables[2].get()};
    const bool swapOut = sizeof(S) == 2 && subject.LittleEndian != nativeLittleEndian();

    // Rows go to the cores a block at a time, as in light.
    constexpr std::int64_t kBlockRows = 16;
    const std::size_t perRow = pixels * SubjectChannels;
    const auto blockRows = std::size_t(kBlockRows);
    std::vector<S> inBlock(perRow * blockRows), outBlock(perRow * blockRows);
    BlackBlock cardRows(card, black, settings.smoothRadius, colour.has_value(),
                        light ? light->card.get() : nullptr, blockRows, subject.Grey);
    RowParts parts(std::size_t(std::max(calibration.threads, 1) - 1));
    struct PartFigures {
        BlackRow figures;
        bool any = false;
        std::vector<double> factors;
        BlackBlock::Scratch scratch;
    };
    std::vector<PartFigures> partFigures(parts.parts());
    for (PartFigures& part : partFigures) {
        part.factors.resize(pixels * 3);
        part.scratch = cardRows.scratch();
    }
    bool firstFigures = true;
    RowsAhead ahead({&subject});
    for (std::int64_t block = 0; block < subject.ImageHeight; block += kBlockRows) {
        const std::size_t rows = rowsOfBlock(block, subject.ImageHeight, kBlockRows);
        const bool read = readBlockRows(
            ahead, block, rows, [&] { return observer.cancelRequested(); },
            [&](std::size_t r) {
                const std::span<const S> subjectRow = ahead.samples<S>(0);
                std::copy(subjectRow.begin(), subjectRow.end(), inBlock.begin() + std::ptrdiff_t(r * perRow));
                cardRows.read(block + std::int64_t(r), r);
            });
        if (!read)
            return Outcome::Cancelled;
        parts.run([&](std::size_t k) {
            PartFigures& part = partFigures[k];
            part.figures = {};
            part.any = false;
            for (std::size_t r = k; r < rows; r += parts.parts()) {
                std::span<const std::uint16_t> rowBlack;
                const LevelsRow cardRow = cardRows.levels(r, part.scratch, rowBlack);
                const std::span<const S> in = std::span<const S>(inBlock).subspan(r * perRow, perRow);
                const std::span<S> out = std::span<S>(outBlock).subspan(r * perRow, perRow);
                const ReferenceColour* m = colour ? &*colour : nullptr;
                const BlackRow row =
                    light
                        ? equalizeRowAboveBlackInLight<S, SubjectChannels>(in, rowBlack, black != nullptr,
                                                                           cardRow, m, settings.target,
                                                                           calibration.maxGain, curves, out)
                        : equalizeRowAboveBlack<S, SubjectChannels>(in, rowBlack, cardRow, m, settings.target,
                                                                    calibration.maxGain, part.factors, out);
                part.figures.range = widened(part.figures.range, !part.any, row.range);
                part.any = true;
                part.figures.clipped += row.clipped;
                part.figures.capped += row.capped;
            }
        });
        for (const PartFigures& part : partFigures) {
            if (!part.any)
                continue;
            widen(stats, part.figures.range, firstFigures);
            firstFigures = false;
            stats.clipped += part.figures.clipped;
            if (stats.capped)
                *stats.capped += part.figures.capped;
        }
        putBlock<S>(block, rows, outBlock, perRow, swapOut, output, observer);
    }
    return finishedImage(subject, colour.has_value(), stats);
}

// Calls correct.template operator()<S, SubjectChannels>() for the subject's
// sample type and samples a pixel.
template <typename Correct> Outcome forSubjectLayout(const TiffFile& subject, Correct&& correct) {
    const bool four = subject.SamplesPerPixel == 4;
    if (subject.sixteenBit())
        return four ? correct.template operator()<std::uint16_t, 4>()
                    : correct.template operator()<std::uint16_t, 3>();
    return four ? correct.template operator()<std::uint8_t, 4>()
                : correct.template operator()<std::uint8_t, 3>();
}

} // namespace

namespace {

Outcome correctImage(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings, RowSink& output,
                     CorrectionObserver& observer, CorrectionStats& stats) {
    if (settings.calibration)
        return forSubjectLayout(subject, [&]<typename S, int SubjectChannels>() {
            return correctAboveBlack<S, SubjectChannels>(subject, card, settings, output, observer, stats);
        });
    if (settings.light)
        return forSubjectLayout(subject, [&]<typename S, int SubjectChannels>() {
            return correctInLight<S, SubjectChannels>(subject, card, settings, output, observer, stats);
        });
    if (settings.smoothRadius <= 0)
        return forSubjectLayout(subject, [&]<typename S, int SubjectChannels>() {
            return forCardLayout<S, SubjectChannels>(subject, card, settings, output, observer, stats);
        });
    return forSubjectLayout(subject, [&]<typename S, int SubjectChannels>() {
        return correctSmoothed<S, SubjectChannels>(subject, card, settings, output, observer, stats);
    });
}

} // namespace

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          RowSink& output, CorrectionObserver& observer, CorrectionStats& stats) {
    const Outcome outcome = correctImage(subject, card, settings, output, observer, stats);
    // A greyscale image is corrected as RGB of three equal channels, each
    // with the same factor: a grey sample clipped or capped counts thrice.
    if (outcome == Outcome::Written && subject.Grey) {
        stats.clipped /= 3;
        if (stats.capped)
            *stats.capped /= 3;
    }
    return outcome;
}

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output, CorrectionObserver& observer, CorrectionStats& stats) {
    RowWriter rows(subject, output);
    const Outcome outcome = EqualizeImageDisk(subject, card, settings, rows, observer, stats);
    if (outcome == Outcome::Written) {
        if (const Problem problem = rows.finish())
            throw IoError(problem.message);
    } else {
        rows.writeHeld(); // the rows before a cancel stay in the output
    }
    return outcome;
}

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output, CorrectionObserver& observer) {
    CorrectionStats unused;
    return EqualizeImageDisk(subject, card, settings, output, observer, unused);
}

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, const CorrectionSettings& settings,
                          BinaryStream& output) {
    CorrectionObserver quiet;
    return EqualizeImageDisk(subject, card, settings, output, quiet);
}

} // namespace korvane
