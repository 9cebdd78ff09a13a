#pragma once

// A copy of a TIFF file in which only the pixel rows are new.

#include "BinaryStream.h"
#include "StripRows.h"
#include "TiffFile.h"

#include <cstdint>
#include <span>

namespace korvane {

// Writes into out a copy of source whose rows the caller gives: every byte
// outside the pixels as it is, the rows stored as source stores them
// (strips, compression, predictor, byte order), the strip tables last. Every
// byte of the output is written once. For uncompressed strips that is file
// order: the bytes before and between the strips here, the rows, the rest in
// finish(). For compressed strips the whole file is copied here, and the
// encoded strips go where the old ones lay or after the end (RowWriter).
//
// source and out are borrowed and must outlive the copy; out's position is
// the copy's. Read and write failures throw IoError (EndOfFile for a source
// that ends early).
class PixelCopy {
public:
    // Also gives out source's permission bits. Requires an accepted source
    // whose strips were checked, its stream open.
    PixelCopy(const TiffFile& source, BinaryStream& out);
    PixelCopy(const PixelCopy&) = delete;
    PixelCopy& operator=(const PixelCopy&) = delete;

    // Where the rows go: row `row`, BytesPerRow bytes in the file's byte order.
    RowWriter& rows() { return mRows; }
    void write(std::int64_t row, std::span<const std::uint8_t> bytes) { mRows.write(row, bytes); }
    // After the last row: the bytes after the pixels, or the new strip
    // tables (the problem strip-table-short when a SHORT table cannot hold
    // them). Not called when the copy is given up.
    Problem finish();

private:
    const TiffFile& mSource;
    BinaryStream& mOut;
    std::uint64_t mCopied = 0; // the source's bytes before this are in out
    RowWriter mRows;
};

} // namespace korvane
