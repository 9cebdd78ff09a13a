#pragma once

#include "BinaryStream.h"
#include "StripRule.h"
#include "base/Problem.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// Called once per image row that a long pass has done, with the row's index:
// counted from 0, as every row number of the engine is, so a progress bar
// shows row + 1 of ImageHeight.
using RowProgress = std::function<void(std::int64_t row)>;

// How a shot was taken, as its tags say: Make (271), Model (272) and
// DateTime (306) from the first directory; LensModel (0xA434), FocalLength
// (0x920A), FNumber (0x829D) and DateTimeOriginal (0x9003) from its Exif
// directory. A tag the file lacks, or whose value cannot be read, is
// missing. A text is its bytes up to the first NUL with trailing spaces
// dropped (an empty one is missing); a rational of 0, or with a denominator
// of 0, is missing too, since manual lenses write 0.
struct ShotTags {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lensModel;
    std::optional<double> focalLength; // millimetres
    std::optional<double> fNumber;
    std::optional<std::string> dateTime; // DateTimeOriginal, or DateTime when it is missing
};

// The description of a file's first image as OpenTIFF() reads it from the
// header and the directory, and StripsProblem() from the strip lists: a plain
// value, with nothing of the open file. Copying it describes the same image.
// The fields named in PascalCase are the names the window's design gives.
struct TiffLayout {
    bool LittleEndian = false;
    bool BigTiff = false; // version 43: offsets and counts of 8 bytes
    std::int64_t ImageWidth = 0;
    std::int64_t ImageHeight = 0;
    std::int64_t BitsPerSample = 0; // the last of the tag's values
    // The samples of a pixel as rows are read and written: a greyscale image
    // (korvane-cli reads them) is read as RGB whose three samples are its
    // grey, its alpha after them, and written back from the green; where and
    // how its rows lie is the file layer's concern alone.
    std::int64_t SamplesPerPixel = 0;
    std::int64_t BytesPerPixel = 0; // BitsPerSample * SamplesPerPixel / 8
    std::int64_t BytesPerRow = 0;   // BytesPerPixel * ImageWidth, no padding
    // Greyscale, black at 0 (PhotometricInterpretation 1): one sample a pixel
    // in the file, or two with alpha.
    bool Grey = false;
    std::int64_t RowsPerStrip = 0;
    bool rowsPerStripGiven = false; // RowsPerStrip is 0 without its tag
    std::int64_t Interpretation = 0;
    std::int64_t Configuration = 0;
    // A file without these tags has the TIFF defaults, uncompressed unsigned
    // integers.
    std::int64_t Compression = 1;
    std::int64_t SampleFormat = 1;
    std::int64_t Predictor = 1; // 2: horizontal differencing; read for compressed images only
    std::int64_t FillOrder = 1; // 2: the bits of each byte from the lowest, which every reader must undo
    // The images a file holds beside the first (pages, a pyramid's smaller
    // levels, thumbnails, in its chain of directories or as SubIFDs): a copy
    // keeps them as they are, uncorrected.
    std::uint64_t OtherImages = 0;
    // Tiles (korvane-cli's strip rule reads them): their size in pixels, 0
    // for an image in strips. Tiles lie in rows from the top left; those at
    // the right and bottom edges are whole, their padding beyond the image
    // kept as the file holds it.
    std::int64_t TileWidth = 0;
    std::int64_t TileLength = 0;
    bool tiled() const noexcept { return TileWidth > 0 && TileLength > 0; }
    std::uint64_t TilesAcross() const noexcept;
    std::uint64_t TilesDown() const noexcept;

    // The pixels are compressed (korvane-cli's strip rule reads LZW and
    // Deflate): rows are decoded strip by strip, or a row of tiles at a time.
    bool compressed() const noexcept { return Compression != 1; }
    // The rows of strip k (from 0), whether the image is in one strip or many.
    std::int64_t RowsInStrip(std::uint64_t k) const noexcept;
    // Rows each strip holds but the last: RowsPerStrip, or the height for one strip.
    std::int64_t RowsPerStripOrAll() const noexcept;

    // The pixels lie in one strip: a file may give RowsPerStrip larger than the
    // height (often 2^32 - 1) to say so, but a file without the tag has 0.
    bool InOneStrip() const noexcept { return RowsPerStrip >= ImageHeight; }

    // True for 16-bit samples; the layouts OpenTIFF() accepts have 8 or 16.
    bool sixteenBit() const noexcept { return BitsPerSample == 16; }

private:
    // Where things lie in the file. Only the file layer reads or writes pixel
    // bytes, so only it knows where they are: everything else gets rows
    // through RowReader (or RowsAhead) and writes them through RowWriter and
    // PixelCopy, which know every storage. A position means nothing for a
    // compressed image, and a feature that used one would corrupt it.
    friend class TiffFile;
    friend class RowReader;
    friend class RowWriter;
    friend class PixelCopy;

    // The pixels as the file stores them: as the public figures, but for a
    // greyscale image one or two samples a pixel.
    std::int64_t StoredSamples = 0;
    std::int64_t StoredBytesPerPixel = 0;
    std::int64_t StoredBytesPerRow = 0;
    std::uint64_t BytesPerTileRow() const noexcept { return std::uint64_t(TileWidth * StoredBytesPerPixel); }
    std::uint64_t BytesPerTile() const noexcept { return BytesPerTileRow() * std::uint64_t(TileLength); }

    std::int64_t ImageOffset = 0; // where the first strip of pixel data starts
    // Where the first directory lies, so the strips can be checked against it.
    std::int64_t DirectoryOffset = 0;
    std::int64_t DirectoryEnd = 0;

    // A directory entry of an array, read once the layout is known.
    struct ArrayEntry {
        bool present = false;
        std::uint16_t type = 0;
        std::uint64_t count = 0;
        std::array<std::uint8_t, 8> field{}; // four bytes of it in a classic TIFF, eight in a BigTIFF
        std::uint64_t fieldBytes = 4;
        std::uint64_t fieldAt = 0; // where the value field lies in the file
        // Bytes of one value: SHORT 2, LONG 4, LONG8 8; 0 for a type that no table has.
        std::uint64_t valueBytes() const noexcept;
        // Where the values lie: in the field when they fit in it.
        std::uint64_t valuesAt(bool littleEndian) const noexcept;
    };
    // Where the directories' values that do not fit in their entries lie,
    // and the linked directories: the correction writes over the strips, so
    // no strip may cover them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keptRanges;
    ArrayEntry offsetsEntry;                      // StripOffsets, or TileOffsets for tiles
    ArrayEntry countsEntry;                       // StripByteCounts, or TileByteCounts
    ArrayEntry tileOffsetsEntry, tileCountsEntry; // as the directory gives them
    bool hasTileTags = false;                     // any of the four, even beside strips
    // Where each strip starts, for an image in several strips; empty for one.
    // A compressed image has both lists, whatever its number of strips:
    // its strips' places in the file and their compressed sizes. A tiled
    // image has both, a tile each, in the file's order of tiles.
    std::vector<std::uint64_t> stripOffsets;
    std::vector<std::uint64_t> stripCounts;
    // Where the ICC profile (34675) and the Exif directory (34665) lie, for
    // the copy that will carry them: no bytes, and offset 0, when the file
    // has none.
    std::uint64_t iccProfileAt = 0;
    std::uint64_t iccProfileBytes = 0;
    std::uint64_t exifDirectoryAt = 0;
    // The first directory's texts that say who took the shot and when.
    ArrayEntry makeEntry, modelEntry, dateTimeEntry;

    // The bytes of the header (8, or 16 for a BigTIFF), of a directory entry
    // (12 or 20), of a directory's count (2 or 8) and of an offset (4 or 8).
    std::uint64_t headerBytes() const noexcept { return BigTiff ? 16 : 8; }
    std::uint64_t countBytes() const noexcept { return BigTiff ? 8 : 2; } // a directory's count of entries
    std::uint64_t entryBytes() const noexcept { return BigTiff ? 20 : 12; }
    std::uint64_t offsetBytes() const noexcept { return BigTiff ? 8 : 4; }
    std::uint64_t offsetAt(const std::uint8_t* bytes) const noexcept;

    // Where row `row` (from 0, top first) starts in the file. Requires an
    // uncompressed image in strips without StripProblem() or StripsProblem().
    std::uint64_t RowOffset(std::int64_t row) const noexcept;
    // The byte ranges [begin, end) of the pixel data, sorted by position:
    // everything else in the file is copied as it is. For a compressed or
    // tiled image, the places of its strips or tiles.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> PixelRanges() const;
};

// What a file's first directory says that only OpenTIFF()'s checks judge, and
// one entry of a directory as the parse reads it: both private to TiffFile.cpp.
struct DirectoryFacts;
struct DirectoryEntry;

// What the scan of a white card's green found (FindMaxLuminanceDisk()): its
// brightest and darkest level, and where the brightest first lies.
struct LuminanceScan {
    double MaxLuminance = 0.0;
    double MinLuminance = 0.0;
    std::int64_t pxmax = 0;
    std::int64_t pymax = 0;
};

// One TIFF image: its file, its open stream and the layout of its first image.
// The layout's fields are the image's description as the rest of the program
// uses it; they are written by OpenTIFF() and StripsProblem() only, the scan
// results by FindMaxLuminanceDisk().
class TiffFile : public TiffLayout, public LuminanceScan {
public:
    std::filesystem::path fi; // the file; empty when none
    std::string errstr;       // why OpenTIFF() refused the file

    // Reads the header and first directory of fi and leaves the stream open;
    // that stream is the file from then on, whatever another program does to
    // the name. Returns true when the file is refused, with the reason in
    // errstr and the stream closed; false when it was read, or when fi is
    // empty (nothing done). Every property starts afresh: a tag the file
    // lacks has its default, never an earlier file's value. Also notes the
    // directories the file links to (the chain, SubIFDs, Exif, GPS), which
    // StripProblem() protects. Throws IoError when the file cannot be opened.
    // Compressed pixels are refused as the window always has ("must be
    // uncompressed"), unless rule is StripRule::Strips: korvane-cli reads
    // LZW and Deflate with or without horizontal differencing, and refuses
    // every other compression or predictor by its name.
    bool OpenTIFF(StripRule rule = StripRule::OneStrip);
    // The refusal of the last OpenTIFF() with its code; no problem when it
    // read the file.
    Problem refusal() const { return errstr.empty() ? Problem() : Problem(mRefusalCode, errstr); }

    // Why the pixel strip cannot be used, or no problem. Call after
    // OpenTIFF() and after checking that the image is one strip: the strip
    // must lie inside the file, clear of the header and the directory, and
    // its size must be computable.
    Problem StripProblem() const;

    // The same for an image that may be stored in several strips, as most
    // programs write them: reads StripOffsets and StripByteCounts (SHORT or
    // LONG, inline or at an offset) and checks that there are as many as the
    // height and RowsPerStrip make, that each strip lies inside the file,
    // holds exactly its rows (the last may hold fewer) and agrees with its
    // byte count, overlaps no other strip and nothing the copy keeps. Strips
    // may lie in any order, with gaps. An image in one strip is checked as
    // StripProblem() does. On success RowOffset() knows every row.
    // A compressed image, in one strip or many, needs both lists; each strip
    // must lie inside the file, clear of the others and of what the copy keeps.
    // A tiled image needs a tile size that is a multiple of 16 on each side
    // and both tile tables, a tile for each TileWidth x TileLength of the
    // image, edge tiles whole; uncompressed tiles hold exactly their bytes.
    // The tile tables then serve as the strip tables, a tile a strip.
    Problem StripsProblem();

    // Scans the green samples of the whole image row by row through the open
    // stream (decoding compressed strips; CorruptStrip for one that fails), and sets MaxLuminance,
    // MinLuminance, pxmax and pymax. Requires an accepted file without StripProblem(). Throws IoError on a
    // failing read.
    void FindMaxLuminanceDisk(const RowProgress& progress = {});

    // Opens fi and reads its header and first directory as OpenTIFF() does,
    // without judging the image they describe: for a file whose size, depth
    // and tags are all that is wanted. Returns true when it is no TIFF file
    // (not-tiff) or not a regular file (not-regular), with the stream closed;
    // false with the stream open. Throws IoError when the file cannot be
    // opened or read.
    bool OpenHeader();
    // The shot's tags, read through the open stream. Requires isOpen().
    // Throws IoError when a read fails.
    ShotTags shotTags();

    // Closes the stream, if any.
    void close() noexcept;

    // The stream is open: the file was accepted and not closed since.
    bool isOpen() const noexcept { return imagefile != nullptr; }
    // The identity of the open file (not of whatever its name holds now).
    // Requires isOpen().
    BinaryStream::Identity identity() const { return imagefile->identity(); }
    // The open stream reads file: for telling whose read ended early.
    bool reads(const std::filesystem::path& file) const { return imagefile && imagefile->path() == file; }

    // The ICC profile the file embeds (tag 34675), read through the checked
    // stream; empty when it has none, or when its bytes do not lie inside the
    // file. Requires isOpen(). Throws IoError when the read fails.
    std::vector<std::uint8_t> iccProfile() const;
    // The file has an ICC profile tag, whether or not its bytes can be read.
    bool hasIccProfile() const noexcept { return iccProfileBytes > 0; }

    // The same file described the same way, with a stream of its own on the
    // very file this one opened (not the name again): for reading one image
    // on several threads at once, each at its own positions.
    TiffFile share() const;

private:
    // Only the file layer reads through the stream: a read elsewhere would
    // have to know where the pixels lie.
    friend class RowsAhead;
    friend class PixelCopy;
    friend class RowReader;
    friend class RowWriter;

    std::unique_ptr<BinaryStream> imagefile; // open while the file is in use

    bool refuse(ProblemCode code, const std::string& message);
    // The parse of the header and the first directory into the layout, and
    // of what the checks of OpenTIFF() judge into facts; false when there is
    // no directory to read (not a TIFF file).
    bool parseFile(DirectoryFacts& facts);
    // Opens fi afresh and parses it into the layout and facts: true when the
    // file is refused (closed, errstr said); false when it was read, or when
    // fi is empty and nothing was done.
    bool openParsed(DirectoryFacts& facts);
    bool parseHeader(std::uint64_t fileSize, std::vector<std::uint8_t>& directory);
    void parseEntry(const DirectoryEntry& e, std::uint64_t fileSize, DirectoryFacts& facts);
    void notePlaces(const DirectoryEntry& e);
    bool overlapsKeptBytes(std::uint64_t begin, std::uint64_t end) const;
    // Checks one strip of bytes bytes at begin against the file and the kept
    // byte ranges, and notes it in extents; truncated or overlap otherwise.
    Problem stripExtent(std::uint64_t begin, std::uint64_t bytes, std::uint64_t fileSize,
                        std::vector<std::pair<std::uint64_t, std::uint64_t>>& extents) const;
    Problem compressedStripsProblem();
    Problem tilesProblem();
    Problem readTables(std::uint64_t pieces, bool tiles, std::vector<std::uint64_t>& offsets,
                       std::vector<std::uint64_t>& counts);
    std::optional<std::vector<std::uint64_t>> readArray(const ArrayEntry& e, std::uint64_t fileSize);
    void forgetDescription() noexcept;
    void noteValues(std::uint16_t type, std::uint64_t count, const std::uint8_t* field);
    // A directory at `at`: the count of its entries (whose bytes lie inside
    // the file), where they end, and their bytes.
    std::uint64_t entryCount(BinaryStream& s, std::uint64_t at);
    std::uint64_t entriesEnd(std::uint64_t at, std::uint64_t entries) const;
    void readEntries(BinaryStream& s, std::uint64_t at, std::uint64_t entries,
                     std::vector<std::uint8_t>& directory);
    // Both return false when the file links more directories, or larger
    // ones, than the walk follows (the bounds in TiffFile.cpp).
    // noteLinks() adds the directories an entry links to, and those of them
    // that are images (SubIFDs) to images as well.
    bool noteLinks(BinaryStream& s, std::uint64_t fileSize, const DirectoryEntry& e,
                   std::vector<std::uint64_t>& linked, std::vector<std::uint64_t>& images);
    bool noteLinkedDirectories(BinaryStream& s, std::uint64_t fileSize, std::vector<std::uint64_t> pending,
                               std::vector<std::uint64_t> images);

    ProblemCode mRefusalCode = ProblemCode::None;
};

// Opens file.fi and checks it as rule takes images: accepted by the reader
// (OpenTIFF), in one strip for StripRule::OneStrip, of the size expected when
// one is given, and with strips that can be used (StripProblem() or
// StripsProblem()), in that order, the first refusal reported. On success
// the stream stays open; on a refusal it is closed. A file the system will
// not open or read is refused too, with the system's reason (cannot-open,
// read-failed): this is where the file layer's failures of a check become
// problems. Requires a name in file.fi.
struct ExpectedSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
Problem OpenChecked(TiffFile& file, StripRule rule, const std::optional<ExpectedSize>& size = std::nullopt);

} // namespace korvane
