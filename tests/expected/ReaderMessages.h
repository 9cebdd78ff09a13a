#pragma once

// The reader's refusals as a person reads them. They are spelled out here, not
// taken from the engine, so that a changed message fails a test; the crafted
// files of the fuzzer and the reader's tests share them.

namespace korvane::expected {

inline constexpr const char* kNotTiff = "Not a valid TIFF file.";
inline constexpr const char* kNotRgb = "The file must be RGB only.";
// korvane-cli's, which reads greyscale too; the window keeps the two above.
inline constexpr const char* kNotRgbOrGrey = "The file must be RGB or greyscale.";
inline constexpr const char* kPlanar = "The data must be interleaved, not planar.";
inline constexpr const char* kCompressed = "The file must be uncompressed.";
inline constexpr const char* kTiled = "The file is stored in tiles; it must be stored in strips.";
inline constexpr const char* kNotRegular = "Not a regular file.";
inline constexpr const char* kSampleFormat = "The samples must be unsigned integers.";
inline constexpr const char* kLayout =
    "The file must have 8 or 16 bits per sample and 3 samples per pixel (RGB), or 4 with alpha.";
inline constexpr const char* kLayoutOrGrey = "The file must have 8 or 16 bits per sample and 3 samples per "
                                             "pixel (RGB) or 1 (greyscale), with or without "
                                             "one more for alpha.";
inline constexpr const char* kMinIsWhite =
    "The file is greyscale with white at 0 (PhotometricInterpretation 0), which korvane-cli does not read: "
    "it would correct it inverted. Save it with black at 0.";
inline constexpr const char* kTruncated = "The file is shorter than its image data: it may be truncated.";
inline constexpr const char* kOverlap = "The image data overlaps the file's header, directory or tag values.";
inline constexpr const char* kTooLarge = "The image is too large.";
inline constexpr const char* kFillOrder =
    "The file stores the bits of each byte in reverse order (FillOrder 2), which korvane-cli does not read.";
inline constexpr const char* kNoTileSize =
    "The file is stored in tiles but does not give their width and length.";
inline constexpr const char* kBadTileOffsets =
    "The file's list of tile offsets is not valid or lies outside the file.";
inline constexpr const char* kBadTileCounts =
    "The file's list of tile byte counts is not valid or lies outside the file.";
inline constexpr const char* kTilesOverlap = "Two tiles of the image overlap.";
inline constexpr const char* kDirectoriesBeyondWalk =
    "The file links more directories (SubIFDs, Exif, GPS), or larger ones, than the reader follows, so "
    "their data could not be kept intact.";

} // namespace korvane::expected
