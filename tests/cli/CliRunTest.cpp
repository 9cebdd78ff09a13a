// korvane-cli run in-process through cli::run(): its output, exit codes and
// the files it leaves behind.

#include "Cli.h"
#include "CliTestSupport.h"
#include "EngineTestSupport.h"
#include "ReaderMessages.h"

#include "equalize/Equalize.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace korvane::fixtures {
namespace {

// Paths reach the command line and the expected reports through this one conversion, so an
// argument and the report that repeats it are compared in the same spelling. Tests about spelling
// itself, such as NameFilesAsGiven, pass plain strings instead.
std::string text(const fs::path& path) { return path.string(); }

// The summary line that closes every equalize run on the error stream.
std::string summary(int written, int failed, int skipped) {
    // All three counts are printed even when they are zero, so summary(1, 0, 0) gives "1 written,
    // 0 failed, 0 skipped" with the line break. Tests that split the error stream into lines
    // compare the same words without the break.
    return std::to_string(written) + " written, " + std::to_string(failed) + " failed, " +
           std::to_string(skipped) + " skipped\n";
}

// ---- analyze --------------------------------------------------------------------

// A fixture of one sample a pixel, or two, made greyscale with black at 0,
// its alpha unassociated as photographs carry it.
TiffSpec& asGrey(TiffSpec& spec) {
    // Changes the spec in place and returns the same object. A test that needs another photometric
    // value must set it after this call, as the MinIsWhite cards do, or it is put back to 1.
    spec.photometric = 1;
    // Tag 338 is ExtraSamples, and its value 2 means unassociated alpha. It describes samples
    // beyond the grey, so a spec of one sample must not get it. A second call on the same spec
    // would append the tag twice.
    if (spec.samples == 2)
        spec.extraTags.push_back({338, TagType::Short, {2}});
    return spec;
}

// One card for the Analyze tests. The planted levels only work while min lies below background and
// max lies above background + 22, the most the gentle rise adds, because otherwise the planted
// pixels are no longer the extremes.
struct AnalyzeCase {
    const char* name;
    int bits;
    int samples;
    bool littleEndian;
    std::uint32_t background; // green level around the planted pixels
    std::uint32_t max;
    std::uint32_t min;
    // The levels as the text report prints them. An 8-bit level stands alone; a 16-bit level is
    // followed by its 8-bit equivalent, the level divided by 257 and rounded: 60000 / 257 = 233.46
    // gives "60000 (233)", and 385 / 257 = 1.498 gives "385 (1)".
    const char* maximumText;
    const char* minimumText;
    std::uint32_t top; // the top level, which the brightest pixels may reach
};

// GoogleTest finds PrintTo through the namespace of its argument. Without it a failing test would
// show the case as raw bytes instead of by its name.
void PrintTo(const AnalyzeCase& c, std::ostream* os) { *os << c.name; }

// The three brightest pixels stand far above their surroundings, hot pixels
// on every card; the darkest pixel at (5, 5) is a speck; a card whose
// brightest pixels are at the top level is overexposed there. What each
// warning says is the matter of the warnings' own tests (SmoothTest.cpp).
const char* kThreeAtTop = "3 pixels are at the top level (65535); the falloff there cannot be measured.";

// The order is part of the expectation: the JSON test compares the whole list, and the text test
// looks for the overexposed message in second place among the warnings.
std::vector<std::string> warningCodes(const AnalyzeCase& c) {
    if (c.max == c.top)
        return {"hot-pixel", "overexposed", "specks"};
    return {"hot-pixel", "specks"};
}

class Analyze : public ::testing::TestWithParam<AnalyzeCase> {
protected:
    // A 130 x 50 card whose brightest green lies at (120, 45) and again later
    // in that row and in the next row: the first in reading order counts.
    // Around them the green rises gently, as light falls off across a card.
    // A greyscale card (one sample, or two with alpha) has its grey there.
    fs::path writeCard() {
        const AnalyzeCase& c = GetParam();
        // The sample that carries the measured level: sample 0 in a greyscale card, with or
        // without alpha, and sample 1, the green, in a card of three or four samples.
        const int level = c.samples <= 2 ? 0 : 1;
        TiffSpec spec =
            cliImageSpec(130, 50, c.bits, c.samples, c.littleEndian,
                         [c, level](std::int64_t x, std::int64_t y, int channel) -> std::uint32_t {
                             // Every sample that must not be measured is put at the top of its
                             // range, so reading the wrong one yields 255 or 65535 instead of the
                             // planted maximum.
                             if (channel != level)
                                 return c.bits == 16 ? 65535u : 255u;
                             // The pixel at (3, 46) has the smallest x but lies in a later row,
                             // and (127, 45) lies later in the same row. A scan by columns, or one
                             // that lets a later equal value replace an earlier one, would
                             // therefore report another position than (120, 45).
                             if ((x == 120 && y == 45) || (x == 127 && y == 45) || (x == 3 && y == 46))
                                 return c.max;
                             // A single dark pixel away from the bright ones. It supplies the
                             // minimum and the speck warning at once, which is why the JSON test
                             // expects that warning at x 5 and y 5.
                             if (x == 5 && y == 5)
                                 return c.min;
                             // Integer division makes the level rise by one every eight steps. The
                             // largest sum is 129 + 49 = 178, which adds 22, so a background of
                             // 100 stays between 100 and 122.
                             return c.background + std::uint32_t((x + y) / 8);
                         });
        // Must come before the file is written, since it changes the photometric value and the
        // tags that go into it.
        if (level == 0)
            asGrey(spec);
        // The JSON test builds this same path again from mFolder for its expected "file" value, so
        // the name has to change in both places.
        const fs::path file = mFolder / "card.tif";
        writeTiff(file, spec);
        return file;
    }

    // GoogleTest makes a new fixture object for each test, so every test writes its card.tif into
    // a folder object of its own.
    TempFolder mFolder;
};

// The first five lines are compared word for word and the warnings after them only by their number
// and their "Warning: " prefix, except the overexposed one, whose full text is checked.
TEST_P(Analyze, PrintsSizeDepthMaximumPositionAndMinimum) {
    const AnalyzeCase& c = GetParam();
    const std::string card = text(writeCard());
    const CliRun run = runCli({"analyze", card});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected = {
        card,
        "130 x 50 pixels  " + std::to_string(c.bits) + " bits/channel",
        std::string("Maximum: ") + c.maximumText,
        "Position: x: 120  y: 45",
        std::string("Minimum: ") + c.minimumText,
    };
    const std::vector<std::string> lines = linesOf(run.out);
    // An assertion that ends the test, because the lines below form an iterator range and index
    // into the vector, which would run past its end if the report were shorter.
    ASSERT_EQ(lines.size(), expected.size() + warningCodes(c).size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::ptrdiff_t(expected.size())),
              expected);
    for (std::size_t i = expected.size(); i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("Warning: ", 0), 0u) << lines[i];
    // The expected text names 65535, and the fixture plants three pixels at the maximum. A new
    // case whose max equals its top must therefore have 16 bits; an 8-bit card at 255 would need a
    // text of its own.
    if (c.max == c.top) {
        EXPECT_EQ(lines[expected.size() + 1], std::string("Warning: ") + kThreeAtTop);
    }
}

TEST_P(Analyze, JsonHoldsTheSameFacts) {
    const AnalyzeCase& c = GetParam();
    const CliRun run = runCli({"analyze", "--json", text(writeCard())});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // Exactly one line is required before anything is parsed. It also ensures that the output is
    // not empty when its last character is read below.
    ASSERT_EQ(linesOf(run.out).size(), 1u) << run.out;
    EXPECT_EQ(run.out.back(), '\n');
    nlohmann::json report = nlohmann::json::parse(run.out);
    // The warnings are copied out and then erased from the report, so that what remains can be
    // compared as one whole object. A field that is missing, added or renamed then fails the
    // comparison at the end.
    const nlohmann::json warnings = report["warnings"];
    report.erase("warnings");
    std::vector<std::string> codes;
    for (const nlohmann::json& warning : warnings)
        codes.push_back(warning["code"]);
    EXPECT_EQ(codes, warningCodes(c)) << warnings;
    for (const nlohmann::json& warning : warnings) {
        const bool speck = warning["code"] == "specks";
        // Only the speck sits at (5, 5). The other two warnings are both about the brightest
        // pixels and point at the first of them in reading order, (120, 45).
        EXPECT_EQ(warning["x"], speck ? 5 : 120) << warning;
        EXPECT_EQ(warning["y"], speck ? 5 : 45) << warning;
        if (warning["code"] == "overexposed") {
            // Compared as a whole object, so an extra field would fail too. The order in which the
            // keys are listed here does not matter, because nlohmann::json compares objects by
            // key.
            EXPECT_EQ(warning, nlohmann::json({{"code", "overexposed"},
                                               {"message", kThreeAtTop},
                                               {"pixels", 3},
                                               {"x", 120},
                                               {"y", 45},
                                               {"level", c.top}}));
        }
        if (warning["code"] == "hot-pixel") {
            // The three planted maxima are counted together as one warning, and the level reported
            // is that maximum, whether or not it is also the top level.
            EXPECT_EQ(warning["pixels"], 3);
            EXPECT_EQ(warning["max"], c.max);
        }
    }
    const nlohmann::json expected = {
        {"file", text(mFolder / "card.tif")},
        {"width", 130},
        {"height", 50},
        {"bits", c.bits},
        {"max", c.max},
        {"min", c.min},
        {"x", 120},
        {"y", 45},
    };
    // The "file" value is the path exactly as passed on the command line, and the numbers are JSON
    // numbers: the rounded 8-bit equivalent in brackets belongs to the text report alone.
    EXPECT_EQ(report, expected);
}

// The alpha and the red and blue samples sit at the top value: a scan of any
// sample but green (or a greyscale card's grey) would report them.
INSTANTIATE_TEST_SUITE_P(
    Cards, Analyze,
    ::testing::Values(
        AnalyzeCase{"Rgb8", 8, 3, true, 100, 200, 7, "200", "7", 255},
        AnalyzeCase{"Rgba8BigEndian", 8, 4, false, 100, 230, 0, "230", "0", 255},
        // 1157 / 257 = 4.502: rounded, not truncated
        AnalyzeCase{"Rgb16", 16, 3, true, 20000, 60000, 1157, "60000 (233)", "1157 (5)", 65535},
        AnalyzeCase{"Rgba16BigEndian", 16, 4, false, 30000, 65535, 385, "65535 (255)", "385 (1)", 65535},
        AnalyzeCase{"Grey8", 8, 1, true, 100, 200, 7, "200", "7", 255},
        AnalyzeCase{"GreyAlpha8BigEndian", 8, 2, false, 100, 230, 0, "230", "0", 255},
        AnalyzeCase{"Grey16", 16, 1, true, 20000, 60000, 1157, "60000 (233)", "1157 (5)", 65535},
        AnalyzeCase{"GreyAlpha16BigEndian", 16, 2, false, 30000, 65535, 385, "65535 (255)", "385 (1)",
                    65535}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- White cards that cannot be used ----------------------------------------------

struct RefusedCard {
    // Becomes part of the GoogleTest name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char* name;
    // Writes the card into the folder and returns its path.
    std::function<fs::path(const fs::path& folder)> make;
    // The reason printed after the card's name.
    std::string reason;
    // Its code in JSON.
    std::string code;
};

void PrintTo(const RefusedCard& c, std::ostream* os) { *os << c.name; }

// A greyscale card: the RGB card's green as its grey, its alpha at the top.
TiffSpec greyCardSpec(std::int64_t width, std::int64_t height, int bits, int samples = 1) {
    // The pixel function serves one or two samples. Sample 0 asks cardPixel for channel 1, the
    // green, and a second sample asks for channel 3, the alpha, so a grey card follows the same
    // falloff as its RGB counterpart.
    TiffSpec spec =
        cliImageSpec(width, height, bits, samples, true, [bits](std::int64_t x, std::int64_t y, int c) {
            return cardPixel(x, y, c == 0 ? 1 : 3, bits);
        });
    return asGrey(spec);
}

// Takes the spec by value, so a maker can hand over its local one. Each card gets the same file
// name, which is harmless because each test makes a single card in its own folder.
fs::path writeCardFile(const fs::path& folder, TiffSpec spec) {
    const fs::path file = folder / "card.tif";
    writeTiff(file, spec);
    return file;
}

const std::vector<RefusedCard>& refusedCards() {
    // Built once on the first call and kept for the whole run, so the reference returned stays
    // valid. Each entry differs from a readable card in the property its name states, so that the
    // reason can be traced to it.
    static const std::vector<RefusedCard> cards = {
        {"Missing", [](const fs::path& folder) { return folder / "card.tif"; }, msg::kFileGone, "not-found"},
        {"Folder",
         [](const fs::path& folder) {
             // Something exists at the path, so this is a different refusal from a missing file,
             // but it is a folder and has no bytes to read as an image.
             fs::create_directories(folder / "card.tif");
             return folder / "card.tif";
         },
         "Not a file.", "not-regular"},
        {"NotTiff",
         [](const fs::path& folder) {
             const fs::path file = folder / "card.tif";
             // A TIFF file starts with "II" or "MM" for its byte order. This text starts with
             // "Th", so it fails at the first check of the header.
             const std::string junk = "This is a text file, not an image.";
             writeBytes(file, std::vector<std::uint8_t>(junk.begin(), junk.end()));
             return file;
         },
         "Not a valid TIFF file.", "not-tiff"},
        // korvane-cli reads LZW and Deflate; other compressions and
        // predictors are refused by name, and a strip that does not decode
        // fails the card.
        {"CompressedPackBits",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             spec.compression = 32773;
             return writeCardFile(folder, spec);
         },
         "PackBits compression is not supported; korvane-cli reads uncompressed, LZW and Deflate files.",
         "compression-unsupported"},
        {"CompressedJpeg",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             spec.compression = 7;
             return writeCardFile(folder, spec);
         },
         "JPEG compression is not supported; korvane-cli reads uncompressed, LZW and Deflate files.",
         "compression-unsupported"},
        {"FloatingPointPredictor",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // Compression 8 is Deflate, which is supported, so the predictor in tag 317 is the
             // only thing to refuse. The JSON code is nevertheless the one used for unsupported
             // compressions; only the message tells the two apart.
             spec.compression = 8;
             spec.extraTags.push_back({317, TagType::Short, {3}});
             return writeCardFile(folder, spec);
         },
         "Predictor 3 is not supported; korvane-cli reads files without a predictor or with horizontal "
         "differencing (Predictor 2).",
         "compression-unsupported"},
        {"LzwNotDecodable",
         [](const fs::path& folder) {
             // Uncompressed samples under an LZW tag: the first code is no Clear.
             TiffSpec spec = cardSpec(8, 6, 8);
             // Compression 5 is LZW. The setting is supported, so this card gets past the checks
             // of the tags and can only fail when its strip is decoded. The strip in the message
             // is counted from 1.
             spec.compression = 5;
             spec.rawStrips = true;
             return writeCardFile(folder, spec);
         },
         "Strip 1 of the image cannot be decoded.", "strip-corrupt"},
        // Bits stored from the lowest: sound strips that would be read as
        // other samples, compressed or not.
        {"FillOrder2",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // Tag 266 is FillOrder. Dimensions, depth and compression are all acceptable here, so
             // without this check the card would be read with wrong sample values and no error.
             spec.extraTags.push_back({266, TagType::Short, {2}});
             return writeCardFile(folder, spec);
         },
         "The file stores the bits of each byte in reverse order (FillOrder 2), which korvane-cli does not "
         "read.",
         "fill-order"},
        {"FillOrder2Lzw",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 16);
             spec.compression = 5;
             // Both the LZW compression and predictor 2 are supported, so the fill order must be
             // what is refused. A file that is compressed as well still has to give the same
             // message and code as the uncompressed one.
             spec.predictor = 2;
             spec.extraTags.push_back({266, TagType::Short, {2}});
             return writeCardFile(folder, spec);
         },
         "The file stores the bits of each byte in reverse order (FillOrder 2), which korvane-cli does not "
         "read.",
         "fill-order"},
        // Greyscale is read when black is at 0 and the file has one sample
        // a pixel, or two with alpha; every other kind of image is not.
        {"Palette",
         [](const fs::path& folder) {
             TiffSpec spec = imageSpec(8, 6, 8, 1, true);
             spec.photometric = 3;
             // Tag 320 is the ColorMap. For 8 bits it holds 2 to the power of 8, or 256, entries
             // for each of red, green and blue, 768 in all, so the palette image is well formed
             // and is refused for its kind alone.
             spec.extraTags.push_back({320, TagType::Short, std::vector<std::uint32_t>(3 * 256, 40000)});
             return writeCardFile(folder, spec);
         },
         expected::kNotRgbOrGrey, "not-rgb"},
        {"MinIsWhite",
         [](const fs::path& folder) {
             TiffSpec spec = greyCardSpec(8, 6, 8);
             // Photometric value 0 means that 0 is white. It replaces the 1 that greyCardSpec has
             // set through asGrey; everything else stays a readable greyscale card.
             spec.photometric = 0;
             return writeCardFile(folder, spec);
         },
         expected::kMinIsWhite, "min-is-white"},
        {"MinIsWhiteAlpha16Lzw",
         [](const fs::path& folder) {
             // Sixteen bits, an alpha sample and LZW are each acceptable in a greyscale card, so
             // together they must not change the reason given for the reversed scale.
             TiffSpec spec = greyCardSpec(8, 6, 16, 2);
             spec.photometric = 0;
             spec.compression = 5;
             return writeCardFile(folder, spec);
         },
         expected::kMinIsWhite, "min-is-white"},
        {"Bilevel",
         [](const fs::path& folder) {
             // This image is reversed as well, since its photometric value is 0, yet the reason
             // expected is the layout: a depth of 1 bit is reported ahead of the meaning of its
             // levels.
             TiffSpec spec = imageSpec(8, 6, 1, 1, true);
             spec.photometric = 0;
             return writeCardFile(folder, spec);
         },
         expected::kLayoutOrGrey, "layout"},
        {"GreyOfThreeSamples",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // The file calls itself greyscale but keeps the three samples a pixel of the RGB
             // card. Without an explanation for the two extra samples it is neither of the
             // accepted layouts.
             spec.photometric = 1;
             return writeCardFile(folder, spec);
         },
         expected::kLayoutOrGrey, "layout"},
        {"Planar",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // Planar configuration 2 stores each channel in a plane of its own instead of the
             // samples of a pixel side by side.
             spec.planar = 2;
             return writeCardFile(folder, spec);
         },
         "The data must be interleaved, not planar.", "planar"},
        {"SignedSamples",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 16);
             // Sample format 2 declares signed integers. The same 16-bit patterns would then stand
             // for negative levels in the upper half of the range, so the card is refused instead
             // of reinterpreted.
             spec.sampleFormat = 2;
             return writeCardFile(folder, spec);
         },
         "The samples must be unsigned integers.", "sample-format"},
        // One sample a pixel is greyscale only when the file says so.
        {"OneSampleOfRgb",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8, 1);
             return writeCardFile(folder, spec);
         },
         expected::kLayoutOrGrey, "layout"},
        // Strips are welcome here; strips that disagree with their rows are not.
        {"StripsWithoutEnoughOffsets",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // Six rows at two rows a strip are written as three strips with three offsets. Tag
             // 278, RowsPerStrip, then claims one row a strip, which makes six strips. The message
             // names both numbers, 3 and 6.
             spec.rowsPerStrip = 2;
             spec.extraTags.push_back(ExtraTag{278, TagType::Long, {1}});
             return writeCardFile(folder, spec);
         },
         "The file lists 3 strip offsets where its height and rows per strip make 6 strips.", "strips"},
        {"Truncated",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 16);
             // The pixels go after the directory, at the end of the file. Cutting the last 10
             // bytes then shortens the image data and leaves the header and the tags whole; with
             // the pixels first, the cut would damage the directory instead.
             spec.pixelsBeforeDirectory = false;
             const fs::path file = writeCardFile(folder, spec);
             fs::resize_file(file, fs::file_size(file) - 10);
             return file;
         },
         "The file is shorter than its image data: it may be truncated.", "truncated"},
        {"NoRows",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // Tag 257 is the image height and tag 278 the rows per strip. Both claim 0, so the
             // empty image has to be recognised before a strip count is worked out by dividing by
             // the rows per strip.
             spec.extraTags.push_back(ExtraTag{257, TagType::Long, {0}});
             spec.extraTags.push_back(ExtraTag{278, TagType::Long, {0}});
             return writeCardFile(folder, spec);
         },
         "The white card image has no pixels.", "no-pixels"},
        {"NoColumns",
         [](const fs::path& folder) {
             TiffSpec spec = cardSpec(8, 6, 8);
             // Tag 256 is the image width. An image without columns gets the same reason and code
             // as one without rows.
             spec.extraTags.push_back(ExtraTag{256, TagType::Long, {0}});
             return writeCardFile(folder, spec);
         },
         "The white card image has no pixels.", "no-pixels"},
    };
    return cards;
}

class RefusedWhiteCard : public ::testing::TestWithParam<RefusedCard> {
protected:
    // The one error line that analyze, analyze --json and equalize must all print for the same
    // card. Only their exit codes and their standard output differ.
    std::string expectedError(const fs::path& card) const {
        return "korvane-cli: " + text(card) + ": " + GetParam().reason + "\n";
    }
    TempFolder mFolder;
};

// For analyze the card is the file being worked on, so a refusal is a failure with status 1. The
// equalize test below expects 2 for the very same cards.
TEST_P(RefusedWhiteCard, AnalyzeFailsWithTheReason) {
    const fs::path card = GetParam().make(mFolder.path());
    const CliRun run = runCli({"analyze", text(card)});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, expectedError(card));
}

// Under --json the refusal is an object on the standard output as well, for
// the script that reads only that.
TEST_P(RefusedWhiteCard, AnalyzeJsonReportsTheReasonAsJson) {
    const fs::path card = GetParam().make(mFolder.path());
    const CliRun run = runCli({"analyze", "--json", text(card)});
    EXPECT_EQ(run.code, 1);
    // The error stream carries the same line as without --json, so a person watching the error
    // stream and a script reading the output both learn the reason.
    EXPECT_EQ(run.err, expectedError(card));
    ASSERT_EQ(linesOf(run.out).size(), 1u) << run.out;
    // The object has exactly these three fields. The path and the reason are the same strings as
    // in the error line, without the program name in front.
    EXPECT_EQ(
        nlohmann::json::parse(run.out),
        (nlohmann::json{{"file", text(card)}, {"error", GetParam().reason}, {"code", GetParam().code}}));
}

TEST_P(RefusedWhiteCard, EqualizeStopsBeforeTouchingTheOutputFolder) {
    const fs::path card = GetParam().make(mFolder.path());
    const fs::path subject = mFolder / "subject.tif";
    // A sound subject with the card's nominal size of 8 x 6, so nothing but the card can stop the
    // run.
    writeTiff(subject, subjectSpec(8, 6, 8));
    const fs::path out = mFolder / "out";
    const CliRun run = runCli({"equalize", "--white", text(card), "--out", text(out), text(subject)});
    // For equalize the card is an input to the whole run, not one subject among several. Its
    // refusal ends the run with 2, and no summary line follows because no subject was tried.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, expectedError(card));
    // The card has to be checked before the output folder is created. Making the folder first
    // would leave an empty one behind after every refused card.
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Cards, RefusedWhiteCard, ::testing::ValuesIn(refusedCards()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- equalize: the corrected pixels ---------------------------------------------

struct EqualizeCase {
    const char* name;
    int cardBits;
    int cardSamples;
    bool cardLittleEndian;
    int subjectBits;
    int subjectSamples;
    bool subjectLittleEndian;
    // amount is the text typed after --amount and percent the number the model calculates with.
    // The two must be kept in step by hand, such as "75.5" and 75.5; a nullptr goes with 100, the
    // default that is being checked.
    const char* amount; // nullptr: left to the default
    double percent;
    bool zeroInCard = false; // one card pixel with a green of 0
    bool directoryBeforePixels = false;
};

void PrintTo(const EqualizeCase& c, std::ostream* os) { *os << c.name; }

class EqualizePixels : public ::testing::TestWithParam<EqualizeCase> {};

// Compares the output file with the model for one combination of card and subject. Card and
// subject have depth, alpha and byte order set separately, since a correction reads one layout
// while writing the other.
TEST_P(EqualizePixels, MatchTheModelAndKeepEverythingOutsideTheStrip) {
    const EqualizeCase& c = GetParam();
    TempFolder folder;
    constexpr std::int64_t width = 23, height = 7;

    TiffSpec card = cardSpec(width, height, c.cardBits, c.cardSamples, c.cardLittleEndian);
    if (c.zeroInCard)
        card.pixel = [base = card.pixel](std::int64_t x, std::int64_t y, int channel) {
            // Only the green is replaced, and only at (4, 2). It is the value a correction divides
            // by, so this pixel exercises the division by zero while its neighbours stay ordinary.
            return channel == 1 && x == 4 && y == 2 ? 0u : base(x, y, channel);
        };
    writeTiff(folder / "card.tif", card);

    // Bytes around the strip that the copy must carry over unchanged.
    TiffSpec subject = subjectSpec(width, height, c.subjectBits, c.subjectSamples, c.subjectLittleEndian);
    // Seventeen bytes, an odd length on purpose of the comparison: a profile that is padded,
    // shortened or rewritten on its way into the copy no longer matches.
    subject.iccProfile = {0, 0, 1, 44, 'k', 'o', 'r', 'v', 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Tag 270 is ImageDescription, a tag that has no bearing on the pixels and so has to survive
    // in the copy like the profile.
    subject.extraTags.push_back(korvane::fixtures::asciiTag(270, "test subject"));
    subject.pixelsBeforeDirectory = !c.directoryBeforePixels;
    writeTiff(folder / "subject.tif", subject);

    std::vector<std::string> args = {"equalize", "--white", text(folder / "card.tif"), "--out",
                                     text(folder / "out")};
    // Without an amount the option is left out altogether, so the run depends on the program's own
    // default rather than on a "100" passed by the test.
    if (c.amount) {
        args.push_back("--amount");
        args.push_back(c.amount);
    }
    args.push_back(text(folder / "subject.tif"));
    const CliRun run = runCli(args);

    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // The summary goes to the error stream even when everything succeeded, so an empty error
    // stream is not the sign of success; the exit code is.
    EXPECT_EQ(run.err, summary(1, 0, 0));
    const fs::path output = folder / "out" / "subject_eq.tif";
    // The expected lift is calculated from the two specs by the model and not read from the output
    // file, so a wrong figure in the report is caught even if the pixels are right.
    EXPECT_EQ(run.out, text(folder / "subject.tif") + ": written " + text(output) +
                           liftText(subject, card, c.percent) + "\n");
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"subject_eq.tif"});
    expectEqualized(output, folder / "subject.tif", subject, card, c.percent);
}

// The last two values of a case are optional: Rgb16BigEndianHalf passes false and true for no zero
// in the card and the directory before the pixels. Card8Subject16MixedOrder corrects a
// little-endian 16-bit subject with a big-endian 8-bit card, so both the scale and the byte order
// have to be converted.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EqualizePixels,
    ::testing::Values(EqualizeCase{"Rgb8DefaultAmount", 8, 3, true, 8, 3, true, nullptr, 100},
                      EqualizeCase{"Rgb16BigEndianHalf", 16, 3, false, 16, 3, false, "50", 50, false, true},
                      EqualizeCase{"Rgba16DecimalAmount", 16, 3, true, 16, 4, true, "75.5", 75.5},
                      EqualizeCase{"Card8Subject16MixedOrder", 8, 3, false, 16, 3, true, "100", 100},
                      EqualizeCase{"Card16AlphaSubject8Alpha", 16, 4, true, 8, 4, false, "33.3", 33.3},
                      EqualizeCase{"AmountZeroLeavesPixels", 8, 3, true, 8, 3, true, "0", 0},
                      EqualizeCase{"ZeroInCardLiftsToTop", 8, 3, true, 16, 3, true, nullptr, 100, true},
                      EqualizeCase{"ZeroInCardAmountZero", 16, 3, true, 8, 3, true, "0", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- equalize: names, files and exit codes --------------------------------------

// A card, a subject of its size and an output folder in a private folder.
class Equalize : public CardAndSubject {
protected:
    static constexpr std::int64_t kWidth = 9, kHeight = 5;

    // The base class is given the size and 16 bits and holds the card and subject specs, mCard and
    // mSubject, that the tests hand to the model. A subject that a test adds must be kWidth by
    // kHeight unless a refusal for its size is wanted.
    Equalize() : CardAndSubject(kWidth, kHeight, 16) {}

    // Options come after --white and --out and before the subjects, so an option that takes a
    // value has to bring it along, or it would swallow the first subject. The output folder is
    // fixed to out(); a test that needs another one calls runCli itself.
    CliRun equalize(std::vector<std::string> options, const std::vector<fs::path>& subjects) {
        std::vector<std::string> args = {"equalize", "--white", text(mFolder / "card.tif"), "--out",
                                         text(out())};
        args.insert(args.end(), options.begin(), options.end());
        for (const fs::path& s : subjects)
            args.push_back(text(s));
        CliRun run = runCli(args);
        // Checked after every run made through this helper, successful or not. It also runs where
        // out() was never created or is a plain file, so hasTemporary has to accept both. The
        // check is not fatal, and the caller still gets its result.
        EXPECT_FALSE(hasTemporary(out())) << "a temporary file was left behind";
        return run;
    }
};

TEST_F(Equalize, NamesOutputsAfterTheirSubjects) {
    // In each name that has a dot, the cut falls at the first one: "two.tif.tif" gives "two" and
    // "roll.tif.bak" gives "roll". The letters before it keep their case, while the ending is a
    // lower-case .tif even after "SCAN.TIFF".
    const struct {
        const char* subject;
        const char* output;
    } cases[] = {
        {"photo.tif", "photo_eq.tif"}, {"SCAN.TIFF", "SCAN_eq.tif"},  {"roll.tif.bak", "roll_eq.tif"},
        {"raw", "raw_eq.tif"},         {"two.tif.tif", "two_eq.tif"},
    };
    std::vector<fs::path> subjects;
    std::string expectedOut;
    std::vector<std::string> expectedNames;
    for (const auto& c : cases) {
        fs::copy_file(mFolder / "subject.tif", mFolder / c.subject);
        subjects.push_back(mFolder / c.subject);
        // The subjects are copies of one file, so they share one lift text and differ only in
        // their names. The lines are collected in the order of the arguments, which is the order
        // of the report.
        expectedOut += text(mFolder / c.subject) + ": written " + text(out() / c.output) +
                       liftText(mSubject, mCard, 100) + "\n";
        expectedNames.push_back(c.output);
    }
    // The folder listing is compared in sorted order, not in the order of writing. The sort goes
    // by byte value, so "SCAN_eq.tif" with its capital comes before "photo_eq.tif".
    std::sort(expectedNames.begin(), expectedNames.end());

    const CliRun run = equalize({}, subjects);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, expectedOut);
    EXPECT_EQ(namesIn(out()), expectedNames);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        expectEqualized(out() / c.output, mFolder / c.subject, mSubject, mCard, 100);
    }
}

TEST_F(Equalize, CreatesAMissingOutputFolder) {
    // Two levels below a folder that does not exist either, so creating only the last one would
    // not be enough. The helper above always passes out() itself, hence the direct call.
    const fs::path nested = out() / "a" / "b";
    const CliRun run = runCli({"equalize", "--white", text(mFolder / "card.tif"), "--out", text(nested),
                               text(mFolder / "subject.tif")});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(namesIn(nested), std::vector<std::string>{"subject_eq.tif"});
}

// An output folder that cannot be made stops the run before it starts: a
// failure of the run, not of the card or the arguments, with a status and a
// JSON shape of its own.
TEST_F(Equalize, OutputFolderThatCannotBeMadeStopsTheRun) {
    // A plain file takes the name of the output folder, which makes creating the folder fail on
    // every system without changing any permissions.
    writeBytes(out(), {1, 2, 3});
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const CliRun run = equalize(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{},
                                    {mFolder / "subject.tif"});
        // Status 3 separates this from a failed subject, which gives 1, and from a refused card or
        // a mistake in the arguments, which give 2.
        EXPECT_EQ(run.code, 3);
        if (json) {
            // One object, the folder first and as given.
            EXPECT_EQ(run.out.rfind("{\"folder\":", 0), 0u) << run.out;
            EXPECT_EQ(nlohmann::json::parse(run.out),
                      (nlohmann::json{{"folder", text(out())},
                                      {"error", "The output folder cannot be created."},
                                      {"code", "output-folder"}}));
        } else {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(run.err, "korvane-cli: " + text(out()) + ": The output folder cannot be created.\n");
        // The file that blocks the folder keeps its bytes: the run may not clear it away to make
        // room, and the second round of the loop relies on it still being there.
        EXPECT_EQ(readBytes(out()), (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

TEST_F(Equalize, ExistingOutputStaysWithoutOverwrite) {
    fs::create_directories(out());
    // The old content includes a 0 and a 255 and is not a TIFF, so any rewriting, even one that
    // begins with the same letters, shows up in the byte comparison.
    const std::vector<std::uint8_t> old = {'o', 'l', 'd', 0, 255, 7};
    writeBytes(out() / "subject_eq.tif", old);

    const CliRun run = equalize({}, {mFolder / "subject.tif"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    const std::string prefix = "korvane-cli: " + text(mFolder / "subject.tif") + ": " + msg::kOutputExists;
    // Only the start of the line is fixed, so the message may go on after the constant. The
    // summary must still be the second and last line.
    EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
    const std::vector<std::string> lines = linesOf(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[1], "0 written, 1 failed, 0 skipped");
    EXPECT_EQ(readBytes(out() / "subject_eq.tif"), old);
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"subject_eq.tif"});
}

TEST_F(Equalize, OverwriteReplacesExistingOutput) {
    fs::create_directories(out());
    writeBytes(out() / "subject_eq.tif", {'o', 'l', 'd'});

    // The same situation as in the test above apart from the option. The report says "written" as
    // for a new file and does not mention that something was replaced.
    const CliRun run = equalize({"--overwrite"}, {mFolder / "subject.tif"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, text(mFolder / "subject.tif") + ": written " + text(out() / "subject_eq.tif") +
                           liftText(mSubject, mCard, 100) + "\n");
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"subject_eq.tif"});
    expectEqualized(out() / "subject_eq.tif", mFolder / "subject.tif", mSubject, mCard, 100);
}

TEST_F(Equalize, ReportsEverySubjectAndFailsWhenAnyFailed) {
    fs::copy_file(mFolder / "subject.tif", mFolder / "first.tif");
    fs::copy_file(mFolder / "subject.tif", mFolder / "last.tif");
    TiffSpec strips = subjectSpec(kWidth, kHeight, 16);
    // Five rows at two rows a strip make three strips, the last with a single row. Unlike the
    // other special files in this run, this one is valid and must be written.
    strips.rowsPerStrip = 2;
    writeTiff(mFolder / "strips.tif", strips);
    // One column narrower than the card, so a correction cannot match each pixel to a card pixel
    // and the subject is refused for its size.
    writeTiff(mFolder / "small.tif", subjectSpec(kWidth - 1, kHeight, 16));
    writeBytes(mFolder / "junk.tif", {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
    // Same output name as first.tif, which this run has just written: it may
    // not be replaced, even with --overwrite.
    fs::create_directories(mFolder / "again");
    fs::copy_file(mFolder / "subject.tif", mFolder / "again" / "first.tif");
    // A subject that is gone has that as its problem, whatever waits in the
    // output folder under its name.
    fs::create_directories(out());
    writeBytes(out() / "gone_eq.tif", {'o', 'l', 'd'});

    // The checks below address this list by index: 0, 2 and 6 are written, 1, 3, 4, 5 and 7 fail.
    // Good and bad subjects alternate, so a failure that stopped the run early would lose a later
    // success, "last.tif" above all. Inserting a subject means adjusting the indices.
    const std::vector<fs::path> subjects = {
        mFolder / "first.tif", mFolder / "missing.tif",         mFolder / "strips.tif", mFolder / "small.tif",
        mFolder / "junk.tif",  mFolder / "again" / "first.tif", mFolder / "last.tif",   mFolder / "gone.tif"};
    const CliRun run = equalize({}, subjects);
    EXPECT_EQ(run.code, 1);

    // Successes on the standard output, failures and the summary on the error stream.
    const std::string lift = liftText(mSubject, mCard, 100);
    EXPECT_EQ(run.out, text(subjects[0]) + ": written " + text(out() / "first_eq.tif") + lift + "\n" +
                           text(subjects[2]) + ": written " + text(out() / "strips_eq.tif") +
                           liftText(strips, mCard, 100) + "\n" + text(subjects[6]) + ": written " +
                           text(out() / "last_eq.tif") + lift + "\n");
    const std::vector<std::string> lines = linesOf(run.err);
    // In the order of the subjects, not grouped by kind of failure. The second first.tif has to be
    // reported as written by this run and not as an ordinary existing output, and the subject that
    // is gone has to be reported as gone although gone_eq.tif exists.
    const std::vector<std::string> expectedStarts = {
        "korvane-cli: " + text(subjects[1]) + ": " + msg::kFileGone,
        "korvane-cli: " + text(subjects[3]) + ": " + msg::kDifferentSize,
        "korvane-cli: " + text(subjects[4]) + ": Not a valid TIFF file.",
        "korvane-cli: " + text(subjects[5]) + ": " + msg::kWrittenByRun + "first_eq.tif.",
        "korvane-cli: " + text(subjects[7]) + ": " + msg::kFileGone,
        "3 written, 5 failed, 0 skipped",
    };
    ASSERT_EQ(lines.size(), expectedStarts.size()) << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expectedStarts[i], 0), 0u) << lines[i] << "\nexpected to start with\n"
                                                            << expectedStarts[i];

    // Four files although three were written: gone_eq.tif is the one planted before the run, which
    // is left in place.
    EXPECT_EQ(namesIn(out()),
              (std::vector<std::string>{"first_eq.tif", "gone_eq.tif", "last_eq.tif", "strips_eq.tif"}));
    expectEqualized(out() / "first_eq.tif", mFolder / "first.tif", mSubject, mCard, 100);
    expectEqualized(out() / "strips_eq.tif", mFolder / "strips.tif", strips, mCard, 100);
    expectEqualized(out() / "last_eq.tif", mFolder / "last.tif", mSubject, mCard, 100);
}

// --jobs corrects several subjects at once: the same files, byte for byte,
// and the same reports in the same order as one by one.
TEST_F(Equalize, JobsWriteAndReportAsOneByOne) {
    std::vector<fs::path> subjects;
    for (int i = 0; i < 5; ++i) {
        subjects.push_back(mFolder / ("s" + std::to_string(i) + ".tif"));
        fs::copy_file(mFolder / "subject.tif", subjects.back());
    }
    writeTiff(mFolder / "small.tif", subjectSpec(kWidth - 1, kHeight, 16));
    // The two inserts turn s0 to s4 into s0, s1, small, s2, missing, s3, s4. The second position
    // counts the element just inserted. Failures in the middle show whether reports are held back
    // until it is their turn when later subjects finish sooner.
    subjects.insert(subjects.begin() + 2, mFolder / "small.tif");
    subjects.insert(subjects.begin() + 4, mFolder / "missing.tif");

    // The run without --jobs is the reference for everything that follows: exit code, both streams
    // and the bytes of the five outputs, which are read here before the folder is cleared.
    const CliRun oneByOne = equalize({}, subjects);
    std::vector<std::vector<std::uint8_t>> written;
    for (int i = 0; i < 5; ++i)
        written.push_back(readBytes(out() / ("s" + std::to_string(i) + "_eq.tif")));
    // Without --overwrite, outputs that remained would make every subject fail in the next run as
    // already existing. The loop clears the folder after each round for the same reason.
    fs::remove_all(out());

    // Sixteen jobs are more than the seven subjects, which covers workers that never get any work.
    // Two and three make the subjects share workers.
    for (const char* jobs : {"2", "3", "16"}) {
        SCOPED_TRACE(jobs);
        const CliRun atOnce = equalize({"--jobs", jobs}, subjects);
        EXPECT_EQ(atOnce.code, oneByOne.code);
        EXPECT_EQ(atOnce.out, oneByOne.out);
        EXPECT_EQ(atOnce.err, oneByOne.err);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(readBytes(out() / ("s" + std::to_string(i) + "_eq.tif")), written[std::size_t(i)]) << i;
        fs::remove_all(out());
    }
}

// Two subjects bound for one output name, corrected at once: one is written,
// the other fails, and neither replaces the other's file.
TEST_F(Equalize, JobsNeverWriteOneNameTwice) {
    fs::create_directories(mFolder / "x");
    fs::create_directories(mFolder / "y");
    fs::copy_file(mFolder / "subject.tif", mFolder / "x" / "p.tif");
    fs::copy_file(mFolder / "subject.tif", mFolder / "y" / "p.tif");
    // With --overwrite an existing file alone would be no obstacle, so the refusal has to come
    // from the run keeping track of the names it has already used.
    const CliRun run =
        equalize({"--jobs", "2", "--overwrite"}, {mFolder / "x" / "p.tif", mFolder / "y" / "p.tif"});
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    // Counts the success line without naming its subject. The check of the file below holds for
    // either one, since x/p.tif and y/p.tif are copies of the same subject.
    EXPECT_EQ(linesOf(run.out).size(), 1u) << run.out;
    EXPECT_NE(run.err.find(": " + std::string(msg::kWrittenByRun) + "p_eq.tif."), std::string::npos)
        << run.err;
    EXPECT_EQ(namesIn(out()), std::vector<std::string>{"p_eq.tif"});
    expectEqualized(out() / "p_eq.tif", mFolder / "x" / "p.tif", mSubject, mCard, 100);
}

// --max-clipped fails a subject whose correction clips more than it allows:
// nothing is written for it, an older output of its name stays as it was,
// and the subjects around it are written, one by one and at once alike.
TEST_F(Equalize, MaxClippedFailsTheSubjectThatClipsMoreAndWritesNothingForIt) {
    // Samples far below the top: a lift of at most 2.1 never reaches it.
    TiffSpec dark = subjectSpec(kWidth, kHeight, 16);
    // The highest of these values, at x 8, y 4 and channel 2, is 1000 + 800 + 40 + 2 = 1842.
    // Lifted by 2.1 it is about 3868, far from 65535, so a dark subject clips nothing at all.
    dark.pixel = [](std::int64_t x, std::int64_t y, int c) {
        return std::uint32_t(1000 + x * 100 + y * 10 + c);
    };
    writeTiff(mFolder / "dark.tif", dark);
    writeTiff(mFolder / "dark2.tif", dark);
    fs::copy_file(mFolder / "subject.tif", mFolder / "bright.tif");
    const ModelFigures bright = modelFigures(mSubject, mCard, 100);
    // The JSON check further down compares this percentage exactly, without a tolerance. The
    // multiplication therefore has to stay before the division, since another order could round
    // the last digit differently.
    const double brightPercent = double(bright.clipped) * 100.0 / double(bright.samples);
    // Checks the fixtures themselves before the program is run. If the bright subject stopped
    // clipping more than 1 %, or the dark one started to clip, the loop would fail for reasons
    // that have nothing to do with the option.
    ASSERT_GT(brightPercent, 1.0) << "the fixture must clip more than the limit";
    ASSERT_EQ(modelFigures(dark, mCard, 100).clipped, 0u);
    const std::vector<fs::path> subjects = {mFolder / "dark.tif", mFolder / "bright.tif",
                                            mFolder / "dark2.tif"};
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};

    // The branch on the report's form further down looks only at the first option, so a JSON
    // variant has to put --json first, as the one with -j does.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "2"},
          std::vector<std::string>{"--json"}, std::vector<std::string>{"--json", "-j", "3"}}) {
        SCOPED_TRACE(::testing::PrintToString(options));
        fs::remove_all(out());
        fs::create_directories(out());
        writeBytes(out() / "bright_eq.tif", old);
        // With --overwrite the old bright_eq.tif may be replaced as far as names go. That it
        // survives is therefore due to the clipping limit and not to the protection of existing
        // files.
        std::vector<std::string> args = {"--max-clipped", "1", "--overwrite"};
        args.insert(args.end(), options.begin(), options.end());
        const CliRun run = equalize(args, subjects);
        EXPECT_EQ(run.code, 1) << run.out << run.err;

        const std::vector<std::string> errLines = linesOf(run.err);
        ASSERT_EQ(errLines.size(), 2u) << run.err;
        const std::string name = "korvane-cli: " + text(mFolder / "bright.tif") + ": ";
        EXPECT_EQ(errLines[0].rfind(name + "The correction would clip ", 0), 0u) << errLines[0];
        // The limit appears in the message as "1 %", as it was typed, without decimals added. The
        // measured percentage in front of it is left open by the check.
        EXPECT_NE(errLines[0].find(" of the samples, more than the 1 % allowed."), std::string::npos)
            << errLines[0];
        EXPECT_EQ(errLines[1], "2 written, 1 failed, 0 skipped");
        EXPECT_EQ(namesIn(out()), (std::vector<std::string>{"bright_eq.tif", "dark2_eq.tif", "dark_eq.tif"}));
        EXPECT_EQ(readBytes(out() / "bright_eq.tif"), old) << "the older output was replaced";
        // The subjects before and after the refused one are both corrected in full, with one job
        // and with several.
        expectEqualized(out() / "dark_eq.tif", mFolder / "dark.tif", dark, mCard, 100);
        expectEqualized(out() / "dark2_eq.tif", mFolder / "dark2.tif", dark, mCard, 100);

        const std::vector<std::string> lines = linesOf(run.out);
        if (options.empty() || options[0] != "--json") {
            const std::string lift = liftText(dark, mCard, 100);
            EXPECT_EQ(lines,
                      (std::vector<std::string>{
                          text(mFolder / "dark.tif") + ": written " + text(out() / "dark_eq.tif") + lift,
                          text(mFolder / "dark2.tif") + ": written " + text(out() / "dark2_eq.tif") + lift}));
            continue;
        }
        // The refused subject's object carries the figures that refused it.
        ASSERT_EQ(lines.size(), 4u) << run.out;
        const nlohmann::json refused = nlohmann::json::parse(lines[1]);
        EXPECT_EQ(refused["status"], "failed");
        // The message is the error line without the program name and the path, so cutting off that
        // prefix leaves exactly the text that has to stand in the JSON object.
        EXPECT_EQ(refused["message"], errLines[0].substr(name.size()));
        EXPECT_EQ(refused["lift"], bright.lift);
        EXPECT_EQ(refused["clipped"], bright.clipped);
        EXPECT_EQ(refused["clippedPercent"], brightPercent);
        const nlohmann::json written = nlohmann::json::parse(lines[0]);
        EXPECT_EQ(written["status"], "written");
        EXPECT_EQ(written["clipped"], 0);
        EXPECT_EQ(written["clippedPercent"], 0.0);
        EXPECT_EQ(written["lift"], modelFigures(dark, mCard, 100).lift);
    }
}

#ifndef _WIN32
// A control character in a file name is shown as an escape: a newline in a
// name cannot fake a report line of its own.
TEST_F(Equalize, ControlCharactersInNamesAreEscapedInTheReport) {
    // The hex escape ends where a character follows that is no hex digit: the dot here and the
    // underscore further down. A name going on with a letter from a to f would be read as part of
    // the escape. Windows does not allow such characters in file names, hence the condition around
    // this test.
    fs::copy_file(mFolder / "subject.tif", mFolder / "two\nlines\x1b.tif");
    const CliRun run = equalize({}, {mFolder / "two\nlines\x1b.tif"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // In the report the line break turns into a backslash and an n, and the escape character into
    // \x1B with capital hex digits. The file on the disk, checked below, keeps the real characters
    // in its name.
    EXPECT_EQ(run.out, text(mFolder.path()) + "/two\\nlines\\x1B.tif: written " + text(out()) +
                           "/two\\nlines\\x1B_eq.tif" + liftText(mSubject, mCard, 100) + "\n");
    EXPECT_TRUE(fs::exists(out() / "two\nlines\x1b_eq.tif"));
}
#endif

// The disk fills up while the output is written: the subject fails, an older
// output stays as it was and no temporary file is left. The child-process test
// proves this with a real file-size limit where there is one; this injects the
// full disk into the file layer, on every system.
TEST_F(Equalize, FullDiskFailsTheSubjectAndKeepsTheFolderAsItWas) {
    const std::vector<std::uint8_t> old = {'e', 'a', 'r', 'l', 'i', 'e', 'r', 0, 1, 2};
    // The error comes with the first byte, after 100 bytes or after 400, so the failure is met
    // before anything is written and also part of the way through. The output has to be longer
    // than 400 bytes for the last value to cause an error.
    for (const std::int64_t room : {0, 100, 400}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(::testing::Message() << room << " bytes of room, "
                                              << (existing ? "replacing an older output" : "empty folder"));
            fs::remove_all(out());
            fs::create_directories(out());
            if (existing)
                writeBytes(out() / "subject_eq.tif", old);
            // Taken after the older output has been planted, so one comparison covers both
            // variants: the empty folder stays empty and the other one holds just the old file.
            const std::vector<std::string> before = namesIn(out());

            faults::Plan plan;
            plan.writeBytesBeforeError = room;
            // The error code comes from the helper because the number for a full disk differs
            // between systems; the message expected from the program is the same.
            plan.writeError = systemErrors().noSpace;
            CliRun run;
            {
                // The guard lives in a block of its own, so the fault covers the run and nothing
                // else. The checks below and the files planted in the next round are outside it.
                FaultGuard guard(plan);
                run = equalize({"--overwrite"}, {mFolder / "subject.tif"});
            }
            EXPECT_EQ(run.code, 1) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "korvane-cli: " + text(mFolder / "subject.tif") + ": " + msg::kWriteProblem +
                                   "\n" + summary(0, 1, 0));
            EXPECT_EQ(namesIn(out()), before);
            if (existing) {
                EXPECT_EQ(readBytes(out() / "subject_eq.tif"), old);
            }
        }
    }
}

TEST_F(Equalize, RefusesAmountsThatAreNotPercentages) {
    // Several of these would pass a plain strtod: it skips the leading space, accepts "nan", "inf"
    // and the hexadecimal "0x10", and stops at the percent sign or the comma after reading a
    // number. The whole text has to be a plain decimal number of 0 or more.
    for (const char* amount : {"abc", "-5", "", "50%", "1,5", " 50", "nan", "inf", "0x10"}) {
        SCOPED_TRACE(std::string("--amount \"") + amount + "\"");
        const CliRun run = equalize({"--amount", amount}, {mFolder / "subject.tif"});
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("--amount"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
        // The amount is judged with the other arguments before any work starts, so there is no
        // output folder even though card and subject are fine.
        EXPECT_FALSE(fs::exists(out()));
    }
}

TEST_F(Equalize, ProgressGoesToTheErrorStreamOnly) {
    // These local streams hide the fixture's out() method, which is why the folder is written as
    // this->out() in this test.
    std::ostringstream out, err;
    // Calls the program directly because the last argument, which turns the progress line on, has
    // to be true here.
    const int code = korvane::cli::run({"equalize", "--white", text(mFolder / "card.tif"), "--out",
                                        text(this->out()), text(mFolder / "subject.tif")},
                                       out, err, true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.str(), text(mFolder / "subject.tif") + ": written " + text(this->out() / "subject_eq.tif") +
                             liftText(mSubject, mCard, 100) + "\n");
    // A carriage return instead of a line break starts the progress line, so each update
    // overwrites the one before. It names the file without its folder.
    EXPECT_NE(err.str().find("\r[1/1] subject.tif 100 %"), std::string::npos) << err.str();
    // The line is erased once the file is done, so the summary starts clean.
    const std::string end = "\r\033[K" + summary(1, 0, 0);
    // Ends the test if the stream is shorter than the expected ending. The subtraction below is
    // unsigned and would wrap around to a huge position.
    ASSERT_GE(err.str().size(), end.size());
    EXPECT_EQ(err.str().substr(err.str().size() - end.size()), end);
}

#ifdef _WIN32
// Windows' counterpart of a card without read permission: another program holds
// it open without sharing. The reason is reported, nothing is thrown and the
// output folder is not made.
TEST_F(Equalize, CardLockedByAnotherProgramIsReportedNotThrown) {
    const fs::path card = mFolder / "card.tif";
    // A share mode of 0 refuses every other attempt to open the file for as long as this handle is
    // open.
    const HANDLE lock = ::CreateFileW(card.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    const std::string reason = systemReason(ERROR_SHARING_VIOLATION);

    // Both runs are made while the lock is held, and the handle is closed before the first check,
    // so that no check has to run with the card still locked.
    const CliRun analyze = runCli({"analyze", text(card)});
    const CliRun run = equalize({}, {mFolder / "subject.tif"});
    ::CloseHandle(lock);

    EXPECT_EQ(analyze.code, 1);
    EXPECT_EQ(analyze.out, "");
    EXPECT_EQ(analyze.err.rfind("korvane-cli: " + text(card) + ": ", 0), 0u) << analyze.err;
    EXPECT_NE(analyze.err.find(reason), std::string::npos) << analyze.err;
    // For equalize a card that cannot be read is an unusable card.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    // The two commands print the same line for the locked card; only their exit codes differ, 1
    // for analyze and 2 for equalize.
    EXPECT_EQ(run.err, analyze.err);
    EXPECT_FALSE(fs::exists(out()));
}
#endif

// ---- usage, help and version ------------------------------------------------------

// A card and a subject that would run, for command lines that go wrong elsewhere.
struct UsageFiles {
    // Holds the folder as a member, so it lives exactly as long as the paths that point into it.
    // The path in out is only named and never created, which lets the tests take its existence as
    // proof that a run went too far.
    TempFolder folder;
    std::string card, subject, out;
    UsageFiles() {
        writeTiff(folder / "card.tif", cardSpec(4, 3, 8));
        writeTiff(folder / "subject.tif", subjectSpec(4, 3, 8));
        card = text(folder / "card.tif");
        subject = text(folder / "subject.tif");
        out = text(folder / "out");
    }
};

TEST(CliUsage, MistakesInTheCommandLineExitWithTwo) {
    const UsageFiles files;
    const TempFolder& folder = files.folder;
    const std::string& card = files.card;
    const std::string& subject = files.subject;
    const std::string& out = files.out;

    // The options without a value stand at the end of their command lines. Anywhere else the next
    // argument would be taken as the value and the mistake would become a different one.
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no command", {}},
        {"unknown command", {"frobnicate"}},
        {"analyze without a card", {"analyze"}},
        {"analyze with two cards", {"analyze", card, card}},
        {"analyze unknown option", {"analyze", "--verbose", card}},
        {"equalize without anything", {"equalize"}},
        {"equalize without subjects", {"equalize", "--white", card, "--out", out}},
        {"equalize without a card", {"equalize", "--out", out, subject}},
        {"equalize without a folder", {"equalize", "--white", card, subject}},
        {"option without its value", {"equalize", "--out", out, subject, "--white"}},
        {"amount without its value", {"equalize", "--white", card, "--out", out, subject, "--amount"}},
        {"unknown option", {"equalize", "--white", card, "--out", out, "--fast", subject}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("korvane-cli: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
        // All cases share one folder, so it must still be absent after each of them; a folder made
        // by one case would also fail every later one.
        EXPECT_FALSE(fs::exists(folder / "out"));
    }
}

TEST(CliUsage, SubjectsAfterDoubleDashMayStartWithADash) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cardSpec(4, 3, 8));
    const fs::path subject = folder / "-dash.tif";
    // Has the card's size of 4 x 3, so the run can only fail over the name that looks like an
    // option.
    writeTiff(subject, subjectSpec(4, 3, 8));
    // A relative name that starts with a dash, as a shell glob would pass it.
    const fs::path previous = fs::current_path();
    // The current folder belongs to the whole process, not to this test. It is put back right
    // after the run, before the checks and before the temporary folder goes out of scope.
    fs::current_path(folder.path());
    // Everything after "--" is a subject. Without it "-dash.tif" would be taken for options. The
    // output name keeps the dash in front.
    const CliRun run = runCli({"equalize", "--white", "card.tif", "--out", "out", "--", "-dash.tif"});
    fs::current_path(previous);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(namesIn(folder / "out"), std::vector<std::string>{"-dash_eq.tif"});
}

TEST(CliUsage, HelpListsTheCommandsAndEachCommandItsOptions) {
    // Kept apart from the table below because two of its cases expect the same text. Each entry is
    // looked for on its own, so their order here does not matter.
    const std::vector<const char*> equalize = {"Usage: korvane-cli equalize",
                                               "-w, --white WHITE.tif",
                                               "-o, --out DIR",
                                               "-a, --amount PERCENT",
                                               "0 or more, default 100",
                                               "--skip-existing",
                                               "--max-clipped PERCENT",
                                               "0 to 100, default none",
                                               "-j, --jobs N",
                                               "1 to 64, default 1",
                                               "--smooth RADIUS",
                                               "0 to 500, default 0",
                                               "--colour",
                                               "--black LEVEL",
                                               "--dark DARK.tif",
                                               "--max-gain GAIN",
                                               "-q, --quiet",
                                               "SUBJECT...",
                                               "each SUBJECT, RGB or greyscale",
                                               "The white card, an RGB or greyscale TIFF image",
                                               "The images to correct, RGB or greyscale TIFF images",
                                               "RGB or greyscale, of the card's",
                                               "A greyscale subject fails and a greyscale card is refused",
                                               "Example:\n  korvane-cli equalize"};
    const std::vector<const char*> commands = {"Usage: korvane-cli COMMAND",
                                               "analyze",
                                               "equalize",
                                               "card",
                                               "Exit status",
                                               "COMMAND --help",
                                               "man korvane-cli",
                                               "RGB and greyscale TIFF images"};
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> needles;
        // Guards the division of the help texts: the general help does not list single options,
        // and a command's help does not repeat the exit codes or another command's options.
        std::vector<const char*> absent; // general text a command's help does not repeat
    } cases[] = {
        {{"--help"}, commands, {"--smooth", "--white"}},
        {{"-h"}, commands, {"--smooth"}},
        {{"help"}, commands, {"--smooth"}},
        {{"analyze", "--help"},
         {"Usage: korvane-cli analyze [OPTION]... WHITE.tif", "WHITE.tif", "--json", "--smooth RADIUS",
          "--map FILE.png", "--map-width N", "64 to 8192, default 1024", "--colour", "--black LEVEL",
          "--dark DARK.tif", "Example:\n  korvane-cli analyze", "Measure a white card, RGB or greyscale",
          "The white card, an RGB or greyscale TIFF image", "RGB or greyscale, of the card's"},
         // analyze corrects nothing, so it has no gain to hold.
         {"Exit status", "After --", "SUBJECT", "--white", "--max-gain"}},
        {{"help", "card"},
         {"Usage: korvane-cli card -o MASTER.tif", "-o, --out MASTER.tif", "--median", "SHOT...", "2 to 64",
          "(of greyscale shots, each grey)", "(all greyscale or all RGB, alike in alpha)"},
         {"Exit status", "After --", "SUBJECT", "--white"}},
        // --help after a command and its options, where people type it as often.
        {{"equalize", "--white", "x.tif", "-h"}, equalize, {"Exit status", "--map"}},
        {{"equalize", "--help", "--no-such-option"}, equalize, {"Exit status", "--map"}},
        // The text the manual page is made from: every command's options.
        {{"help", "--all"},
         {"Usage: korvane-cli analyze", "or: korvane-cli equalize", "or: korvane-cli card",
          "Options of analyze:", "Options of equalize:", "Options of card:", "--map-width N",
          "--max-clipped PERCENT", "--median", "Exit status",
          // check's greyscale images, which have no colour spread.
          "colour spread (none for a greyscale image)",
          "Shots of a uniform target, RGB or greyscale TIFF images"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Wide, so that no line the needles look for is broken.
        std::ostringstream out, err;
        // The members are initialised in braces, which C++ evaluates from left to right, so the
        // program has run before the two streams are read. Passing the same three expressions as
        // function arguments would give no such guarantee.
        const CliRun run = {cli::run(c.args, out, err, false, cli::kWidestWidth), out.str(), err.str()};
        // Help wins over everything else on the line: the case with the unknown option after
        // --help and the one with -h but no subjects both succeed and leave the error stream
        // empty.
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        for (const char* needle : c.needles)
            EXPECT_NE(run.out.find(needle), std::string::npos) << needle << " in\n" << run.out;
        for (const char* text : c.absent)
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
    }
}

// Columns a line takes on a terminal: one a character.
std::size_t columnsOf(const std::string& line) {
    // Counts the bytes that do not continue a UTF-8 character; continuation bytes have the form
    // 10xxxxxx, so masking them with 0xC0 gives 0x80. An e with an acute accent is stored as C3
    // A9: C3 is counted, A9 is not, which makes one column. The cast avoids a negative char.
    return std::size_t(std::count_if(line.begin(), line.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(CliUsage, HelpIsWrappedAtTheWidth) {
    const std::vector<std::vector<std::string>> helps = {
        {"--help"},         {"analyze", "--help"}, {"equalize", "--help"},
        {"card", "--help"}, {"check", "--help"},   {"help", "--all"}};
    // Below the narrowest width the help keeps to that one.
    for (const int width : {60, 80, 120, 10}) {
        // For 60, 80 and 120 the limit is the width asked for unless the narrowest width is
        // larger. For 10 it is kNarrowestWidth, so the help is allowed to be wider than the
        // terminal.
        const std::size_t most = std::size_t(std::max(width, cli::kNarrowestWidth));
        for (const auto& args : helps) {
            SCOPED_TRACE(::testing::PrintToString(args) + " at " + std::to_string(width));
            std::ostringstream out, err;
            // Ends the test on a failure, because the width check would otherwise pass without
            // looking at anything when no help was printed.
            ASSERT_EQ(cli::run(args, out, err, false, width), 0) << err.str();
            for (const std::string& line : linesOf(out.str()))
                EXPECT_LE(columnsOf(line), most) << line;
            // Words are not cut: "(2 RADIUS + 1)-pixel" and the like stay whole.
            EXPECT_EQ(out.str().find("- \n"), std::string::npos);
        }
    }
    // The room is used: the wider help takes fewer lines.
    std::ostringstream narrow, wide, err;
    // Only the line counts of the two texts are compared. The check above sets an upper limit for
    // each line, which help broken after every word would meet too; this one fails if the extra
    // room is left unused.
    cli::run({"equalize", "--help"}, narrow, err, false, 60);
    cli::run({"equalize", "--help"}, wide, err, false, 120);
    EXPECT_LT(linesOf(wide.str()).size(), linesOf(narrow.str()).size());
}

TEST(CliUsage, HelpWidthComesFromColumnsThenTheTerminal) {
    const struct {
        // The first value stands for the text of the COLUMNS variable, with nullptr when it is not
        // set, and the second for the terminal's own width, with 0 when there is none to go by.
        const char* columns;
        int terminal;
        int width;
    } cases[] = {
        {nullptr, 0, 80},   {"", 0, 80},    {nullptr, 132, 132}, {"60", 132, 60},
        {"wide", 100, 100}, {"60x", 0, 80}, {"-5", 0, 80},       {"0", 90, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.columns ? c.columns : "(unset)") + ", terminal " +
                     std::to_string(c.terminal));
        // A whole number above zero in the variable comes first, so "60" beats a terminal of 132.
        // Text such as "wide", "60x", "-5" or "0" is passed over as a whole: with a terminal of 90
        // the result is 90, and without one it is 80.
        EXPECT_EQ(cli::helpWidth(c.columns, c.terminal), c.width);
    }
}

// A usage error says what is wrong in Korvane's words, then the command's
// usage line; nothing of the option parser's own phrasing reaches a person.
TEST(CliUsage, UsageErrorsAreToldInKorvanesWords) {
    const UsageFiles files;
    const TempFolder& folder = files.folder;
    const std::string& card = files.card;
    const std::string& subject = files.subject;
    const std::string& out = files.out;
    const std::string missing = text(folder / "missing.tif");
    // A repeated option is reported by its long name however it was typed: "-w" followed by
    // "--white", or "-j 1" followed by "--jobs=2", count as the same option. An unknown option is
    // named without the value attached to it, so "--fast=yes" is reported as "--fast".
    const struct {
        std::vector<std::string> args;
        std::string problem;
        // Compared with the second line of the error output. Where no valid command is known the
        // usage of all commands follows, and the first one of those is analyze.
        const char* usage; // the start of the usage line that follows
    } cases[] = {
        {{"equalize", "--overwrite", "--overwrite", "-w", card, "-o", out, subject},
         "--overwrite given twice",
         "Usage: korvane-cli equalize"},
        {{"equalize", "-w", card, "--white", card, "-o", out, subject},
         "--white given twice",
         "Usage: korvane-cli equalize"},
        {{"equalize", "-j", "1", "-w", card, "-o", out, "--jobs=2", subject},
         "--jobs given twice",
         "Usage: korvane-cli equalize"},
        {{"analyze", "--json", "--json", card}, "--json given twice", "Usage: korvane-cli analyze"},
        {{"card", "-o", out, "--out", out, card, card}, "--out given twice", "Usage: korvane-cli card"},
        {{"equalize", "-o", out, subject},
         "equalize needs --white WHITE.tif or --cards DIR",
         "Usage: korvane-cli equalize"},
        {{"equalize", "-w", card, "-o", out},
         "equalize needs at least one SUBJECT",
         "Usage: korvane-cli equalize"},
        {{"analyze"}, "analyze needs WHITE.tif", "Usage: korvane-cli analyze"},
        {{"analyze", card, card},
         "analyze does not take '" + card + "' (one argument too many)",
         "Usage: korvane-cli analyze"},
        {{"analyze", "--verbose", card}, "analyze has no option --verbose", "Usage: korvane-cli analyze"},
        {{"equalize", "--fast=yes", "-w", card, "-o", out, subject},
         "equalize has no option --fast",
         "Usage: korvane-cli equalize"},
        {{"equalize", "-w", card, "-o", out, subject, "--white"},
         "--white needs a value (WHITE.tif)",
         "Usage: korvane-cli equalize"},
        {{"equalize", "--overwrite", "--skip-existing", "-w", card, "-o", out, subject},
         "--skip-existing and --overwrite cannot be given together",
         "Usage: korvane-cli equalize"},
        {{"analyze", "--map-width", "100", card}, "--map-width needs --map", "Usage: korvane-cli analyze"},
        {{"equalize", "-j", "65", "-w", card, "-o", out, subject},
         "--jobs needs a whole number from 1 to 64, not \"65\"",
         "Usage: korvane-cli equalize"},
        {{"card", "-o", out, card}, "card takes 2 to 64 shots, not 1", "Usage: korvane-cli card"},
        // Known before any shot is read: the shots need not even exist.
        {{"card", "--out", "", missing, missing},
         "--out needs the master card's file name, not an empty one",
         "Usage: korvane-cli card"},
        {{"equalize", "-w", missing, "--out", "", subject},
         "--out needs the output folder's name, not an empty one",
         "Usage: korvane-cli equalize"},
        {{}, "no command given: analyze, equalize, card, check or cards", "Usage: korvane-cli analyze"},
        {{"frobnicate"},
         "no command 'frobnicate': analyze, equalize, card, check or cards",
         "Usage: korvane-cli analyze"},
        {{"--fast"},
         "no option --fast before a command: analyze, equalize, card, check or cards",
         "Usage: korvane-cli analyze"},
        {{"help", "frobnicate"},
         "no command 'frobnicate': analyze, equalize, card, check or cards",
         "Usage: korvane-cli analyze"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = linesOf(run.err);
        // There are at least three lines: the problem, the usage and the closing hint that begins
        // with "Try". The usage may take more than one, so the hint is looked for at the end and
        // not at a fixed index.
        ASSERT_GE(lines.size(), 3u) << run.err;
        EXPECT_EQ(lines[0], "korvane-cli: " + c.problem);
        EXPECT_EQ(lines[1].rfind(c.usage, 0), 0u) << run.err;
        EXPECT_EQ(lines.back().rfind("Try 'korvane-cli ", 0), 0u) << run.err;
        // Phrases in the style of the option parser's own messages. They are searched for in the
        // entire error output, so the wording of the usage lines has to avoid them too.
        for (const char* parser :
             {"At Most", "required", "not expected", "excludes", "requires", "Could not"})
            EXPECT_EQ(run.err.find(parser), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(folder / "out"));
    }
}

// Every report names a file as it was given on the command line, in text
// and JSON alike: a relative name stays relative, "./" and ".." stay.
TEST(CliReports, NameFilesAsGiven) {
    TempFolder folder;
    fs::create_directories(folder / "in");
    writeTiff(folder / "in" / "card.tif", cardSpec(4, 3, 8));
    writeTiff(folder / "in" / "subject.tif", subjectSpec(4, 3, 8));
    // Relative names are relative to the folder the command runs in.
    struct InFolder {
        // This member is initialised before the constructor body runs, so it holds the folder from
        // before the change. The destructor goes back to it even when an ASSERT leaves the test
        // early. The object is declared after the temporary folder and so is destroyed first,
        // which takes the process out of that folder before the folder object goes.
        fs::path previous = fs::current_path();
        explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
        ~InFolder() { fs::current_path(previous); }
    } inFolder(folder.path());
    const std::pair<std::string, std::string> spellings[] = {
        {"in/card.tif", "in/subject.tif"},
        {"./in/card.tif", "./in/subject.tif"},
        {"in/../in/card.tif", "in/../in/subject.tif"},
    };
    // The three spellings lead to the same files, so every run after the first meets the earlier
    // outputs. That is why the commands that write pass --overwrite.
    for (const auto& [card, subject] : spellings) {
        SCOPED_TRACE(card);
        const CliRun analyze = runCli({"analyze", card});
        ASSERT_EQ(analyze.code, 0) << analyze.err;
        // The at() call throws if there is no line at all, which fails the test instead of reading
        // outside the vector.
        EXPECT_EQ(linesOf(analyze.out).at(0), card);
        EXPECT_EQ(nlohmann::json::parse(runCli({"analyze", "--json", card}).out)["file"], card);

        const CliRun equalize = runCli({"equalize", "--overwrite", "-w", card, "-o", "out", subject});
        // Compared only as far as the folder name, because the separator that follows "out"
        // depends on the system.
        EXPECT_EQ(equalize.out.rfind(subject + ": written out", 0), 0u) << equalize.out;
        const CliRun equalizeJson =
            runCli({"equalize", "--overwrite", "--json", "-w", card, "-o", "out", subject});
        EXPECT_EQ(nlohmann::json::parse(linesOf(equalizeJson.out).at(0))["subject"], subject);

        // The same card is given twice since a master needs at least two shots. The report begins
        // with the output name, again spelled as it was given.
        EXPECT_EQ(runCli({"card", "--overwrite", "-o", "out/master.tif", card, card}).out,
                  "out/master.tif: mean of 2 shots\n");
        EXPECT_EQ(
            nlohmann::json::parse(
                runCli({"card", "--overwrite", "--json", "-o", "out/master.tif", card, card}).out)["output"],
            "out/master.tif");
        const CliRun refused = runCli({"analyze", card + ".missing"});
        EXPECT_EQ(refused.err, "korvane-cli: " + card + ".missing: " + msg::kFileGone + "\n");
    }
}

// The report names an output with the separator its folder was given with:
// on Windows a folder written with forward slashes gives forward slashes
// throughout, one written with backslashes (or none) backslashes.
TEST(CliEqualize, AnOutputIsNamedWithTheSeparatorOfItsFolder) {
    TempFolder folder;
    writeTiff(folder / "card.tif", cardSpec(4, 3, 8));
    writeTiff(folder / "one.tif", subjectSpec(4, 3, 8));
    // Where the preferred separator is a forward slash the two cases amount to the same; on
    // Windows the first folder is written with forward slashes and the second with backslashes.
    const struct {
        std::string out;
        char separator;
    } cases[] = {
        {folder.path().generic_string() + "/out", '/'},
        {text(folder.path() / "out"), char(fs::path::preferred_separator)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // The second case writes to the same folder as the first, only spelled differently, so it
        // needs --overwrite to succeed.
        const CliRun run = runCli({"equalize", "--overwrite", "-w", text(folder / "card.tif"), "-o", c.out,
                                   text(folder / "one.tif")});
        EXPECT_EQ(run.code, 0) << run.err;
        // The separator searched for is the one between the folder and the file name, directly
        // after the folder as it was given.
        EXPECT_NE(run.out.find(" written " + c.out + c.separator + "one_eq.tif"), std::string::npos)
            << run.out;
    }
}

TEST(CliUsage, VersionIsTheProjectVersion) {
    const CliRun run = runCli({"--version"});
    EXPECT_EQ(run.code, 0);
    // The number comes from KORVANE_EXPECTED_VERSION instead of being written out, so a new
    // version needs no change here. The version goes to the standard output as one line.
    EXPECT_EQ(run.out, std::string("korvane-cli ") + KORVANE_EXPECTED_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace korvane::fixtures
