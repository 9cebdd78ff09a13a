#include "PixelCopy.h"

#include "FileOps.h"

#include <algorithm>

namespace korvane {

namespace {

// Copies what lies before and between source's pixel ranges into out and
// returns where the last range ends; for compressed strips the whole file,
// since the new strips may land anywhere in it or after it.
std::uint64_t copyAroundPixels(BinaryStream& in, const TiffLayout& layout,
                               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pixels,
                               BinaryStream& out) {
    std::uint64_t copied = 0;
    for (const auto& [begin, end] : pixels) {
        copyRange(in, copied, begin, out);
        copied = std::max(copied, end);
    }
    if (layout.compressed()) {
        copyRange(in, copied, in.size(), out);
        copied = in.size();
    }
    return copied;
}

} // namespace

PixelCopy::PixelCopy(const TiffFile& source, BinaryStream& out)
    : mSource(source), mOut(out), mRows(source, out) {
    out.copyPermissionsFrom(*source.imagefile);
    mCopied = copyAroundPixels(*source.imagefile, source, source.PixelRanges(), out);
}

Problem PixelCopy::finish() {
    if (mSource.compressed())
        return mRows.finish();
    mRows.finish();
    copyRange(*mSource.imagefile, mCopied, mSource.imagefile->size(), mOut);
    return {};
}

} // namespace korvane
