/*
 * Turns TIFF strips and tiles into rows of pixels, and corrected rows back into strips and tiles
 * of a copy. Reading is pulled by the caller: a row opens a decoder on the piece holding it, the
 * decoder fetches compressed bytes through a callback, then predictor, byte order and grey are
 * undone. Writing collects rows into runs, strips or bands of tiles. Worker threads encode, the
 * caller's thread places their results oldest first, and a separate thread may write uncompressed
 * runs. For compressed images finish() comes last, since it rewrites the offset and count tables.
 */
#include "StripRows.h"

#include "Faults.h"
#include "FileOps.h"
#include "IoError.h"
#include "Threads.h"

#include "base/ByteOrder.h"
#include "base/Messages.h"
#include "base/Predictor.h"

#include <algorithm>
#include <cstring>

namespace korvane {

// Dereferences the file's own stream, so the file must be open before a reader is made on it.
RowReader::RowReader(TiffFile& file) : RowReader(file, *file.imagefile) {}

RowReader::RowReader(const TiffLayout& layout, BinaryStream& stream) : mLayout(layout), mStream(stream) {
    if (layout.compressed())
        stripCompressionOf(layout.Compression, mCompression);
}

RowReader::~RowReader() = default;

// Names the piece last set in mStrip, counted from 1 in both the message and the exception, so
// mStrip has to be set before anything that can fail.
void RowReader::corrupt() const {
    throw CorruptStrip(mLayout.tiled() ? msg::tileCorrupt(mStrip + 1) : msg::stripCorrupt(mStrip + 1),
                       mStrip + 1);
}

void RowReader::startStrip(std::uint64_t strip) {
    // With 8 rows a strip, strip 2 starts with mNextRow at 16, and mStripEnd is 24, or less when
    // the last strip is short.
    const std::int64_t perStrip = mLayout.RowsPerStripOrAll();
    mNextRow = std::int64_t(strip) * perStrip;
    mStripEnd = mNextRow + mLayout.RowsInStrip(strip);
    openDecoder(strip);
}

// A decoder of strip or tile `piece`'s compressed bytes.
void RowReader::openDecoder(std::uint64_t piece) {
    // Set before the range check so that corrupt() names the piece asked for rather than the one
    // before it.
    mStrip = piece;
    if (piece >= mLayout.stripOffsets.size())
        corrupt();
    mReadAt = mLayout.stripOffsets[piece];
    mLeft = mLayout.stripCounts[piece];
    // The old decoder goes before the new one is made, so two codec states are never held at once.
    // If creation throws, the null decoder makes readStored() start the strip afresh.
    mDecoder.reset();
    mDecoder = StripDecoder::create(mCompression, [this](std::span<std::uint8_t> buffer) -> std::size_t {
        // Never reads past the piece's own byte count, even when the decoder offers a larger
        // buffer. Once mLeft is 0 it returns 0, which is how the decoder learns that its input has
        // ended.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(buffer.size(), mLeft));
        if (n == 0)
            return 0;
        // The place is kept in mReadAt and sought on each call, so decoding does not depend on
        // where the stream was left between rows.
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
    // Only the strip's last row is followed by the end check: data that still goes on after it is
    // as corrupt as data that ran out early.
    if (++mNextRow == mStripEnd && !mDecoder->atEnd())
        corrupt();
}

void RowReader::readStored(std::int64_t row, std::span<std::uint8_t> bytes) {
    if (!mLayout.compressed()) {
        mStream.seek(mLayout.RowOffset(row));
        mStream.readExact(bytes);
        return;
    }
    // At least 1, because the row is divided by it on the next line.
    const std::int64_t perStrip = std::max<std::int64_t>(mLayout.RowsPerStripOrAll(), 1);
    const auto strip = std::uint64_t(row / perStrip);
    // A decoder only goes forward. After row 5 mNextRow is 6, so asking for row 3 opens the strip
    // again, drops rows 0 to 2 and then decodes row 3; asking for row 9 of the same strip drops 6
    // to 8.
    if (!mDecoder || strip != mStrip || row < mNextRow)
        startStrip(strip);
    if (mNextRow < row)
        mScratch.resize(bytes.size());
    // Skipped rows must still be decoded, as the compressed stream has no entry point inside a
    // strip. They go to mScratch, which is sized only when there are rows to drop.
    while (mNextRow < row)
        decodeRow(mScratch);
    decodeRow(bytes);
}

// Fills bytes one tile row at a time, because the predictor starts again at the left edge of every
// tile row. It leaves mNextRow and mStripEnd alone, which belong to reading by strips.
void RowReader::readTile(std::uint64_t tile, std::span<std::uint8_t> bytes) {
    if (!mLayout.compressed()) {
        mStrip = tile;
        mStream.seek(mLayout.stripOffsets[tile]);
        mStream.readExact(bytes);
        return;
    }
    openDecoder(tile);
    const auto perRow = std::size_t(mLayout.BytesPerTileRow());
    for (std::size_t at = 0; at + perRow <= bytes.size(); at += perRow) {
        const std::span<std::uint8_t> row = bytes.subspan(at, perRow);
        if (!mDecoder->next(row))
            corrupt();
        undoPredictor(row);
    }
    if (!mDecoder->atEnd())
        corrupt();
    mDecoder.reset();
}

void RowReader::readTiled(std::int64_t row, std::span<std::uint8_t> bytes) {
    const auto tileLength = std::uint64_t(mLayout.TileLength);
    // With tiles 256 rows long, row 300 lies in band 1, at row 44 of its tiles.
    const std::uint64_t band = std::uint64_t(row) / tileLength;
    const std::uint64_t across = mLayout.TilesAcross();
    const auto tileBytes = std::size_t(mLayout.BytesPerTile());
    if (band != mBandIndex) {
        // Marked as holding no band while the tiles are read. If one of them throws, the
        // half-filled buffer is not taken for a good band at the next call.
        mBandIndex = ~std::uint64_t(0);
        mBand.resize(std::size_t(across) * tileBytes);
        for (std::uint64_t t = 0; t < across; ++t)
            readTile(band * across + t,
                     std::span<std::uint8_t>(mBand).subspan(std::size_t(t) * tileBytes, tileBytes));
        mBandIndex = band;
    }
    // Each tile's part of the row, its padding beyond the image left out.
    const auto pixel = std::size_t(mLayout.StoredBytesPerPixel);
    const auto tileWidth = std::size_t(mLayout.TileWidth);
    const std::size_t inTile = std::size_t(std::uint64_t(row) % tileLength) * tileWidth * pixel;
    const auto width = std::size_t(mLayout.ImageWidth);
    for (std::size_t t = 0; t < across; ++t) {
        const std::size_t x = t * tileWidth;
        // The last tile gives only what the image needs. An image 600 pixels wide with tiles of
        // 256 takes 256, 256 and then 600 - 512 = 88 pixels.
        const std::size_t n = std::min(tileWidth, width - x) * pixel;
        std::memcpy(bytes.data() + x * pixel, mBand.data() + t * tileBytes + inTile, n);
    }
}

void RowReader::undoPredictor(std::span<std::uint8_t> bytes) {
    // Uncompressed data is left as it is, whatever its Predictor field holds, so readFileRow() can
    // call this for every row of a strip.
    if (!mLayout.compressed() || mLayout.Predictor != 2)
        return;
    const auto perPixel = std::size_t(mLayout.StoredSamples);
    if (!mLayout.sixteenBit()) {
        // Each sample is added to the same sample of the pixel before it, modulo 256. With one
        // sample a pixel, stored 10, 5, 250 become 10, 15, 9, as 15 + 250 = 265 wraps to 9.
        undoHorizontalDifferencing<std::uint8_t>(bytes, perPixel);
        return;
    }
    // 16-bit sums carry from one byte into the other, so they need the machine's byte order. The
    // words are copied out, which also spares any need for bytes to be aligned, and swapped back
    // at the end because callers expect the file's order.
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

namespace {

// A greyscale row as RGB: each pixel's grey three times, its alpha after
// them, sample by sample in the file's byte order.
void greyAsRgb(std::span<const std::uint8_t> stored, std::size_t storedSamples, std::size_t sampleBytes,
               std::span<std::uint8_t> row) {
    const std::size_t storedPixel = storedSamples * sampleBytes;
    // Two more samples than stored, with or without alpha: grey alone goes from 1 sample to 3,
    // grey with alpha from 2 to 4.
    const std::size_t pixel = (storedSamples + 2) * sampleBytes;
    const std::size_t pixels = storedPixel == 0 ? 0 : stored.size() / storedPixel;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* in = stored.data() + p * storedPixel;
        std::uint8_t* out = row.data() + p * pixel;
        for (std::size_t c = 0; c < 3; ++c)
            std::memcpy(out + c * sampleBytes, in, sampleBytes);
        if (storedSamples == 2)
            std::memcpy(out + 3 * sampleBytes, in + sampleBytes, sampleBytes);
    }
}

// The row a greyscale image stores from one read as RGB: the green is its
// grey, the alpha after it its alpha.
void rgbAsGrey(std::span<const std::uint8_t> row, std::size_t storedSamples, std::size_t sampleBytes,
               std::span<std::uint8_t> stored) {
    const std::size_t storedPixel = storedSamples * sampleBytes;
    const std::size_t pixel = (storedSamples + 2) * sampleBytes;
    // The count comes from the output here, so row must hold at least that many pixels of
    // storedSamples + 2 samples.
    const std::size_t pixels = storedPixel == 0 ? 0 : stored.size() / storedPixel;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* in = row.data() + p * pixel;
        std::uint8_t* out = stored.data() + p * storedPixel;
        std::memcpy(out, in + sampleBytes, sampleBytes);
        if (storedSamples == 2)
            std::memcpy(out + sampleBytes, in + 3 * sampleBytes, sampleBytes);
    }
}

} // namespace

void RowReader::readFileRow(std::int64_t row, std::span<std::uint8_t> bytes) {
    if (mLayout.tiled()) {
        // Tiles come back with their predictor undone tile by tile; undoing it again across the
        // whole row would add samples over tile borders and spoil them.
        readTiled(row, bytes);
        return;
    }
    readStored(row, bytes);
    undoPredictor(bytes);
}

void RowReader::read(std::int64_t row, std::span<std::uint8_t> bytes) {
    if (!mLayout.Grey) {
        readFileRow(row, bytes);
        return;
    }
    // The stored row is narrower than the RGB row, so it is read into a buffer of its own and
    // widened into bytes afterwards.
    mStoredRow.resize(std::size_t(mLayout.StoredBytesPerRow));
    readFileRow(row, mStoredRow);
    greyAsRgb(mStoredRow, std::size_t(mLayout.StoredSamples), std::size_t(mLayout.BitsPerSample / 8), bytes);
}

void RowReader::read(std::int64_t row, std::span<std::uint16_t> samples) {
    if (mLayout.Grey) {
        // The byte overload leaves samples in the file's order, since greyAsRgb() moves them
        // without looking inside; one swap at the end is enough.
        read(row, asBytes(samples));
        if (mLayout.LittleEndian != nativeLittleEndian())
            swapBytes(samples);
        return;
    }
    if (mLayout.tiled()) {
        readTiled(row, asBytes(samples));
        if (mLayout.LittleEndian != nativeLittleEndian())
            swapBytes(samples);
        return;
    }
    // Calls readStored() rather than the byte overload so that the samples are swapped once and
    // the differences undone in place. The swap has to come first, as the sums need the machine's
    // order.
    readStored(row, asBytes(samples));
    if (mLayout.LittleEndian != nativeLittleEndian())
        swapBytes(samples);
    if (mLayout.compressed() && mLayout.Predictor == 2)
        undoHorizontalDifferencing<std::uint16_t>(samples, std::size_t(mLayout.SamplesPerPixel));
}

void RowReader::readRows(std::int64_t first, std::span<std::uint8_t> bytes) {
    const auto perRow = std::size_t(mLayout.BytesPerRow);
    // Whole rows only: bytes left over after the last full row are not touched, and a row size of
    // 0 gives no rows rather than a division by zero.
    const std::size_t count = perRow == 0 ? 0 : bytes.size() / perRow;
    if (mLayout.compressed() || mLayout.tiled() || mLayout.Grey) {
        for (std::size_t k = 0; k < count; ++k)
            read(first + std::int64_t(k), bytes.subspan(k * perRow, perRow));
        return;
    }
    // Runs of rows that lie one after another, each read at once.
    for (std::size_t k = 0; k < count;) {
        const std::uint64_t at = mLayout.RowOffset(first + std::int64_t(k));
        std::size_t run = 1;
        // For rows of 100 bytes at 1000, 1100, 1200 and 5000, the run grows to 3, stops because
        // 5000 is not 1300, and one read of 300 bytes replaces three. The fourth row starts the
        // next run.
        while (k + run < count && mLayout.RowOffset(first + std::int64_t(k + run)) == at + run * perRow)
            ++run;
        mStream.seek(at);
        mStream.readExact(bytes.subspan(k * perRow, run * perRow));
        k += run;
    }
}

void RowReader::readRows(std::int64_t first, std::span<std::uint16_t> samples) {
    if (mLayout.compressed() || mLayout.tiled() || mLayout.Grey) {
        // Counted in samples, not bytes, because it steps through a span of 16-bit values.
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
// Rounds an odd offset up, 101 to 102, and leaves an even one alone, so appended strips start on
// even offsets.
std::uint64_t even(std::uint64_t at) { return at + (at & 1); }
} // namespace

// One gathered strip or tile on its way to the file. mPending owns it and mQueue only points to
// it. A worker may use raw and encoded without the lock until it sets done under mLock; after that
// the caller's thread has it alone.
struct RowWriter::Pending {
    std::uint64_t strip = 0;
    std::vector<std::uint8_t> raw;     // the strip's rows as stored, predictor applied
    std::vector<std::uint8_t> encoded; // once done
    bool done = false;
    std::exception_ptr error;
};

RowWriter::RowWriter(const TiffFile& source, BinaryStream& output)
    : mLayout(source), mOutput(output), mSource(*source.imagefile),
      mAppendAt(even(source.imagefile->size())) {
    const TiffLayout& layout = source;
    if (layout.tiled()) {
        mDone.assign(layout.stripOffsets.size(), false);
        // The subject's edge tiles give the padding of the copy's.
        const bool padded =
            layout.ImageWidth % layout.TileWidth != 0 || layout.ImageHeight % layout.TileLength != 0;
        if (padded) {
            // A second stream on the source, so that reading edge tiles does not move the position
            // of the source's own. Its byte order is set here to match the layout.
            mSourceStream = mSource.duplicate();
            mSourceStream->setLittleEndian(layout.LittleEndian);
            mSourceTiles = std::make_unique<RowReader>(layout, *mSourceStream);
        }
    }
    if (!layout.compressed()) {
        // Without a thread of its own the runs are written here, as they come.
        if (!layout.tiled())
            mWriter = tryStartThread([this] { writeLoop(); });
        return;
    }
    stripCompressionOf(layout.Compression, mCompression);
    // The tables start as the subject's and change only where a strip is placed, so the entry of a
    // tile that is never rewritten still points at its data.
    mOffsets = layout.stripOffsets;
    mCounts = layout.stripCounts;
    mDone.assign(layout.stripOffsets.size(), false);
    // One strip a core in flight; one strip needs no worker. Tiles are
    // small, and a row of them is handed over at once: a row of tiles may
    // be in flight while the next is gathered.
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    mMostInFlight = layout.tiled() ? std::max<std::size_t>(cores, std::size_t(layout.TilesAcross())) : cores;
    if (layout.stripOffsets.size() > 1)
        for (std::size_t k = 0; k < cores; ++k) {
            std::thread worker = tryStartThread([this] { encodeLoop(); });
            // A thread that could not be started ends the loop, and the writer goes on with those
            // it has. With none at all, submit() encodes on the caller's thread.
            if (!worker.joinable())
                break;
            mWorkers.push_back(std::move(worker));
        }
}

// Both kinds of thread use this object's members, and destroying a std::thread that is still
// joinable ends the program, so all are joined before any member goes.
RowWriter::~RowWriter() {
    stopWriting();
    stopWorkers();
}

void RowWriter::stopWriting() noexcept {
    if (!mWriter.joinable())
        return;
    {
        // A copy given up needs none of the runs still waiting.
        const std::lock_guard<std::mutex> hold(mWriteLock);
        mWriterStopping = true;
        // The front run stays because the thread may be writing from it with the lock released.
        // Removing from the back of a deque leaves references to its other elements valid.
        while (mRuns.size() > 1)
            mRuns.pop_back();
    }
    mWriteChanged.notify_all();
    mWriter.join();
}

void RowWriter::writeLoop() {
    std::unique_lock<std::mutex> hold(mWriteLock);
    for (;;) {
        mWriteChanged.wait(hold, [&] { return mWriterStopping || !mRuns.empty(); });
        // An empty queue after the wait means the writer is stopping. Runs still queued are dealt
        // with first, so a stop does not cut off the one in progress.
        if (mRuns.empty())
            return;
        Run& run = mRuns.front();
        if (!mWriteError) {
            // The lock is released for the slow write so that the caller can queue more. The
            // reference to run stays valid, as only this thread removes the front and adding at
            // the back of a deque does not move elements.
            hold.unlock();
            std::exception_ptr error;
            try {
                mOutput.seek(run.at);
                mOutput.write(run.bytes);
            } catch (...) {
                error = std::current_exception();
            }
            hold.lock();
            mWriteError = error;
        }
        // Clearing a vector keeps its capacity, so the buffer can return to sendRun() and be
        // filled again without a new allocation.
        run.bytes.clear();
        mSpares.push_back(std::move(run.bytes));
        // Removed only after the write, which lets waitForRuns() take an empty queue to mean that
        // nothing is still being written.
        mRuns.pop_front();
        mWriteChanged.notify_all();
    }
}

// Hands the run gathered so far to the writing thread, waiting while it has
// kRunsAhead to write; without that thread, writes it here.
void RowWriter::sendRun() {
    if (!mWriter.joinable()) {
        mOutput.seek(mRunAt);
        mOutput.write(mRun);
        mRun.clear();
        return;
    }
    {
        std::unique_lock<std::mutex> hold(mWriteLock);
        // The run being written counts towards the limit. Waking on an error as well brings a
        // failure to the caller at once rather than when there is room.
        mWriteChanged.wait(hold, [&] { return mWriteError || mRuns.size() < kRunsAhead; });
        if (mWriteError)
            std::rethrow_exception(mWriteError);
        mRuns.push_back({mRunAt, std::move(mRun)});
        mRun = {};
        if (!mSpares.empty()) {
            mRun = std::move(mSpares.back());
            mSpares.pop_back();
        }
    }
    mWriteChanged.notify_all();
}

// Waits until every run handed over is in the file; throws the failure of
// any of them.
void RowWriter::waitForRuns() {
    if (!mWriter.joinable())
        return;
    std::unique_lock<std::mutex> hold(mWriteLock);
    mWriteChanged.wait(hold, [&] { return mRuns.empty(); });
    // The error is never cleared, so every later call that checks it throws again.
    if (mWriteError)
        std::rethrow_exception(mWriteError);
}

void RowWriter::stopWorkers() noexcept {
    {
        const std::lock_guard<std::mutex> hold(mLock);
        // Workers leave without taking what is still queued. A caller that wants those strips must
        // run placeAll() first, as finish() does.
        mStopping = true;
    }
    mChanged.notify_all();
    for (std::thread& worker : mWorkers)
        if (worker.joinable())
            worker.join();
    mWorkers.clear();
}

namespace {
void encodeStrip(StripCompression compression, const std::vector<std::uint8_t>& raw,
                 std::vector<std::uint8_t>& encoded) {
    auto encoder = StripEncoder::create(compression, [&](std::span<const std::uint8_t> b) {
        encoded.insert(encoded.end(), b.begin(), b.end());
    });
    encoder->put(raw);
    encoder->finish();
}
} // namespace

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
        // An exception leaving a thread's function would end the program, so it is kept in the job
        // and thrown on the caller's thread by placeOldest().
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
        // Idle workers and a caller waiting for a finished job share this condition, so all are
        // woken; waking one alone might pick a worker and leave the caller asleep.
        mChanged.notify_all();
    }
}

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
    // Keeps memory bounded: with a limit of 8, the ninth strip handed over makes the caller wait
    // until the first is encoded and placed.
    while (mPending.size() > mMostInFlight)
        placeOldest();
}

// Waits for the oldest job even when later ones are ready. Appended strips therefore follow each
// other in the order they were submitted, whatever the timing of the workers.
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
    // An old strip of 5000 bytes at 1000 that now takes 4200 is written at 1000, and the 800 bytes
    // from 5200 are zeroed. At 5600 bytes it goes to mAppendAt, and all 5000 old bytes are zeroed.
    if (size <= oldCount) {
        mOutput.seek(old);
        mOutput.write(job.encoded);
        zero(old + size, oldCount - size);
        mOffsets[k] = old;
    } else {
        // Checked before the old strip is zeroed, so a copy that would grow too large is refused
        // with that strip still in place.
        addressable(mAppendAt + size);
        zero(old, oldCount);
        mOffsets[k] = mAppendAt;
        mOutput.seek(mAppendAt);
        mOutput.write(job.encoded);
        mAppendAt = even(mAppendAt + size);
    }
    mCounts[k] = size;
    mDone[k] = true;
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

// Receives the encoder's output piece by piece, so the final size is not known until the end. With
// 5000 bytes of room and 4800 written, a piece of 300 makes 5100 and triggers the move; mMoved
// then keeps it from happening twice in one strip.
void RowWriter::put(std::span<const std::uint8_t> bytes) {
    if (!mMoved && mWritten + bytes.size() > mLayout.stripCounts[mStrip]) {
        // The strip outgrew its place: what is written of it moves after the
        // end of the copy, and the rest follows there.
        const std::uint64_t from = mPlace;
        mPlace = mAppendAt;
        // mAppendAt itself does not advance until endStrip(), so nothing else may be appended
        // while a streamed strip is open.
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
    if (mMoved)
        addressable(mPlace + mWritten + bytes.size());
    mOutput.seek(mPlace + mWritten);
    mOutput.write(bytes);
    mWritten += bytes.size();
}

// Takes the offset just past the last byte to be written. Only classic TIFF is limited, because
// its offsets have 32 bits.
void RowWriter::addressable(std::uint64_t end) const {
    if (!mLayout.BigTiff && end > faults::classicTiffEnd())
        throw TooLargeForTiff(msg::kTooLargeForTiff);
}

void RowWriter::startStrip(std::uint64_t strip) {
    mStrip = strip;
    mStripEnd = std::int64_t(strip) * mLayout.RowsPerStripOrAll() + mLayout.RowsInStrip(strip);
    const std::uint64_t raw =
        std::uint64_t(mLayout.RowsInStrip(strip)) * std::uint64_t(mLayout.StoredBytesPerRow);
    // 128 rows of 30,000 bytes make 3,840,000, under the limit of 16,777,216, and are gathered;
    // 1024 such rows make 30,720,000 and are streamed. Without workers gathering gains nothing, so
    // every strip is streamed.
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
    // Finishing can still send bytes through put(), which may even move the strip, so mMoved and
    // mWritten are read only after it.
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

// Horizontal differencing of a row in the file's byte order, in place.
void RowWriter::applyPredictor(std::span<std::uint8_t> row) {
    const auto perPixel = std::size_t(mLayout.StoredSamples);
    if (!mLayout.sixteenBit()) {
        applyHorizontalDifferencing<std::uint8_t>(row, perPixel);
        return;
    }
    mWords.resize(row.size() / 2);
    std::memcpy(mWords.data(), row.data(), mWords.size() * 2);
    const bool swap = mLayout.LittleEndian != nativeLittleEndian();
    if (swap)
        swapBytes(mWords);
    // The reverse of the reader's step: each sample has the one a pixel before it subtracted,
    // modulo 65536, in the machine's byte order.
    applyHorizontalDifferencing<std::uint16_t>(mWords, perPixel);
    if (swap)
        swapBytes(mWords);
    std::memcpy(row.data(), mWords.data(), mWords.size() * 2);
}

void RowWriter::startBand(std::uint64_t band) {
    const std::uint64_t across = mLayout.TilesAcross();
    const auto tileBytes = std::size_t(mLayout.BytesPerTile());
    mBandIndex = band;
    // With 600 rows and tiles of 256, band 2 would end at 768 and is cut to 600, so the image's
    // last row completes it.
    mBandEnd = std::min<std::int64_t>(std::int64_t(band + 1) * mLayout.TileLength, mLayout.ImageHeight);
    mInBand = true;
    mBand.resize(std::size_t(across) * tileBytes);
    // Edge tiles start as the subject's, so that their padding is its own.
    const bool bottom = std::int64_t(band + 1) * mLayout.TileLength > mLayout.ImageHeight;
    const bool right = mLayout.ImageWidth % mLayout.TileWidth != 0;
    for (std::uint64_t t = 0; t < across; ++t)
        if (bottom || (right && t + 1 == across))
            mSourceTiles->readTile(band * across + t, std::span<std::uint8_t>(mBand).subspan(
                                                          std::size_t(t) * tileBytes, tileBytes));
}

void RowWriter::writeTiled(std::int64_t row, std::span<const std::uint8_t> bytes) {
    // The band is chosen by its first row only; the rows after it must follow in order until
    // mBandEnd.
    if (!mInBand)
        startBand(std::uint64_t(row / mLayout.TileLength));
    const auto pixel = std::size_t(mLayout.StoredBytesPerPixel);
    const auto tileWidth = std::size_t(mLayout.TileWidth);
    const auto tileBytes = std::size_t(mLayout.BytesPerTile());
    const std::size_t inTile = std::size_t(row % mLayout.TileLength) * tileWidth * pixel;
    const auto width = std::size_t(mLayout.ImageWidth);
    for (std::size_t t = 0, x = 0; x < width; ++t, x += tileWidth)
        std::memcpy(mBand.data() + t * tileBytes + inTile, bytes.data() + x * pixel,
                    std::min(tileWidth, width - x) * pixel);
    if (row + 1 == mBandEnd)
        endBand();
}

// Each tile of the band goes out whole: uncompressed where it lay, encoded
// as a strip would be.
void RowWriter::endBand() {
    mInBand = false;
    const std::uint64_t across = mLayout.TilesAcross();
    const auto tileBytes = std::size_t(mLayout.BytesPerTile());
    const auto perRow = std::size_t(mLayout.BytesPerTileRow());
    for (std::uint64_t t = 0; t < across; ++t) {
        const std::uint64_t tile = mBandIndex * across + t;
        const std::span<std::uint8_t> bytes =
            std::span<std::uint8_t>(mBand).subspan(std::size_t(t) * tileBytes, tileBytes);
        if (!mLayout.compressed()) {
            mOutput.seek(mLayout.stripOffsets[tile]);
            mOutput.write(bytes);
            mDone[tile] = true;
            continue;
        }
        if (mLayout.Predictor == 2)
            for (std::size_t at = 0; at < bytes.size(); at += perRow)
                applyPredictor(bytes.subspan(at, perRow));
        // submit() takes the tile's number from mStrip and its bytes from mGathered, so both are
        // set before each call.
        mStrip = tile;
        mGathered.assign(bytes.begin(), bytes.end());
        submit();
    }
}

// Tiles that no row reached keep what the subject holds there: compressed
// ones are in the copy already, uncompressed ones are copied now.
void RowWriter::copyUnwrittenTiles() {
    std::unique_ptr<BinaryStream> in;
    for (std::uint64_t k = 0; k < mDone.size(); ++k)
        if (!mDone[k] && !mLayout.compressed()) {
            // The source is opened a second time only if some tile needs copying, and that one
            // stream then serves them all.
            if (!in)
                in = mSource.duplicate();
            copyRange(*in, mLayout.stripOffsets[k], mLayout.stripOffsets[k] + mLayout.stripCounts[k],
                      mOutput);
            mDone[k] = true;
        }
}

void RowWriter::write(std::int64_t row, std::span<const std::uint8_t> bytes) {
    // A greyscale image takes back its grey from the green.
    if (mLayout.Grey) {
        mGreyRow.resize(std::size_t(mLayout.StoredBytesPerRow));
        rgbAsGrey(bytes, std::size_t(mLayout.StoredSamples), std::size_t(mLayout.BitsPerSample / 8),
                  mGreyRow);
        bytes = mGreyRow;
    }
    if (mLayout.tiled()) {
        writeTiled(row, bytes);
        return;
    }
    if (!mLayout.compressed()) {
        // Rows that follow one another in the file go out together, a few
        // hundred kilobytes a system call rather than one row.
        const std::uint64_t at = mLayout.RowOffset(row);
        // The run is sent when the row does not continue it or would overfill it. With rows of
        // 30,000 bytes, eight make 240,000; a ninth would make 270,000, over 262,144, so the eight
        // go first.
        if (!mRun.empty() && (at != mRunAt + mRun.size() || mRun.size() + bytes.size() > kRunBytes))
            sendRun();
        // A row this large has already pushed out any earlier run above, so writing it directly
        // keeps the order and saves a copy.
        if (bytes.size() >= kRunBytes && !mWriter.joinable()) {
            mOutput.seek(at);
            mOutput.write(bytes);
            return;
        }
        if (mRun.empty())
            mRunAt = at;
        mRun.insert(mRun.end(), bytes.begin(), bytes.end());
        // A row of a run's size or more is a run of its own.
        if (mRun.size() >= kRunBytes)
            sendRun();
        return;
    }
    const std::int64_t perStrip = std::max<std::int64_t>(mLayout.RowsPerStripOrAll(), 1);
    // A strip is opened only when none is in progress, so rows have to start at a strip's first
    // row and follow one another to its last.
    if (!mEncoder && !mGathering)
        startStrip(std::uint64_t(row / perStrip));
    std::span<const std::uint8_t> stored = bytes;
    if (mLayout.Predictor == 2) {
        // The predictor works in place and the caller's bytes are const, so it gets a copy.
        mRow.assign(bytes.begin(), bytes.end());
        applyPredictor(mRow);
        stored = mRow;
    }
    if (mGathering) {
        mGathered.insert(mGathered.end(), stored.begin(), stored.end());
        if (row + 1 == mStripEnd) {
            // Cleared first, so that the next row opens a new strip instead of adding to the
            // buffer just handed over.
            mGathering = false;
            submit();
        }
        return;
    }
    mEncoder->put(stored);
    if (row + 1 == mStripEnd)
        endStrip();
}

void RowWriter::writeTable(const TiffLayout::ArrayEntry& entry, const std::vector<std::uint64_t>& values) {
    const bool little = mLayout.LittleEndian;
    const auto size = std::size_t(entry.valueBytes());
    std::vector<std::uint8_t> raw(values.size() * size);
    for (std::size_t i = 0; i < values.size(); ++i)
        for (std::size_t b = 0; b < size; ++b) {
            // Bytes are laid out by shifting, whatever the machine's order. The value 0x1234 in a
            // 2-byte entry becomes 34 12 in a little-endian file and 12 34 in a big-endian one.
            const std::size_t shift = 8 * (little ? b : size - 1 - b);
            raw[i * size + b] = std::uint8_t(values[i] >> shift);
        }
    mOutput.seek(entry.valuesAt(little));
    mOutput.write(raw);
}

// The order matters: the run being gathered is handed over first, so that the wait covers it too.
void RowWriter::writeHeld() {
    if (!mRun.empty())
        sendRun();
    waitForRuns();
}

Problem RowWriter::finish() {
    if (mLayout.tiled()) {
        // Strips or tiles in flight are placed before the workers stop, and mDone is complete only
        // then, so the search for unwritten ones comes last.
        placeAll();
        stopWorkers();
        copyUnwrittenTiles();
        if (!mLayout.compressed())
            return {};
    } else if (!mLayout.compressed()) {
        // Uncompressed rows went where the subject's lie, so no offset or count changed and the
        // tables need no writing.
        writeHeld();
        stopWriting();
        return {};
    } else {
        if (mEncoder)
            endStrip();
        placeAll();
        stopWorkers();
        for (std::uint64_t k = 0; k < mDone.size(); ++k)
            if (!mDone[k]) {
                // This relies on stopWorkers() having emptied mWorkers: startStrip() then always
                // makes an encoder, which endStrip() needs, instead of choosing to gather.
                startStrip(k);
                endStrip();
            }
    }
    // A table of SHORT (or, in a BigTIFF, LONG) values holds no more than they can say.
    const auto fits = [](const TiffLayout::ArrayEntry& entry, std::uint64_t value) {
        const std::uint64_t bytes = entry.valueBytes();
        // The first test keeps an 8-byte entry from being shifted by 64, which C++ leaves
        // undefined. For 2 bytes, 65535 >> 16 is 0 and fits, while 65536 >> 16 is 1 and does not.
        return bytes >= 8 || value >> (8 * bytes) == 0;
    };
    // Every value of both tables is checked before either is written, so a problem cannot leave
    // one table new and the other old.
    for (std::uint64_t k = 0; k < mOffsets.size(); ++k)
        if (!fits(mLayout.offsetsEntry, mOffsets[k]) || !fits(mLayout.countsEntry, mCounts[k])) {
            // The offset is looked at first: if it is too large, its table's width is reported,
            // otherwise the count table's.
            const bool longValues = !fits(mLayout.offsetsEntry, mOffsets[k])
                                        ? mLayout.offsetsEntry.valueBytes() == 4
                                        : mLayout.countsEntry.valueBytes() == 4;
            return {ProblemCode::StripTableShort, msg::tableTooNarrow(mLayout.tiled(), k + 1, longValues)};
        }
    writeTable(mLayout.offsetsEntry, mOffsets);
    writeTable(mLayout.countsEntry, mCounts);
    return {};
}

} // namespace korvane
