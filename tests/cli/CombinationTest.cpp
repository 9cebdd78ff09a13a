// Where korvane-cli's features meet its storages: a card and a subject in any
// storage, under every option, give the pixels and the figures of the plain
// one-strip files; an output keeps its subject's storage (its strips, or its
// tiles of the same size with their edges' padding, classic TIFF or BigTIFF,
// byte order, compression and predictor); a master card keeps its first
// shot's. A new storage is a row of kStorages, a new option a row of
// kOptions, a new format a row of kFormats: every test below takes it up.
// The formats are RGB and greyscale, each with and without alpha: a grey
// file's rows are read as RGB and written back from one sample a pixel, so
// its storage meets the readers and writers in another width.
//
// Every file is decoded by the independent reader, and where that is libtiff
// by the tests' baseline decoder as well, which must agree with it: the
// Windows build has only the baseline decoder.

#include "CliTestSupport.h"
#include "IccProfiles.h"

#include <nlohmann/json.hpp>

#if KORVANE_TEST_LIBTIFF
#include <tiffio.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

namespace korvane::fixtures {
namespace {

using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

// 80 x 48: 16 x 16 tiles divide it, tiles of 32 leave padded edge tiles to
// the right and at the bottom, every strip storage below cuts it into strips
// of its own, a smoothing window of radius 2 fits many times, and a run costs
// milliseconds.
constexpr std::int64_t kWidth = 80, kHeight = 48;

// ---- Storages, formats, options -------------------------------------------------

struct Stored {
    const char* name;
    bool littleEndian = true;
    std::int64_t rowsPerStrip = 0; // 0: one strip (or tiles)
    std::int64_t tileWidth = 0;    // both 0: strips
    std::int64_t tileLength = 0;
    int compression = 1;
    int predictor = 1;
    bool shortTables = false; // the strip or tile tables as Short
    bool bigTiff = false;
    bool longTables = false; // a BigTIFF's tables as Long rather than Long8
};

// The first is the reference that every other storage must match.
const Stored kStorages[] = {
    {.name = "OneStrip"},
    // 7 strips of 7 rows, the last of 6.
    {.name = "Strips", .rowsPerStrip = 7},
    {.name = "BigEndian", .littleEndian = false},
    {.name = "Deflate", .compression = 8},
    // 6 strips of 9 rows, the last of 3.
    {.name = "DeflatePredictor", .rowsPerStrip = 9, .compression = 8, .predictor = 2},
    // 10 strips of 5 rows, the last of 3.
    {.name = "LzwPredictor", .rowsPerStrip = 5, .compression = 5, .predictor = 2},
    // 3 strips of 16 rows, their tables Short, as some older writers store them.
    {.name = "BigEndianLzw",
     .littleEndian = false,
     .rowsPerStrip = 16,
     .compression = 5,
     .shortTables = true},
    // 5 x 3 tiles that divide the image: no padding.
    {.name = "Tiles16", .tileWidth = 16, .tileLength = 16},
    // 3 x 2 tiles: the last column of tiles padded by 16 pixels, the last row
    // by 16 rows, the corner tile both.
    {.name = "Tiles32", .tileWidth = 32, .tileLength = 32},
    // 2 x 3 tiles wider than long, padded to the right only; each predicted
    // row is one tile wide, not one image row.
    {.name = "TilesDeflatePredictor", .tileWidth = 48, .tileLength = 16, .compression = 8, .predictor = 2},
    // 5 x 2 tiles longer than wide, padded at the bottom only.
    {.name = "TilesLzw", .tileWidth = 16, .tileLength = 32, .compression = 5},
    // One tile larger than the image both ways, most of it padding.
    {.name = "OneTileDeflate", .tileWidth = 96, .tileLength = 64, .compression = 8},
    // Uncompressed tiles whose 16-bit samples are swapped where they lie.
    {.name = "BigEndianTiles", .littleEndian = false, .tileWidth = 32, .tileLength = 32},
    // Tile tables as Short: the new places and sizes of compressed tiles must
    // be written back into 16 bits. Deflate, since LZW grows the noise of
    // 16-bit samples so much that tiles which outgrow their places land
    // beyond 65535, which is the refusal strip-table-short, not a copy.
    {.name = "BigEndianTilesDeflatePredictorShort",
     .littleEndian = false,
     .tileWidth = 32,
     .tileLength = 16,
     .compression = 8,
     .predictor = 2,
     .shortTables = true},
    // BigTIFF: 8-byte offsets and counts, 20-byte entries, Long8 tables.
    {.name = "BigTiff", .rowsPerStrip = 7, .bigTiff = true},
    {.name = "BigTiffBigEndianDeflate",
     .littleEndian = false,
     .rowsPerStrip = 16,
     .compression = 8,
     .bigTiff = true},
    // A BigTIFF's tables as Long, which the format allows: the new places
    // and sizes of compressed strips go back into 4 bytes each.
    {.name = "BigTiffDeflatePredictorLongTables",
     .rowsPerStrip = 9,
     .compression = 8,
     .predictor = 2,
     .bigTiff = true,
     .longTables = true},
    {.name = "BigTiffTilesLzwPredictor",
     .tileWidth = 32,
     .tileLength = 32,
     .compression = 5,
     .predictor = 2,
     .bigTiff = true},
};
const Stored& kOneStrip = kStorages[0];

const Stored& storage(const std::string& name) {
    for (const Stored& s : kStorages)
        if (name == s.name)
            return s;
    throw std::invalid_argument("no storage " + name);
}

bool compressed(const Stored& s) { return s.compression != 1; }
bool tiled(const Stored& s) { return s.tileWidth != 0; }
// Edge tiles that reach beyond the image, whose padding a copy must keep.
bool padded(const Stored& s) {
    return tiled(s) && (kWidth % s.tileWidth != 0 || kHeight % s.tileLength != 0);
}

struct Format {
    const char* name;
    int bits;
    int samples;
    bool grey = false; // black at 0, one sample a pixel or two with alpha
};

const Format kFormats[] = {{"Rgb8", 8, 3},          {"Rgba8", 8, 4},
                           {"Rgb16", 16, 3},        {"Rgba16", 16, 4},
                           {"Grey8", 8, 1, true},   {"GreyAlpha8", 8, 2, true},
                           {"Grey16", 16, 1, true}, {"GreyAlpha16", 16, 2, true}};

// The RGB format of a format's depth.
const Format& rgbOf(const Format& f) { return f.bits == 16 ? kFormats[2] : kFormats[0]; }

// Which of an RGB pixel's samples a file's sample c stands for: a grey
// file's grey for the green, its alpha for the alpha.
int colourChannel(const Format& f, int c) { return f.grey ? (c == 0 ? 1 : 3) : c; }

// An option set of equalize, and what analyze shares of it (it has no amount).
struct Options {
    std::vector<std::string> equalize;
    std::vector<std::string> analyze;
};

const Options kOptions[] = {
    {{}, {}},
    {{"--colour"}, {"--colour"}},
    {{"--smooth", "2"}, {"--smooth", "2"}},
    {{"--colour", "--smooth", "2", "--amount", "70"}, {"--colour", "--smooth", "2"}},
    // In light, by the profile every fixture embeds; the subjects of a card
    // on workers of their own.
    {{"--linear"}, {"--linear"}},
    {{"--linear", "--colour", "--smooth", "2", "--amount", "70", "--jobs", "3"},
     {"--linear", "--colour", "--smooth", "2"}},
    // A black taken away: one level (@black, a level of the format's depth),
    // or a dark frame (@dark, stored as the card is), with a largest gain
    // that the card's corners pass.
    {{"--max-gain", "1.2"}, {}},
    {{"--black", "@black", "--colour"}, {"--black", "@black", "--colour"}},
    {{"--dark", "@dark", "--colour", "--smooth", "2", "--max-gain", "1.5", "--jobs", "3"},
     {"--dark", "@dark", "--colour", "--smooth", "2"}},
    {{"--black", "@black", "--linear", "--max-gain", "1.3", "--amount", "70"},
     {"--black", "@black", "--linear"}},
    // A dark frame without --colour, which greyscale takes too.
    {{"--dark", "@dark", "--smooth", "2", "--jobs", "3"}, {"--dark", "@dark", "--smooth", "2"}},
};

// --colour has no colour to correct in a greyscale file: a grey card is
// refused and a grey subject fails, whatever the storage. So the grey formats
// leave those rows out of the tests below, which compare written files, and
// meet --colour in GreyColourStorages instead.
bool withColour(const std::vector<std::string>& options) {
    return std::find(options.begin(), options.end(), "--colour") != options.end();
}
bool takes(const Format& f, const Options& o) { return !f.grey || !withColour(o.equalize); }

// "--colour --smooth 2" as a test's name: ColourSmooth2; "--max-gain 1.5":
// MaxGain15.
std::string nameOf(const std::vector<std::string>& args) {
    std::string name;
    for (const std::string& arg : args) {
        bool capital = true;
        for (const char letter : arg) {
            if (!std::isalnum(static_cast<unsigned char>(letter))) {
                capital = capital || letter == '-';
                continue;
            }
            name += capital ? char(std::toupper(static_cast<unsigned char>(letter))) : letter;
            capital = false;
        }
    }
    return name.empty() ? "Plain" : name;
}

// ---- Pixels ---------------------------------------------------------------------

std::uint32_t hashOf(std::int64_t x, std::int64_t y, int c, int k = 0) {
    std::uint32_t h = std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^
                      std::uint32_t((c + 1) * 83492791) ^ std::uint32_t((k + 1) * 2654435761u);
    h ^= h >> 15;
    h *= 0x2c1b3c6dU;
    h ^= h >> 12;
    return h;
}

// A card lit from the middle with a red that rises to the right, a blue that
// falls to the bottom, and 1 % of noise: a colour reference or a smoothed
// level read from the wrong bytes or rows shows. `shot` picks another noise,
// for the shots of a master card.
std::uint32_t cardSample(std::int64_t x, std::int64_t y, int c, int bits, int shot = 0) {
    const double top = bits == 16 ? 65535.0 : 255.0;
    if (c == 3)
        return std::uint32_t(top);
    const double dx = double(x - kWidth / 2) / double(kWidth);
    const double dy = double(y - kHeight / 2) / double(kHeight);
    const double level = 0.9 - 0.5 * (dx * dx + dy * dy);
    const double tint = c == 0   ? 0.9 + 0.1 * double(x) / double(kWidth)
                        : c == 2 ? 1.0 - 0.08 * double(y) / double(kHeight)
                                 : 1.0;
    const double noise = (double(hashOf(x, y, c, shot) % 1000) / 1000.0 - 0.5) * 0.02;
    return std::uint32_t(std::clamp(level * tint * (1.0 + noise) * top, 1.0, top));
}

// A subject whose values reach the top, so that clipping happens, with noise
// in the low byte of 16-bit samples; alpha varies and must come back as it was.
std::uint32_t subjectSample(std::int64_t x, std::int64_t y, int c, int bits) {
    const std::uint32_t level8 = std::uint32_t((x * 37 + y * 11 + c * 53 + 5) % 256);
    return bits == 16 ? level8 << 8 | (hashOf(x, y, c) & 0xFF) : level8;
}

// Every fixture embeds an sRGB-like profile, which --linear corrects by and
// every other option leaves as it is; a greyscale one its GRAY twin, the
// same curve as its kTRC.
const std::vector<std::uint8_t> kProfile = icc::rgbProfile(icc::para(3, icc::kSrgb), "sRGB-like");
const std::vector<std::uint8_t> kGreyProfile = icc::profile(
    {{"desc", icc::textDescription("sRGB-like grey")}, {"kTRC", icc::para(3, icc::kSrgb)}}, "GRAY");

TiffSpec specOf(const Format& f, const Stored& s, PixelFn pixel, std::int64_t width = kWidth,
                std::int64_t height = kHeight) {
    TiffSpec spec = cliImageSpec(width, height, f.bits, f.samples, s.littleEndian, std::move(pixel));
    spec.iccProfile = f.grey ? kGreyProfile : kProfile;
    if (f.grey) {
        spec.photometric = 1;
        if (f.samples == 2)
            spec.extraTags.push_back({338, TagType::Short, {2}}); // unassociated alpha
    }
    spec.rowsPerStrip = s.rowsPerStrip;
    spec.tileWidth = s.tileWidth;
    spec.tileLength = s.tileLength;
    spec.compression = s.compression;
    spec.predictor = s.predictor;
    spec.shortStripTables = s.shortTables;
    spec.bigTiff = s.bigTiff;
    spec.bigTiffLongTables = s.longTables;
    return spec;
}

TiffSpec cardOf(const Format& f, const Stored& s, int shot = 0) {
    return specOf(f, s, [f, shot](std::int64_t x, std::int64_t y, int c) {
        return cardSample(x, y, colourChannel(f, c), f.bits, shot);
    });
}

TiffSpec subjectOf(const Format& f, const Stored& s) {
    return specOf(f, s,
                  [f](std::int64_t x, std::int64_t y, int c) { return subjectSample(x, y, c, f.bits); });
}

// A dark frame: a few percent of the top with its own noise, and one hot
// pixel above most of the card, where nothing is left above the black.
TiffSpec darkOf(const Format& f, const Stored& s) {
    return specOf(f, s, [f](std::int64_t x, std::int64_t y, int c) {
        const std::uint32_t top = f.bits == 16 ? 65535u : 255u;
        if (x == kWidth / 3 && y == kHeight / 4)
            return top * 19 / 20;
        return top / 40 + hashOf(x, y, c, 7) % (top / 50);
    });
}

// An option set with its stand-ins filled in: @black a level of the format's
// depth, @dark the dark frame written in storage s into folder (as dark-NAME.tif).
std::vector<std::string> argsOf(const std::vector<std::string>& options, const Format& f, const Stored& s,
                                const fs::path& folder);

// What a reader must find in a file written in storage s.
Storage storageOf(const Stored& s, std::int64_t width = kWidth, std::int64_t height = kHeight) {
    Storage storage{.compression = std::uint16_t(s.compression),
                    .predictor = std::uint16_t(s.predictor),
                    .littleEndian = s.littleEndian,
                    .bigTiff = s.bigTiff};
    if (tiled(s)) {
        storage.tileWidth = std::uint32_t(s.tileWidth);
        storage.tileLength = std::uint32_t(s.tileLength);
        storage.strips = std::uint32_t(((width + s.tileWidth - 1) / s.tileWidth) *
                                       ((height + s.tileLength - 1) / s.tileLength));
        return storage;
    }
    const std::int64_t rows = s.rowsPerStrip == 0 ? height : s.rowsPerStrip;
    storage.rowsPerStrip = std::uint32_t(rows);
    storage.strips = std::uint32_t((height + rows - 1) / rows);
    return storage;
}

// ---- Reading back ---------------------------------------------------------------

// A file as the independent reader decodes it. Where that is libtiff, the
// baseline decoder must decode it alike: the Windows build's only reader is
// checked on every file where the reference exists.
DecodedImage decode(const fs::path& file) {
    const DecodedImage image = readIndependently(file);
    if (readsWithLibtiff()) {
        SCOPED_TRACE("the baseline decoder against libtiff on " + text(file));
        const DecodedImage baseline = readWithBaselineDecoder(file);
        EXPECT_EQ(baseline.storage, image.storage);
        EXPECT_EQ(baseline.width, image.width);
        EXPECT_EQ(baseline.height, image.height);
        EXPECT_EQ(baseline.bits, image.bits);
        EXPECT_EQ(baseline.samples, image.samples);
        EXPECT_EQ(baseline.photometric, image.photometric);
        EXPECT_TRUE(baseline.values == image.values) << "the samples differ";
    }
    return image;
}

// Writes a fixture and checks that it holds what its row says, so that a case
// never tests less than its name claims.
void write(const fs::path& file, const TiffSpec& spec, const Storage& expected) {
    writeTiff(file, spec);
    EXPECT_EQ(decode(file).storage, expected) << "the fixture " << text(file) << " is not stored as asked";
}

std::vector<std::string> argsOf(const std::vector<std::string>& options, const Format& f, const Stored& s,
                                const fs::path& folder) {
    std::vector<std::string> args;
    for (const std::string& arg : options) {
        if (arg == "@black") {
            args.push_back(f.bits == 16 ? "3000" : "12");
        } else if (arg == "@dark") {
            const fs::path dark = folder / (std::string("dark-") + s.name + ".tif");
            if (!fs::exists(dark))
                write(dark, darkOf(f, s), storageOf(s));
            args.push_back(text(dark));
        } else {
            args.push_back(arg);
        }
    }
    return args;
}

// Fails with the first few samples where two decoded images differ.
void expectSamePixels(const DecodedImage& got, const DecodedImage& want, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.bits, want.bits);
    ASSERT_EQ(got.samples, want.samples);
    ASSERT_EQ(got.values.size(), want.values.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.values.size(); ++i)
        if (got.values[i] != want.values[i] && ++differ <= 3) {
            const std::size_t pixel = i / want.samples;
            ADD_FAILURE() << "(" << pixel % want.width << ", " << pixel / want.width << ") channel "
                          << i % want.samples << ": " << got.values[i] << " instead of " << want.values[i];
        }
    EXPECT_EQ(differ, 0u) << "samples that differ from the one-strip run's";
}

// The JSON lines a run printed, by the value of `key` (the subject), without
// the names of files, which differ from run to run.
std::map<std::string, json> linesBy(const std::string& out, const std::string& key) {
    std::map<std::string, json> lines;
    for (const std::string& line : linesOf(out)) {
        json object = json::parse(line);
        if (!object.contains(key))
            continue;
        const std::string name = fs::path(object[key].get<std::string>()).stem().string();
        object.erase(key);
        object.erase("output");
        lines[name] = object;
    }
    return lines;
}

// ---- equalize -------------------------------------------------------------------

// Which subjects each card meets. The card's storage decides how its rows are
// read, the subject's how its rows are read and written back, and the two
// meet only in the rows each hands the kernel. So along the edges every card
// storage meets the one-strip subject and every subject storage the one-strip
// card, under every option and in every format: each reader and writer on its
// own. Where compressed meets compressed, two decoders and an encoder run side
// by side (the rows read ahead together, the card smoothed or read again for
// its colour while the subject's strips or tiles are encoded), which the edges
// do not reach: there the full square of one strip, Deflate, LZW with its
// predictor, and two compressed tiles of other sizes, one in a BigTIFF file,
// so that strips meet tiles and tiles of one size meet tiles of another. That
// is 51 pairs of the 324, under each option and in each format;
// the subjects of one card go through one run, as a batch. The whole square
// would correct six times as many subjects, under ASan too, for little more:
// outside the square a pair's reader and writer are those of its edges.
const char* const kSquare[] = {"OneStrip", "Deflate", "LzwPredictor", "TilesDeflatePredictor",
                               "BigTiffTilesLzwPredictor"};

bool inSquare(const Stored& s) {
    return std::find_if(std::begin(kSquare), std::end(kSquare),
                        [&](const char* name) { return name == std::string(s.name); }) != std::end(kSquare);
}

std::vector<const Stored*> subjectsFor(const Stored& card) {
    std::vector<const Stored*> subjects;
    for (const Stored& s : kStorages)
        if (&card == &kOneStrip || &s == &kOneStrip || (inSquare(card) && inSquare(s)))
            subjects.push_back(&s);
    return subjects;
}

struct EqualizeCase {
    const Format* format;
    const Options* options;
    const Stored* card;
};

std::string nameOf(const EqualizeCase& c) {
    return std::string(c.format->name) + "_" + nameOf(c.options->equalize) + "_Card" + c.card->name;
}

void PrintTo(const EqualizeCase& c, std::ostream* out) { *out << nameOf(c); }

class EqualizeStorages : public ::testing::TestWithParam<EqualizeCase> {};

TEST_P(EqualizeStorages, EverySubjectAsTheOneStripRunAndInItsOwnStorage) {
    const EqualizeCase& c = GetParam();
    const Format& f = *c.format;
    TempFolder folder;
    const fs::path referenceCard = folder / "card-OneStrip.tif";
    const fs::path card = folder / (std::string("card-") + c.card->name + ".tif");
    write(referenceCard, cardOf(f, kOneStrip), storageOf(kOneStrip));
    if (card != referenceCard)
        write(card, cardOf(f, *c.card), storageOf(*c.card));
    const std::vector<const Stored*> subjects = subjectsFor(*c.card);
    std::vector<std::string> subjectFiles;
    for (const Stored* s : subjects) {
        subjectFiles.push_back(text(folder / (std::string(s->name) + ".tif")));
        write(subjectFiles.back(), subjectOf(f, *s), storageOf(*s));
    }

    // The reference run takes a one-strip dark frame, the others one stored as the card is.
    const std::vector<std::string> options = argsOf(c.options->equalize, f, *c.card, folder.path());
    auto equalize = [&](const fs::path& white, const fs::path& out, const std::vector<std::string>& files,
                        const std::vector<std::string>& with) {
        std::vector<std::string> args = {"equalize", "--json", "-w", text(white), "-o", text(out)};
        args.insert(args.end(), with.begin(), with.end());
        args.insert(args.end(), files.begin(), files.end());
        return runCli(args);
    };
    const CliRun reference = equalize(referenceCard, folder / "reference", {text(folder / "OneStrip.tif")},
                                      argsOf(c.options->equalize, f, kOneStrip, folder.path()));
    ASSERT_EQ(reference.code, 0) << reference.out << reference.err;
    const DecodedImage referenceOut = decode(folder / "reference" / "OneStrip_eq.tif");
    ASSERT_FALSE(referenceOut.values == decode(folder / "OneStrip.tif").values)
        << "the one-strip run corrected nothing: the comparisons below would prove nothing";
    ASSERT_EQ(referenceOut.samples, f.samples);
    EXPECT_EQ(referenceOut.photometric, f.grey ? 1 : 2) << "the output is not of its subject's kind";
    const json referenceFigures = linesBy(reference.out, "subject").at("OneStrip");

    const CliRun run = equalize(card, folder / "out", subjectFiles, options);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const std::map<std::string, json> figures = linesBy(run.out, "subject");
    for (const Stored* s : subjects) {
        SCOPED_TRACE(std::string("subject ") + s->name);
        const fs::path output = folder / "out" / (std::string(s->name) + "_eq.tif");
        ASSERT_TRUE(fs::is_regular_file(output)) << run.out << run.err;
        const DecodedImage image = decode(output);
        expectSamePixels(image, referenceOut, "pixels");
        EXPECT_EQ(image.storage, storageOf(*s)) << "the output does not keep its subject's storage";
        ASSERT_EQ(figures.count(s->name), 1u) << run.out;
        EXPECT_EQ(figures.at(s->name), referenceFigures)
            << "the report's figures differ from the one-strip run's";
    }

    // The same card chosen from a folder of cards: the same bytes, whatever
    // the storage, and the same figures beside the card's name.
    const fs::path cards = folder / "cards";
    fs::create_directories(cards);
    fs::copy_file(card, cards / card.filename());
    std::vector<std::string> fromFolder = {"equalize",  "--json", "--cards",
                                           text(cards), "-o",     text(folder / "chosen")};
    fromFolder.insert(fromFolder.end(), options.begin(), options.end());
    fromFolder.insert(fromFolder.end(), subjectFiles.begin(), subjectFiles.end());
    const CliRun chosen = runCli(fromFolder);
    EXPECT_EQ(chosen.code, 0) << chosen.out << chosen.err;
    std::map<std::string, json> chosenFigures = linesBy(chosen.out, "subject");
    for (const Stored* s : subjects) {
        SCOPED_TRACE(std::string("subject ") + s->name + " with --cards");
        const std::string name = std::string(s->name) + "_eq.tif";
        EXPECT_EQ(readBytes(folder / "chosen" / name), readBytes(folder / "out" / name));
        ASSERT_EQ(chosenFigures.count(s->name), 1u) << chosen.out;
        json& line = chosenFigures.at(s->name);
        EXPECT_EQ(line.value("cardDistance", -1.0), 0.0);
        line.erase("card");
        line.erase("cardDistance");
        EXPECT_EQ(line, figures.at(s->name));
    }

    // check measures each subject as equalize wrote it, in every storage,
    // and --white in memory gives the same grid as the written output.
    std::vector<std::string> measure = {"check", "--json", "--grid", "5", "-w", text(card)};
    for (std::size_t k = 0; k < options.size(); ++k)
        if (options[k] == "--jobs")
            ++k;
        else
            measure.push_back(options[k]);
    std::vector<std::string> outputs = {"check", "--json", "--grid", "5"};
    for (const Stored* s : subjects)
        outputs.push_back(text(folder / "out" / (std::string(s->name) + "_eq.tif")));
    measure.insert(measure.end(), subjectFiles.begin(), subjectFiles.end());
    const CliRun inMemory = runCli(measure), written = runCli(outputs);
    ASSERT_EQ(inMemory.code, 0) << inMemory.err;
    ASSERT_EQ(written.code, 0) << written.err;
    const std::vector<std::string> memoryLines = linesOf(inMemory.out), writtenLines = linesOf(written.out);
    ASSERT_EQ(memoryLines.size(), subjects.size());
    ASSERT_EQ(writtenLines.size(), subjects.size());
    for (std::size_t k = 0; k < subjects.size(); ++k) {
        SCOPED_TRACE(std::string("check of subject ") + subjects[k]->name);
        json a = json::parse(memoryLines[k]), b = json::parse(writtenLines[k]);
        for (const char* key : {"file", "corrected"}) {
            a.erase(key);
            b.erase(key);
        }
        // What a largest gain capped is the correction's, as equalize reported it.
        for (const char* key : {"lift", "capped", "cappedPercent"}) {
            if (a.contains(key)) {
                EXPECT_EQ(a[key], figures.at(subjects[k]->name).at(key)) << key;
            }
            a.erase(key);
        }
        EXPECT_EQ(a, b);
    }
}

std::vector<EqualizeCase> equalizeCases() {
    std::vector<EqualizeCase> cases;
    for (const Format& f : kFormats)
        for (const Options& o : kOptions)
            for (const Stored& card : kStorages)
                if (takes(f, o))
                    cases.push_back({&f, &o, &card});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Combination, EqualizeStorages, ::testing::ValuesIn(equalizeCases()),
                         [](const auto& info) { return nameOf(info.param); });

// ---- analyze --------------------------------------------------------------------

struct AnalyzeCase {
    const Format* format;
    const Options* options;
    const Stored* card;
};

std::string nameOf(const AnalyzeCase& c) {
    return std::string(c.format->name) + "_" + nameOf(c.options->analyze) + "_Card" + c.card->name;
}

void PrintTo(const AnalyzeCase& c, std::ostream* out) { *out << nameOf(c); }

class AnalyzeStorages : public ::testing::TestWithParam<AnalyzeCase> {};

TEST_P(AnalyzeStorages, ReportsAsForTheOneStripCard) {
    const AnalyzeCase& c = GetParam();
    TempFolder folder;
    const fs::path referenceCard = folder / "card-OneStrip.tif";
    const fs::path card = folder / "card.tif";
    write(referenceCard, cardOf(*c.format, kOneStrip), storageOf(kOneStrip));
    write(card, cardOf(*c.format, *c.card), storageOf(*c.card));
    auto analyze = [&](const fs::path& file, const Stored& dark) {
        std::vector<std::string> args = {"analyze", "--json"};
        const std::vector<std::string> options = argsOf(c.options->analyze, *c.format, dark, folder.path());
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(text(file));
        return runCli(args);
    };
    const CliRun reference = analyze(referenceCard, kOneStrip);
    const CliRun run = analyze(card, *c.card);
    ASSERT_EQ(reference.code, 0) << reference.out << reference.err;
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    json expected = json::parse(reference.out);
    json got = json::parse(run.out);
    expected.erase("file");
    got.erase("file");
    EXPECT_EQ(got, expected);
}

std::vector<AnalyzeCase> analyzeCases() {
    std::vector<AnalyzeCase> cases;
    for (const Format& f : kFormats)
        for (const Options& o : kOptions)
            for (const Stored& card : kStorages)
                // An option of equalize alone leaves analyze as it was.
                if (&card != &kOneStrip && (!o.analyze.empty() || o.equalize.empty()) && takes(f, o))
                    cases.push_back({&f, &o, &card});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Combination, AnalyzeStorages, ::testing::ValuesIn(analyzeCases()),
                         [](const auto& info) { return nameOf(info.param); });

// ---- --colour and greyscale --------------------------------------------------------

// A greyscale file has no colour for --colour: a grey card in any storage is
// refused before any subject is read (exit 2; analyze tells its plain
// figures first, exit 1), and a grey subject in any storage fails alone
// beside an RGB subject, which is written as without it.
struct GreyColourCase {
    const Format* format;
    const Stored* stored;
};

std::string nameOf(const GreyColourCase& c) { return std::string(c.format->name) + "_" + c.stored->name; }

void PrintTo(const GreyColourCase& c, std::ostream* out) { *out << nameOf(c); }

class GreyColourStorages : public ::testing::TestWithParam<GreyColourCase> {};

TEST_P(GreyColourStorages, NoColourToCorrect) {
    const Format& f = *GetParam().format;
    const Stored& s = *GetParam().stored;
    const Format& rgb = rgbOf(f);
    TempFolder folder;
    const std::string greyCard = text(folder / "grey-card.tif"), greySubject = text(folder / "grey.tif");
    const std::string rgbCard = text(folder / "rgb-card.tif"), rgbSubject = text(folder / "rgb.tif");
    write(greyCard, cardOf(f, s), storageOf(s));
    write(greySubject, subjectOf(f, s), storageOf(s));
    write(rgbCard, cardOf(rgb, kOneStrip), storageOf(kOneStrip));
    write(rgbSubject, subjectOf(rgb, kOneStrip), storageOf(kOneStrip));
    const json refusedCard = {{"file", greyCard},
                              {"error", "The white card is greyscale: it has no colour for --colour to bring "
                                        "subjects to."},
                              {"code", "grey-colour"}};

    const fs::path out = folder / "out";
    for (const std::string command : {"equalize", "check"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "--json", "--colour", "-w", greyCard};
        if (command == "equalize")
            args.insert(args.end(), {"-o", text(out)});
        args.insert(args.end(), {greySubject, rgbSubject});
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(linesOf(run.out).size(), 1u) << run.out;
        EXPECT_EQ(json::parse(run.out), refusedCard);
        EXPECT_FALSE(fs::exists(out));
    }
    const CliRun plain = runCli({"analyze", "--json", greyCard});
    ASSERT_EQ(plain.code, 0) << plain.err;
    const CliRun analyzed = runCli({"analyze", "--json", "--colour", greyCard});
    EXPECT_EQ(analyzed.code, 1);
    json expected = json::parse(plain.out);
    expected["error"] = refusedCard["error"];
    expected["code"] = "grey-colour";
    EXPECT_EQ(json::parse(analyzed.out), expected);

    const CliRun run =
        runCli({"equalize", "--json", "--colour", "-w", rgbCard, "-o", text(out), greySubject, rgbSubject});
    EXPECT_EQ(run.code, 1);
    const std::map<std::string, json> lines = linesBy(run.out, "subject");
    ASSERT_EQ(lines.count("grey"), 1u) << run.out;
    EXPECT_EQ(lines.at("grey").value("status", ""), "failed");
    EXPECT_EQ(lines.at("grey").value("code", ""), "grey-colour");
    ASSERT_EQ(lines.count("rgb"), 1u) << run.out;
    EXPECT_EQ(lines.at("rgb").value("status", ""), "written");
    EXPECT_EQ(namesIn(out), std::vector<std::string>{"rgb_eq.tif"});
    const CliRun alone =
        runCli({"equalize", "--colour", "-w", rgbCard, "-o", text(folder / "alone"), rgbSubject});
    ASSERT_EQ(alone.code, 0) << alone.err;
    EXPECT_EQ(readBytes(out / "rgb_eq.tif"), readBytes(folder / "alone" / "rgb_eq.tif"));
}

std::vector<GreyColourCase> greyColourCases() {
    std::vector<GreyColourCase> cases;
    for (const Format& f : kFormats)
        for (const Stored& s : kStorages)
            if (f.grey)
                cases.push_back({&f, &s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Combination, GreyColourStorages, ::testing::ValuesIn(greyColourCases()),
                         [](const auto& info) { return nameOf(info.param); });

// ---- card -----------------------------------------------------------------------

// Three shots, each its own noise over the same card: the mean and the median
// both differ from any one shot.
// How card combines: the mean, the median, and the shots brought to one
// exposure first, their outliers left out of the mean or not.
const std::vector<std::string> kMethods[] = {
    {}, {"--median"}, {"--normalise", "--reject", "3"}, {"--normalise", "--median"}};

struct CardCase {
    const Format* format;
    const std::vector<std::string>* method;
    std::vector<const Stored*> shots;
};

std::string nameOf(const CardCase& c) {
    std::string name = std::string(c.format->name) + "_" + (c.method->empty() ? "Mean" : nameOf(*c.method));
    for (const Stored* s : c.shots)
        name += std::string("_") + s->name;
    return name;
}

void PrintTo(const CardCase& c, std::ostream* out) { *out << nameOf(c); }

class CardStorages : public ::testing::TestWithParam<CardCase> {};

// A master's report without the names of the master and the shots.
json withoutNames(json report) {
    report.erase("output");
    for (json& warning : report["warnings"]) {
        warning.erase("file");
        warning.erase("file_base64");
    }
    return report;
}

TEST_P(CardStorages, MasterAsOfOneStripShotsInTheFirstShotsStorage) {
    const CardCase& c = GetParam();
    TempFolder folder;
    std::vector<std::string> reference = {"card", "--json", "--out", text(folder / "reference.tif")};
    std::vector<std::string> args = {"card", "--json", "--out", text(folder / "master.tif")};
    reference.insert(reference.end(), c.method->begin(), c.method->end());
    args.insert(args.end(), c.method->begin(), c.method->end());
    for (std::size_t k = 0; k < c.shots.size(); ++k) {
        const fs::path plain = folder / ("plain" + std::to_string(k) + ".tif");
        const fs::path shot = folder / ("shot" + std::to_string(k) + ".tif");
        write(plain, cardOf(*c.format, kOneStrip, int(k) + 1), storageOf(kOneStrip));
        write(shot, cardOf(*c.format, *c.shots[k], int(k) + 1), storageOf(*c.shots[k]));
        reference.push_back(text(plain));
        args.push_back(text(shot));
    }
    const CliRun referenceRun = runCli(reference);
    ASSERT_EQ(referenceRun.code, 0) << referenceRun.out << referenceRun.err;
    const DecodedImage referenceMaster = decode(folder / "reference.tif");
    ASSERT_FALSE(referenceMaster.values == decode(folder / "plain0.tif").values)
        << "the master is its first shot: the comparisons below would prove little";
    ASSERT_EQ(referenceMaster.samples, c.format->samples);
    EXPECT_EQ(referenceMaster.photometric, c.format->grey ? 1 : 2) << "the master is not of its shots' kind";

    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(withoutNames(json::parse(run.out)), withoutNames(json::parse(referenceRun.out)))
        << "the report differs from the one-strip run's";
    const DecodedImage master = decode(folder / "master.tif");
    expectSamePixels(master, referenceMaster, "master");
    EXPECT_EQ(master.storage, storageOf(*c.shots.front()))
        << "the master does not keep its first shot's storage";
}

std::vector<CardCase> cardCases() {
    std::vector<std::vector<const Stored*>> layouts;
    // Every storage in all three shots.
    for (const Stored& s : kStorages)
        if (&s != &kOneStrip)
            layouts.push_back({&s, &s, &s});
    // A compressed, tiled or BigTIFF shot first, in the middle and last among
    // one-strip shots: the master is a copy of the first, whatever the others
    // are, and is read beside storages unlike its own.
    for (const Stored& s : kStorages)
        if (compressed(s) || tiled(s) || s.bigTiff)
            for (std::size_t at = 0; at < 3; ++at) {
                std::vector<const Stored*> shots(3, &kOneStrip);
                shots[at] = &s;
                layouts.push_back(shots);
            }
    // Every shot in a storage of its own.
    layouts.push_back({&storage("LzwPredictor"), &storage("BigEndian"), &storage("DeflatePredictor")});
    layouts.push_back({&storage("Strips"), &storage("BigEndianLzw"), &storage("Deflate")});
    layouts.push_back({&storage("Tiles32"), &storage("TilesLzw"), &storage("BigTiff")});
    layouts.push_back({&storage("BigTiffTilesLzwPredictor"), &storage("Strips"), &storage("BigEndianTiles")});
    layouts.push_back({&storage("BigEndianTilesDeflatePredictorShort"), &storage("TilesDeflatePredictor"),
                       &storage("BigTiffBigEndianDeflate")});
    std::vector<CardCase> cases;
    for (const Format& f : kFormats)
        for (const std::vector<std::string>& method : kMethods)
            for (const auto& shots : layouts)
                cases.push_back({&f, &method, shots});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Combination, CardStorages, ::testing::ValuesIn(cardCases()),
                         [](const auto& info) { return nameOf(info.param); });

// ---- Edge tiles -----------------------------------------------------------------

// What an edge tile holds beyond the image is no pixel, and the readers above
// crop it; but a copy keeps every byte of its subject that is not a pixel,
// and so the padding of its edge tiles, sample for sample, whatever the
// options and whether the tiles are written in place or encoded again. A
// master card keeps its first shot's. The fixtures' padding is the test
// writer's own pattern, never 0 and unlike any pixel, so that padding zeroed,
// invented or taken from the image shows.
struct EdgeCase {
    const Format* format;
    const Stored* stored;
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.format->name << "_" << c.stored->name; }

class EdgeTiles : public ::testing::TestWithParam<EdgeCase> {};

// A tiled file in whole tiles, as wide and long as its tiles reach, as the
// baseline decoder gives it and, where the build has libtiff, as libtiff
// decodes each tile whole (TIFFReadEncodedTile), which must agree.
DecodedImage wholeTilesOf(const fs::path& file) {
    SCOPED_TRACE("whole tiles of " + text(file));
    const DecodedImage baseline = readWithBaselineDecoder(file, true);
#if KORVANE_TEST_LIBTIFF
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open " << text(file);
        return baseline;
    }
    DecodedImage image = baseline;
    std::uint32_t width = 0, height = 0, tileWidth = 0, tileLength = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    if (!TIFFIsTiled(tif) || tileWidth == 0 || tileLength == 0) {
        ADD_FAILURE() << "libtiff finds no tiles";
        TIFFClose(tif);
        return baseline;
    }
    const std::uint32_t across = (width + tileWidth - 1) / tileWidth;
    const std::uint32_t down = (height + tileLength - 1) / tileLength;
    image.width = across * tileWidth;
    image.height = down * tileLength;
    image.values.assign(std::size_t(image.width) * image.height * image.samples, 0);
    const std::size_t perTileRow = std::size_t(tileWidth) * image.samples;
    std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(tif)));
    for (std::uint32_t t = 0; t < across * down; ++t) {
        if (TIFFReadEncodedTile(tif, t, tile.data(), tmsize_t(tile.size())) != tmsize_t(tile.size())) {
            ADD_FAILURE() << "libtiff cannot decode tile " << t;
            break;
        }
        const std::size_t x0 = std::size_t(t % across) * tileWidth, y0 = std::size_t(t / across) * tileLength;
        for (std::size_t r = 0; r < tileLength; ++r)
            for (std::size_t i = 0; i < perTileRow; ++i) {
                std::uint16_t word = 0;
                if (image.bits == 16)
                    std::memcpy(&word, tile.data() + 2 * (r * perTileRow + i), 2);
                image.values[((y0 + r) * image.width + x0) * image.samples + i] =
                    image.bits == 16 ? word : tile[r * perTileRow + i];
            }
    }
    TIFFClose(tif);
    EXPECT_EQ(baseline.width, image.width);
    EXPECT_EQ(baseline.height, image.height);
    EXPECT_TRUE(baseline.values == image.values)
        << "the baseline decoder's whole tiles differ from libtiff's";
    return image;
#else
    return baseline;
#endif
}

// The samples of a whole-tiled image that lie beyond the image, row after row.
std::vector<std::uint32_t> paddingOf(const DecodedImage& whole) {
    std::vector<std::uint32_t> padding;
    for (std::int64_t y = 0; y < std::int64_t(whole.height); ++y)
        for (std::int64_t x = 0; x < std::int64_t(whole.width); ++x)
            for (int c = 0; c < whole.samples && (x >= kWidth || y >= kHeight); ++c)
                padding.push_back(whole.at(x, y, c));
    return padding;
}

TEST_P(EdgeTiles, KeepTheSubjectsPaddingSampleForSample) {
    const Format& f = *GetParam().format;
    const Stored& s = *GetParam().stored;
    TempFolder folder;
    write(folder / "card.tif", cardOf(f, kOneStrip), storageOf(kOneStrip));
    write(folder / "subject.tif", subjectOf(f, s), storageOf(s));
    std::vector<std::string> shots;
    for (int k = 0; k < 3; ++k) {
        shots.push_back(text(folder / ("shot" + std::to_string(k) + ".tif")));
        write(shots.back(), cardOf(f, k == 0 ? s : kOneStrip, k + 1), storageOf(k == 0 ? s : kOneStrip));
    }

    // The writer's padding, which the subject and the first shot must hold
    // for the case to mean anything.
    std::vector<std::uint32_t> made;
    const std::int64_t wideTo = (kWidth + s.tileWidth - 1) / s.tileWidth * s.tileWidth;
    const std::int64_t longTo = (kHeight + s.tileLength - 1) / s.tileLength * s.tileLength;
    for (std::int64_t y = 0; y < longTo; ++y)
        for (std::int64_t x = 0; x < wideTo; ++x)
            for (int c = 0; c < f.samples && (x >= kWidth || y >= kHeight); ++c)
                made.push_back(defaultPadding(x, y, c, f.bits));
    ASSERT_FALSE(made.empty()) << "the storage's tiles divide the image: there is no padding to keep";
    ASSERT_EQ(paddingOf(wholeTilesOf(folder / "subject.tif")), made)
        << "the subject's padding is not the writer's";
    ASSERT_EQ(paddingOf(wholeTilesOf(folder / "shot0.tif")), made)
        << "the first shot's padding is not the writer's";

    for (const Options& o : kOptions) {
        if (!takes(f, o))
            continue;
        SCOPED_TRACE("equalize " + nameOf(o.equalize));
        const fs::path out = folder / nameOf(o.equalize);
        std::vector<std::string> args = {"equalize", "-w", text(folder / "card.tif"), "-o", text(out)};
        const std::vector<std::string> options = argsOf(o.equalize, f, s, folder.path());
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(text(folder / "subject.tif"));
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.out << run.err;
        EXPECT_EQ(decode(out / "subject_eq.tif").storage, storageOf(s));
        EXPECT_EQ(paddingOf(wholeTilesOf(out / "subject_eq.tif")), made)
            << "the output's padding is not the subject's";
    }
    std::vector<std::string> card = {"card", "--out", text(folder / "master.tif")};
    card.insert(card.end(), shots.begin(), shots.end());
    const CliRun run = runCli(card);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(decode(folder / "master.tif").storage, storageOf(s));
    EXPECT_EQ(paddingOf(wholeTilesOf(folder / "master.tif")), made)
        << "the master's padding is not its first shot's";
}

std::vector<EdgeCase> edgeCases() {
    std::vector<EdgeCase> cases;
    for (const Format& f : kFormats)
        for (const Stored& s : kStorages)
            if (padded(s))
                cases.push_back({&f, &s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Combination, EdgeTiles, ::testing::ValuesIn(edgeCases()), [](const auto& info) {
    return std::string(info.param.format->name) + "_" + info.param.stored->name;
});

// ---- The reader the rest relies on ------------------------------------------------

// The baseline decoder against the samples the fixtures were made of, on every
// build, in every storage and format; one LZW strip long enough that its code
// table fills and is cleared several times.
struct ReaderCase {
    std::string name;
    const Format* format;
    const Stored* stored;
    std::int64_t width, height;
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class BaselineDecoder : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BaselineDecoder, BaselineDecoderReadsTheSamplesWritten) {
    const ReaderCase& c = GetParam();
    TempFolder folder;
    const PixelFn pixel = [bits = c.format->bits](std::int64_t x, std::int64_t y, int ch) {
        return hashOf(x, y, ch) & (bits == 16 ? 0xFFFFu : 0xFFu);
    };
    const TiffSpec spec = specOf(*c.format, *c.stored, pixel, c.width, c.height);
    writeTiff(folder / "image.tif", spec);
    const DecodedImage image = readWithBaselineDecoder(folder / "image.tif");
    EXPECT_EQ(image.storage, storageOf(*c.stored, c.width, c.height));
    ASSERT_EQ(image.width, std::uint32_t(c.width));
    ASSERT_EQ(image.height, std::uint32_t(c.height));
    ASSERT_EQ(image.values.size(), std::size_t(c.width * c.height * c.format->samples));
    std::size_t differ = 0;
    for (std::int64_t y = 0; y < c.height; ++y)
        for (std::int64_t x = 0; x < c.width; ++x)
            for (int ch = 0; ch < c.format->samples; ++ch)
                if (image.at(x, y, ch) != pixel(x, y, ch) && ++differ <= 3)
                    ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": " << image.at(x, y, ch)
                                  << " instead of " << pixel(x, y, ch);
    EXPECT_EQ(differ, 0u);
}

std::vector<ReaderCase> readerCases() {
    std::vector<ReaderCase> cases;
    for (const Format& f : kFormats)
        for (const Stored& s : kStorages)
            cases.push_back({std::string(f.name) + "_" + s.name, &f, &s, kWidth, kHeight});
    // 240 x 100 samples of noise in one strip: far more codes than the 4094
    // that one table holds.
    static const Stored lzwOneStrip{.name = "LzwOneStrip", .littleEndian = false, .compression = 5};
    cases.push_back({"Rgb16_LzwOneStripTableFills", &kFormats[2], &lzwOneStrip, 240, 100});
    static const Stored lzwPredictorOneStrip{
        .name = "LzwPredictorOneStrip", .compression = 5, .predictor = 2};
    cases.push_back({"Rgba8_LzwPredictorOneStripTableFills", &kFormats[1], &lzwPredictorOneStrip, 240, 100});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Combination, BaselineDecoder, ::testing::ValuesIn(readerCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
