// korvane-cli analyze --map: the PNG read back with a reader that is not the
// writer (libpng; on Windows, which has no libpng, a small strict decoder of
// the tests' own), what it shows of a card with known levels, and every way
// the map can fail to be written.

#include "CliTestSupport.h"
#include "EngineTestSupport.h"
#include "ReaderMessages.h"

#include "equalize/Equalize.h"
#include "tiff/TiffFile.h"

#include <nlohmann/json.hpp>
#if KORVANE_TEST_LIBPNG
#include <png.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace korvane::fixtures {
namespace {

// Arguments, JSON values and expected messages are compared as std::string, so the paths in them
// go through this one conversion.
std::string text(const fs::path& path) { return path.string(); }

// A PNG as libpng reads it, as 8-bit RGB.
struct Png {
    // Both sizes stay 0 when reading fails, so a caller that asserts the width stops there instead
    // of indexing an empty buffer.
    int width = 0;
    int height = 0;
    // Rows from top to bottom, three bytes a pixel and no padding between rows: width * height * 3
    // bytes.
    std::vector<std::uint8_t> rgb;

    // There is no range check, so x and y must lie inside the image. In a map 64 wide, pixel (2,
    // 1) starts at byte (64 + 2) * 3 = 198. The three bytes are packed by Picture::rgb, so the
    // result compares directly with the colour constants and with Picture::pixel.
    std::uint32_t at(int x, int y) const {
        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
        return Picture::rgb(rgb[i], rgb[i + 1], rgb[i + 2]);
    }
};

#if KORVANE_TEST_LIBPNG
// A failure is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a function
// that returns a value. The test goes on with an empty image, which the caller's own check of the
// width must catch.
Png readPng(const fs::path& file) {
    png_image image{};
    // libpng checks this field before it reads anything; the rest of the structure has to start
    // zeroed.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.string().c_str())) {
        ADD_FAILURE() << "libpng cannot read " << file << ": " << image.message;
        return {};
    }
    // Set after the header is read and before the size is computed: PNG_IMAGE_SIZE depends on the
    // format. libpng converts whatever the file holds to it, so this reader does not prove that
    // the file itself is 8-bit RGB, as decodePng does.
    image.format = PNG_FORMAT_RGB;
    Png png;
    png.width = int(image.width);
    png.height = int(image.height);
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 makes libpng pack the rows without gaps, which is the layout that Png::at
    // expects.
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << "libpng cannot read " << file << ": " << image.message;
        return {};
    }
    return png;
}
#else
// Needs four readable bytes at p. The bytes are widened before the shift, since a byte of 0x80 or
// more shifted by 24 as an int would reach the sign bit. 00 00 00 0D gives 13.
std::uint32_t bigEndian(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The maps' kind of PNG only, and strictly: 8-bit RGB, not interlaced, every
// chunk's CRC right, IHDR first, IEND last, the image data inflating to
// exactly its filtered rows.
std::string decodePng(const std::vector<std::uint8_t>& bytes, Png& png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first because the comparison reads eight bytes.
    if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin()))
        return "no PNG signature";
    std::vector<std::uint8_t> idat;
    bool ended = false;
    // At the top of each pass `at` is the start of a chunk and never beyond the end of the file,
    // so the unsigned subtractions below cannot wrap. Only IEND ends the loop: a file cut off
    // before it runs out of bytes and is refused.
    for (std::size_t at = 8; !ended;) {
        // A chunk takes at least 12 bytes: four each for its length, its type and its CRC.
        if (bytes.size() - at < 12)
            return "a chunk runs past the end";
        const std::uint32_t length = bigEndian(&bytes[at]);
        // Compared with what is left rather than added to `at`, so that a huge length cannot
        // overflow the sum. After this test the data and the CRC behind it are both inside the
        // file.
        if (length > bytes.size() - at - 12)
            return "a chunk runs past the end";
        const std::uint8_t* type = &bytes[at + 4];
        const std::uint8_t* data = type + 4;
        // The CRC covers the type and the data but not the length field, hence the start at type
        // and the four extra bytes.
        if (crc32(0, type, uInt(length + 4)) != bigEndian(data + length))
            return "a chunk's CRC is wrong";
        const std::string name(type, type + 4);
        // The two conditions must agree, which refuses both a file that begins with another chunk
        // and a second IHDR further on.
        if ((at == 8) != (name == "IHDR"))
            return "IHDR is not the first chunk";
        if (name == "IHDR") {
            // The length is tested first, so the reads up to data[12] stay in the chunk. Byte 8 is
            // the bit depth and byte 9 the colour type, where 2 means RGB; then come compression,
            // filter method and interlacing, all 0 here.
            if (length != 13 || data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 ||
                data[12] != 0)
                return "not 8-bit RGB without interlacing";
            png.width = int(bigEndian(data));
            png.height = int(bigEndian(data + 4));
        } else if (name == "IDAT") {
            // The image data is one zlib stream that may be split between chunks at any byte, so
            // the pieces are joined before inflating. Chunks of other names are passed over once
            // their CRC has been checked.
            idat.insert(idat.end(), data, data + length);
        } else if (name == "IEND") {
            ended = true;
            // `at` still points to the start of this chunk, so the sum is the end of an IEND
            // without data. An IEND that carries data is refused here too.
            if (at + 12 != bytes.size())
                return "bytes after IEND";
        }
        at += 12 + length;
    }
    const std::size_t stride = std::size_t(png.width) * 3;
    // Each row is preceded by one byte that names its filter. An image of 2 x 2 pixels has a
    // stride of 6 and inflates to (6 + 1) * 2 = 14 bytes.
    std::vector<std::uint8_t> filtered((stride + 1) * std::size_t(png.height));
    uLongf size = uLongf(filtered.size());
    // size goes in as the room available and comes back as the bytes produced. Too much data makes
    // uncompress fail; too little shows only in the second comparison.
    if (uncompress(filtered.data(), &size, idat.data(), uLong(idat.size())) != Z_OK ||
        size != filtered.size())
        return "the image data does not inflate to its rows";
    png.rgb.assign(stride * std::size_t(png.height), 0);
    // Rows are restored from the top down, in place, because a filter refers to the finished bytes
    // of the row above and of the pixel to the left, not to the filtered ones.
    for (std::size_t y = 0; y < std::size_t(png.height); ++y) {
        const std::uint8_t* in = &filtered[y * (stride + 1)];
        std::uint8_t* row = &png.rgb[y * stride];
        // The first row has nothing above it; its missing neighbours count as 0, as do those left
        // of the first pixel.
        const std::uint8_t* up = y > 0 ? row - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // Three bytes back is the same channel of the pixel to the left: a is left, b above, c
            // above left.
            const int a = i >= 3 ? row[i - 3] : 0;
            const int b = up ? up[i] : 0;
            const int c = up && i >= 3 ? up[i - 3] : 0;
            int predicted = 0;
            switch (in[0]) {
            case 0:
                break;
            case 1:
                predicted = a;
                break;
            case 2:
                predicted = b;
                break;
            case 3:
                // The sum is taken as an int, so it does not wrap at 255: 200 and 101 give 150.
                predicted = (a + b) / 2;
                break;
            case 4: {
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                // The Paeth filter picks the neighbour nearest to a + b - c, and ties go to a,
                // then b. With a = 10, b = 20 and c = 12 the estimate is 18, the distances are 8,
                // 2 and 6, and b is taken. Another tie order would decode some rows wrongly.
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default:
                return "an unknown row filter";
            }
            // The sum is kept modulo 256, as the filters require: 250 + 10 gives 4.
            row[i] = std::uint8_t(in[1 + i] + predicted);
        }
    }
    return "";
}

// Keeps the same contract as the libpng reader: a recorded failure and an empty image, never one
// that is half decoded.
Png readPng(const fs::path& file) {
    Png png;
    const std::string fault = decodePng(readBytes(file), png);
    if (!fault.empty()) {
        ADD_FAILURE() << "cannot read " << file << " as PNG: " << fault;
        return {};
    }
    return png;
}
#endif

// The tone map's colours, as the window's legend shows them.
constexpr std::uint32_t kRed = Picture::rgb(255, 0, 0);       // 250 and above
// The number beside a colour is the lowest level of its band, on the 8-bit scale. A band runs up
// to the next one: 249 is still orange and 250 is red. Levels under 200 are shown in grey.
constexpr std::uint32_t kOrange = Picture::rgb(255, 128, 0);  // 245
constexpr std::uint32_t kYellow = Picture::rgb(255, 255, 0);  // 235
constexpr std::uint32_t kSkyBlue = Picture::rgb(0, 192, 255); // 210
constexpr std::uint32_t kBlue = Picture::rgb(0, 0, 255);      // 200

// A card in four vertical stripes of the given greens, red and blue equal to
// green (so a pixel below the bands shows grey), alpha at the top.
TiffSpec stripedCard(std::int64_t width, std::int64_t height, int bits, int samples,
                     std::array<std::uint32_t, 4> greens) {
    // The generator captures by value, so it holds its own copy of the greens and the width and
    // does not depend on this call's locals.
    return cliImageSpec(width, height, bits, samples, true,
                        [=](std::int64_t x, std::int64_t, int c) -> std::uint32_t {
                            if (c == 3)
                                return bits == 16 ? 65535u : 255u;
                            // Multiplying before dividing gives four equal stripes when the width
                            // is a multiple of 4: at width 64, x = 15 gives 0, 16 gives 1 and 63
                            // gives 3. As x is less than width, the index never reaches 4.
                            return greens[std::size_t(x * 4 / width)];
                        });
}

// The same card in greyscale, one sample a pixel or two with alpha: its map
// is the map of its grey, as an RGB card's is of its green.
TiffSpec stripedGreyCard(std::int64_t width, std::int64_t height, int bits, int samples,
                         std::array<std::uint32_t, 4> greys) {
    TiffSpec spec = cliImageSpec(width, height, bits, samples, true,
                                 [=](std::int64_t x, std::int64_t, int c) -> std::uint32_t {
                                     // In a greyscale card the second sample is the alpha; an RGB
                                     // card has it in the fourth.
                                     if (c == 1)
                                         return bits == 16 ? 65535u : 255u;
                                     return greys[std::size_t(x * 4 / width)];
                                 });
    // TIFF's black-is-zero: a higher sample is brighter, so these levels mean the same as the
    // greens of stripedCard.
    spec.photometric = 1;
    // Greyscale has one colour sample, so a second one has to be declared. Tag 338 is
    // ExtraSamples, and its value 2 stands for unassociated alpha.
    if (samples == 2)
        spec.extraTags.push_back({338, TagType::Short, {2}});
    return spec;
}

// One card, the options it is run with and what its map must show. The expected values are written
// out by hand, so they check the engine as well as the file.
struct MapCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    TiffSpec card;
    std::vector<std::string> options; // after --map FILE
    int width;                        // of the map
    // The height of the card's part alone, in the card's proportions: 300 x 150 at a width of 1024
    // gives 512. The legend starts at this row.
    int pictureHeight;
    // The colour at the middle of each stripe.
    std::array<std::uint32_t, 4> stripes;
};

// GoogleTest finds this by argument lookup; without it a failing case would be printed as the raw
// bytes of the structure.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class CardMapFile : public ::testing::TestWithParam<MapCase> {
protected:
    // A folder for each test, so that its whole contents can be compared and any stray file shows.
    TempFolder mFolder;
};

TEST_P(CardMapFile, ShowsTheCardsBandsAndTheLegendBelow) {
    const MapCase& c = GetParam();
    writeTiff(mFolder / "card.tif", c.card);
    // The space in the name checks that the path reaches the program, and comes back in its
    // output, as one piece.
    const fs::path map = mFolder / "card map.png";
    std::vector<std::string> args = {"analyze", "--map", text(map)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(text(mFolder / "card.tif"));
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(linesOf(run.out).back(), "Map: " + text(map));
    // Comparing the complete listing also proves that no temporary file stayed behind.
    EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"card map.png", "card.tif"}));

    const Png png = readPng(map);
    // These two must be ASSERTs: the pixel reads below have no range check and rely on both sizes.
    ASSERT_EQ(png.width, c.width);
    ASSERT_GT(png.height, c.pictureHeight) << "a legend follows the picture";
    for (int k = 0; k < 4; ++k) {
        // The middle of stripe k, away from the edges where enlarging could mix colours: 16, 48,
        // 80 and 112 for a map 128 wide.
        const int x = c.width * (2 * k + 1) / 8;
        // The top and bottom rows are included so that a picture shifted or cut short against the
        // legend is noticed.
        for (const int y : {0, c.pictureHeight / 2, c.pictureHeight - 1})
            EXPECT_EQ(png.at(x, y), c.stripes[std::size_t(k)])
                << std::hex << "stripe " << k << " at " << std::dec << x << ", " << y;
    }
    // Every band has its swatch in the legend.
    for (const std::uint32_t colour : {kRed, kOrange, kYellow, kSkyBlue, kBlue}) {
        bool found = false;
        // The search starts below the picture; otherwise a stripe of the same colour would pass
        // for the swatch.
        for (int y = c.pictureHeight; y < png.height && !found; ++y)
            for (int x = 0; x < png.width && !found; ++x)
                found = png.at(x, y) == colour;
        EXPECT_TRUE(found) << std::hex << colour << " missing from the legend";
    }

    // The file holds exactly the picture that the engine composed, from the
    // card as korvane-cli reads it.
    TiffFile card;
    // The path has to be set before OpenTIFF is called, and a false result is the good one.
    card.fi = mFolder / "card.tif";
    ASSERT_FALSE(card.OpenTIFF(StripRule::Strips));
    // Composed in this process at the same width and compared pixel by pixel, which also covers
    // the parts of the legend that the checks above do not look at.
    const Picture composed = composeCardMap(cardMapPicture(card, c.width), c.card.bits == 16);
    ASSERT_EQ(png.height, composed.height());
    for (int y = 0; y < png.height; ++y)
        for (int x = 0; x < png.width; ++x)
            ASSERT_EQ(png.at(x, y), composed.pixel(x, y)) << x << ", " << y;
}

// Between them the cases cover 8 and 16 bits, colour and greyscale, cards with and without alpha,
// enlarged and equal sizes, and both spellings of --map-width. In the 16-bit cases the scaling
// must round down: 51399 / 257 is just under 200 and has to show as grey 199, not as blue.
INSTANTIATE_TEST_SUITE_P(Cards, CardMapFile,
                         ::testing::Values(
                             // Twice the card's width.
                             MapCase{"Rgb8",
                                     stripedCard(64, 32, 8, 3, {252, 237, 212, 150}),
                                     {"--map-width", "128"},
                                     128,
                                     64,
                                     {kRed, kYellow, kSkyBlue, Picture::rgb(150, 150, 150)}},
                             // The 16-bit bands start at the level times 257: 64249 is 249 on the
                             // 8-bit scale, 51399 is 199, below the bands.
                             MapCase{"Rgba16AtTheBandsEdges",
                                     stripedCard(64, 32, 16, 4, {64250, 64249, 51400, 51399}),
                                     {"--map-width=64"},
                                     64,
                                     32,
                                     {kRed, kOrange, kBlue, Picture::rgb(199, 199, 199)}},
                             MapCase{"Grey8",
                                     stripedGreyCard(64, 32, 8, 1, {252, 237, 212, 150}),
                                     {"--map-width", "128"},
                                     128,
                                     64,
                                     {kRed, kYellow, kSkyBlue, Picture::rgb(150, 150, 150)}},
                             MapCase{"GreyAlpha16AtTheBandsEdges",
                                     stripedGreyCard(64, 32, 16, 2, {64250, 64249, 51400, 51399}),
                                     {"--map-width=64"},
                                     64,
                                     32,
                                     {kRed, kOrange, kBlue, Picture::rgb(199, 199, 199)}},
                             // The default width, 1024: the 300 x 150 card enlarged.
                             MapCase{"DefaultWidth",
                                     stripedCard(300, 150, 8, 3, {255, 245, 200, 10}),
                                     {},
                                     1024,
                                     512,
                                     {kRed, kOrange, kBlue, Picture::rgb(10, 10, 10)}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What is refused, and what is left behind ---------------------------------

class CardMapRun : public ::testing::Test {
protected:
    // mFolder is declared further down but is built before this body runs. The card is 40 wide, so
    // its stripes are 10 pixels each, which the smoothing test relies on.
    CardMapRun() { writeTiff(mFolder / "card.tif", stripedCard(40, 20, 8, 3, {252, 237, 212, 150})); }

    std::string card() const { return text(mFolder / "card.tif"); }

    TempFolder mFolder;
};

TEST_F(CardMapRun, UsageErrorsWriteNothing) {
    const std::string map = text(mFolder / "map.png");
    // 63 and 8193 lie just outside the accepted widths, while 64 is used successfully above. The
    // rest are values that are not whole numbers, a width without a map, a map without a file
    // name, options given twice, even with equal values, and --map on a command that does not take
    // it.
    const std::vector<std::vector<std::string>> cases = {
        {"analyze", "--map", map, "--map-width", "63", card()},
        {"analyze", "--map", map, "--map-width", "8193", card()},
        {"analyze", "--map", map, "--map-width", "0", card()},
        {"analyze", "--map", map, "--map-width", "-100", card()},
        {"analyze", "--map", map, "--map-width", "wide", card()},
        {"analyze", "--map", map, "--map-width", "100.5", card()},
        {"analyze", "--map-width", "100", card()},
        {"analyze", card(), "--map"},
        {"analyze", "--map", map, "--map", map, card()},
        {"analyze", "--map", map, "--map-width", "100", "--map-width", "100", card()},
        {"equalize", "-w", card(), "-o", text(mFolder / "out"), "--map", map, card()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliRun run = runCli(args);
        // Exit code 2 is for a wrong command line; a card or map that fails in a correct one gives
        // 1.
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
        // Neither the map nor the output folder of the equalize case may have been created.
        EXPECT_EQ(mFolder.names(), std::vector<std::string>{"card.tif"});
    }
}

TEST_F(CardMapRun, AnExistingMapIsReplacedAndJsonNamesIt) {
    const fs::path map = mFolder / "map.png";
    // These bytes are no PNG, so reading the map back below proves that they were replaced.
    writeBytes(map, {'o', 'l', 'd'});
    const CliRun run = runCli({"analyze", "--json", "--map", text(map), "--map-width", "100", card()});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json object = nlohmann::json::parse(run.out);
    EXPECT_EQ(object["map"], text(map));
    EXPECT_FALSE(object.contains("mapError"));
    EXPECT_EQ(readPng(map).width, 100);
    EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"card.tif", "map.png"}));
}

// A map that cannot be written fails the command (exit 1) after the
// analysis, which is still reported; nothing of the map is left behind.
TEST_F(CardMapRun, AMapThatCannotBeWrittenFailsAndLeavesNothing) {
    // Named like a map on purpose, so that only its being a folder can be the reason for the
    // refusal.
    fs::create_directories(mFolder / "a folder.png");
    const struct {
        const char* name;
        fs::path map;
        // The fields are positional. As the cases use them, the first is how far writing gets
        // before it fails with the second, with -1 for no write fault; the third is the error of
        // the sync and the fifth that of the rename.
        faults::Plan plan;
        std::string reason; // after "korvane-cli: MAP: "
    } cases[] = {
        {"folder missing",
         mFolder / "missing" / "map.png",
         {},
         msg::kMapNotWritten + systemReason(systemErrors().pathNotFound)},
        {"disk full",
         mFolder / "map.png",
         {0, systemErrors().noSpace, 0, 0, 0},
         msg::kMapNotWritten + systemReason(systemErrors().noSpace)},
        {"disk full midway",
         mFolder / "map.png",
         {100, systemErrors().noSpace, 0, 0, 0},
         msg::kMapNotWritten + systemReason(systemErrors().noSpace)},
        {"sync fails",
         mFolder / "map.png",
         {-1, 0, systemErrors().io, 0, 0},
         msg::kMapNotWritten + systemReason(systemErrors().io)},
        {"rename fails",
         mFolder / "map.png",
         {-1, 0, 0, 0, systemErrors().crossDevice},
         msg::kMapNotWritten + systemReason(systemErrors().crossDevice)},
        {"the card itself", mFolder / "card.tif", {}, msg::kMapReplacesCard},
        {"the card by another name", mFolder / "." / "card.tif", {}, msg::kMapReplacesCard},
        {"a folder", mFolder / "a folder.png", {}, ""},
    };
    // Taken before any run, since two of the cases aim the map at the card itself.
    const std::vector<std::uint8_t> cardBytes = readBytes(mFolder / "card.tif");
    for (const auto& c : cases)
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (json ? ", JSON" : ""));
            std::vector<std::string> args = {"analyze", "--map", text(c.map), card()};
            // Goes in right after the command's name, so the positions of the other arguments
            // relative to each other do not change.
            if (json)
                args.insert(args.begin() + 1, "--json");
            CliRun run;
            {
                // The faults last for this block only; the checks that follow read files and must
                // not meet them.
                FaultGuard guard(c.plan);
                run = runCli(args);
            }
            EXPECT_EQ(run.code, 1) << run.out << run.err;
            const std::string start = "korvane-cli: " + text(c.map) + ": ";
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The folder case has an empty reason, and for it just the program's name and
            // the path are checked.
            EXPECT_EQ(run.err.rfind(start + c.reason, 0), 0u) << run.err;
            EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
            if (json) {
                const nlohmann::json object = nlohmann::json::parse(run.out);
                // The width of the card from the analysis: the map's failure must not cost the
                // user the figures.
                EXPECT_EQ(object["width"], 40);
                EXPECT_FALSE(object.contains("map"));
                // The JSON carries the same words as stderr, without the prefix and, through the
                // last -1, without the closing newline.
                EXPECT_EQ(object["mapError"],
                          run.err.substr(start.size(), run.err.size() - start.size() - 1));
            } else {
                EXPECT_TRUE(run.out.starts_with(card() + "\n")) << run.out;
                EXPECT_EQ(run.out.find("Map:"), std::string::npos) << "the analysis, without a Map line:\n"
                                                                   << run.out;
            }
            // Also shows that the missing folder was not created and that no partial or temporary
            // file remains after a failed write, sync or rename.
            EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"a folder.png", "card.tif"}));
            // Nothing may be put inside the folder in place of the map either.
            EXPECT_TRUE(fs::is_empty(mFolder / "a folder.png"));
            EXPECT_EQ(readBytes(mFolder / "card.tif"), cardBytes);
        }
}

#ifndef _WIN32
// A map replaces a plain file of its name and nothing else: links of every
// kind, FIFOs, sockets and devices are refused before anything is written
// and stay as they were; a folder is told it is one.
TEST_F(CardMapRun, AMapNeverReplacesWhatIsNotAPlainFile) {
    // The file that one of the links points to. Its old bytes reveal a write that went through the
    // link.
    const fs::path target = mFolder / "target.png";
    writeBytes(target, {'o', 'l', 'd'});
    const struct {
        const char* name;
        // Puts the obstacle at the map's path before the run.
        std::function<void(const fs::path&)> make;
        fs::file_type type; // what must still be there
        std::string reason;
    } cases[] = {
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }, fs::file_type::symlink,
         msg::kMapNotRegular},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(mFolder / "nowhere.png", p); },
         fs::file_type::symlink, msg::kMapNotRegular},
        {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(mFolder.path(), p); },
         fs::file_type::symlink, msg::kMapNotRegular},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo,
         msg::kMapNotRegular},
        {"socket",
         [](const fs::path& p) {
             // Binding creates the socket's entry in the folder, and closing the descriptor does
             // not remove it, so it is still there when the map is to be written.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // One byte less than the field: the structure was zeroed, so the name stays
             // terminated.
             std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         fs::file_type::socket, msg::kMapNotRegular},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory,
         msg::kMapIsFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Short: a socket's path has a small limit.
        const fs::path map = mFolder / "m.png";
        // Clears the path for the next obstacle. On a link this removes the link itself and not
        // what it points to.
        fs::remove_all(map);
        c.make(map);
        const CliRun run = runCli({"analyze", "--map", text(map), card()});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_EQ(run.err, "korvane-cli: " + text(map) + ": " + c.reason + "\n");
        // symlink_status does not follow links; fs::status would report the target and could not
        // tell that the link survived.
        EXPECT_EQ(fs::symlink_status(map).type(), c.type);
        EXPECT_EQ(readBytes(target), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        EXPECT_FALSE(hasTemporary(mFolder.path()));
        fs::remove_all(map);
    }
    // A device, where the test may make one (as root).
    const fs::path device = mFolder / "null.png";
    // mknod fails for an ordinary user, and the device case is then left out without failing the
    // test. Major 1, minor 3 is the null device on Linux.
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        const CliRun run = runCli({"analyze", "--map", text(device), card()});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_EQ(fs::symlink_status(device).type(), fs::file_type::character);
    }
}

// A map written over an older one keeps the older one's permission bits.
TEST_F(CardMapRun, AReplacedMapKeepsItsPermissions) {
    const fs::path map = mFolder / "map.png";
    // Two different sets, 0600 and 0744, so that one fixed mode given to new files could not pass
    // both rounds.
    for (const fs::perms perms : {fs::perms::owner_read | fs::perms::owner_write,
                                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read}) {
        writeBytes(map, {'o', 'l', 'd'});
        fs::permissions(map, perms);
        const CliRun run = runCli({"analyze", "--map", text(map), card()});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(fs::status(map).permissions(), perms);
        // The default width confirms that the file was really replaced and not merely left with
        // its old permissions.
        EXPECT_EQ(readPng(map).width, 1024);
    }
}
#endif

// With --smooth a second map shows the smoothed card, beside the first.
TEST_F(CardMapRun, ASmoothedCardGetsAMapOfItsOwn) {
    const fs::path map = mFolder / "map.png";
    // The second name is not given on the command line: it is the first with _smooth put before
    // the extension.
    const fs::path smoothMap = mFolder / "map_smooth.png";
    // Both rounds use the same folder, so the second also replaces the two maps of the first.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"analyze", "--smooth", "1", "--map", text(map), "--map-width", "80"};
        if (json)
            args.push_back("--json");
        args.push_back(card());
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        if (json) {
            const nlohmann::json object = nlohmann::json::parse(run.out);
            EXPECT_EQ(object["map"], text(map));
            EXPECT_EQ(object["smoothMap"], text(smoothMap));
        } else {
            const std::vector<std::string> lines = linesOf(run.out);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], "Map: " + text(map));
            EXPECT_EQ(lines.back(), "Map: " + text(smoothMap));
        }
        EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"card.tif", "map.png", "map_smooth.png"}));

        // The card is 40 wide in stripes of 10, shown twice as wide. Column 9
        // is 252 (red) on the card, and (252 + 252 + 237) / 3 = 247 (orange)
        // smoothed; column 5 is 252 either way.
        const Png plain = readPng(map);
        const Png smoothed = readPng(smoothMap);
        ASSERT_EQ(smoothed.width, 80);
        ASSERT_EQ(smoothed.height, plain.height);
        // At twice the card's width, map column 19 is card column 9, the last of the first stripe,
        // and map column 11 is card column 5. 247 falls in the orange band, from 245 to 249. The
        // row does not matter, as the stripes are vertical.
        EXPECT_EQ(plain.at(19, 10), kRed);
        EXPECT_EQ(smoothed.at(19, 10), kOrange);
        EXPECT_EQ(smoothed.at(11, 10), kRed);

        TiffFile t;
        t.fi = mFolder / "card.tif";
        ASSERT_FALSE(t.OpenTIFF());
        ASSERT_EQ(t.StripProblem().message, "");
        // Takes the same smoothing of 1 and width of 80 as the command line above; false because
        // the card has 8 bits.
        const Picture composed = composeCardMap(smoothedCardMapPicture(t, 1, 80), false);
        for (int y = 0; y < smoothed.height; ++y)
            for (int x = 0; x < smoothed.width; ++x)
                ASSERT_EQ(smoothed.at(x, y), composed.pixel(x, y)) << x << ", " << y;
    }
}

// With --colour a map of the card's colour goes beside the others: five
// stripes of 40 pixels, neutral (where the card is brightest first, so the
// reference is neutral too), red above green, red below it, blue above, blue
// below; each stripe's middle is shown in its cast's colour, and the legend
// names every cast.
TEST(ColourMap, ShowsWhereTheCardIsTooRedOrTooBlue) {
    TempFolder folder;
    writeTiff(folder / "card.tif",
              cliImageSpec(200, 40, 16, 3, false, [](std::int64_t x, std::int64_t, int c) -> std::uint32_t {
                  // Green is 40000 everywhere, so only red or blue moves: 46000 is 15% above
                  // green, 48000 is 20% above and 32000 is 20% below.
                  const std::int64_t stripe = x / 40;
                  if (c == 0 && (stripe == 1 || stripe == 2))
                      return stripe == 1 ? 46000 : 32000;
                  if (c == 2 && (stripe == 3 || stripe == 4))
                      return stripe == 3 ? 48000 : 32000;
                  return 40000;
              }));
    const fs::path map = folder / "map.png";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        // The map is as wide as the card, so map and card columns are the same and the picture is
        // 40 rows high.
        std::vector<std::string> args = {"analyze", "--colour", "--map", text(map), "--map-width", "200"};
        if (json)
            args.push_back("--json");
        args.push_back(text(folder / "card.tif"));
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const fs::path colourMap = folder / "map_colour.png";
        if (json) {
            const nlohmann::json object = nlohmann::json::parse(run.out);
            EXPECT_EQ(object["map"], text(map));
            EXPECT_EQ(object["colourMap"], text(colourMap));
        } else {
            EXPECT_EQ(linesOf(run.out).back(), "Map: " + text(colourMap));
        }
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"card.tif", "map.png", "map_colour.png"}));

        const Png png = readPng(colourMap);
        ASSERT_EQ(png.width, 200);
        ASSERT_GT(png.height, 40) << "a legend follows the picture";
        const std::span<const ColourCastEntry> entries = colourCastEntries();
        // Looks the colour up in the engine's own table, so the test does not repeat its values. A
        // cast that is not in the table gets kNoGreenColour.
        auto colourOf = [&](ColourCast cast) {
            for (const ColourCastEntry& e : entries)
                if (e.cast == cast)
                    return e.colour;
            return kNoGreenColour;
        };
        // In the order of the stripes: too little red shows as cyan, and too little blue as
        // yellow.
        const ColourCast stripes[] = {ColourCast::Neutral, ColourCast::Red, ColourCast::Cyan,
                                      ColourCast::Blue, ColourCast::Yellow};
        // The middles are at columns 20, 60, 100, 140 and 180, halfway down the picture.
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(png.at(40 * k + 20, 20), colourOf(stripes[k])) << "stripe " << k;
        // Each cast has its swatch in the legend, in a colour of its own.
        for (const ColourCastEntry& e : entries) {
            bool found = false;
            // Row 40 is the first below the picture, so the stripes cannot stand in for their
            // swatches.
            for (int y = 40; y < png.height && !found; ++y)
                for (int x = 0; x < png.width && !found; ++x)
                    found = png.at(x, y) == e.colour;
            EXPECT_TRUE(found) << std::hex << e.colour << " missing from the legend";
        }
        // Removed so that the second round must write both maps itself and cannot pass on those of
        // the first.
        fs::remove(map);
        fs::remove(colourMap);
    }
}

TEST_F(CardMapRun, ARefusedCardGetsNoMap) {
    TiffSpec whiteAtZero = stripedGreyCard(8, 6, 8, 1, {252, 237, 212, 150});
    // TIFF's white-is-zero, where higher samples are darker. The card is otherwise an ordinary
    // one, so this is the sole cause of the refusal.
    whiteAtZero.photometric = 0;
    writeTiff(mFolder / "inverted.tif", whiteAtZero);
    const CliRun run =
        runCli({"analyze", "--map", text(mFolder / "map.png"), text(mFolder / "inverted.tif")});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "korvane-cli: " + text(mFolder / "inverted.tif") + ": " + expected::kMinIsWhite + "\n");
    // The card is refused before any map is made, so not even a temporary file may appear.
    EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"card.tif", "inverted.tif"}));
}

// A greyscale card has no colour to map: with --colour its plain figures and
// its map come first, then the refusal, and no colour map is written.
TEST_F(CardMapRun, AGreyCardGetsNoColourMap) {
    writeTiff(mFolder / "grey.tif", stripedGreyCard(40, 20, 8, 1, {252, 237, 212, 150}));
    const fs::path map = mFolder / "map.png";
    // A run without --colour supplies the exact text that the second run has to begin with.
    const CliRun plain = runCli({"analyze", text(mFolder / "grey.tif")});
    ASSERT_EQ(plain.code, 0) << plain.err;
    const CliRun run = runCli({"analyze", "--colour", "--map", text(map), text(mFolder / "grey.tif")});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err,
              "korvane-cli: " + text(mFolder / "grey.tif") +
                  ": The white card is greyscale: it has no colour for --colour to bring subjects to.\n");
    // The plain figures must stand unchanged at the start of the output; the Map line may follow
    // them.
    EXPECT_EQ(run.out.rfind(plain.out, 0), 0u) << run.out;
    // map.png is there although the command failed, and map_colour.png is not.
    EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"card.tif", "grey.tif", "map.png"}));
}

} // namespace
} // namespace korvane::fixtures
