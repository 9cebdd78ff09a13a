/*
 * Decodes and encodes TIFF strips, with zlib for Deflate and its own tables for LZW, behind the
 * StripDecoder and StripEncoder interfaces. A decoder pulls compressed chunks from its source as
 * next asks for bytes, keeps its state between calls, and atEnd then checks that nothing is left
 * over. An encoder pushes compressed bytes into its sink while put feeds it, and finish must come
 * last, since it writes the end of the stream. An object serves one strip, as nothing here
 * restarts a finished stream.
 */
#include "StripCodec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <vector>

namespace korvane {

// On false, compression is left as the caller set it.
bool stripCompressionOf(std::int64_t tiffCompression, StripCompression& compression) noexcept {
    switch (tiffCompression) {
    case 8:
    case 32946:
        compression = StripCompression::Deflate;
        return true;
    case 5:
        compression = StripCompression::Lzw;
        return true;
    default:
        return false;
    }
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// zlib counts in uInt: larger spans go through in pieces.
constexpr std::size_t kMostPerCall = std::size_t(1) << 30;

// A complete stream sets mEnded and corrupt data sets mBroken. Both stay set, so later calls
// answer without running zlib again.
class DeflateDecoder final : public StripDecoder {
public:
    explicit DeflateDecoder(CompressedSource source) : mSource(std::move(source)), mInput(kChunk) {
        // A constructor that throws runs no destructor, so inflateEnd is only called on a state
        // that inflateInit has set up.
        if (inflateInit(&mZ) != Z_OK)
            throw std::bad_alloc();
    }
    ~DeflateDecoder() override { inflateEnd(&mZ); }

    bool next(std::span<std::uint8_t> out) override {
        while (!out.empty()) {
            const std::size_t piece = std::min(out.size(), kMostPerCall);
            if (!fill(out.first(piece)))
                return false;
            out = out.subspan(piece);
        }
        return true;
    }

    bool atEnd() override {
        if (mBroken)
            return false;
        if (mEnded)
            return true;
        // One more byte tells a strip that holds more than its rows; a stream
        // that simply stops (its check value missing) holds no more.
        std::uint8_t extra = 0;
        mZ.next_out = &extra;
        mZ.avail_out = 1;
        // A step can use input without making output, for example while it reads the check value,
        // so this goes on until the extra byte is filled, the stream ends or fails, or the input
        // runs out.
        for (;;) {
            const int r = step();
            if (mZ.avail_out == 0)
                return false;
            if (r == Z_STREAM_END)
                return true;
            if (r == Z_BUF_ERROR && mInputDone)
                return true;
            if (r != Z_OK && r != Z_BUF_ERROR)
                return false;
        }
    }

private:
    // Runs inflate once. The input is refilled only when zlib has used all of it, because a refill
    // overwrites mInput, and a source that returned 0 is not asked again. Z_BUF_ERROR means that
    // this call could make no progress, not that the data is corrupt; the callers look at
    // mInputDone to tell whether more can come.
    int step() {
        if (mZ.avail_in == 0 && !mInputDone) {
            const std::size_t n = mSource(mInput);
            mInputDone = n == 0;
            mZ.next_in = mInput.data();
            mZ.avail_in = uInt(n);
        }
        const int r = inflate(&mZ, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            mEnded = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            mBroken = true;
        return r;
    }

    // A stream that ends exactly with the last byte of out still succeeds: the loop stops on
    // avail_out before it looks at mEnded.
    bool fill(std::span<std::uint8_t> out) {
        mZ.next_out = out.data();
        mZ.avail_out = uInt(out.size());
        while (mZ.avail_out > 0) {
            if (mEnded || mBroken)
                return false;
            const int r = step();
            if (r == Z_BUF_ERROR && mInputDone)
                return false;
        }
        return true;
    }

    CompressedSource mSource;
    std::vector<std::uint8_t> mInput;
    // zlib's state points back at this struct, so the object must not be copied or moved after
    // inflateInit.
    z_stream mZ{};
    bool mInputDone = false;
    bool mEnded = false;
    bool mBroken = false;
};

class DeflateEncoder final : public StripEncoder {
public:
    explicit DeflateEncoder(CompressedSink sink) : mSink(std::move(sink)), mOutput(kChunk) {
        // libtiff's default level, so that outputs are about the size its
        // tools make of the same pixels.
        if (deflateInit(&mZ, Z_DEFAULT_COMPRESSION) != Z_OK)
            throw std::bad_alloc();
    }
    ~DeflateEncoder() override { deflateEnd(&mZ); }

    // Returns once zlib has taken the input; part of it may still wait inside zlib until finish
    // brings it out.
    void put(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const std::size_t piece = std::min(bytes.size(), kMostPerCall);
            mZ.next_in = const_cast<Bytef*>(bytes.data());
            mZ.avail_in = uInt(piece);
            while (mZ.avail_in > 0)
                run(Z_NO_FLUSH);
            bytes = bytes.subspan(piece);
        }
    }

    void finish() override {
        // What is left may exceed the 64 KB buffer, so Z_FINISH is repeated until zlib reports the
        // end.
        while (run(Z_FINISH) != Z_STREAM_END) {
        }
    }

private:
    // Offers the whole buffer and passes on what was made before returning, so nothing waits in
    // mOutput between calls.
    int run(int flush) {
        mZ.next_out = mOutput.data();
        mZ.avail_out = uInt(mOutput.size());
        const int r = deflate(&mZ, flush);
        if (r == Z_STREAM_ERROR)
            throw std::bad_alloc();
        if (const std::size_t made = mOutput.size() - mZ.avail_out; made > 0)
            mSink(std::span<const std::uint8_t>(mOutput).first(made));
        return r;
    }

    CompressedSink mSink;
    std::vector<std::uint8_t> mOutput;
    z_stream mZ{};
};

// TIFF's LZW: codes first bit first, 9 bits after each Clear, one bit more as
// soon as the next free code would need it one code early (the variant libtiff
// and every current writer use), at most 12 bits.
constexpr int kClear = 256;
constexpr int kEndOfInformation = 257;
// Codes 0 to 255 are single bytes and the next two are control codes, so strings start here.
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;
constexpr int kFewestBits = 9;
constexpr int kMostBits = 12;

// A string is stored as the code of its beginning (mPrefix) and its last byte (mSuffix), with its
// first byte and length beside them. Entries lag the codes by one: the first code after a Clear
// adds nothing, and a later one completes the entry that the code before it began, while there is
// room.
class LzwDecoder final : public StripDecoder {
public:
    explicit LzwDecoder(CompressedSource source) : mSource(std::move(source)), mInput(kChunk) {
        // The single bytes are entered once. reset leaves them and the old strings in place, since
        // enter refuses codes past mNext.
        for (int c = 0; c < 256; ++c) {
            mPrefix[c] = 0;
            mSuffix[c] = std::uint8_t(c);
            mFirst[c] = std::uint8_t(c);
            mLength[c] = 1;
        }
        reset();
    }

    bool next(std::span<std::uint8_t> out) override {
        const std::size_t waiting = std::min(out.size(), mPendingEnd - mPendingBegin);
        std::copy_n(mPending.begin() + std::ptrdiff_t(mPendingBegin), waiting, out.begin());
        mPendingBegin += waiting;
        std::size_t at = waiting;
        while (at < out.size()) {
            if (mEnded || mBroken)
                return false;
            const int code = readCode();
            if (code < 0 || code == kEndOfInformation) {
                mEnded = true;
                return false;
            }
            if (code == kClear) {
                reset();
                continue;
            }
            if (!enter(code))
                return false;
            const std::size_t length = mLength[code];
            if (length <= out.size() - at) {
                spell(code, out.data() + at);
                at += length;
            } else {
                // A string longer than the room left is split. With room for 3 of 5 bytes, 3 are
                // copied now, mPendingBegin becomes 3 and mPendingEnd 5, and the next call starts
                // with the other 2.
                spell(code, mPending.data());
                const std::size_t fits = out.size() - at;
                std::copy_n(mPending.begin(), fits, out.begin() + std::ptrdiff_t(at));
                mPendingBegin = fits;
                mPendingEnd = length;
                at = out.size();
            }
        }
        return true;
    }

    // Bytes in mPending would be data beyond the last row. Clear codes carry no bytes and are
    // passed over; another code, if valid, would give at least one byte, so it is refused
    // undecoded.
    bool atEnd() override {
        if (mBroken || mPendingBegin != mPendingEnd)
            return false;
        while (!mEnded) {
            const int code = readCode();
            if (code < 0 || code == kEndOfInformation)
                return true;
            if (code != kClear)
                return false;
            reset();
        }
        return true;
    }

private:
    void reset() {
        mNext = kFirstFree;
        mWidth = kFewestBits;
        mPrevious = -1;
    }

    // The next code, or -1 when the data ends first.
    int readCode() {
        while (mBitCount < mWidth) {
            if (mInputAt == mInputEnd) {
                // Leftover bits too few for a code are dropped, as the padding of the last byte.
                if (mInputDone)
                    return -1;
                mInputEnd = mSource(mInput);
                mInputAt = 0;
                mInputDone = mInputEnd == 0;
                continue;
            }
            // At most 11 bits wait here, so 19 are in use after this; older ones stay above them
            // and the mask below cuts them off.
            mBits = (mBits << 8) | mInput[mInputAt++];
            mBitCount += 8;
        }
        mBitCount -= mWidth;
        return int((mBits >> mBitCount) & ((1u << mWidth) - 1));
    }

    // Adds the table entry that code completes; false for a code the table
    // cannot have yet.
    bool enter(int code) {
        // With no strings in the table yet, the first code after a Clear can only be a single
        // byte.
        if (mPrevious < 0) {
            if (code >= 256)
                return broken();
            mPrevious = code;
            return true;
        }
        if (code > mNext || (code == mNext && mNext == kTableSize))
            return broken();
        if (mNext < kTableSize) {
            const int added = mNext++;
            mPrefix[added] = std::uint16_t(mPrevious);
            // A code equal to the entry being added stands for the previous string plus that
            // string's own first byte. The input aaa gives codes 97 and 258; 258 is not in the
            // table yet, so its last byte is mFirst[97] and it spells aa.
            mSuffix[added] = code == added ? mFirst[mPrevious] : mFirst[code];
            mFirst[added] = mFirst[mPrevious];
            mLength[added] = std::uint16_t(mLength[mPrevious] + 1);
            // Adding entry 510 makes mNext 511, which reaches 512 - 1, so the next code is read
            // with 10 bits.
            if (mNext >= (1 << mWidth) - 1 && mWidth < kMostBits)
                ++mWidth;
        }
        mPrevious = code;
        return true;
    }

    bool broken() {
        mBroken = true;
        return false;
    }

    // Writes the string of code, mLength[code] bytes, to out.
    void spell(int code, std::uint8_t* out) const {
        // The prefixes lead from the last byte to the first, so the string is written backwards
        // from its known length.
        for (std::size_t i = mLength[code]; i-- > 0;) {
            out[i] = mSuffix[code];
            code = mPrefix[code];
        }
    }

    CompressedSource mSource;
    std::vector<std::uint8_t> mInput;
    std::size_t mInputAt = 0, mInputEnd = 0;
    bool mInputDone = false;
    std::uint32_t mBits = 0;
    int mBitCount = 0;

    std::array<std::uint16_t, kTableSize> mPrefix{};
    std::array<std::uint8_t, kTableSize> mSuffix{};
    std::array<std::uint8_t, kTableSize> mFirst{};
    std::array<std::uint16_t, kTableSize> mLength{};
    int mNext = kFirstFree;
    int mWidth = kFewestBits;
    int mPrevious = -1;

    // A string that did not fit in what the caller asked for.
    std::array<std::uint8_t, kTableSize> mPending{};
    // An entry is one byte longer than an earlier string, so none exceeds 1 + 4096 - 258 = 3839
    // bytes, which fits mPending.
    std::size_t mPendingBegin = 0, mPendingEnd = 0;
    bool mEnded = false;
    bool mBroken = false;
};

// mCurrent is the code of the string matched so far, or -1. That code and the next byte form a
// key: when the hash table has it, the string grows; when not, the code is written, the longer
// string is added, and matching starts again from that byte.
class LzwEncoder final : public StripEncoder {
public:
    explicit LzwEncoder(CompressedSink sink) : mSink(std::move(sink)) {
        mOutput.reserve(kChunk);
        mStamps.fill(0);
        putCode(kClear);
    }

    void put(std::span<const std::uint8_t> bytes) override {
        for (const std::uint8_t c : bytes) {
            if (mCurrent < 0) {
                mCurrent = c;
                continue;
            }
            const std::uint32_t key = (std::uint32_t(mCurrent) << 8) | c;
            std::size_t slot = hash(key);
            // Probing ends because a generation holds at most 3836 strings (258 to 4093) in 8192
            // slots.
            for (; mStamps[slot] == mGeneration; slot = (slot + 1) & (kHashSize - 1))
                if (mKeys[slot] == key)
                    break;
            if (mStamps[slot] == mGeneration) {
                mCurrent = mCodes[slot];
                continue;
            }
            putCode(mCurrent);
            mStamps[slot] = mGeneration;
            mKeys[slot] = key;
            mCodes[slot] = std::uint16_t(mNext++);
            grow();
            mCurrent = c;
        }
    }

    void finish() override {
        if (mCurrent >= 0) {
            putCode(mCurrent);
            // The decoder counts this code towards its width too; without this step the end code
            // could be written one bit too narrow.
            ++mNext;
            grow();
            mCurrent = -1;
        }
        putCode(kEndOfInformation);
        // Fills the last byte with zero bits at its low end: 3 bits left over are shifted up by 5.
        if (mBitCount > 0)
            mOutput.push_back(std::uint8_t(mBits << (8 - mBitCount)));
        mBitCount = 0;
        flushOutput();
    }

private:
    static constexpr std::size_t kHashSize = 8192;

    static std::size_t hash(std::uint32_t key) noexcept {
        // Shifting by 19 keeps the top 13 bits of the product, the range of 8192 slots.
        return std::size_t((key * 2654435761u) >> 19) & (kHashSize - 1);
    }

    // After an entry was added: a Clear and a fresh table when the decoder's
    // table is about full, else a wider code once the next one needs it.
    void grow() {
        // The Clear must go out at the old width, before the reset. A new generation empties the
        // hash table without touching it; the stamps are wiped only when the counter wraps, as old
        // ones could match again.
        if (mNext == kTableSize - 2) {
            putCode(kClear);
            mNext = kFirstFree;
            mWidth = kFewestBits;
            if (++mGeneration == 0) {
                mStamps.fill(0);
                mGeneration = 1;
            }
        } else if (mNext > (1 << mWidth) - 1) {
            // This table is one entry ahead of the decoder's: it widens at mNext 512 where the
            // decoder does at 511, both after the same code.
            ++mWidth;
        }
    }

    // At most 7 bits wait from the last call, so with a 12-bit code 19 are in use.
    void putCode(int code) {
        mBits = (mBits << mWidth) | std::uint32_t(code);
        mBitCount += mWidth;
        while (mBitCount >= 8) {
            mBitCount -= 8;
            mOutput.push_back(std::uint8_t(mBits >> mBitCount));
        }
        if (mOutput.size() >= kChunk)
            flushOutput();
    }

    void flushOutput() {
        if (!mOutput.empty())
            mSink(mOutput);
        mOutput.clear();
    }

    CompressedSink mSink;
    std::vector<std::uint8_t> mOutput;
    std::uint32_t mBits = 0;
    int mBitCount = 0;
    int mNext = kFirstFree;
    int mWidth = kFewestBits;
    int mCurrent = -1;
    std::uint32_t mGeneration = 1;
    std::array<std::uint32_t, kHashSize> mKeys{};
    std::array<std::uint16_t, kHashSize> mCodes{};
    std::array<std::uint32_t, kHashSize> mStamps{};
};

} // namespace

std::unique_ptr<StripDecoder> StripDecoder::create(StripCompression compression, CompressedSource source) {
    if (compression == StripCompression::Deflate)
        return std::make_unique<DeflateDecoder>(std::move(source));
    return std::make_unique<LzwDecoder>(std::move(source));
}

std::unique_ptr<StripEncoder> StripEncoder::create(StripCompression compression, CompressedSink sink) {
    if (compression == StripCompression::Deflate)
        return std::make_unique<DeflateEncoder>(std::move(sink));
    return std::make_unique<LzwEncoder>(std::move(sink));
}

} // namespace korvane
