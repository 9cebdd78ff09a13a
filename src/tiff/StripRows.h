#pragma once

// Rows of an image as its strips hold them, uncompressed or compressed alike.

#include "BinaryStream.h"
#include "StripCodec.h"
#include "TiffFile.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace korvane {

// Reads the rows of one image through a stream on its file. Uncompressed
// rows are read where they lie, in any order. Compressed rows are decoded
// strip by strip, the predictor undone: rows are asked for in increasing
// order (rows skipped are decoded and dropped; an earlier row starts its strip
// again), and memory stays the codec's state and a row. Tiled rows are read
// a row of tiles at a time, in any order, each tile decoded whole with its
// predictor undone; memory is that row of tiles. A strip (or tile) whose
// data does not hold exactly its rows throws CorruptStrip, found at the
// latest when its last row is read; a file that ends first throws EndOfFile.
// layout and stream are borrowed and must outlive the reader; the stream's
// position is the reader's.
class RowReader {
public:
    // Reads through file's own stream. Requires an accepted file whose
    // strips were checked.
    explicit RowReader(TiffFile& file);
    // Reads through a stream of the caller's on the same file, so that
    // several readers may read one file at once.
    RowReader(const TiffLayout& layout, BinaryStream& stream);
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Row `row` into bytes (BytesPerRow of them) in the file's byte order.
    void read(std::int64_t row, std::span<std::uint8_t> bytes);
    // Row `row` of 16-bit samples, in the machine's byte order.
    void read(std::int64_t row, std::span<std::uint16_t> samples);
    // Rows first, first + 1, ... one after another into bytes (BytesPerRow
    // each, as many as fit), the same as reading them one by one; rows that
    // lie one after another in the file are read at once.
    void readRows(std::int64_t first, std::span<std::uint8_t> bytes);
    void readRows(std::int64_t first, std::span<std::uint16_t> samples);
    // Tile `tile` (from 0, as the tile table lists them) whole, padding and
    // all: BytesPerTile() bytes in the file's byte order, the predictor undone.
    void readTile(std::uint64_t tile, std::span<std::uint8_t> bytes);

private:
    // A row as the file stores it, the predictor undone (a greyscale
    // image's one or two samples a pixel).
    void readFileRow(std::int64_t row, std::span<std::uint8_t> bytes);
    void readStored(std::int64_t row, std::span<std::uint8_t> bytes);
    void readTiled(std::int64_t row, std::span<std::uint8_t> bytes);
    void openDecoder(std::uint64_t piece);
    void undoPredictor(std::span<std::uint8_t> row);
    void startStrip(std::uint64_t strip);
    void decodeRow(std::span<std::uint8_t> bytes);
    [[noreturn]] void corrupt() const;

    const TiffLayout& mLayout;
    BinaryStream& mStream;
    StripCompression mCompression = StripCompression::Deflate;
    std::unique_ptr<StripDecoder> mDecoder;
    std::uint64_t mStrip = 0;
    std::int64_t mNextRow = 0;  // the next row the decoder gives
    std::int64_t mStripEnd = 0; // the row after the strip's last
    std::uint64_t mReadAt = 0;  // where the strip's next compressed bytes lie
    std::uint64_t mLeft = 0;    // and how many are left
    std::vector<std::uint8_t> mScratch;
    std::vector<std::uint8_t> mStoredRow; // a greyscale row as stored
    std::vector<std::uint16_t> mWords;
    // The row of tiles last read, tile after tile, and which it is.
    std::vector<std::uint8_t> mBand;
    std::uint64_t mBandIndex = ~std::uint64_t(0);
};

// Where the rows of a correction go, one after another from row 0: a
// RowWriter puts them in a file; a measurement takes them without writing
// anything. A sink may throw IoError.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Row `row`, BytesPerRow bytes in the file's byte order.
    virtual void write(std::int64_t row, std::span<const std::uint8_t> bytes) = 0;
};

// Writes the rows of a corrected copy where the subject's strips hold them.
// Uncompressed rows go where the subject's rows lie, in any order; rows that
// follow one another there are written together, up to kRunBytes. Compressed
// rows are asked for in increasing order and encoded as the subject's strips
// are (compression, predictor, byte order). Strips are independent: each
// strip of up to kStripInMemory bytes is gathered and encoded on a thread of
// its own, at most one strip a core in flight, and the encoded strips are
// written in order on the caller's thread. A larger strip is encoded on the
// caller's thread and streamed to the output as it comes. Either way a strip
// goes where its old strip lay when it fits there and after the end of the
// copy otherwise (a streamed strip that outgrows its place has what was
// written of it copied there). What an old strip leaves unused is zeroed, so
// no uncorrected pixel stays in the copy. Tiled rows are asked for in
// increasing order too: a row of tiles is gathered, then each tile goes out
// whole as a strip would (uncompressed where it lay); an edge tile starts as
// the subject's own, so that its padding stays the subject's samples. A
// classic TIFF whose copy would grow past 4 GB throws TooLargeForTiff.
// Uncompressed runs are written on a thread of their own, in the order they
// were gathered, at most kRunsAhead of them waiting, so that the system's
// work for the new file overlaps the caller's correction; a failed write is
// thrown at the next write(), writeHeld() or finish(), and nothing after it
// reaches the file.
// source and output are borrowed and must outlive the writer; the output's
// position is the writer's, and the writer's thread may use the output until
// finish() or writeHeld() returns. Write failures throw IoError; a strip's
// encoder that runs out of memory throws std::bad_alloc when the strip is
// written.
class RowWriter : public RowSink {
public:
    // output holds a copy of source's bytes (PixelCopy makes it); strips
    // that outgrow their places go after the end of that copy. Requires an
    // accepted source whose strips were checked, its stream open.
    RowWriter(const TiffFile& source, BinaryStream& output);
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Row `row`, BytesPerRow bytes in the file's byte order.
    void write(std::int64_t row, std::span<const std::uint8_t> bytes) override;
    // After the last row: writes the uncompressed rows still held, or gives
    // every strip not written an empty stream, and writes the strips' new
    // places and sizes into StripOffsets and StripByteCounts where the subject
    // has them. A SHORT table that cannot hold a new value is the problem
    // strip-table-short, the tables left as they were. Until it is called,
    // written rows may still be held here: a copy given up needs no call.
    Problem finish();
    // Writes the uncompressed rows still held, so that a copy stopped early
    // holds every row written before the stop (compressed strips are
    // finished only by finish()).
    void writeHeld();

    // Strips larger than this are streamed rather than gathered.
    static constexpr std::uint64_t kStripInMemory = 16u << 20;
    // Uncompressed runs handed to the writing thread and not yet written.
    static constexpr std::size_t kRunsAhead = 16;

private:
    struct Pending;
    void startStrip(std::uint64_t strip);
    void endStrip();
    void put(std::span<const std::uint8_t> bytes);
    void submit();
    void placeOldest();
    void placeAll();
    void encodeLoop();
    void stopWorkers() noexcept;
    void zero(std::uint64_t at, std::uint64_t bytes);
    void writeTable(const TiffLayout::ArrayEntry& entry, const std::vector<std::uint64_t>& values);
    void applyPredictor(std::span<std::uint8_t> row);
    void addressable(std::uint64_t end) const;
    void writeTiled(std::int64_t row, std::span<const std::uint8_t> bytes);
    void startBand(std::uint64_t band);
    void endBand();
    void copyUnwrittenTiles();
    void sendRun();
    void waitForRuns();
    void writeLoop();
    void stopWriting() noexcept;

    const TiffLayout& mLayout;
    BinaryStream& mOutput;
    const BinaryStream& mSource;
    StripCompression mCompression = StripCompression::Deflate;
    std::uint64_t mAppendAt = 0; // where the next strip that outgrows its place goes
    std::unique_ptr<StripEncoder> mEncoder;
    std::uint64_t mStrip = 0;
    std::int64_t mStripEnd = 0;
    bool mMoved = false;        // the strip being written outgrew its place
    std::uint64_t mPlace = 0;   // where it goes
    std::uint64_t mWritten = 0; // how much of it was written
    std::vector<std::uint64_t> mOffsets, mCounts;
    std::vector<bool> mDone;
    std::vector<std::uint8_t> mRow;
    std::vector<std::uint8_t> mGreyRow; // a greyscale row as stored
    std::vector<std::uint16_t> mWords;
    std::vector<std::uint8_t> mCopy;
    // Uncompressed rows not yet written, which lie one after another from mRunAt.
    static constexpr std::size_t kRunBytes = 256 * 1024;
    std::vector<std::uint8_t> mRun;
    std::uint64_t mRunAt = 0;
    // Runs handed over to the writing thread, oldest first; the front one
    // stays queued while it is written. Buffers it is done with come back
    // as spares. After a failed write every later run is dropped.
    struct Run {
        std::uint64_t at = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::thread mWriter;
    std::deque<Run> mRuns;
    std::vector<std::vector<std::uint8_t>> mSpares;
    std::exception_ptr mWriteError;
    bool mWriterStopping = false;
    std::mutex mWriteLock;
    std::condition_variable mWriteChanged;

    // The row of tiles being gathered, tile after tile, and the subject's
    // tiles read for the padding of edge tiles.
    std::vector<std::uint8_t> mBand;
    std::uint64_t mBandIndex = 0;
    std::int64_t mBandEnd = 0; // the row after the band's last
    bool mInBand = false;
    std::unique_ptr<BinaryStream> mSourceStream;
    std::unique_ptr<RowReader> mSourceTiles;

    // Strips gathered in memory, in the order they are written; each is
    // encoded by a worker, or here when no thread could be started.
    bool mGathering = false;
    std::vector<std::uint8_t> mGathered;
    std::deque<std::unique_ptr<Pending>> mPending;
    std::deque<Pending*> mQueue; // not yet taken by a worker
    std::size_t mMostInFlight = 1;
    std::vector<std::thread> mWorkers;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mStopping = false;
};

} // namespace korvane
