#pragma once

// Every text of the engine that a person reads, in one place: refusals of a
// file, failures of one subject, and what the command-line tool says.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

namespace msg {

// ---- The reader: why a file is refused ---------------------------------------------

inline constexpr const char* kNotTiff = "Not a valid TIFF file.";
inline constexpr const char* kNotRegular = "Not a regular file.";
inline constexpr const char* kNotRgb = "The file must be RGB only.";
inline constexpr const char* kPlanar = "The data must be interleaved, not planar.";
inline constexpr const char* kCompressed = "The file must be uncompressed.";
inline constexpr const char* kTiled = "The file is stored in tiles; it must be stored in strips.";
inline constexpr const char* kSampleFormat = "The samples must be unsigned integers.";
inline constexpr const char* kFillOrder =
    "The file stores the bits of each byte in reverse order (FillOrder 2), which korvane-cli does not read.";
inline constexpr const char* kDirectoriesBeyondWalk =
    "The file links more directories (SubIFDs, Exif, GPS), or larger ones, than the reader follows, so "
    "their data could not be kept intact.";
inline constexpr const char* kLayout =
    "The file must have 8 or 16 bits per sample and 3 samples per pixel (RGB), or 4 with alpha.";
// korvane-cli's, which reads greyscale too.
inline constexpr const char* kNotRgbOrGrey = "The file must be RGB or greyscale.";
inline constexpr const char* kLayoutOrGrey = "The file must have 8 or 16 bits per sample and 3 samples per "
                                             "pixel (RGB) or 1 (greyscale), with or without "
                                             "one more for alpha.";
inline constexpr const char* kMinIsWhite =
    "The file is greyscale with white at 0 (PhotometricInterpretation 0), which korvane-cli does not read: "
    "it would correct it inverted. Save it with black at 0.";
// "JPEG compression is not supported; korvane-cli reads uncompressed, LZW and
// Deflate files." The compression by its name where it has a common one, else
// "Compression 34676".
std::string compressionUnsupported(std::int64_t compression);
// "Predictor 3 is not supported; korvane-cli reads files without a predictor
// or with horizontal differencing (Predictor 2)."
std::string predictorUnsupported(std::int64_t predictor);

// ---- The pixel data: why it cannot be read or written ------------------------------

inline constexpr const char* kNotOpen = "The file is not open.";
inline constexpr const char* kSizeNotValid = "The image size is not valid.";
inline constexpr const char* kTooLarge = "The image is too large.";
inline constexpr const char* kTruncated = "The file is shorter than its image data: it may be truncated.";
inline constexpr const char* kOverlap = "The image data overlaps the file's header, directory or tag values.";
inline constexpr const char* kNoRowsPerStrip =
    "The file does not say how many rows each strip holds (it has no RowsPerStrip).";
inline constexpr const char* kBadStripOffsets =
    "The file's list of strip offsets is not valid or lies outside the file.";
inline constexpr const char* kBadStripCounts =
    "The file's list of strip byte counts is not valid or lies outside the file.";
inline constexpr const char* kStripsOverlap = "Two strips of the image overlap.";
// "The file lists N strip offsets where its height and rows per strip make M strips."
std::string stripCountDiffers(const char* what, std::uint64_t listed, std::uint64_t strips);
// "Strip K holds B bytes where its R rows need N."
std::string stripBytesDiffer(std::uint64_t strip, std::uint64_t bytes, std::uint64_t rows,
                             std::uint64_t needed);

// "Strip 3 of the image cannot be decoded."
std::string stripCorrupt(std::uint64_t strip);
// "Tile 3 of the image cannot be decoded."
std::string tileCorrupt(std::uint64_t tile);
// Corrections in light: a file's tone curves from its ICC profile.
inline constexpr const char* kNoProfile =
    "The file has no ICC profile, so its tone curves are unknown; give --profile FILE.icc to assume one.";
// "The ICC profile cannot be used in light: its colour space is 'GRAY', not RGB."
std::string profileUnsupported(const std::string& what);
// What profileUnsupported() says of a profile of the other kind of image.
inline constexpr const char* kRgbProfileOnGrey = "it is an RGB profile, and the image is greyscale";
inline constexpr const char* kGreyProfileOnRgb = "its colour space is 'GRAY', not RGB";
// A light, a fraction of 1, as reports give it: "0.913452".
std::string lightText(double light);
// "The ICC profile cannot be used in light: its gTRC falls between codes 100 and
// 101, and a tone curve must never fall."
std::string curveFalls(const char* curve, std::uint32_t code);
// Tiles as korvane-cli reads them: a size given, each side a multiple of 16.
inline constexpr const char* kNoTileSize =
    "The file is stored in tiles but does not give their width and length.";
// "The file's tiles are 20 x 20 pixels; korvane-cli reads tiles whose width and length are multiples of 16."
std::string tileSizeUnsupported(std::int64_t width, std::int64_t length);
inline constexpr const char* kBadTileOffsets =
    "The file's list of tile offsets is not valid or lies outside the file.";
inline constexpr const char* kBadTileCounts =
    "The file's list of tile byte counts is not valid or lies outside the file.";
inline constexpr const char* kTilesOverlap = "Two tiles of the image overlap.";
// "The file lists 6 tile offsets where its size and tile size make 4 tiles."
std::string tileCountDiffers(const char* what, std::uint64_t listed, std::uint64_t tiles);
// "Tile 2 holds 100 bytes where its 16 x 16 pixels need 768."
std::string tileBytesDiffer(std::uint64_t tile, std::uint64_t bytes, std::int64_t width, std::int64_t length,
                            std::uint64_t needed);
// "Tile 2 holds 3 bytes, too few to decode to its 256 x 256 pixels."
std::string tileBytesTooFew(std::uint64_t tile, std::uint64_t bytes, std::int64_t width, std::int64_t length);
// "The tile table is of SHORT values and cannot hold where tile 3 of the
// corrected image lies (beyond 65535)."
std::string tileTableShort(std::uint64_t tile);
// A table of LONG values in a BigTIFF file whose new strips lie beyond 4 GB.
// "The strip table is of LONG values and cannot hold where strip 3 of the
// corrected image lies (beyond 4294967295)."
std::string tableTooNarrow(bool tiles, std::uint64_t piece, bool longValues);
inline constexpr const char* kTooLargeForTiff =
    "The corrected copy would be larger than 4 GB, more than a classic TIFF file can address; "
    "save the original as BigTIFF to correct it.";
// --colour of a greyscale image: there is no colour to bring to the card's.
inline constexpr const char* kGreyColour =
    "The image is greyscale: it has no colour for --colour to correct. Correct it in a run without --colour.";
inline constexpr const char* kGreyCardColour =
    "The white card is greyscale: it has no colour for --colour to bring subjects to.";
// "The strip table is of SHORT values and cannot hold where strip 3 of the
// corrected image lies (beyond 65535)."
std::string stripTableShort(std::uint64_t strip);

// ---- The white card ------------------------------------------------------------------

inline constexpr const char* kCardNotAFile = "Not a file.";
inline constexpr const char* kCardWithoutPixels = "The white card image has no pixels.";
inline constexpr const char* kCardNoMemory = "There is not enough memory to analyze the white card.";
// "The white card has no red around its brightest pixel, so it cannot correct
// colour: every red sample would be lost." (red, blue or both missing)
std::string cardNoColour(bool noRed, bool noBlue);
inline constexpr const char* kCardNoGreen = "The white card has no green around its brightest pixel, so it "
                                            "cannot correct colour: it holds no colour to bring subjects to.";

// ---- What the analysis of a white card warns about -----------------------------------

// "1 pixel lies far above its surroundings, beyond the card's noise (first at
// x, y): 12.0 % above them, which lifts every correction by as much. A hot
// pixel or a reflection?"; for several pixels "the brightest 12.0 % above
// them"; when the target does not follow it (lifts false), "which leaves a
// darker spot in every subject".
std::string hotPixel(std::int64_t pixels, std::int64_t x, std::int64_t y, double percent, bool lifts);
// "The card's noise lifts every correction by 10.4 %: its brightest pixel
// (first at x, y) lies that much above its smooth level. --smooth evens it
// out."
std::string noise(std::int64_t x, std::int64_t y, double percent);
// "N pixels are at the top level (65535); the falloff there cannot be measured."
std::string overexposed(std::int64_t pixels, std::uint32_t top);
// "N pixels lie well below their surroundings, beyond the card's noise (first
// at x, y): dust, a speck or a crease?"
std::string specks(std::int64_t pixels, std::int64_t x, std::int64_t y);
// "The card's colour strays from the colour around its brightest pixel by
// more than 2 % in N pixels' surroundings: red from -1.2 % to +4.1 %, blue
// from -3.0 % to +0.5 % (the farthest at x, y). A light or a lens that tints?
// --colour corrects it." Spreads are ratios to the reference, 1 for none.
std::string colourCast(std::int64_t pixels, double redLow, double redHigh, double blueLow, double blueHigh,
                       std::int64_t x, std::int64_t y);
// A percentage as the warnings show it: one decimal, "12.5".
std::string percentText(double percent);

// ---- One subject of a run ------------------------------------------------------------

inline constexpr const char* kWhiteNotOneStrip = "The white card image must be in one contiguous strip";
inline constexpr const char* kDifferentSize =
    "White and image files have different pixel dimensions. White: ";
inline constexpr const char* kNotOneStrip = "Image file is not in one single strip. Height: ";
inline constexpr const char* kWriteProblem = "Problem writing equalized TIFF file.";
inline constexpr const char* kFileGone = "The file does not exist.";
inline constexpr const char* kSameAsSubject = "The output file would replace the subject image itself.";
inline constexpr const char* kSameAsWhite = "The output file would replace the white card image.";
inline constexpr const char* kOutputExists = "The output file already exists.";
inline constexpr const char* kReplacesInput = "The output file would replace another image of this run.";
// Followed by the output's name and a full stop.
inline constexpr const char* kWrittenByRun = "Another image of this run was written to ";
inline constexpr const char* kNameTooLong = "The output file name is too long.";
inline constexpr const char* kShortRead = "The file ended before its last image row.";
inline constexpr const char* kCardShortRead = "The white card ended before its last image row.";
inline constexpr const char* kNoMemory = "There is not enough memory to equalize this image.";
// Each followed by the system's reason.
inline constexpr const char* kCannotOpen = "The file cannot be opened: ";
inline constexpr const char* kCannotRead = "The file cannot be read: ";
inline constexpr const char* kCannotReadOrWrite = "The file cannot be read or written: ";
inline constexpr const char* kCannotCreateOutput = "The output file cannot be created: ";
inline constexpr const char* kCannotName = "The equalized file cannot be given its name: ";
// "White and image files have different pixel dimensions. White: 3000x2001  Image: 3000x2000"
std::string differentSize(std::int64_t whiteWidth, std::int64_t whiteHeight, std::int64_t width,
                          std::int64_t height);
// "Image file is not in one single strip. Height: 2000Rows per strip: 16"
std::string notOneStrip(std::int64_t height, std::int64_t rowsPerStrip);

// "The correction would clip 14.6 % of the samples, more than the 5 % allowed.":
// clipped of samples colour samples, over the limit in percent.
std::string clipsTooMuch(std::uint64_t clipped, std::uint64_t samples, double limitPercent);

// ---- What korvane-cli says of a run ------------------------------------------------

inline constexpr const char* kCancelledNothingWritten = "Cancelled; nothing was written.";
inline constexpr const char* kCancelledBefore = "The run was cancelled before this image.";
inline constexpr const char* kCancelledInWork = "cancelled, nothing written";
inline constexpr const char* kCancelledAnalysis = "cancelled, no report and no map written";
inline constexpr const char* kOutputFolderNotMade = "The output folder cannot be created.";
inline constexpr const char* kReportNotWritten = "the report could not be written.";
// "lifted up to × 1.52, 0.3 % of samples clipped": what the correction did to
// a written subject, its largest factor and its clipped colour samples; with
// a lowest factor (a colour correction), "lifted up to × 1.52, lowest
// × 0.97, 0.3 % of samples clipped".
std::string liftAndClip(double largestFactor, std::optional<double> lowestFactor, std::uint64_t clipped,
                        std::uint64_t samples);
inline std::string liftAndClip(double largestFactor, std::uint64_t clipped, std::uint64_t samples) {
    return liftAndClip(largestFactor, std::nullopt, clipped, samples);
}
// "the file holds 2 more images (pages or smaller levels), copied uncorrected.":
// a written subject whose file holds images beside the one corrected.
std::string otherImagesCopied(std::uint64_t images);
// "-1.3 % to +4.1 % of the reference": the smallest and largest ratio of a
// channel to green against the reference's, as analyze --colour shows them.
std::string spreadText(double low, double high);
// A part of a whole in percent as people read it: one decimal, "0 %" and
// "100 %" only when exact, "< 0.1 %" and "> 99.9 %" near them.
std::string percentText(std::uint64_t part, std::uint64_t whole);
// analyze --map and check --map: why a map was not written (each after the map's name).
inline constexpr const char* kMapNotWritten = "The map cannot be written: "; // and the system's reason
inline constexpr const char* kMapReplacesCard = "The map would replace the white card image.";
inline constexpr const char* kMapReplacesInput = "The map would replace a file that check reads (an image, "
                                                 "the white card, a dark frame, a table of limits or a "
                                                 "profile).";
inline constexpr const char* kMapIsFolder = "The map's name is a folder; give the map a file name.";
inline constexpr const char* kMapNotRegular =
    "The map's name belongs to something that is not a plain file (a link, a device, a FIFO or a socket); "
    "it is left alone and no map is written.";
inline constexpr const char* kMapNoMemory = "There is not enough memory for a map this wide.";
inline constexpr const char* kPngNotMade = "The picture could not be encoded as PNG.";
// "Removed 2 temporary files of interrupted runs (290 MB).": what the cleanup
// of an output folder freed before a run.
std::string removedLeftovers(std::uint64_t files, std::uint64_t bytes);
// A size as people read it: "290 MB", "1.2 GB", "12 KB", "300 bytes".
std::string sizeText(std::uint64_t bytes);
// After "The output file already exists." and its path.
inline constexpr const char* kExistsHint = "; --overwrite replaces it, --skip-existing skips it";

// ---- A master card from several shots -----------------------------------------------

// "Shot 3 (shots/c.tif): The file must be uncompressed.": why a shot, by its
// place (from 1) and its name as given, cannot be used or read.
std::string shotProblem(std::size_t shot, const std::string& name, const std::string& reason);
inline constexpr const char* kShotWithoutPixels = "The image has no pixels.";
// "Shot 3 (shots/c.tif) does not match the first: it is 600 x 400 pixels
// where the first is 600 x 401; it has 8 bits per sample where the first has
// 16.": each difference, with size, depth and samples per pixel compared.
struct ShotShape {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bits = 0;
    std::int64_t samples = 0;
};
std::string shotMismatch(std::size_t shot, const std::string& name, const ShotShape& first,
                         const ShotShape& other);
// "The master card would replace shot 2 (shots/b.tif)."
std::string outputIsShot(std::size_t shot, const std::string& name);
inline constexpr const char* kMasterWriteProblem = "Problem writing the master card.";
inline constexpr const char* kMasterCannotName = "The master card cannot be given its name: ";
inline constexpr const char* kMasterNotPlain =
    "The master card's name belongs to something that is not a plain file (a folder, a link, a device, a "
    "FIFO or a socket); it is left alone and no master is written.";
inline constexpr const char* kMasterNoMemory = "There is not enough memory to combine these shots.";
// "Shot 3 is 4.1 % darker than the first: the master mixes exposures." (or
// "brighter"): percent is how far its mean green lies from the first's.
std::string exposure(std::size_t shot, double percent);
// "Shot 3 is 4.1 % darker than the first: scaled by 1.0428 to its exposure.":
// the same for a shot that --normalise scaled.
std::string exposureScaled(std::size_t shot, double percent, double scale);
// "its green is 0 over the 33 x 33 pixels around (120, 80), the first
// shot's brightest green pixel: --normalise cannot scale it.": after
// shotProblem's shot and name.
std::string darkSquare(std::int64_t side, std::int64_t x, std::int64_t y);
// "The dark frame is 4000 x 3000 pixels; the card is 6000 x 4000.": a
// dark frame of another size than the image it would be taken from.
std::string darkSize(std::int64_t width, std::int64_t height, std::int64_t wantWidth,
                     std::int64_t wantHeight);
// "The dark frame has 8 bits a sample; the image has 16."
std::string darkDepth(std::int64_t bits, std::int64_t want);
// "--black 300 lies above the card's top level, 255.": a usage error.
std::string blackAboveTop(std::uint32_t level, std::uint32_t top);
// "--black needs the card and every image of one depth: 16 bits a sample,
// and IMG_2.tif has 8.": a usage error.
std::string blackDepths(std::int64_t cardBits, const std::string& name, std::int64_t bits);
// "1.3 % of samples (3120) needed a factor above the largest gain, 1.50: they
// were lifted by it and stay darker there.": the warning of --max-gain.
std::string gainCapped(std::uint64_t capped, std::uint64_t samples, double maxGain);
// What card --out '' and equalize --out '' are told, after the option's
// name: usage errors.
inline constexpr const char* kMasterNameEmpty = "needs the master card's file name, not an empty one";
inline constexpr const char* kOutputFolderNameEmpty = "needs the output folder's name, not an empty one";
// "card takes 2 to 64 shots, not 1": a usage error.
std::string shotCount(std::size_t given, std::size_t fewest, std::size_t most);
// "median of 5 shots", "mean of 2 shots": how a master was made.
std::string masterMethod(const char* method, std::size_t shots);
// ", normalised": after masterMethod, for a master of shots scaled to the
// first's exposure.
inline constexpr const char* kMasterNormalised = ", normalised";
// ", rejecting samples beyond 3 spreads from the median": after
// masterMethod, for a mean that leaves out outliers.
std::string masterRejecting(double limit);
// "Shot 2 lost 1200 samples (0.5 %) to --reject.": how many of a shot's
// red, green and blue samples the mean left out, of how many.
std::string shotRejected(std::size_t shot, std::uint64_t lost, std::uint64_t samples);
// What card --reject is told: usage errors. "needs a number of spreads above
// 0, not \"0\"", after the option's name.
std::string rejectLimit(const std::string& given);
inline constexpr const char* kRejectAndMedian = "--reject and --median exclude each other.";
// "card --reject needs 3 shots at least, not 2": a usage error.
std::string rejectShotCount(std::size_t given, std::size_t fewest);

// ---- check: how even an image of a uniform target is -------------------------------

// "The image is 2 x 300 pixels, too small for a grid of 11 x 11 cells: each
// cell needs a pixel at least."
std::string gridTooFine(std::int64_t width, std::int64_t height, int cells);
// "Cell x 3, y 0 of the grid has no green at all: nothing to compare the
// other cells with."
std::string cannotMeasure(int x, int y);
// "Non-uniformity 3.21 % is above the 2 % allowed." and "Delta L* 1.52 is
// above the 1 allowed.", joined by a space when both are.
std::string nonUniformityAbove(double value, double limit);
std::string deltaLAbove(double value, double limit);
// "line 4 of the table of limits: ..." for a table that cannot be read,
// followed by one of the reasons below.
std::string guidelinesLine(std::size_t line, const std::string& reason);
inline constexpr const char* kLimitsHeader =
    "the header must name guideline, edition, level, source, figure, limit and strict, separated by tabs";
inline constexpr const char* kLimitsNoHeader = "the table has no header";
inline constexpr const char* kLimitsTooLarge = "The file is larger than any table of limits.";
inline constexpr const char* kLimitsNoGuideline = "it names no guideline";
// "it has 5 fields separated by tabs, not 7"
std::string limitsFields(std::size_t fields, std::size_t wanted);
// "its limit is \"x\", not a number of 0 or more": a field's name, its text
// and what it must be.
std::string limitsField(const char* name, const std::string& given, const char* wanted);
// A figure of check as its reports show it: two decimals ("3.21"); a limit
// as it was given, without trailing zeros ("2", "0.5").
std::string figureText(double value);
std::string limitText(double value);

// ---- A folder of white cards, each subject taking the one that suits it ------------

inline constexpr const char* kNoCardsInFolder =
    "The folder holds no white card (a TIFF file whose tags can be read).";
// Usage errors, after the option's name.
inline constexpr const char* kCardsFolderIsOutput = "must not be the folder of --cards";
inline constexpr const char* kCardsOrWhite = "equalize needs --white WHITE.tif or --cards DIR";
// "No card suits it within 1 stop: the nearest, cards/a.tif (0.50 stops), is
// of another size (4000 x 3000, the subject 6000 x 4000)." why is one of
// "size", "make", "model", "lens", "distance"; card the card's name as shown.
std::string noCard(double maxStops, const std::string& card, double stops, const char* why,
                   const std::string& cardValue, const std::string& subjectValue);
// "No card suits it: the folder holds none."
inline constexpr const char* kNoCardAtAll = "No card suits it: the folder holds none.";
// "The card cards/a.tif chosen for it is no longer the file the run started with."
std::string cardChanged(const std::string& card);
// "The card cards/a.tif chosen for it cannot be used: MESSAGE"
std::string cardRefused(const std::string& card, const std::string& message);

// ---- What a run shows while it works (followed by the output's name) -----------------

inline constexpr const char* kPreparing = "Preparing file: ";
inline constexpr const char* kSaving = "Saving file: ";
} // namespace msg

} // namespace korvane
