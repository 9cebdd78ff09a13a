#pragma once

// The compressions of strips that korvane-cli reads and writes, as streams:
// a decoder hands out any number of bytes at a time, an encoder takes them,
// so a strip of any size passes through a row's worth of memory and the
// codec's own state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace korvane {

enum class StripCompression {
    Deflate, // TIFF Compression 8 or 32946: a zlib stream
    Lzw,     // TIFF Compression 5: codes of 9 to 12 bits, first bit first, widened one code early
};

// The compression a TIFF Compression value names, when it is one of these.
bool stripCompressionOf(std::int64_t tiffCompression, StripCompression& compression) noexcept;

// Fills the buffer with the strip's next compressed bytes and returns how
// many; 0 at the end of the strip. May throw IoError.
using CompressedSource = std::function<std::size_t(std::span<std::uint8_t>)>;
// Takes the strip's next compressed bytes. May throw IoError.
using CompressedSink = std::function<void(std::span<const std::uint8_t>)>;

// Decodes one strip. Corrupt data is a false return, never an exception of
// its own: only the source throws.
class StripDecoder {
public:
    // Throws std::bad_alloc when the codec cannot get its memory.
    static std::unique_ptr<StripDecoder> create(StripCompression compression, CompressedSource source);
    virtual ~StripDecoder() = default;

    // Decodes the next out.size() bytes into out; false when the data is
    // corrupt or ends before them.
    virtual bool next(std::span<std::uint8_t> out) = 0;
    // After the last byte the strip should hold: true when the data holds no
    // more (an LZW strip may lack its end code, as libtiff accepts), false
    // when it is corrupt or decodes to more.
    virtual bool atEnd() = 0;
};

// Encodes one strip in the form libtiff writes and reads.
class StripEncoder {
public:
    // Throws std::bad_alloc when the codec cannot get its memory.
    static std::unique_ptr<StripEncoder> create(StripCompression compression, CompressedSink sink);
    virtual ~StripEncoder() = default;

    // Encodes the next bytes of the strip; the sink may be called.
    virtual void put(std::span<const std::uint8_t> bytes) = 0;
    // Ends the strip and hands the sink everything that is left.
    virtual void finish() = 0;
};

} // namespace korvane
