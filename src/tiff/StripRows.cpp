/*
 * Reads and writes the rows of TIFF strips, plain or compressed, handling the predictor and the
 * file's byte order. RowReader seeks to a plain row, or decodes a compressed strip up to the row
 * and keeps the decoder for those that follow. RowWriter updates a copy of the source in place:
 * plain rows are gathered into runs, while compressed strips are encoded by worker threads or
 * streamed through put. A strip that fits its old place stays there and a larger one goes to the
 * end. finish must follow the last row, since it writes what is held and both strip tables.
 */
#include "StripRows.h"

#include "IoError.h"
#include "Threads.h"

#include "base/ByteOrder.h"
#include "base/Messages.h"
#include "base/Predictor.h"

#include <algorithm>
#include <cstring>

namespace korvane {

RowReader::RowReader(TiffFile& file) : RowReader(file, *file.imagefile) {}

RowReader::RowReader(const TiffLayout& layout, BinaryStream& stream) : mLayout(layout), mStream(stream) {
    if (layout.compressed())
        stripCompressionOf(layout.Compression, mCompression);
}

RowReader::~RowReader() = default;

// Strips count from 0 in mStrip and from 1 in the error, so mStrip must be set before this is
// called.
void RowReader::corrupt() const { throw CorruptStrip(msg::stripCorrupt(mStrip + 1), mStrip + 1); }

// Makes ready to decode the strip from its first row. From here on mNextRow is the row the decoder
// gives next, and mStripEnd the row after the strip's last.
void RowReader::startStrip(std::uint64_t strip) {
    mStrip = strip;
    const std::int64_t perStrip = mLayout.RowsPerStripOrAll();
    mNextRow = std::int64_t(strip) * perStrip;
    mStripEnd = mNextRow + mLayout.RowsInStrip(strip);
    if (strip >= mLayout.stripOffsets.size())
        corrupt();
    mReadAt = mLayout.stripOffsets[strip];
    mLeft = mLayout.stripCounts[strip];
    // Dropped first, so that if create throws, no decoder of the old strip is left and the next
    // read starts its strip anew.
    mDecoder.reset();
    // The source captures this, so the reader must stay where it is while the decoder lives. It
    // seeks on each call, as the stream may have been moved in between, and returns 0 once the
    // strip's stored bytes are used up.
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
    // With the last row the data must end too; a strip that decodes to more than its rows counts
    // as corrupt.
    if (++mNextRow == mStripEnd && !mDecoder->atEnd())
        corrupt();
}

// Gets a row as stored, with the predictor still applied and in the file's byte order. With 16
// rows a strip, row 37 is in strip 2: decoding starts at row 32, rows 32 to 36 go to mScratch, and
// row 37 to bytes.
void RowReader::readStored(std::int64_t row, std::span<std::uint8_t> bytes) {
    if (!mLayout.compressed()) {
        mStream.seek(mLayout.RowOffset(row));
        mStream.readExact(bytes);
        return;
    }
    const std::int64_t perStrip = std::max<std::int64_t>(mLayout.RowsPerStripOrAll(), 1);
    const auto strip = std::uint64_t(row / perStrip);
    // A strip decodes only forwards, so going back to an earlier row starts it again from its
    // first one. Reading rows in order decodes each of them once.
    if (!mDecoder || strip != mStrip || row < mNextRow)
        startStrip(strip);
    if (mNextRow < row)
        mScratch.resize(bytes.size());
    while (mNextRow < row)
        decodeRow(mScratch);
    decodeRow(bytes);
}

// Leaves 16-bit samples in the file's byte order, unlike the overload for std::uint16_t, which
// gives the machine's.
void RowReader::read(std::int64_t row, std::span<std::uint8_t> bytes) {
    readStored(row, bytes);
    if (!mLayout.compressed() || mLayout.Predictor != 2)
        return;
    const auto perPixel = std::size_t(mLayout.SamplesPerPixel);
    if (!mLayout.sixteenBit()) {
        undoHorizontalDifferencing<std::uint8_t>(bytes, perPixel);
        return;
    }
    // The differences are sums with carries between the two bytes, so they are undone on words in
    // the machine's order and swapped back afterwards. The copy also spares bytes from having to
    // be aligned for 16-bit access.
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
    // The swap comes before the predictor, which must add numbers in the machine's order.
    if (mLayout.LittleEndian != nativeLittleEndian())
        swapBytes(samples);
    if (mLayout.compressed() && mLayout.Predictor == 2)
        undoHorizontalDifferencing<std::uint16_t>(samples, std::size_t(mLayout.SamplesPerPixel));
}

// Reads as many whole rows as bytes has room for; a remainder shorter than a row is left alone.
void RowReader::readRows(std::int64_t first, std::span<std::uint8_t> bytes) {
    const auto perRow = std::size_t(mLayout.BytesPerRow);
    const std::size_t count = perRow == 0 ? 0 : bytes.size() / perRow;
    if (mLayout.compressed()) {
        for (std::size_t k = 0; k < count; ++k)
            read(first + std::int64_t(k), bytes.subspan(k * perRow, perRow));
        return;
    }
    // Runs of rows that lie one after another, each read at once.
    for (std::size_t k = 0; k < count;) {
        // With rows of 100 bytes at 1000, 1100, 1200 and 5000, the first three make one read of
        // 300 bytes and the fourth a read of its own.
        const std::uint64_t at = mLayout.RowOffset(first + std::int64_t(k));
        std::size_t run = 1;
        while (k + run < count && mLayout.RowOffset(first + std::int64_t(k + run)) == at + run * perRow)
            ++run;
        mStream.seek(at);
        mStream.readExact(bytes.subspan(k * perRow, run * perRow));
        k += run;
    }
}

// Compressed rows come out of read already in the machine's order, so only the plain ones are
// swapped here, all at once.
void RowReader::readRows(std::int64_t first, std::span<std::uint16_t> samples) {
    if (mLayout.compressed()) {
        const std::size_t perRow = std::size_t(mLayout.BytesPerRow) / 2;
        for (std::size_t k = 0; perRow > 0 && k + perRow <= samples.size(); k += perRow)
            read(first + std::int64_t(k / perRow), samples.subspan(k, perRow));
        return;
    }
    readRows(first, asBytes(samples));
    if (mLayout.LittleEndian != nativeLittleEndian())
        swapBytes(samples);
}

} // namespace korvane

namespace korvane {

namespace {
constexpr std::size_t kCopyChunk = 64 * 1024;
// Rounds up to an even offset, where TIFF wants its data to begin: 7 becomes 8, and 8 stays.
std::uint64_t even(std::uint64_t at) { return at + (at & 1); }
} // namespace

// A strip on its way through a worker. mPending owns it and mQueue only points to it; the worker
// has raw and encoded to itself until it sets done under mLock.
struct RowWriter::Pending {
    std::uint64_t strip = 0;
    std::vector<std::uint8_t> raw;     // the strip's rows as stored, predictor applied
    std::vector<std::uint8_t> encoded; // once done
    bool done = false;
    std::exception_ptr error;
};

// The output must already hold a copy of source: the strips' old places come from the source's
// tables, and strips that outgrow them are added after its size.
RowWriter::RowWriter(const TiffFile& source, BinaryStream& output)
    : mLayout(source), mOutput(output), mAppendAt(even(source.imagefile->size())) {
    const TiffLayout& layout = source;
    if (!layout.compressed())
        return;
    stripCompressionOf(layout.Compression, mCompression);
    mOffsets = layout.stripOffsets;
    mCounts = layout.stripCounts;
    mDone.assign(layout.stripOffsets.size(), false);
    // One strip a core in flight; one strip needs no worker.
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    mMostInFlight = cores;
    if (layout.stripOffsets.size() > 1)
        for (std::size_t k = 0; k < cores; ++k) {
            // Fewer threads than cores will do. With none at all, startStrip streams the strips
            // instead of gathering them.
            std::thread worker = tryStartThread([this] { encodeLoop(); });
            if (!worker.joinable())
                break;
            mWorkers.push_back(std::move(worker));
        }
}

RowWriter::~RowWriter() { stopWorkers(); }

// Workers leave without emptying the queue, so strips still wanted must be placed before this.
// Joining them keeps the Pending objects alive as long as a worker may write to them. A second
// call finds no workers and does nothing.
void RowWriter::stopWorkers() noexcept {
    {
        const std::lock_guard<std::mutex> hold(mLock);
        mStopping = true;
    }
    mChanged.notify_all();
    for (std::thread& worker : mWorkers)
        if (worker.joinable())
            worker.join();
    mWorkers.clear();
}

namespace {
// Encodes into memory only, so that workers do not touch the output stream.
void encodeStrip(StripCompression compression, const std::vector<std::uint8_t>& raw,
                 std::vector<std::uint8_t>& encoded) {
    auto encoder = StripEncoder::create(compression, [&](std::span<const std::uint8_t> b) {
        encoded.insert(encoded.end(), b.begin(), b.end());
    });
    encoder->put(raw);
    encoder->finish();
}
} // namespace

// Takes strips in turn and encodes them outside the lock. An exception is kept in the job, as one
// that left the thread would end the program; placeOldest throws it again on the writer's side.
// Once done is set the job may be destroyed, so it is not used after that.
void RowWriter::encodeLoop() {
    for (;;) {
        Pending* job = nullptr;
        {
            std::unique_lock<std::mutex> hold(mLock);
            mChanged.wait(hold, [&] { return mStopping || !mQueue.empty(); });
            if (mStopping)
                return;
            job = mQueue.front();
            mQueue.pop_front();
        }
        std::exception_ptr error;
        try {
            encodeStrip(mCompression, job->raw, job->encoded);
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> hold(mLock);
            job->raw = {};
            job->error = error;
            job->done = true;
        }
        // Idle workers and the writer wait on the same condition, so waking just one could wake
        // the wrong one.
        mChanged.notify_all();
    }
}

// Hands the gathered strip to the workers, then waits while too many are in flight, which bounds
// the memory: with 4 cores, a fifth strip makes the writer place the first.
void RowWriter::submit() {
    auto job = std::make_unique<Pending>();
    job->strip = mStrip;
    job->raw = std::move(mGathered);
    mGathered = {};
    if (mWorkers.empty()) {
        encodeStrip(mCompression, job->raw, job->encoded);
        job->done = true;
    } else {
        const std::lock_guard<std::mutex> hold(mLock);
        mQueue.push_back(job.get());
    }
    mPending.push_back(std::move(job));
    mChanged.notify_all();
    while (mPending.size() > mMostInFlight)
        placeOldest();
}

// Places strips in the order they were submitted, whichever worker finishes first, so the layout
// does not depend on timing. Only this side writes to the output.
void RowWriter::placeOldest() {
    Pending& job = *mPending.front();
    {
        std::unique_lock<std::mutex> hold(mLock);
        mChanged.wait(hold, [&] { return job.done; });
    }
    if (job.error)
        std::rethrow_exception(job.error);
    const std::uint64_t k = job.strip;
    const std::uint64_t old = mLayout.stripOffsets[k];
    const std::uint64_t oldCount = mLayout.stripCounts[k];
    const std::uint64_t size = job.encoded.size();
    // A strip of 500 bytes at 1000 that now takes 420 stays there, and 1420 to 1499 are zeroed. If
    // it takes 620 and the file ends at 9001, it goes to 9002, its old 500 bytes are zeroed, and
    // the next free place is 9622.
    if (size <= oldCount) {
        mOutput.seek(old);
        mOutput.write(job.encoded);
        zero(old + size, oldCount - size);
        mOffsets[k] = old;
    } else {
        zero(old, oldCount);
        mOffsets[k] = mAppendAt;
        mOutput.seek(mAppendAt);
        mOutput.write(job.encoded);
        mAppendAt = even(mAppendAt + size);
    }
    mCounts[k] = size;
    mDone[k] = true;
    // This destroys job, so it comes last.
    mPending.pop_front();
}

void RowWriter::placeAll() {
    while (!mPending.empty())
        placeOldest();
}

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

// The sink of a streamed strip, whose final size is not known yet. With a place of 500 bytes and
// 300 written, a piece of 300 more does not fit: the 300 are copied to the end and the new piece
// follows them.
void RowWriter::put(std::span<const std::uint8_t> bytes) {
    if (!mMoved && mWritten + bytes.size() > mLayout.stripCounts[mStrip]) {
        // The strip outgrew its place: what is written of it moves after the
        // end of the copy, and the rest follows there.
        const std::uint64_t from = mPlace;
        // mAppendAt itself moves on only in endStrip, so no other strip may be appended before
        // then.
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

// Chooses between gathering the strip for a worker and streaming it. With 16 rows a strip and 8 in
// strip 2, mStripEnd is 2 * 16 + 8 = 40.
void RowWriter::startStrip(std::uint64_t strip) {
    mStrip = strip;
    mStripEnd = std::int64_t(strip) * mLayout.RowsPerStripOrAll() + mLayout.RowsInStrip(strip);
    const std::uint64_t raw = std::uint64_t(mLayout.RowsInStrip(strip)) * std::uint64_t(mLayout.BytesPerRow);
    mGathering = raw <= kStripInMemory && !mWorkers.empty();
    if (mGathering) {
        mGathered.clear();
        mGathered.reserve(std::size_t(raw));
        return;
    }
    // A streamed strip is placed at once: the strips before it go first.
    placeAll();
    mMoved = false;
    mPlace = mLayout.stripOffsets[strip];
    mWritten = 0;
    mEncoder = StripEncoder::create(mCompression, [this](std::span<const std::uint8_t> b) { put(b); });
}

void RowWriter::endStrip() {
    // Must come first: the encoder's last bytes still go through put and may make the strip move.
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

// Compressed rows must come in order from the first of their strip: the row that opens a strip
// selects it, and the one before mStripEnd closes it.
void RowWriter::write(std::int64_t row, std::span<const std::uint8_t> bytes) {
    if (!mLayout.compressed()) {
        // Rows that follow one another in the file go out together, a few
        // hundred kilobytes a system call rather than one row.
        const std::uint64_t at = mLayout.RowOffset(row);
        // A row that does not continue the run, or would make it too long, sends the held rows out
        // first.
        if (!mRun.empty() && (at != mRunAt + mRun.size() || mRun.size() + bytes.size() > kRunBytes))
            writeHeld();
        if (bytes.size() >= kRunBytes) {
            mOutput.seek(at);
            mOutput.write(bytes);
            return;
        }
        if (mRun.empty())
            mRunAt = at;
        mRun.insert(mRun.end(), bytes.begin(), bytes.end());
        return;
    }
    const std::int64_t perStrip = std::max<std::int64_t>(mLayout.RowsPerStripOrAll(), 1);
    if (!mEncoder && !mGathering)
        startStrip(std::uint64_t(row / perStrip));
    std::span<const std::uint8_t> stored = bytes;
    if (mLayout.Predictor == 2) {
        const auto perPixel = std::size_t(mLayout.SamplesPerPixel);
        // The differences are taken on a copy, as the caller's row is const; 16-bit samples are
        // brought to the machine's order for it and back to the file's.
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
    if (mGathering) {
        mGathered.insert(mGathered.end(), stored.begin(), stored.end());
        if (row + 1 == mStripEnd) {
            // Cleared before submit, so that the next row opens a new strip.
            mGathering = false;
            submit();
        }
        return;
    }
    mEncoder->put(stored);
    if (row + 1 == mStripEnd)
        endStrip();
}

// Overwrites the table where it stands, with as many values as the source had. Type 3 is TIFF's
// 16-bit SHORT: 0x1234 is stored as 34 12 in a little-endian file and as 12 34 in a big-endian
// one.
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

void RowWriter::writeHeld() {
    if (mRun.empty())
        return;
    mOutput.seek(mRunAt);
    mOutput.write(mRun);
    mRun.clear();
}

Problem RowWriter::finish() {
    if (!mLayout.compressed()) {
        writeHeld();
        return {};
    }
    if (mEncoder)
        endStrip();
    // The workers must still be running here: a stopped one leaves queued strips undone, and
    // placeOldest would wait for them without end.
    placeAll();
    stopWorkers();
    for (std::uint64_t k = 0; k < mDone.size(); ++k)
        if (!mDone[k]) {
            // Strips not placed so far get an empty stream. With the workers gone startStrip does
            // not gather, so endStrip finds the encoder it needs.
            startStrip(k);
            endStrip();
        }
    const bool shortOffsets = mLayout.offsetsEntry.type == 3;
    const bool shortCounts = mLayout.countsEntry.type == 3;
    // Checked before either table is written: a strip moved to 70000 does not fit a 16-bit offset,
    // which ends at 65535.
    for (std::uint64_t k = 0; k < mOffsets.size(); ++k)
        if ((shortOffsets && mOffsets[k] > 0xFFFF) || (shortCounts && mCounts[k] > 0xFFFF))
            return {ProblemCode::StripTableShort, msg::stripTableShort(k + 1)};
    writeTable(mLayout.offsetsEntry, mOffsets);
    writeTable(mLayout.countsEntry, mCounts);
    return {};
}

} // namespace korvane
