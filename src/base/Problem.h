#pragma once

// Why a file was refused or a subject failed: a stable code that front ends
// and scripts branch on, and the text a person reads. Every refusal and
// failure of the engine travels as one of these; exceptions of the file layer
// are turned into one at the boundary where a subject's work is caught.

#include <string>
#include <utility>

namespace korvane {

// The codes are an interface: korvane-cli prints them in its JSON, and the
// manual (docs/codes.md) lists them. Add new ones at the end of a group; never rename one.
enum class ProblemCode {
    None, // no problem

    // The file itself, as the reader finds it.
    NotFound,               // "not-found": no file of that name
    NotRegular,             // "not-regular": a folder, FIFO or device
    NotTiff,                // "not-tiff"
    NotRgb,                 // "not-rgb"
    Planar,                 // "planar"
    Compressed,             // "compressed"
    Tiled,                  // "tiled"
    SampleFormat,           // "sample-format"
    Layout,                 // "layout": a depth or sample count that is not read
    SizeInvalid,            // "size-invalid": a negative size or offset
    TooLarge,               // "too-large": an image whose size does not fit the arithmetic
    Truncated,              // "truncated": shorter than its image data
    Overlap,                // "overlap": image data over the header, a directory or tag values
    TooManyDirectories,     // "too-many-directories": more linked directories than the reader follows
    Strips,                 // "strips": the strips cannot be used (lists, counts, overlaps)
    NotOneStrip,            // "not-one-strip": the window reads images in one strip
    CannotOpen,             // "cannot-open": the system refused to open it
    ReadFailed,             // "read-failed": a read failed
    ShortRead,              // "short-read": the file ended before its last row
    NoPixels,               // "no-pixels": a white card without pixels
    CardNoColour,           // "card-no-colour": no red, green or blue where the card is brightest
    CompressionUnsupported, // "compression-unsupported": a compression or predictor korvane-cli does not read
    StripCorrupt,           // "strip-corrupt": a compressed strip does not decode to exactly its rows
    FillOrder,              // "fill-order": the bits of each byte stored from the lowest (FillOrder 2)
    TileSize,               // "tile-size": tiles without a size, or not a multiple of 16 pixels on a side
    NoProfile,              // "no-profile": a correction in light of a file without an ICC profile
    ProfileUnsupported,     // "profile-unsupported": a profile whose tone curves cannot be read or fall
    MinIsWhite,             // "min-is-white": greyscale with white at 0, which would be corrected inverted

    // A subject against the card and the run.
    SizeMismatch,    // "size-mismatch"
    CardShortRead,   // "card-short-read"
    ReplacesSubject, // "replaces-subject"
    ReplacesCard,    // "replaces-card"
    ReplacesInput,   // "replaces-input"
    WrittenByRun,    // "written-by-run"
    Exists,          // "exists": the output exists and was not to be replaced
    NameTooLong,     // "name-too-long"
    CannotCreate,    // "cannot-create": no temporary file in the output folder
    CannotName,      // "cannot-name": the finished file could not be given its name
    WriteFailed,     // "write-failed"
    NoMemory,        // "no-memory"
    TooClipped,      // "too-clipped": more clipping than the limit allows
    Cancelled,       // "cancelled"
    OutputFolder,    // "output-folder": the output folder cannot be made
    StripTableShort, // "strip-table-short": a SHORT strip table cannot hold where a strip moved
    TooLargeForTiff, // "too-large-for-tiff": the corrected copy of a classic TIFF would pass 4 GB
    GreyColour,      // "grey-colour": --colour of a greyscale subject or card, which has no colour

    // A master card made of several shots of a white card.
    ShotMismatch, // "shot-mismatch": a shot's size, depth or samples per pixel differ from the first's
    OutputIsShot, // "output-is-shot": the master card would replace one of its shots
    DarkSquare,   // "dark-square": --normalise finds no green in a shot's square around the brightest pixel

    // How even an image of a uniform target is, measured by check.
    GridTooFine,   // "grid-too-fine": the image is narrower or lower than the grid has cells on a side
    CannotMeasure, // "cannot-measure": a cell of the grid has no green at all
    TooUneven,     // "too-uneven": the image is less even than a limit given allows
    LimitsTable,   // "limits-table": a table of guidelines' limits that cannot be read

    // A folder of white cards, each subject taking the one that suits it.
    NoCards,     // "no-cards": the folder of --cards holds no card
    NoCard,      // "no-card": no card of the folder suits the subject
    CardChanged, // "card-changed": the card chosen is no longer the file listed at the start
    CardRefused, // "card-refused": the card chosen cannot serve as a white card

    // A black level taken away before the correction.
    DarkMismatch, // "dark-mismatch": the dark frame is not RGB of the card's (or subject's) size and depth
};

// The code as JSON and the manual spell it: "not-found", "exists", ...
const char* problemCodeName(ProblemCode code) noexcept;

struct Problem {
    ProblemCode code = ProblemCode::None;
    std::string message; // the person's text; empty when code is None

    Problem() = default;
    Problem(ProblemCode c, std::string text) : code(c), message(std::move(text)) {}

    explicit operator bool() const noexcept { return code != ProblemCode::None; }
    const char* codeName() const noexcept { return problemCodeName(code); }
};

} // namespace korvane
