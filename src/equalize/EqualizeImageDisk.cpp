#include "Correction.h"

#include "base/Kernels.h"
#include "tiff/RowIo.h"

#include <algorithm>
#include <vector>

namespace korvane {

namespace {

// The I/O loop around the row kernel, for one combination of layouts.
template <typename S, int SubjectChannels, typename W, int CardChannels>
Outcome correctStrip(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                     CorrectionObserver& observer, CorrectionStats& stats) {
    const std::size_t pixels = std::size_t(subject.ImageWidth);
    stats = {};
    // Rows without pixels leave nothing to correct, however many a file claims.
    if (pixels == 0)
        return Outcome::Written;
    std::vector<S> subjectRow(pixels * SubjectChannels);
    std::vector<W> cardRow(pixels * CardChannels);
    std::vector<S> outRow(pixels * SubjectChannels);
    const std::vector<double> factorOf = factorTable<W>(target);
    std::vector<std::uint8_t> sampleTable;
    if constexpr (sizeof(S) == 1 && sizeof(W) == 1)
        sampleTable = sampleTable8(factorOf);
    const bool swapOut = sizeof(S) == 2 && subject.LittleEndian != nativeLittleEndian();
    W darkest = W(~W(0));

    for (std::int64_t i = 0; i < subject.ImageHeight; ++i) {
        // Events are processed only between rows, so asking once per row sees
        // every cancel as soon as asking before each pixel would.
        if (observer.cancelRequested())
            return Outcome::Cancelled;
        // Each image may lie in strips of its own: every row is found anew.
        subject.imagefile->seek(subject.RowOffset(i));
        card.imagefile->seek(card.RowOffset(i));
        readRow(*subject.imagefile, std::span<S>(subjectRow));
        readRow(*card.imagefile, std::span<W>(cardRow));
        if constexpr (sizeof(S) == 1 && sizeof(W) == 1)
            equalizeRow8<SubjectChannels, CardChannels>(subjectRow, cardRow, sampleTable, outRow);
        else
            equalizeRow<S, SubjectChannels, W, CardChannels>(subjectRow, cardRow, factorOf, outRow);
        // Counted before the bytes are put in the file's order.
        stats.clipped += countClipped<S>(subjectRow, outRow);
        darkest = std::min(darkest, darkestGreen<W, CardChannels>(cardRow));

        std::span<const std::uint8_t> bytes;
        if constexpr (sizeof(S) == 1) {
            bytes = outRow;
        } else {
            if (swapOut)
                swapBytes(outRow);
            bytes = asBytes(std::span<const S>(outRow));
        }
        observer.rowCorrected(i, bytes);
        output.seek(subject.RowOffset(i));
        output.write(bytes);
        observer.rowWritten(i);
    }
    if (subject.ImageHeight > 0)
        stats.largestFactor = factorOf[darkest];
    stats.samples = std::uint64_t(pixels) * 3 * std::uint64_t(std::max<std::int64_t>(subject.ImageHeight, 0));
    return Outcome::Written;
}

template <typename S, int SubjectChannels>
Outcome forCardLayout(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                      CorrectionObserver& observer, CorrectionStats& stats) {
    const bool four = card.SamplesPerPixel == 4;
    if (card.sixteenBit())
        return four ? correctStrip<S, SubjectChannels, std::uint16_t, 4>(subject, card, target, output,
                                                                         observer, stats)
                    : correctStrip<S, SubjectChannels, std::uint16_t, 3>(subject, card, target, output,
                                                                         observer, stats);
    return four ? correctStrip<S, SubjectChannels, std::uint8_t, 4>(subject, card, target, output, observer,
                                                                    stats)
                : correctStrip<S, SubjectChannels, std::uint8_t, 3>(subject, card, target, output, observer,
                                                                    stats);
}

} // namespace

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                          CorrectionObserver& observer, CorrectionStats& stats) {
    card.imagefile->setLittleEndian(card.LittleEndian);
    subject.imagefile->setLittleEndian(subject.LittleEndian);

    const bool four = subject.SamplesPerPixel == 4;
    if (subject.sixteenBit())
        return four ? forCardLayout<std::uint16_t, 4>(subject, card, target, output, observer, stats)
                    : forCardLayout<std::uint16_t, 3>(subject, card, target, output, observer, stats);
    return four ? forCardLayout<std::uint8_t, 4>(subject, card, target, output, observer, stats)
                : forCardLayout<std::uint8_t, 3>(subject, card, target, output, observer, stats);
}

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                          CorrectionObserver& observer) {
    CorrectionStats unused;
    return EqualizeImageDisk(subject, card, target, output, observer, unused);
}

Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output) {
    CorrectionObserver quiet;
    return EqualizeImageDisk(subject, card, target, output, quiet);
}

} // namespace korvane
