#include "Messages.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace korvane::msg {

std::string stripCountDiffers(const char* what, std::uint64_t listed, std::uint64_t strips) {
    return "The file lists " + std::to_string(listed) + " " + what +
           " where its height and rows per strip make " + std::to_string(strips) + " strips.";
}

std::string stripBytesDiffer(std::uint64_t strip, std::uint64_t bytes, std::uint64_t rows,
                             std::uint64_t needed) {
    return "Strip " + std::to_string(strip) + " holds " + std::to_string(bytes) + " bytes where its " +
           std::to_string(rows) + " rows need " + std::to_string(needed) + ".";
}

std::string compressionUnsupported(std::int64_t compression) {
    const char* name = nullptr;
    switch (compression) {
    case 2:
    case 3:
    case 4:
        name = "CCITT fax";
        break;
    case 6:
    case 7:
        name = "JPEG";
        break;
    case 32773:
        name = "PackBits";
        break;
    case 34925:
        name = "LZMA";
        break;
    case 50000:
        name = "Zstandard";
        break;
    case 50001:
        name = "WebP";
        break;
    default:
        break;
    }
    const std::string what =
        name ? std::string(name) + " compression" : "Compression " + std::to_string(compression);
    return what + " is not supported; korvane-cli reads uncompressed, LZW and Deflate files.";
}

std::string predictorUnsupported(std::int64_t predictor) {
    return "Predictor " + std::to_string(predictor) +
           " is not supported; korvane-cli reads files without a predictor or with horizontal differencing "
           "(Predictor 2).";
}

std::string stripCorrupt(std::uint64_t strip) {
    return "Strip " + std::to_string(strip) + " of the image cannot be decoded.";
}

std::string lightText(double light) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", light);
    return text;
}

std::string profileUnsupported(const std::string& what) {
    return "The ICC profile cannot be used in light: " + what + ".";
}

std::string curveFalls(const char* curve, std::uint32_t code) {
    return "The ICC profile cannot be used in light: its " + std::string(curve) + " falls between codes " +
           std::to_string(code) + " and " + std::to_string(code + 1) + ", and a tone curve must never fall.";
}

std::string tileCorrupt(std::uint64_t tile) {
    return "Tile " + std::to_string(tile) + " of the image cannot be decoded.";
}

std::string tileSizeUnsupported(std::int64_t width, std::int64_t length) {
    return "The file's tiles are " + std::to_string(width) + " x " + std::to_string(length) +
           " pixels; korvane-cli reads tiles whose width and length are multiples of 16.";
}

std::string tileCountDiffers(const char* what, std::uint64_t listed, std::uint64_t tiles) {
    return "The file lists " + std::to_string(listed) + " " + what + " where its size and tile size make " +
           std::to_string(tiles) + " tiles.";
}

std::string tileBytesDiffer(std::uint64_t tile, std::uint64_t bytes, std::int64_t width, std::int64_t length,
                            std::uint64_t needed) {
    return "Tile " + std::to_string(tile) + " holds " + std::to_string(bytes) + " bytes where its " +
           std::to_string(width) + " x " + std::to_string(length) + " pixels need " + std::to_string(needed) +
           ".";
}

std::string tileBytesTooFew(std::uint64_t tile, std::uint64_t bytes, std::int64_t width,
                            std::int64_t length) {
    return "Tile " + std::to_string(tile) + " holds " + std::to_string(bytes) +
           " bytes, too few to decode to its " + std::to_string(width) + " x " + std::to_string(length) +
           " pixels.";
}

std::string tableTooNarrow(bool tiles, std::uint64_t piece, bool longValues) {
    const char* what = tiles ? "tile" : "strip";
    return std::string("The ") + what + " table is of " + (longValues ? "LONG" : "SHORT") +
           " values and cannot hold where " + what + " " + std::to_string(piece) +
           " of the corrected image lies (beyond " + (longValues ? "4294967295" : "65535") + ").";
}

std::string stripTableShort(std::uint64_t strip) { return tableTooNarrow(false, strip, false); }

std::string tileTableShort(std::uint64_t tile) { return tableTooNarrow(true, tile, false); }

std::string differentSize(std::int64_t whiteWidth, std::int64_t whiteHeight, std::int64_t width,
                          std::int64_t height) {
    return kDifferentSize + std::to_string(whiteWidth) + "x" + std::to_string(whiteHeight) + "  " +
           "Image: " + std::to_string(width) + "x" + std::to_string(height);
}

std::string notOneStrip(std::int64_t height, std::int64_t rowsPerStrip) {
    // No separator between the height and "Rows per strip": the message has
    // always read so.
    return kNotOneStrip + std::to_string(height) + "Rows per strip: " + std::to_string(rowsPerStrip);
}

namespace {
std::string position(std::int64_t x, std::int64_t y) {
    return "(first at " + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// A number with a fixed count of decimals, or as short as it goes without
// losing anything (decimals < 0), never in scientific notation. Never the locale's comma: a report reads
// the same everywhere.
std::string numberText(double value, int decimals) {
    char buffer[64];
    const auto [end, ec] =
        decimals < 0
            ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

} // namespace

std::string percentText(double percent) { return numberText(percent, 1); }

std::string hotPixel(std::int64_t pixels, std::int64_t x, std::int64_t y, double percent, bool lifts) {
    return std::to_string(pixels) +
           (pixels == 1 ? " pixel lies far above its" : " pixels lie far above their") +
           " surroundings, beyond the card's noise " + position(x, y) + ": " +
           (pixels == 1 ? "" : "the brightest ") + percentText(percent) + " % above them, which " +
           (lifts ? "lifts every correction by as much" : "leaves a darker spot in every subject") +
           ". A hot pixel or a reflection?";
}

std::string noise(std::int64_t x, std::int64_t y, double percent) {
    return "The card's noise lifts every correction by " + percentText(percent) + " %: its brightest pixel " +
           position(x, y) + " lies that much above its smooth level. --smooth evens it out.";
}

std::string cardNoColour(bool noRed, bool noBlue) {
    const char* what = noRed && noBlue ? "neither red nor blue" : noRed ? "no red" : "no blue";
    const char* lost = noRed && noBlue ? "red and blue sample" : noRed ? "red sample" : "blue sample";
    return std::string("The white card has ") + what +
           " around its brightest pixel, so it cannot correct colour: every " + lost + " would be lost.";
}

namespace {
// A ratio to the reference as a signed percentage: 1.041 is "+4.1".
std::string strayText(double ratio) {
    const double percent = (ratio - 1.0) * 100.0;
    const std::string text = numberText(percent, 1);
    // A stray too small to show has no sign.
    if (text == "0.0" || text == "-0.0")
        return "0.0";
    return text.front() == '-' ? text : "+" + text;
}
} // namespace

std::string colourCast(std::int64_t pixels, double redLow, double redHigh, double blueLow, double blueHigh,
                       std::int64_t x, std::int64_t y) {
    return "The card's colour strays more than 2 % from the colour around its brightest pixel in " +
           std::to_string(pixels) + (pixels == 1 ? " pixel's" : " pixels'") + " surroundings: red from " +
           strayText(redLow) + " % to " + strayText(redHigh) + " %, blue from " + strayText(blueLow) +
           " % to " + strayText(blueHigh) + " % (the farthest at " + std::to_string(x) + ", " +
           std::to_string(y) + "). A light or a lens that tints? --colour corrects it.";
}

std::string overexposed(std::int64_t pixels, std::uint32_t top) {
    return std::to_string(pixels) + (pixels == 1 ? " pixel is" : " pixels are") + " at the top level (" +
           std::to_string(top) + "); the falloff there cannot be measured.";
}

std::string specks(std::int64_t pixels, std::int64_t x, std::int64_t y) {
    return std::to_string(pixels) +
           (pixels == 1 ? " pixel lies well below its" : " pixels lie well below their") +
           " surroundings, beyond the card's noise " + position(x, y) + ": dust, a speck or a crease?";
}

std::string percentText(std::uint64_t part, std::uint64_t whole) {
    if (part == 0 || whole == 0)
        return "0 %";
    if (part >= whole)
        return "100 %";
    const std::string text = numberText(double(part) * 100.0 / double(whole), 1);
    // Some but not all: never a figure that says none or all.
    if (text == "0.0")
        return "< 0.1 %";
    if (text == "100.0")
        return "> 99.9 %";
    return text + " %";
}

std::string spreadText(double low, double high) {
    return strayText(low) + " % to " + strayText(high) + " % of the reference";
}

std::string otherImagesCopied(std::uint64_t images) {
    return "the file holds " + std::to_string(images) + (images == 1 ? " more image" : " more images") +
           " (pages or smaller levels), copied uncorrected.";
}

std::string liftAndClip(double largestFactor, std::optional<double> lowestFactor, std::uint64_t clipped,
                        std::uint64_t samples) {
    std::string lift = "lifted up to × " + numberText(largestFactor, 2);
    if (lowestFactor)
        lift += ", lowest × " + numberText(*lowestFactor, 2);
    if (clipped == 0)
        return lift + ", no samples clipped";
    return lift + ", " + percentText(clipped, samples) + " of samples clipped";
}

std::string clipsTooMuch(std::uint64_t clipped, std::uint64_t samples, double limitPercent) {
    std::string figure = percentText(clipped, samples);
    // As many decimals as it takes to show the figure above the limit: "5.0 %
    // of the samples, more than the 5 % allowed" would read as a contradiction.
    if (std::isdigit(static_cast<unsigned char>(figure.front())) && clipped > 0 && clipped < samples) {
        const double percent = double(clipped) * 100.0 / double(samples);
        for (int decimals = 1; decimals <= 6; ++decimals) {
            const std::string text = numberText(percent, decimals);
            figure = text + " %";
            double shown = 0.0;
            std::from_chars(text.data(), text.data() + text.size(), shown);
            if (shown > limitPercent)
                break;
        }
    }
    return "The correction would clip " + figure + " of the samples, more than the " +
           numberText(limitPercent, -1) + " % allowed.";
}

std::string sizeText(std::uint64_t bytes) {
    auto rounded = [&](double unit) {
        return std::to_string(std::uint64_t(std::llround(double(bytes) / unit)));
    };
    if (bytes >= 1000000000u) {
        const std::uint64_t tenths = std::uint64_t(std::llround(double(bytes) / 1e8));
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
    }
    if (bytes >= 1000000u)
        return rounded(1e6) + " MB";
    if (bytes >= 1000u)
        return rounded(1e3) + " KB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string removedLeftovers(std::uint64_t files, std::uint64_t bytes) {
    return "Removed " + std::to_string(files) +
           (files == 1 ? " temporary file of an interrupted run ("
                       : " temporary files of interrupted runs (") +
           sizeText(bytes) + ").";
}

std::string shotProblem(std::size_t shot, const std::string& name, const std::string& reason) {
    return "Shot " + std::to_string(shot) + " (" + name + "): " + reason;
}

std::string shotMismatch(std::size_t shot, const std::string& name, const ShotShape& first,
                         const ShotShape& other) {
    std::string differences;
    const auto add = [&](const std::string& difference) {
        differences += (differences.empty() ? "" : "; ") + difference;
    };
    if (other.width != first.width || other.height != first.height)
        add("it is " + std::to_string(other.width) + " x " + std::to_string(other.height) +
            " pixels where the first is " + std::to_string(first.width) + " x " +
            std::to_string(first.height));
    if (other.bits != first.bits)
        add("it has " + std::to_string(other.bits) + " bits per sample where the first has " +
            std::to_string(first.bits));
    if (other.samples != first.samples)
        add("it has " + std::to_string(other.samples) + (other.samples == 1 ? " sample" : " samples") +
            " per pixel where the first has " + std::to_string(first.samples));
    return "Shot " + std::to_string(shot) + " (" + name + ") does not match the first: " + differences + ".";
}

std::string outputIsShot(std::size_t shot, const std::string& name) {
    return "The master card would replace shot " + std::to_string(shot) + " (" + name + ").";
}

std::string exposure(std::size_t shot, double percent) {
    return "Shot " + std::to_string(shot) + " is " + percentText(std::fabs(percent)) + " % " +
           (percent < 0 ? "darker" : "brighter") + " than the first: the master mixes exposures.";
}

std::string exposureScaled(std::size_t shot, double percent, double scale) {
    return "Shot " + std::to_string(shot) + " is " + percentText(std::fabs(percent)) + " % " +
           (percent < 0 ? "darker" : "brighter") + " than the first: scaled by " + numberText(scale, 4) +
           " to its exposure.";
}

std::string darkSize(std::int64_t width, std::int64_t height, std::int64_t wantWidth,
                     std::int64_t wantHeight) {
    return "The dark frame is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; the image is " + std::to_string(wantWidth) + " x " + std::to_string(wantHeight) + ".";
}

std::string darkDepth(std::int64_t bits, std::int64_t want) {
    return "The dark frame has " + std::to_string(bits) + " bits a sample; the image has " +
           std::to_string(want) + ".";
}

std::string blackAboveTop(std::uint32_t level, std::uint32_t top) {
    return "--black " + std::to_string(level) + " lies above the card's top level, " + std::to_string(top) +
           ".";
}

std::string blackDepths(std::int64_t cardBits, const std::string& name, std::int64_t bits) {
    return "--black needs the card and every image of one depth: " + std::to_string(cardBits) +
           " bits a sample, and " + name + " has " + std::to_string(bits) + ".";
}

std::string gainCapped(std::uint64_t capped, std::uint64_t samples, double maxGain) {
    return percentText(capped, samples) + " of samples (" + std::to_string(capped) +
           ") needed a factor above the largest gain, " + numberText(maxGain, 2) +
           ": they were lifted by it and stay darker there.";
}

std::string darkSquare(std::int64_t side, std::int64_t x, std::int64_t y) {
    return "its green is 0 over the " + std::to_string(side) + " x " + std::to_string(side) +
           " pixels around (" + std::to_string(x) + ", " + std::to_string(y) +
           "), the first shot's brightest green pixel: --normalise cannot scale it.";
}

std::string masterRejecting(double limit) {
    return ", rejecting samples beyond " + limitText(limit) + (limit == 1.0 ? " spread" : " spreads") +
           " from the median";
}

std::string shotRejected(std::size_t shot, std::uint64_t lost, std::uint64_t samples) {
    return "Shot " + std::to_string(shot) + " lost " + std::to_string(lost) +
           (lost == 1 ? " sample (" : " samples (") + percentText(lost, samples) + ") to --reject.";
}

std::string rejectLimit(const std::string& given) {
    return "needs a number of spreads above 0, not \"" + given + "\"";
}

std::string rejectShotCount(std::size_t given, std::size_t fewest) {
    return "card --reject needs " + std::to_string(fewest) + " shots at least, not " + std::to_string(given);
}

std::string shotCount(std::size_t given, std::size_t fewest, std::size_t most) {
    return "card takes " + std::to_string(fewest) + " to " + std::to_string(most) + " shots, not " +
           std::to_string(given);
}

std::string masterMethod(const char* method, std::size_t shots) {
    return std::string(method) + " of " + std::to_string(shots) + " shots";
}

std::string gridTooFine(std::int64_t width, std::int64_t height, int cells) {
    return "The image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, too small for a grid of " + std::to_string(cells) + " x " + std::to_string(cells) +
           " cells: each cell needs a pixel at least.";
}

std::string cannotMeasure(int x, int y) {
    return "Cell x " + std::to_string(x) + ", y " + std::to_string(y) +
           " of the grid has no green at all: nothing to compare the other cells with.";
}

std::string figureText(double value) { return numberText(value, 2); }

std::string limitText(double value) {
    std::string text = numberText(value, 6);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string nonUniformityAbove(double value, double limit) {
    return "Non-uniformity " + figureText(value) + " % is above the " + limitText(limit) + " % allowed.";
}

std::string deltaLAbove(double value, double limit) {
    return "Delta L* " + figureText(value) + " is above the " + limitText(limit) + " allowed.";
}

std::string guidelinesLine(std::size_t line, const std::string& reason) {
    return "line " + std::to_string(line) + " of the table of limits: " + reason;
}

std::string limitsFields(std::size_t fields, std::size_t wanted) {
    return "it has " + std::to_string(fields) + " fields separated by tabs, not " + std::to_string(wanted);
}

std::string limitsField(const char* name, const std::string& given, const char* wanted) {
    return std::string("its ") + name + " is \"" + given + "\", not " + wanted;
}

std::string noCard(double maxStops, const std::string& card, double stops, const char* why,
                   const std::string& cardValue, const std::string& subjectValue) {
    const std::string kind = why;
    const std::string values = " (" + cardValue + "; the subject " + subjectValue + ")";
    const std::string reason = kind == "size"    ? "is of another size" + values
                               : kind == "make"  ? "has another Make" + values
                               : kind == "model" ? "has another Model" + values
                               : kind == "lens"  ? "has another LensModel" + values
                                                 : std::string("lies farther than that");
    return "No card suits it within " + limitText(maxStops) + " stops: the nearest, " + card + " (" +
           figureText(stops) + " stops away), " + reason + ".";
}

std::string cardChanged(const std::string& card) {
    return "The card " + card + " chosen for it is no longer the file the run started with.";
}

std::string cardRefused(const std::string& card, const std::string& message) {
    return "The card " + card + " chosen for it cannot be used: " + message;
}

} // namespace korvane::msg
