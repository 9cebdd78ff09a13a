// korvane-cli card: master cards against a plain model of the mean and the
// median, the shots and outputs it refuses, and its exposure warnings.

#include "CliTestSupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace korvane::fixtures {
namespace {

using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

// A number that looks random but is the same on every run: the samples of
// the shots, spread over the whole range so that sums, halves and the top
// value all come up.
std::uint32_t scramble(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t topOf(int bits) { return bits == 16 ? 65535u : 255u; }

// Shot k's sample: mostly anywhere in the range, with the top and 0 in every
// shot at two pixels; a speck, when asked for, darkens a block of shot 1.
std::uint32_t shotSample(int k, std::int64_t x, std::int64_t y, int c, int bits) {
    const std::uint32_t top = topOf(bits);
    if (x == 0 && y == 0)
        return top;
    if (x == 1 && y == 0)
        return 0;
    return scramble(std::uint32_t(k * 7919 + y * 131 + x * 17 + c)) % (top + 1);
}

// The master as a plain model: every shot's sample sorted, the middle one
// (or the two middle ones' mean, halves up), or the mean rounded halves up;
// alpha from the first shot.
std::uint32_t modelMaster(const std::vector<std::uint32_t>& values, bool median) {
    const std::size_t n = values.size();
    if (!median) {
        std::uint64_t sum = 0;
        for (const std::uint32_t v : values)
            sum += v;
        return std::uint32_t((sum + n / 2) / n);
    }
    std::vector<std::uint32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    if (n % 2 == 1)
        return sorted[n / 2];
    return (sorted[n / 2 - 1] + sorted[n / 2] + 1) / 2;
}

// Checks a master against the model of its shots' specs, and every byte
// outside the first shot's strips against the first shot's.
void expectMaster(const fs::path& master, const std::vector<TiffSpec>& shots, const fs::path& firstFile,
                  bool median) {
    SCOPED_TRACE("master " + master.string());
    const TiffSpec& first = shots.front();
    const DecodedImage image = readIndependently(master);
    ASSERT_EQ(image.width, std::uint32_t(first.width));
    ASSERT_EQ(image.height, std::uint32_t(first.height));
    ASSERT_EQ(image.bits, first.bits);
    ASSERT_EQ(image.samples, first.samples);
    int mismatches = 0;
    for (std::int64_t y = 0; y < first.height && mismatches < 5; ++y)
        for (std::int64_t x = 0; x < first.width && mismatches < 5; ++x)
            for (int c = 0; c < first.samples; ++c) {
                std::vector<std::uint32_t> values;
                for (const TiffSpec& shot : shots)
                    values.push_back(shot.pixel(x, y, c));
                const std::uint32_t expected = c == 3 ? values.front() : modelMaster(values, median);
                if (image.at(x, y, c) != expected) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                                  << image.at(x, y, c) << ", expected " << expected;
                    ++mismatches;
                }
            }
    const korvane::fixtures::TiffLayout layout = layoutOf(first);
    const std::vector<std::uint8_t> in = readBytes(firstFile);
    const std::vector<std::uint8_t> out = readBytes(master);
    ASSERT_EQ(out.size(), in.size());
    const auto stripBegin = std::ptrdiff_t(layout.stripOffset);
    const auto stripEnd = std::ptrdiff_t(layout.stripOffset + layout.stripBytes);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + stripBegin, out.begin())) << "bytes before the strips";
    EXPECT_TRUE(std::equal(in.begin() + stripEnd, in.end(), out.begin() + stripEnd))
        << "bytes after the strips";
}

// ---- The arithmetic -----------------------------------------------------------

struct CombineCase {
    std::string name;
    int shots;
    bool median;
    int bits;
    int samples;
    bool mixedLayouts; // byte orders and strips differ from shot to shot
};

void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class MasterCard : public ::testing::TestWithParam<CombineCase> {
protected:
    TempFolder mFolder;
};

TEST_P(MasterCard, MatchesThePlainModel) {
    const CombineCase& c = GetParam();
    // 29 x 7: more samples a row than one block of the kernels, and a last
    // block that is cut short.
    constexpr std::int64_t width = 29, height = 7;
    std::vector<TiffSpec> shots;
    std::vector<std::string> args = {"card", "--out", text(mFolder / "master.tif")};
    if (c.median)
        args.push_back("--median");
    for (int k = 0; k < c.shots; ++k) {
        const bool little = c.mixedLayouts ? k % 2 == 0 : true;
        TiffSpec spec = cliImageSpec(width, height, c.bits, c.samples, little,
                                     [k, bits = c.bits](std::int64_t x, std::int64_t y, int ch) {
                                         return shotSample(k, x, y, ch, bits);
                                     });
        if (c.mixedLayouts)
            spec.rowsPerStrip = std::int64_t(k % 3) * 2; // one strip, strips of 2 rows, of 4 rows
        if (k == 0)
            spec.iccProfile = {0, 0, 1, 44, 'k', 'o', 'r', 'v', 1, 2, 3};
        const fs::path file = mFolder / ("shot" + std::to_string(k) + ".tif");
        writeTiff(file, spec);
        args.push_back(text(file));
        shots.push_back(std::move(spec));
    }
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(linesOf(run.out).front(), text(mFolder / "master.tif") + ": " + (c.median ? "median" : "mean") +
                                            " of " + std::to_string(c.shots) + " shots");
    expectMaster(mFolder / "master.tif", shots, mFolder / "shot0.tif", c.median);
    EXPECT_FALSE(hasTemporary(mFolder.path()));
}

std::vector<CombineCase> combineCases() {
    std::vector<CombineCase> cases;
    for (const int n : {2, 3, 4, 5, 8})
        for (const bool median : {false, true})
            for (const int bits : {8, 16}) {
                // Alpha in every other case; mixed layouts in all but the first of each count.
                const int samples = (n + bits / 8 + int(median)) % 2 == 0 ? 4 : 3;
                const bool mixed = median || bits == 16;
                cases.push_back({std::string(median ? "Median" : "Mean") + std::to_string(n) + "Shots" +
                                     std::to_string(bits) + "Bit" + (samples == 4 ? "Alpha" : "") +
                                     (mixed ? "Mixed" : ""),
                                 n, median, bits, samples, mixed});
            }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Shots, MasterCard, ::testing::ValuesIn(combineCases()),
                         [](const auto& info) { return info.param.name; });

// A speck of dust in one shot of three, where the card moved between shots:
// the median leaves it out, the mean carries a third of it.
TEST(MasterCardSpeck, TheMedianRemovesASpeckInOneShot) {
    TempFolder folder;
    constexpr std::int64_t width = 24, height = 16;
    const auto level = [](int k, std::int64_t x, std::int64_t y) {
        return std::uint32_t(200 + (x + y) % 7 + std::uint32_t(k));
    };
    std::vector<TiffSpec> shots;
    std::vector<std::string> shotNames;
    for (int k = 0; k < 3; ++k) {
        TiffSpec spec =
            cliImageSpec(width, height, 8, 3, true, [k, level](std::int64_t x, std::int64_t y, int) {
                const bool speck = k == 1 && x >= 10 && x <= 12 && y >= 6 && y <= 8;
                return speck ? 40u : level(k, x, y);
            });
        const fs::path file = folder / ("shot" + std::to_string(k) + ".tif");
        writeTiff(file, spec);
        shotNames.push_back(text(file));
        shots.push_back(std::move(spec));
    }
    for (const bool median : {false, true}) {
        SCOPED_TRACE(median ? "median" : "mean");
        std::vector<std::string> args = {"card", "--overwrite", "--out", text(folder / "master.tif")};
        if (median)
            args.push_back("--median");
        args.insert(args.end(), shotNames.begin(), shotNames.end());
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        expectMaster(folder / "master.tif", shots, folder / "shot0.tif", median);
        const DecodedImage master = readIndependently(folder / "master.tif");
        for (std::int64_t y = 6; y <= 8; ++y)
            for (std::int64_t x = 10; x <= 12; ++x) {
                // Without the speck the pixel lies between the clean shots' levels.
                const std::uint32_t clean = std::min(level(0, x, y), level(2, x, y));
                if (median)
                    EXPECT_GE(master.at(x, y, 1), clean) << x << ", " << y;
                else
                    EXPECT_LT(master.at(x, y, 1), clean - 40) << x << ", " << y;
            }
    }
}

// ---- What is refused -----------------------------------------------------------

struct RefusalCase {
    std::string name;
    // Writes the files into the folder and returns the arguments after "card".
    std::function<std::vector<std::string>(const TempFolder&)> setUp;
    int exit;
    const char* code;       // JSON code; nullptr for a usage error
    std::size_t shot;       // the shot at fault, 0 when none
    std::string messageHas; // a part of the message
    bool masterWritten;     // the output holds a master afterwards
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class MasterCardRefusal : public ::testing::TestWithParam<RefusalCase> {};

TiffSpec plainShot(std::int64_t width, std::int64_t height, int bits, int samples = 3, bool little = true) {
    return cliImageSpec(width, height, bits, samples, little, [bits](std::int64_t x, std::int64_t y, int c) {
        return shotSample(0, x, y, c, bits);
    });
}

// Three good shots a.tif, b.tif and c.tif of 6 x 4 pixels, 16 bits, and
// whatever else a case writes.
std::vector<std::string> goodShots(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) {
        writeTiff(folder / name, plainShot(6, 4, 16));
        names.push_back(text(folder / name));
    }
    return names;
}

std::vector<std::string> withOut(const TempFolder& folder, std::vector<std::string> shots,
                                 std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--json", "--out", text(folder / "master.tif")};
    args.insert(args.end(), shots.begin(), shots.end());
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// A shot that differs from the first: b.tif is replaced by spec.
std::function<std::vector<std::string>(const TempFolder&)> secondShotIs(TiffSpec spec) {
    return [spec](const TempFolder& folder) {
        std::vector<std::string> shots = goodShots(folder);
        writeTiff(folder / "b.tif", spec);
        return withOut(folder, shots);
    };
}

TEST_P(MasterCardRefusal, RefusesAndLeavesTheOutputAlone) {
    const RefusalCase& c = GetParam();
    TempFolder folder;
    std::vector<std::string> args = {"card"};
    const std::vector<std::string> rest = c.setUp(folder);
    args.insert(args.end(), rest.begin(), rest.end());
    // A link to a file counts as the file: its target must stay as it was.
    const bool existed = fs::is_regular_file(folder / "master.tif");
    const fs::file_type typeBefore = fs::symlink_status(folder / "master.tif").type();
    const std::vector<std::uint8_t> before =
        existed ? readBytes(folder / "master.tif") : std::vector<std::uint8_t>{};

    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, c.exit) << run.out << run.err;
    EXPECT_NE(run.err.find(c.messageHas), std::string::npos) << run.err;
    if (c.code) {
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 1u) << run.out;
        const json reply = json::parse(lines[0]);
        if (c.masterWritten) {
            EXPECT_EQ(reply["method"], "mean");
        } else {
            // withOut() puts the output third.
            const std::string output = rest[2];
            EXPECT_EQ(reply.at("output"), output);
            EXPECT_EQ(reply.at("code"), c.code);
            EXPECT_NE(reply.at("error").get<std::string>().find(c.messageHas), std::string::npos);
            if (c.shot == 0) {
                EXPECT_FALSE(reply.contains("shot")) << lines[0];
            } else {
                EXPECT_EQ(reply.at("shot"), c.shot);
                EXPECT_EQ(reply.at("file"), args[3 + c.shot])
                    << lines[0]; // after "card", "--json", "--out" and the output
            }
            EXPECT_EQ(run.err.rfind("korvane-cli: " + output + ": ", 0), 0u) << run.err;
        }
    } else {
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage: korvane-cli"), std::string::npos);
    }
    if (c.masterWritten) {
        EXPECT_EQ(readIndependently(folder / "master.tif").width, 6u);
    } else if (existed) {
        EXPECT_EQ(readBytes(folder / "master.tif"), before) << "the output was touched";
    }
    if (!c.masterWritten) {
        EXPECT_EQ(fs::symlink_status(folder / "master.tif").type(), typeBefore) << "the output was replaced";
    }
    EXPECT_FALSE(hasTemporary(folder.path()));
}

std::vector<RefusalCase> refusalCases() {
    TiffSpec wider = plainShot(7, 4, 16);
    TiffSpec taller = plainShot(6, 5, 16);
    TiffSpec shallower = plainShot(6, 4, 8);
    TiffSpec alpha = plainShot(6, 4, 16, 4);
    TiffSpec bigEndianInStrips = plainShot(6, 4, 16, 3, false);
    bigEndianInStrips.rowsPerStrip = 1;
    TiffSpec planar = plainShot(6, 4, 16);
    planar.planar = 2;
    return {
        {"OneShot", [](const TempFolder& f) { return withOut(f, {goodShots(f)[0]}); }, 2, nullptr, 0,
         "card takes 2 to 64 shots, not 1", false},
        {"SixtyFiveShots",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             while (shots.size() < 65)
                 shots.push_back(shots[shots.size() % 3]);
             return withOut(f, shots);
         },
         2, nullptr, 0, "card takes 2 to 64 shots, not 65", false},
        {"Wider", secondShotIs(wider), 2, "shot-mismatch", 2,
         "does not match the first: it is 7 x 4 pixels where the first is 6 x 4.", false},
        {"Taller", secondShotIs(taller), 2, "shot-mismatch", 2, "it is 6 x 5 pixels where the first is 6 x 4",
         false},
        {"Shallower", secondShotIs(shallower), 2, "shot-mismatch", 2,
         "it has 8 bits per sample where the first has 16", false},
        {"WithAlpha", secondShotIs(alpha), 2, "shot-mismatch", 2,
         "it has 4 samples per pixel where the first has 3", false},
        {"ShallowerAndTaller",
         secondShotIs(cliImageSpec(6, 5, 8, 3, true, [](std::int64_t, std::int64_t, int) { return 7u; })), 2,
         "shot-mismatch", 2,
         "it is 6 x 5 pixels where the first is 6 x 4; it has 8 bits per sample where the first has 16.",
         false},
        {"NotTiff",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             writeBytes(f / "c.tif", {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
             return withOut(f, shots);
         },
         2, "not-tiff", 3, "Shot 3 (", false},
        {"Planar", secondShotIs(planar), 2, "planar", 2, "The data must be interleaved, not planar.", false},
        {"Missing",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             shots.push_back(text(f / "gone.tif"));
             return withOut(f, shots);
         },
         2, "not-found", 4, "Shot 4 (", false},
        {"FirstWithoutPixels",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             writeTiff(f / "a.tif", plainShot(0, 4, 16));
             return withOut(f, shots);
         },
         2, "no-pixels", 1, "The image has no pixels.", false},
        {"OutputIsAShot",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             fs::copy_file(f / "b.tif", f / "master.tif");
             shots[1] = text(f / "master.tif");
             return withOut(f, shots, {"--overwrite"});
         },
         1, "output-is-shot", 2, "would replace shot 2", false},
        {"OutputIsAShotThroughALink",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             fs::create_hard_link(f / "c.tif", f / "master.tif");
             return withOut(f, shots, {"--overwrite"});
         },
         1, "output-is-shot", 3, "would replace shot 3", false},
        {"OutputExists",
         [](const TempFolder& f) {
             writeBytes(f / "master.tif", {'o', 'l', 'd'});
             return withOut(f, goodShots(f));
         },
         1, "exists", 0, "The output file already exists.", false},
        {"OutputExistsOverwritten",
         [](const TempFolder& f) {
             writeBytes(f / "master.tif", {'o', 'l', 'd'});
             return withOut(f, goodShots(f), {"--overwrite"});
         },
         0, "", 0, "", true},
        // Only a plain file is replaced: a name given by hand may be a
        // folder, a link or a device by a slip.
        {"OutputIsAFolder",
         [](const TempFolder& f) {
             fs::create_directory(f / "master.tif");
             return withOut(f, goodShots(f), {"--overwrite"});
         },
         1, "not-regular", 0, "is not a plain file", false},
#ifndef _WIN32
        {"OutputIsALink",
         [](const TempFolder& f) {
             writeBytes(f / "elsewhere.tif", {'o', 'l', 'd'});
             fs::create_symlink(f / "elsewhere.tif", f / "master.tif");
             return withOut(f, goodShots(f), {"--overwrite"});
         },
         1, "not-regular", 0, "is not a plain file", false},
        {"OutputIsAFifo",
         [](const TempFolder& f) {
             ::mkfifo(text(f / "master.tif").c_str(), 0600);
             return withOut(f, goodShots(f), {"--overwrite"});
         },
         1, "not-regular", 0, "is not a plain file", false},
#endif
        {"MixedByteOrderAndStripsAreFine", secondShotIs(bigEndianInStrips), 0, "", 0, "", true},
        {"NoOutputFolder",
         [](const TempFolder& f) {
             std::vector<std::string> args = withOut(f, goodShots(f));
             args[2] = text(f / "nowhere" / "master.tif");
             return args;
         },
         1, "cannot-create", 0, "The output file cannot be created: ", false},
    };
}

INSTANTIATE_TEST_SUITE_P(Shots, MasterCardRefusal, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Exposure ------------------------------------------------------------------

struct ExposureCase {
    std::string name;
    double scale; // shot 2's green against the first's
    bool warned;
};

void PrintTo(const ExposureCase& c, std::ostream* os) { *os << c.name; }

class MasterCardExposure : public ::testing::TestWithParam<ExposureCase> {};

TEST_P(MasterCardExposure, WarnsOfAShotMoreThanTwoPercentOff) {
    const ExposureCase& c = GetParam();
    TempFolder folder;
    constexpr std::int64_t width = 20, height = 10;
    const auto green = [](std::int64_t x, std::int64_t y) {
        return 40000.0 + double((x * 31 + y * 17) % 900);
    };
    std::vector<std::string> args = {"card", "--out", text(folder / "master.tif")};
    std::vector<double> means;
    for (int k = 0; k < 3; ++k) {
        const double scale = k == 1 ? c.scale : 1.0;
        const TiffSpec spec =
            cliImageSpec(width, height, 16, 3, true, [&](std::int64_t x, std::int64_t y, int ch) {
                return ch == 1 ? std::uint32_t(green(x, y) * scale) : 30000u;
            });
        double sum = 0;
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x)
                sum += spec.pixel(x, y, 1);
        means.push_back(sum / double(width * height));
        writeTiff(folder / ("shot" + std::to_string(k) + ".tif"), spec);
        args.push_back(text(folder / ("shot" + std::to_string(k) + ".tif")));
    }
    const double percent = (means[1] - means[0]) / means[0] * 100.0;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f", std::abs(percent));
    const std::string warning = std::string("Shot 2 is ") + figure + " % " +
                                (percent < 0 ? "darker" : "brighter") +
                                " than the first: the master mixes exposures.";

    const CliRun textRun = runCli(args);
    ASSERT_EQ(textRun.code, 0) << textRun.err;
    std::vector<std::string> expected = {text(folder / "master.tif") + ": mean of 3 shots"};
    if (c.warned)
        expected.push_back("Warning: " + warning);
    EXPECT_EQ(linesOf(textRun.out), expected);

    args.push_back("--json");
    args.push_back("--overwrite");
    const CliRun jsonRun = runCli(args);
    ASSERT_EQ(jsonRun.code, 0) << jsonRun.err;
    json warnings = json::array();
    if (c.warned)
        warnings.push_back({{"code", "exposure"}, {"message", warning}, {"shot", 2}, {"file", args[4]}});
    EXPECT_EQ(json::parse(jsonRun.out), (json{{"output", text(folder / "master.tif")},
                                              {"shots", 3},
                                              {"method", "mean"},
                                              {"warnings", warnings}}));
    EXPECT_TRUE(fs::exists(folder / "master.tif"));
}

INSTANTIATE_TEST_SUITE_P(Shots, MasterCardExposure,
                         ::testing::Values(ExposureCase{"ThreePercentDarker", 0.97, true},
                                           ExposureCase{"OnePercentDarker", 0.99, false},
                                           ExposureCase{"ThreePercentBrighter", 1.03, true},
                                           ExposureCase{"OneAndAHalfPercentBrighter", 1.015, false},
                                           ExposureCase{"JustOverTwoPercentDarker", 0.9785, true}),
                         [](const auto& info) { return info.param.name; });

// A master is a copy of its first shot: the images that shot holds beside
// its first stay in the master as they are, and the report says so once.
TEST(MasterCardOtherImages, AreKeptFromTheFirstShotAndReported) {
    TempFolder folder;
    const TiffSpec spec = cliImageSpec(12, 8, 16, 3, true, {});
    std::vector<std::uint8_t> first = tiffBytes(spec);
    // A second directory, a copy of the first, linked after it: a page that
    // shares its pixels.
    const TiffLayout layout = layoutOf(spec);
    const std::uint64_t entries = first[layout.ifdOffset] | first[layout.ifdOffset + 1] << 8;
    const std::uint64_t nextAt = layout.ifdOffset + 2 + 12 * entries;
    first.resize(first.size() + (first.size() & 1));
    const std::uint64_t page = first.size();
    first.insert(first.end(), first.begin() + std::ptrdiff_t(layout.ifdOffset),
                 first.begin() + std::ptrdiff_t(nextAt + 4));
    putU32(first, page + 2 + 12 * entries, 0, true);
    putU32(first, nextAt, std::uint32_t(page), true);
    writeBytes(folder / "pages.tif", first);
    writeTiff(folder / "shot.tif", spec);

    const std::string master = text(folder / "master.tif");
    const CliRun textRun =
        runCli({"card", "--out", master, text(folder / "pages.tif"), text(folder / "shot.tif")});
    ASSERT_EQ(textRun.code, 0) << textRun.err;
    EXPECT_EQ(linesOf(textRun.out),
              (std::vector<std::string>{master + ": mean of 2 shots",
                                        "Warning: " + master +
                                            ": the file holds 1 more image (pages or smaller levels), copied "
                                            "uncorrected."}));
    const std::vector<std::uint8_t> written = readBytes(folder / "master.tif");
    ASSERT_EQ(written.size(), first.size());
    EXPECT_TRUE(std::equal(written.begin() + std::ptrdiff_t(page), written.end(),
                           first.begin() + std::ptrdiff_t(page)))
        << "the second directory is copied as it is";

    const CliRun jsonRun = runCli({"card", "--json", "--overwrite", "--out", master,
                                   text(folder / "pages.tif"), text(folder / "shot.tif")});
    ASSERT_EQ(jsonRun.code, 0) << jsonRun.err;
    EXPECT_EQ(json::parse(jsonRun.out).value("otherImages", 0), 1);
}

} // namespace
} // namespace korvane::fixtures
