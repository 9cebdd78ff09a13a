#include "StripRows.h"

#include "IoError.h"

#include "base/ByteOrder.h"
#include "base/Messages.h"
#include "base/Predictor.h"

#include <algorithm>
#include <cstring>

namespace korvane {

RowReader::RowReader(const TiffLayout& layout, BinaryStream& stream) : mLayout(layout), mStream(stream) {
    if (layout.compressed())
        stripCompressionOf(layout.Compression, mCompression);
}

RowReader::~RowReader() = default;

void RowReader::corrupt() const { throw CorruptStrip(msg::stripCorrupt(mStrip + 1), mStrip + 1); }

void RowReader::startStrip(std::uint64_t strip) {
    mStrip = strip;
    const std::int64_t perStrip = mLayout.RowsPerStripOrAll();
    mNextRow = std::int64_t(strip) * perStrip;
    mStripEnd = mNextRow + mLayout.RowsInStrip(strip);
    if (strip >= mLayout.stripOffsets.size())
        corrupt();
    mReadAt = mLayout.stripOffsets[strip];
    mLeft = mLayout.stripCounts[strip];
    mDecoder.reset();
    mDecoder = StripDecoder::create(mCompression, [this](std::span<std::uint8_t> buffer) -> std::size_t {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), mLeft));
        if (n == 0)
            return 0;
        mStream.seek(mReadAt);
        mStream.readExact(buffer.first(n));
        mReadAt += n;
        mLeft -= n;
        return n;
    });
}

void RowReader::decodeRow(std::span<std::uint8_t> bytes) {
    if (!mDecoder->next(bytes))
        corrupt();
    if (++mNextRow == mStripEnd && !mDecoder->atEnd())
        corrupt();
}

void RowReader::readStored(std::int64_t row, std::span<std::uint8_t> bytes) {
    if (!mLayout.compressed()) {
        mStream.seek(mLayout.RowOffset(row));
        mStream.readExact(bytes);
        return;
    }
    const std::int64_t perStrip = std::max<std::int64_t>(mLayout.RowsPerStripOrAll(), 1);
    const auto strip = std::uint64_t(row / perStrip);
    if (!mDecoder || strip != mStrip || row < mNextRow)
        startStrip(strip);
    if (mNextRow < row)
        mScratch.resize(bytes.size());
    while (mNextRow < row)
        decodeRow(mScratch);
    decodeRow(bytes);
}

void RowReader::read(std::int64_t row, std::span<std::uint8_t> bytes) {
    readStored(row, bytes);
    if (!mLayout.compressed() || mLayout.Predictor != 2)
        return;
    const auto perPixel = std::size_t(mLayout.SamplesPerPixel);
    if (!mLayout.sixteenBit()) {
        undoHorizontalDifferencing<std::uint8_t>(bytes, perPixel);
        return;
    }
    mWords.resize(bytes.size() / 2);
    std::memcpy(mWords.data(), bytes.data(), mWords.size() * 2);
    const bool swap = mLayout.LittleEndian != nativeLittleEndian();
    if (swap)
        swapBytes(mWords);
    undoHorizontalDifferencing<std::uint16_t>(mWords, perPixel);
    if (swap)
        swapBytes(mWords);
    std::memcpy(bytes.data(), mWords.data(), mWords.size() * 2);
}

void RowReader::read(std::int64_t row, std::span<std::uint16_t> samples) {
    readStored(row, asBytes(samples));
    if (mLayout.LittleEndian != nativeLittleEndian())
        swapBytes(samples);
    if (mLayout.compressed() && mLayout.Predictor == 2)
        undoHorizontalDifferencing<std::uint16_t>(samples, std::size_t(mLayout.SamplesPerPixel));
}

} // namespace korvane

namespace korvane {

namespace {
constexpr std::size_t kCopyChunk = 64 * 1024;
std::uint64_t even(std::uint64_t at) { return at + (at & 1); }
} // namespace

RowWriter::RowWriter(const TiffLayout& layout, BinaryStream& output, std::uint64_t endOfCopy)
    : mLayout(layout), mOutput(output), mAppendAt(even(endOfCopy)) {
    if (!layout.compressed())
        return;
    stripCompressionOf(layout.Compression, mCompression);
    mOffsets = layout.stripOffsets;
    mCounts = layout.stripCounts;
    mDone.assign(layout.stripOffsets.size(), false);
}

RowWriter::~RowWriter() = default;

void RowWriter::zero(std::uint64_t at, std::uint64_t bytes) {
    static const std::uint8_t zeros[kCopyChunk] = {};
    while (bytes > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(bytes, kCopyChunk));
        mOutput.seek(at);
        mOutput.write(std::span<const std::uint8_t>(zeros, n));
        at += n;
        bytes -= n;
    }
}

void RowWriter::put(std::span<const std::uint8_t> bytes) {
    if (!mMoved && mWritten + bytes.size() > mLayout.stripCounts[mStrip]) {
        // The strip outgrew its place: what is written of it moves after the
        // end of the copy, and the rest follows there.
        const std::uint64_t from = mPlace;
        mPlace = mAppendAt;
        mMoved = true;
        mCopy.resize(kCopyChunk);
        for (std::uint64_t done = 0; done < mWritten;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(mWritten - done, kCopyChunk));
            const std::span<std::uint8_t> piece(mCopy.data(), n);
            mOutput.seek(from + done);
            mOutput.readExact(piece);
            mOutput.seek(mPlace + done);
            mOutput.write(piece);
            done += n;
        }
    }
    mOutput.seek(mPlace + mWritten);
    mOutput.write(bytes);
    mWritten += bytes.size();
}

void RowWriter::startStrip(std::uint64_t strip) {
    mStrip = strip;
    mStripEnd = std::int64_t(strip) * mLayout.RowsPerStripOrAll() + mLayout.RowsInStrip(strip);
    mMoved = false;
    mPlace = mLayout.stripOffsets[strip];
    mWritten = 0;
    mEncoder = StripEncoder::create(mCompression, [this](std::span<const std::uint8_t> b) { put(b); });
}

void RowWriter::endStrip() {
    mEncoder->finish();
    mEncoder.reset();
    const std::uint64_t old = mLayout.stripOffsets[mStrip];
    const std::uint64_t oldCount = mLayout.stripCounts[mStrip];
    if (mMoved) {
        zero(old, oldCount);
        mAppendAt = even(mPlace + mWritten);
    } else {
        zero(old + mWritten, oldCount - mWritten);
    }
    mOffsets[mStrip] = mPlace;
    mCounts[mStrip] = mWritten;
    mDone[mStrip] = true;
}

void RowWriter::write(std::int64_t row, std::span<const std::uint8_t> bytes) {
    if (!mLayout.compressed()) {
        mOutput.seek(mLayout.RowOffset(row));
        mOutput.write(bytes);
        return;
    }
    const std::int64_t perStrip = std::max<std::int64_t>(mLayout.RowsPerStripOrAll(), 1);
    if (!mEncoder)
        startStrip(std::uint64_t(row / perStrip));
    std::span<const std::uint8_t> stored = bytes;
    if (mLayout.Predictor == 2) {
        const auto perPixel = std::size_t(mLayout.SamplesPerPixel);
        mRow.assign(bytes.begin(), bytes.end());
        if (!mLayout.sixteenBit()) {
            applyHorizontalDifferencing<std::uint8_t>(mRow, perPixel);
        } else {
            mWords.resize(mRow.size() / 2);
            std::memcpy(mWords.data(), mRow.data(), mWords.size() * 2);
            const bool swap = mLayout.LittleEndian != nativeLittleEndian();
            if (swap)
                swapBytes(mWords);
            applyHorizontalDifferencing<std::uint16_t>(mWords, perPixel);
            if (swap)
                swapBytes(mWords);
            std::memcpy(mRow.data(), mWords.data(), mWords.size() * 2);
        }
        stored = mRow;
    }
    mEncoder->put(stored);
    if (row + 1 == mStripEnd)
        endStrip();
}

void RowWriter::writeTable(const TiffLayout::ArrayEntry& entry, const std::vector<std::uint64_t>& values) {
    const bool little = mLayout.LittleEndian;
    const std::size_t size = entry.type == 3 ? 2 : 4;
    std::vector<std::uint8_t> raw(values.size() * size);
    for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t b = 0; b < size; ++b) {
            const std::size_t shift = 8 * (little ? b : size - 1 - b);
            raw[i * size + b] = std::uint8_t(values[i] >> shift);
        }
    mOutput.seek(entry.valuesAt(little));
    mOutput.write(raw);
}

Problem RowWriter::finish() {
    if (!mLayout.compressed())
        return {};
    if (mEncoder)
        endStrip();
    for (std::uint64_t k = 0; k < mDone.size(); ++k)
        if (!mDone[k]) {
            startStrip(k);
            endStrip();
        }
    const bool shortOffsets = mLayout.offsetsEntry.type == 3;
    const bool shortCounts = mLayout.countsEntry.type == 3;
    for (std::uint64_t k = 0; k < mOffsets.size(); ++k)
        if ((shortOffsets && mOffsets[k] > 0xFFFF) || (shortCounts && mCounts[k] > 0xFFFF))
            return {ProblemCode::StripTableShort, msg::stripTableShort(k + 1)};
    writeTable(mLayout.offsetsEntry, mOffsets);
    writeTable(mLayout.countsEntry, mCounts);
    return {};
}

} // namespace korvane
