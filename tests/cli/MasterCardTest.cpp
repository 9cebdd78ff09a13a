// korvane-cli card: master cards against a plain model of the mean and the
// median, the shots and outputs it refuses, and its exposure warnings.

#include "CliTestSupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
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
    // Shifting, xoring and multiplying by an odd number can each be undone modulo 2^32, so
    // different seeds give different results until the caller takes a remainder. The arithmetic is
    // unsigned, so the products wrap by definition. A seed of 0 stays 0.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Shot k's sample: mostly anywhere in the range, with the top and 0 in every
// shot at two pixels; a speck, when asked for, darkens a block of shot 1.
std::uint32_t shotSample(int k, std::int64_t x, std::int64_t y, int c, int bits) {
    const std::uint32_t top = topOf(bits);
    // Where the shots agree on the top value, their mean and median must be the top value too. A
    // sum that overflows, or a rounding step that goes past the end of the range, would show at
    // this pixel; the 0 beside it checks the lower end.
    if (x == 0 && y == 0)
        return top;
    if (x == 1 && y == 0)
        return 0;
    // The remainder is taken by top + 1, not top, so that the top value itself can come up. The
    // shot number is part of the seed, which makes the shots disagree at nearly every pixel;
    // without that, mean, median and a plain copy of the first shot would look the same.
    return scramble(std::uint32_t(k * 7919 + y * 131 + x * 17 + c)) % (top + 1);
}

// Checks a master against the model of its shots' specs, and every byte
// outside the first shot's strips against the first shot's.
void expectMaster(const fs::path& master, const std::vector<TiffSpec>& shots, const fs::path& firstFile,
                  bool median) {
    // Tests call this helper more than once, so the trace tells which master a failure belongs to.
    SCOPED_TRACE("master " + master.string());
    const TiffSpec& first = shots.front();
    const DecodedImage image = readIndependently(master);
    // A failed ASSERT leaves this function only, and the calling test goes on. The sizes are
    // checked before the loops because image.at() is then asked for pixels up to the first shot's
    // width, height and samples.
    ASSERT_EQ(image.width, std::uint32_t(first.width));
    ASSERT_EQ(image.height, std::uint32_t(first.height));
    ASSERT_EQ(image.bits, first.bits);
    ASSERT_EQ(image.samples, first.samples);
    int mismatches = 0;
    // The limit is tested per pixel, not per channel, so the last pixel is still finished: four
    // mismatches followed by a pixel with four wrong channels report eight. It keeps a master that
    // is wrong everywhere from flooding the log.
    for (std::int64_t y = 0; y < first.height && mismatches < 5; ++y)
        for (std::int64_t x = 0; x < first.width && mismatches < 5; ++x)
            for (int c = 0; c < first.samples; ++c) {
                const std::vector<std::uint32_t> values = samplesAt(shots, x, y, c);
                // Channel 3 is alpha, which the master takes from the first shot unchanged. Only
                // the channels before it are combined.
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
    // This has to stop the function on failure: the comparisons below walk over the first shot's
    // bytes and read the master at the same positions, which would run past its end if it were
    // shorter.
    ASSERT_EQ(out.size(), in.size());
    // The casts make the offsets signed, the type that iterator arithmetic expects. The strips are
    // taken as one run of stripBytes bytes from stripOffset on, whatever number of strips the run
    // is divided into.
    const auto stripBegin = std::ptrdiff_t(layout.stripOffset);
    const auto stripEnd = std::ptrdiff_t(layout.stripOffset + layout.stripBytes);
    // Header, tags and profile must come through byte for byte, so the master also keeps the byte
    // order and the strip layout of its first shot. Only the pixel data may differ.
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

// GoogleTest finds this function through the argument's namespace, so it must stay in the same one
// as the type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class MasterCard : public ::testing::TestWithParam<CombineCase> {
protected:
    // GoogleTest builds a new fixture object for each case, so the cases never see each other's
    // files.
    TempFolder mFolder;
};

TEST_P(MasterCard, MatchesThePlainModel) {
    const CombineCase& c = GetParam();
    // 29 x 7: more samples a row than one block of the kernels, and a last
    // block that is cut short.
    constexpr std::int64_t width = 29, height = 7;
    // The specs are kept beside the files, because the expected pixels are worked out from the
    // specs and not from anything card has read or written.
    std::vector<TiffSpec> shots;
    std::vector<std::string> args = {"card", "--out", text(mFolder / "master.tif")};
    if (c.median)
        args.push_back("--median");
    for (int k = 0; k < c.shots; ++k) {
        // With mixed layouts, shots 0, 2, 4 and so on are little-endian and the others big-endian,
        // so neighbouring shots need different decoding. The first shot, whose layout the master
        // inherits, is little-endian in both settings.
        const bool little = c.mixedLayouts ? k % 2 == 0 : true;
        // The pixel function holds k and the bit depth by value, since the spec is moved into
        // shots and is still asked for pixels after this turn of the loop has ended.
        TiffSpec spec = cliImageSpec(width, height, c.bits, c.samples, little,
                                     [k, bits = c.bits](std::int64_t x, std::int64_t y, int ch) {
                                         return shotSample(k, x, y, ch, bits);
                                     });
        // With 7 rows, neither strip height divides the image evenly: strips of 2 rows end in one
        // of a single row, and strips of 4 rows in one of 3. Reading the shots side by side thus
        // meets strip ends at different rows.
        if (c.mixedLayouts)
            spec.rowsPerStrip = std::int64_t(k % 3) * 2; // one strip, strips of 2 rows, of 4 rows
        // Only the first shot carries a profile. The byte comparison in expectMaster then fails if
        // the master drops it or takes its tags from another shot.
        if (k == 0)
            spec.iccProfile = {0, 0, 1, 44, 'k', 'o', 'r', 'v', 1, 2, 3};
        // The file is written before the spec is moved into the list on the next line; the other
        // way round an emptied spec would be written.
        args.push_back(text(writeNumberedShot(mFolder.path(), k, spec)));
        shots.push_back(std::move(spec));
    }
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // Only the first line is compared. The shots hold scrambled samples whose averages differ a
    // little, so this test leaves open whether exposure warnings follow.
    EXPECT_EQ(linesOf(run.out).front(), text(mFolder / "master.tif") + ": " + (c.median ? "median" : "mean") +
                                            " of " + std::to_string(c.shots) + " shots");
    expectMaster(mFolder / "master.tif", shots, mFolder / "shot0.tif", c.median);
    EXPECT_FALSE(hasTemporary(mFolder.path()));
}

std::vector<CombineCase> combineCases() {
    std::vector<CombineCase> cases;
    // Odd counts have one middle sample, even counts have two that the median must bring together,
    // so both kinds are needed. Five counts, two methods and two depths make 20 cases.
    for (const int n : {2, 3, 4, 5, 8})
        for (const bool median : {false, true})
            for (const int bits : {8, 16}) {
                // Alpha in every other case; mixed layouts in all but the first of each count.
                const int samples = (n + bits / 8 + int(median)) % 2 == 0 ? 4 : 3;
                // Sample count example: 2 shots, mean, 8 bits gives 2 + 1 + 0 = 3, which is odd,
                // so 3 samples and no alpha; at 16 bits it is 2 + 2 + 0 = 4, so alpha.
                const bool mixed = median || bits == 16;
                // Method, count and depth are all in the name, which keeps the names unique.
                // GoogleTest demands that, and accepts only letters, digits and underscores, hence
                // no spaces or dashes.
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
    // The levels run from 200 to 200 + 6 + 2 = 208, so they fit 8 bits. Shot k lies k above the
    // first shot, so the shots differ slightly even where there is no speck and the median has an
    // order to find.
    const auto level = [](int k, std::int64_t x, std::int64_t y) {
        return std::uint32_t(200 + (x + y) % 7 + std::uint32_t(k));
    };
    std::vector<TiffSpec> shots;
    std::vector<std::string> shotNames;
    for (int k = 0; k < 3; ++k) {
        TiffSpec spec =
            cliImageSpec(width, height, 8, 3, true, [k, level](std::int64_t x, std::int64_t y, int) {
                // The speck covers 3 x 3 pixels in all channels of the middle shot, far below the
                // card's 200 or more.
                const bool speck = k == 1 && x >= 10 && x <= 12 && y >= 6 && y <= 8;
                return speck ? 40u : level(k, x, y);
            });
        // The names are collected apart from the arguments, because the same three files are used
        // for two runs with different options.
        shotNames.push_back(text(writeNumberedShot(folder.path(), k, spec)));
        shots.push_back(std::move(spec));
    }
    for (const bool median : {false, true}) {
        SCOPED_TRACE(median ? "median" : "mean");
        // Both runs write the same master.tif, so the second one would be refused without
        // --overwrite.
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
                // At (10, 6) the shots hold 202, 40 and 204. The median is 202, the level of the
                // first shot. The mean is 446 / 3, about 149, well under 202 - 40 = 162. Over the
                // block the mean stays at least 12 below that limit, so the way it is rounded does
                // not matter.
                if (median)
                    EXPECT_GE(master.at(x, y, 1), clean) << x << ", " << y;
                else
                    EXPECT_LT(master.at(x, y, 1), clean - 40) << x << ", " << y;
            }
    }
}

// ---- --normalise and --reject ------------------------------------------------------

// The master against modelScales and modelOptions, the model of both as they
// read.
struct OptionsCase {
    std::string name;
    int shots;
    int bits;
    int samples;
    MasterOptions options;
    bool brighter; // shot 2 5 % brighter than the others
    bool speck;    // a dark speck of dust in the last shot
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class MasterCardOptions : public ::testing::TestWithParam<OptionsCase> {};

// A card lit from near its top right corner, so that the square around its
// brightest pixel is cut at two edges, with each shot's own noise.
std::uint32_t litCard(int k, std::int64_t x, std::int64_t y, int c, int bits, bool brighter, bool speck,
                      int shots) {
    // Working in fractions of the top value gives 8 and 16 bit shots the same picture.
    const double top = double(topOf(bits));
    // Alpha is scrambled with the shot number in the seed, so a master that averaged, scaled or
    // rejected alpha would not match the first shot's.
    if (c == 3)
        return scramble(std::uint32_t(k * 31 + x * 7 + y)) % (topOf(bits) + 1);
    // The light is centred on (33, 4). The far corner (0, 23) is 33 columns and 19 rows away,
    // which gives 1 - (1089 + 361) / 3000, about 0.52, so the card is never black in the 40 x 24
    // image.
    const double dx = double(x - 33), dy = double(y - 4);
    const double fall = 1.0 - (dx * dx + dy * dy) / 3000.0;
    // The noise lies between -0.5 and 0.5 and is weighted by 0.02 below, so it moves a sample by 1
    // % at most either way.
    const double noise =
        double(scramble(std::uint32_t(k * 7919 + y * 131 + x * 17 + c)) % 1000) / 1000.0 - 0.5;
    // The channels start from 75 %, 70 % and 65 % of the top value. Even with the noise and the 5
    // % of the brighter shot the peak is 0.75 x 1.01 x 1.05, about 0.80, so nothing is clipped and
    // scaling can recover the exposure.
    double level = top * (0.75 - 0.05 * c) * fall * (1.0 + 0.02 * noise);
    if (brighter && k == 1)
        level *= 1.05;
    // The speck sits in the last shot, the extra exposure in shot 1 counted from 0. With three
    // shots or more these are different shots, and the first one has neither, so it can serve as
    // the reference.
    if (speck && k == shots - 1 && x >= 6 && x <= 9 && y >= 14 && y <= 17)
        level *= 0.3;
    // The value is clamped while it is still a double, because converting one outside the range of
    // the integer type is undefined. The conversion then drops the fraction.
    return std::uint32_t(std::clamp(level, 0.0, top));
}

TEST_P(MasterCardOptions, MatchesThePlainModel) {
    const OptionsCase& c = GetParam();
    TempFolder folder;
    constexpr std::int64_t width = 40, height = 24;
    std::vector<TiffSpec> shots;
    std::vector<std::string> args = {"card", "--json", "--out", text(folder / "master.tif")};
    // The second command line takes the same shots and the same method but neither --normalise nor
    // --reject. Its master shows what the options changed.
    std::vector<std::string> plainArgs = {"card", "--out", text(folder / "plain.tif")};
    if (c.options.normalise)
        args.push_back("--normalise");
    if (c.options.median) {
        args.push_back("--median");
        plainArgs.push_back("--median");
    }
    // The limit is passed as a whole number: 3.0 becomes "3". A case with a fraction would be cut
    // here while the model still used the full value, and the two would disagree.
    if (c.options.reject > 0.0) {
        args.push_back("--reject");
        args.push_back(std::to_string(int(c.options.reject)));
    }
    for (int k = 0; k < c.shots; ++k) {
        // The spec holds c by reference, which is fine as the parameter lives for the whole test,
        // but it must hold k by value, as the spec outlives this turn of the loop.
        TiffSpec spec = cliImageSpec(width, height, c.bits, c.samples, k % 2 == 0,
                                     [&c, k](std::int64_t x, std::int64_t y, int ch) {
                                         return litCard(k, x, y, ch, c.bits, c.brighter, c.speck, c.shots);
                                     });
        // Every third shot, beginning with the second, is stored in strips of 5 rows. The 24 rows
        // then end in a strip of 4.
        spec.rowsPerStrip = k % 3 == 1 ? 5 : 0;
        const fs::path file = writeNumberedShot(folder.path(), k, spec);
        args.push_back(text(file));
        plainArgs.push_back(text(file));
        shots.push_back(std::move(spec));
    }
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");

    const std::uint32_t top = topOf(c.bits);
    const std::vector<double> scales = modelScales(shots, 1);
    // One counter per shot, which modelOptions adds to with each sample it is given. The totals
    // are compared with the command's own report further down.
    std::vector<std::uint64_t> lost(std::size_t(c.shots), 0);
    const DecodedImage master = readIndependently(folder / "master.tif");
    int mismatches = 0;
    // Unlike expectMaster, these loops never stop early: the counts in lost are complete only
    // after the whole image has gone through the model.
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x)
            for (int ch = 0; ch < c.samples; ++ch) {
                const std::vector<std::uint32_t> values = samplesAt(shots, x, y, ch);
                const std::uint32_t expected =
                    ch == 3 ? values.front() : modelOptions(values, scales, c.options, top, lost);
                // Mismatches are counted on past five but no longer printed.
                if (master.at(x, y, ch) != expected && ++mismatches <= 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": "
                                  << master.at(x, y, ch) << ", expected " << expected;
            }

    const json reply = json::parse(run.out);
    EXPECT_EQ(reply.at("method"), c.options.median ? "median" : "mean");
    if (c.options.normalise) {
        ASSERT_TRUE(reply.contains("scale")) << run.out;
        // The comparison is exact, with no tolerance. The JSON library writes a double with enough
        // digits to read the same value back, so the command must reach the very number the model
        // does.
        EXPECT_EQ(reply.at("scale").get<std::vector<double>>(), scales);
        // The first shot is the reference the others are scaled to, so its own factor is exactly
        // 1.
        EXPECT_EQ(scales.front(), 1.0);
    } else {
        EXPECT_FALSE(reply.contains("scale")) << run.out;
    }
    if (c.options.reject > 0.0) {
        // The JSON library compares whole and floating numbers by value, so a reply of 3 or of 3.0
        // would both match.
        EXPECT_EQ(reply.at("reject"), c.options.reject);
        EXPECT_EQ(reply.at("rejected").get<std::vector<std::uint64_t>>(), lost);
    } else {
        EXPECT_FALSE(reply.contains("rejected")) << run.out;
    }
    // The brighter shot is warned of, and said to be scaled when it was.
    const json& warnings = reply.at("warnings");
    if (c.brighter) {
        ASSERT_EQ(warnings.size(), 1u) << run.out;
        // Shots are counted from 1 in reports, so this is the shot with k == 1.
        EXPECT_EQ(warnings[0].at("shot"), 2);
        const std::string message = warnings[0].at("message");
        // Bringing a shot that is 5 % brighter back to the first takes a factor of about 1 / 1.05
        // = 0.952. Only the leading 0.9 is looked for, because the noise moves the later digits.
        EXPECT_NE(message.find(c.options.normalise ? ": scaled by 0.9" : "the master mixes exposures"),
                  std::string::npos)
            << message;
    } else {
        // A speck alone must not count as an exposure difference. It takes 70 % off 16 of the 960
        // pixels, about 1 % of the shot's mean green, and the exposure cases further down put the
        // limit at 2 %.
        EXPECT_EQ(warnings.size(), 0u) << run.out;
    }

    // Against the plain mean or median of the same shots.
    const CliRun plainRun = runCli(plainArgs);
    ASSERT_EQ(plainRun.code, 0) << plainRun.err;
    const DecodedImage plain = readIndependently(folder / "plain.tif");
    const auto at = [&](const DecodedImage& image, std::int64_t x, std::int64_t y) {
        return double(image.at(x, y, 1));
    };
    if (c.speck) {
        // Where the speck lies, the others' level.
        const double clean = double(shots.front().pixel(7, 15, 1));
        if (c.options.reject > 0.0 || c.options.median) {
            EXPECT_NEAR(at(master, 7, 15), clean, 0.06 * clean) << "the speck is left out";
        }
        // With three shots the speck leaves the plain mean at about (1 + 1 + 0.3) / 3 = 0.77 of
        // the clean level, and the limit is 1 - 0.5 / 3 = 0.83. The case is skipped for the
        // median, since the plain run then uses the median as well and drops the speck by itself.
        if (!c.options.median) {
            EXPECT_LT(at(plain, 7, 15), clean * (1.0 - 0.5 / c.shots))
                << "the plain mean keeps a share of it";
        }
    }
    if (c.brighter && c.options.normalise) {
        // The first shot's exposure, where the plain mean lies above it.
        const double first = at(readIndependently(folder / "shot0.tif"), 20, 10);
        EXPECT_NEAR(at(master, 20, 10), first, 0.03 * first);
    }
    EXPECT_FALSE(hasTemporary(folder.path()));
}

std::vector<OptionsCase> optionsCases() {
    // The members are normalise, median and reject, in this order. A reject of 0 stands for the
    // option not being given, which is how the test builds its arguments.
    const MasterOptions normalise{true, false, 0.0};
    const MasterOptions normaliseMedian{true, true, 0.0};
    const MasterOptions reject{false, false, 3.0};
    const MasterOptions normaliseReject{true, false, 3.0};
    const MasterOptions plainMean{false, false, 0.0};
    // The columns follow OptionsCase: shots, bits, samples, options, brighter, speck. Keep at
    // least three shots in a row with a speck: --reject needs them, and the speck must stay clear
    // of the first shot and of the brighter one.
    return {
        {"Normalise3Shots16Bit", 3, 16, 3, normalise, false, false},
        {"Normalise3ShotsBrighter16Bit", 3, 16, 3, normalise, true, false},
        {"Mean3ShotsBrighter16Bit", 3, 16, 3, plainMean, true, false},
        {"Normalise4ShotsBrighter8BitAlpha", 4, 8, 4, normalise, true, false},
        {"NormaliseMedian3ShotsBrighter8Bit", 3, 8, 3, normaliseMedian, true, false},
        {"NormaliseMedian4ShotsBrighter16BitAlpha", 4, 16, 4, normaliseMedian, true, false},
        {"NormaliseMedian8ShotsSpeck16Bit", 8, 16, 3, normaliseMedian, false, true},
        {"Reject3ShotsSpeck8Bit", 3, 8, 3, reject, false, true},
        {"Reject4ShotsSpeck16BitAlpha", 4, 16, 4, reject, false, true},
        {"Reject8ShotsSpeck16Bit", 8, 16, 3, reject, false, true},
        {"Reject8ShotsSpeck8BitAlpha", 8, 8, 4, reject, false, true},
        {"NormaliseReject3ShotsBrighterSpeck16Bit", 3, 16, 3, normaliseReject, true, true},
        {"NormaliseReject4ShotsBrighterSpeck8Bit", 4, 8, 3, normaliseReject, true, true},
        {"NormaliseReject8ShotsBrighterSpeck16BitAlpha", 8, 16, 4, normaliseReject, true, true},
        {"NormaliseReject8ShotsBrighter8Bit", 8, 8, 3, normaliseReject, true, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Shots, MasterCardOptions, ::testing::ValuesIn(optionsCases()),
                         [](const auto& info) { return info.param.name; });

// The text report: the method, then how many samples each shot lost, so
// that a shot with a shadow stands out, then the warnings.
TEST(MasterCardReject, TellsWhatEachShotLost) {
    TempFolder folder;
    std::vector<std::string> args = {"card", "--reject", "2.5", "--out", text(folder / "m.tif")};
    for (int k = 0; k < 3; ++k) {
        // Shot 3 lies far off at two of its 6 x 4 pixels' greens; the others agree.
        const TiffSpec spec = cliImageSpec(6, 4, 8, 3, true, [k](std::int64_t x, std::int64_t y, int c) {
            // The two pixels are (0, 1) and (1, 1), at 20 where the other shots have 200. Red and
            // blue agree in all three shots, so only green can lose samples.
            return k == 2 && c == 1 && y == 1 && x < 2 ? 20u : 200u;
        });
        writeTiff(folder / ("s" + std::to_string(k) + ".tif"), spec);
        args.push_back(text(folder / ("s" + std::to_string(k) + ".tif")));
    }
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.err;
    // The shares count samples, not pixels: 2 of 6 x 4 x 3 = 72 is 2.8 %. The warning is about the
    // shot as it was taken, rejected samples included: its mean green is (22 x 200 + 2 x 20) / 24
    // = 185, which is 7.5 % below 200.
    EXPECT_EQ(linesOf(run.out),
              (std::vector<std::string>{
                  text(folder / "m.tif") +
                      ": mean of 3 shots, rejecting samples beyond 2.5 spreads from the median",
                  "Shot 1 lost 0 samples (0 %) to --reject.", "Shot 2 lost 0 samples (0 %) to --reject.",
                  "Shot 3 lost 2 samples (2.8 %) to --reject.",
                  "Warning: Shot 3 is 7.5 % darker than the first: the master mixes exposures."}));
    const DecodedImage master = readIndependently(folder / "m.tif");
    // Had the samples been kept, the mean here would be (200 + 200 + 20) / 3 = 140.
    EXPECT_EQ(master.at(0, 1, 1), 200u);
    EXPECT_EQ(master.at(1, 1, 1), 200u);
}

// ---- What is refused -----------------------------------------------------------

struct RefusalCase {
    std::string name;
    // Writes the files into the folder and returns the arguments after "card".
    std::function<std::vector<std::string>(const TempFolder&)> setUp;
    // The table uses 2 for wrong arguments and for shots that cannot be used, 1 for trouble with
    // the output file, and 0 where a master is written.
    int exit;
    const char* code;       // JSON code; nullptr for a usage error
    // Counted from 1 in the order of the command line, as in the reply.
    std::size_t shot;       // the shot at fault, 0 when none
    std::string messageHas; // a part of the message
    bool masterWritten;     // the output holds a master afterwards
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class MasterCardRefusal : public ::testing::TestWithParam<RefusalCase> {};

TiffSpec plainShot(std::int64_t width, std::int64_t height, int bits, int samples = 3, bool little = true) {
    // The shot number is fixed at 0, so shots of the same size and depth have identical pixels and
    // no case gets an exposure difference it did not ask for.
    return cliImageSpec(width, height, bits, samples, little, [bits](std::int64_t x, std::int64_t y, int c) {
        return shotSample(0, x, y, c, bits);
    });
}

// Three good shots a.tif, b.tif and c.tif of 6 x 4 pixels, 16 bits, and
// whatever else a case writes.
std::vector<std::string> goodShots(const TempFolder& folder) {
    // The names come back in the order a, b, c, so these are shots 1, 2 and 3. A case may
    // overwrite one of the files afterwards and keep using the list.
    std::vector<std::string> names;
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) {
        writeTiff(folder / name, plainShot(6, 4, 16));
        names.push_back(text(folder / name));
    }
    return names;
}

std::vector<std::string> withOut(const TempFolder& folder, std::vector<std::string> shots,
                                 std::vector<std::string> options = {}) {
    // The test relies on this order: the output path is the third argument, and the shots follow
    // it directly. Options therefore go after the shots, where they shift nothing.
    std::vector<std::string> args = {"--json", "--out", text(folder / "master.tif")};
    args.insert(args.end(), shots.begin(), shots.end());
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// A shot that differs from the first: b.tif is replaced by spec.
std::function<std::vector<std::string>(const TempFolder&)> secondShotIs(TiffSpec spec) {
    // The spec is captured by value, because the case runs long after the local variables of
    // refusalCases() are gone. The good b.tif is written first and then replaced.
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
    // symlink_status looks at the name itself and does not follow a link. For a name that does not
    // exist it gives a type of its own, so the comparison at the end also catches a master that
    // was left behind after a refusal.
    const fs::file_type typeBefore = fs::symlink_status(folder / "master.tif").type();
    // Only a regular file is read. Reading a folder would fail, and reading a fifo that nobody
    // writes to would wait forever.
    const std::vector<std::uint8_t> before =
        existed ? readBytes(folder / "master.tif") : std::vector<std::uint8_t>{};

    const CliRun run = runCli(args);
    EXPECT_EQ(run.code, c.exit) << run.out << run.err;
    EXPECT_NE(run.err.find(c.messageHas), std::string::npos) << run.err;
    if (c.code) {
        // With --json the answer is a single line, for a refusal as well as for a success.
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
            // The same message goes to both outputs, as plain text on the error stream and as a
            // field of the reply.
            EXPECT_NE(reply.at("error").get<std::string>().find(c.messageHas), std::string::npos);
            if (c.shot == 0) {
                EXPECT_FALSE(reply.contains("shot")) << lines[0];
            } else {
                // With "card" in front, shot 1 is args[4] and shot 2 args[5], hence 3 + shot.
                EXPECT_EQ(reply.at("shot"), c.shot);
                EXPECT_EQ(reply.at("file"), args[3 + c.shot])
                    << lines[0]; // after "card", "--json", "--out" and the output
            }
            // rfind with a start position of 0 can match only at the beginning, so this checks
            // that the line starts with the program's name and the output path.
            EXPECT_EQ(run.err.rfind("korvane-cli: " + output + ": ", 0), 0u) << run.err;
        }
    } else {
        // Wrong usage gives no JSON even when --json is among the arguments: the message and the
        // usage text go to the error stream.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage: korvane-cli"), std::string::npos);
    }
    if (c.masterWritten) {
        // Decoding the file shows that a real image of the shots' width replaced whatever was
        // there before.
        EXPECT_EQ(readIndependently(folder / "master.tif").width, 6u);
    } else if (existed) {
        // For a link this reads through to the target, so it covers the linked file's content, and
        // the type check below covers the link itself.
        EXPECT_EQ(readBytes(folder / "master.tif"), before) << "the output was touched";
    }
    if (!c.masterWritten) {
        EXPECT_EQ(fs::symlink_status(folder / "master.tif").type(), typeBefore) << "the output was replaced";
    }
    EXPECT_FALSE(hasTemporary(folder.path()));
}

std::vector<RefusalCase> refusalCases() {
    // Each of these departs from the good shots (6 x 4 pixels, 16 bits, 3 samples, little-endian)
    // in one respect that must be refused, apart from bigEndianInStrips, which differs only in
    // storage and must be accepted.
    TiffSpec wider = plainShot(7, 4, 16);
    TiffSpec taller = plainShot(6, 5, 16);
    TiffSpec shallower = plainShot(6, 4, 8);
    TiffSpec alpha = plainShot(6, 4, 16, 4);
    TiffSpec bigEndianInStrips = plainShot(6, 4, 16, 3, false);
    bigEndianInStrips.rowsPerStrip = 1;
    TiffSpec planar = plainShot(6, 4, 16);
    // In TIFF a planar configuration of 2 means that each channel is stored in a plane of its own.
    planar.planar = 2;
    return {
        {"OneShot", [](const TempFolder& f) { return withOut(f, {goodShots(f)[0]}); }, 2, nullptr, 0,
         "card takes 2 to 64 shots, not 1", false},
        {"SixtyFiveShots",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // The list is filled up by repeating the three names, since the count alone has to be
             // refused: 65 is one more than the limit.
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
             // The list already names c.tif, so the broken file takes the place of shot 3 and the
             // reply must point there.
             writeBytes(f / "c.tif", {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
             return withOut(f, shots);
         },
         2, "not-tiff", 3, "Shot 3 (", false},
        {"Planar", secondShotIs(planar), 2, "planar", 2, "The data must be interleaved, not planar.", false},
        {"Missing",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // This file is never written. It comes after three good shots, so the error has to
             // name shot 4.
             shots.push_back(text(f / "gone.tif"));
             return withOut(f, shots);
         },
         2, "not-found", 4, "Shot 4 (", false},
        {"FirstWithoutPixels",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // A width of 0 in the first shot must be reported as that shot's own fault, and not
             // as a mismatch of the second shot.
             writeTiff(f / "a.tif", plainShot(0, 4, 16));
             return withOut(f, shots);
         },
         2, "no-pixels", 1, "The image has no pixels.", false},
        {"OutputIsAShot",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             fs::copy_file(f / "b.tif", f / "master.tif");
             // The output path itself is now the second shot. --overwrite is given, so the refusal
             // cannot come from the file merely being there.
             shots[1] = text(f / "master.tif");
             return withOut(f, shots, {"--overwrite"});
         },
         1, "output-is-shot", 2, "would replace shot 2", false},
        {"OutputIsAShotThroughALink",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // A hard link gives one file two names. Comparing the paths would not find that
             // master.tif and c.tif are the same, so the files themselves have to be compared.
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
             // The test checks two things here: the link is still a link, and elsewhere.tif behind
             // it still holds its old bytes.
             fs::create_symlink(f / "elsewhere.tif", f / "master.tif");
             return withOut(f, goodShots(f), {"--overwrite"});
         },
         1, "not-regular", 0, "is not a plain file", false},
        {"OutputIsAFifo",
         [](const TempFolder& f) {
             ::mkfifo(text(f / "master.tif").c_str(), 0600);
             // Opening a fifo can wait for a partner that never comes, so a run that opened the
             // output before looking at its type could hang instead of refusing.
             return withOut(f, goodShots(f), {"--overwrite"});
         },
         1, "not-regular", 0, "is not a plain file", false},
#endif
        {"MixedByteOrderAndStripsAreFine", secondShotIs(bigEndianInStrips), 0, "", 0, "", true},
        // --normalise cannot scale a shot without green where the first is
        // brightest: not even where the first shot's own square is black.
        {"NormaliseADarkSquare",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // Red and blue are bright at 30000 and only green is 0, which shows that the scale is
             // taken from green alone.
             writeTiff(f / "c.tif", cliImageSpec(6, 4, 16, 3, true, [](std::int64_t, std::int64_t, int c) {
                           return c == 1 ? 0u : 30000u;
                       }));
             return withOut(f, shots, {"--normalise"});
         },
         2, "dark-square", 3, "Shot 3 (", false},
        {"NormaliseABlackFirstShot",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // With green at 0 everywhere, no pixel stands out and the brightest one is given as
             // (0, 0). The 33 x 33 square reaches beyond the 6 x 4 image, so it takes in all of
             // it. The lit second shot does not help: the first is the one at fault.
             writeTiff(f / "a.tif",
                       cliImageSpec(6, 4, 8, 3, true, [](std::int64_t, std::int64_t, int) { return 0u; }));
             writeTiff(f / "b.tif",
                       cliImageSpec(6, 4, 8, 3, true, [](std::int64_t, std::int64_t, int) { return 9u; }));
             return withOut(f, {shots[0], shots[1]}, {"--normalise"});
         },
         2, "dark-square", 1,
         "its green is 0 over the 33 x 33 pixels around (0, 0), the first shot's brightest green pixel: "
         "--normalise cannot scale it.",
         false},
        {"NormaliseLitSquareIsFine",
         [](const TempFolder& f) { return withOut(f, goodShots(f), {"--normalise"}); }, 0, "", 0, "", true},
        {"RejectTwoShots",
         [](const TempFolder& f) {
             std::vector<std::string> shots = goodShots(f);
             // Two shots are enough for card itself, so the refusal is due to --reject alone.
             return withOut(f, {shots[0], shots[1]}, {"--reject", "3"});
         },
         2, nullptr, 0, "card --reject needs 3 shots at least, not 2", false},
        {"RejectWithTheMedian",
         [](const TempFolder& f) {
             return withOut(f, goodShots(f), {"--reject", "3", "--median"});
         },
         2, nullptr, 0, "--reject and --median exclude each other.", false},
        {"RejectZero",
         [](const TempFolder& f) {
             return withOut(f, goodShots(f), {"--reject", "0"});
         },
         2, nullptr, 0, "--reject needs a number of spreads above 0, not \"0\"", false},
        {"RejectBelowZero", [](const TempFolder& f) { return withOut(f, goodShots(f), {"--reject=-1"}); }, 2,
         nullptr, 0, "--reject needs a number of spreads above 0, not \"-1\"", false},
        {"RejectNotANumber",
         [](const TempFolder& f) {
             // Number parsers commonly accept "inf" as a value above 0, so it needs a refusal of
             // its own.
             return withOut(f, goodShots(f), {"--reject", "inf"});
         },
         2, nullptr, 0, "--reject needs a number of spreads above 0, not \"inf\"", false},
        {"RejectThreeShotsIsFine",
         [](const TempFolder& f) {
             // The three shots are identical, so even a limit as tight as half a spread must lead
             // to a normal master.
             return withOut(f, goodShots(f), {"--reject", "0.5"});
         },
         0, "", 0, "", true},
        {"NoOutputFolder",
         [](const TempFolder& f) {
             std::vector<std::string> args = withOut(f, goodShots(f));
             // The index is the place of the output path in withOut's list. The folder "nowhere"
             // is never made.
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
        // Green runs from 40000 to 40899 at most. Even 3 % brighter it stays near 42100, well
        // inside 16 bits, so no shot is clipped.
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
        // The means are taken from the stored pixels, not from the scale: converting to whole
        // numbers drops fractions, so the real ratio is slightly off the one in the table.
        double sum = 0;
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x)
                sum += spec.pixel(x, y, 1);
        means.push_back(sum / double(width * height));
        args.push_back(text(writeNumberedShot(folder.path(), k, spec)));
    }
    const double percent = (means[1] - means[0]) / means[0] * 100.0;
    char figure[32];
    // The sign is dropped from the figure, since the word "darker" or "brighter" carries it.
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

    // The new options go to the end, so args[4] below is still the second shot: "card", "--out"
    // and the output come first, then shot 1.
    args.push_back("--json");
    args.push_back("--overwrite");
    const CliRun jsonRun = runCli(args);
    ASSERT_EQ(jsonRun.code, 0) << jsonRun.err;
    // It starts as an empty array because a default JSON value is null, which would not equal the
    // empty list in the reply.
    json warnings = json::array();
    if (c.warned)
        warnings.push_back({{"code", "exposure"}, {"message", warning}, {"shot", 2}, {"file", args[4]}});
    // The whole reply is compared, so an extra field would fail too, such as a scale or a count of
    // rejected samples that nobody asked for.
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
    // A TIFF directory starts with a count of two bytes, here little-endian, followed by 12 bytes
    // per entry and a 4-byte offset of the next directory. With the directory at 8 and 10 entries,
    // that offset would lie at 8 + 2 + 120 = 130.
    const std::uint64_t entries = first[layout.ifdOffset] | first[layout.ifdOffset + 1] << 8;
    const std::uint64_t nextAt = layout.ifdOffset + 2 + 12 * entries;
    // TIFF wants a directory to begin at an even offset, so an odd length gets one byte of padding
    // before the position of the copy is taken.
    first.resize(first.size() + (first.size() & 1));
    const std::uint64_t page = first.size();
    first.insert(first.end(), first.begin() + std::ptrdiff_t(layout.ifdOffset),
                 first.begin() + std::ptrdiff_t(nextAt + 4));
    // The copy is the last directory, so its own link must be 0.
    putU32(first, page + 2 + 12 * entries, 0, true);
    // This links the first directory to the copy. Offsets in a TIFF count from the start of the
    // file, so the copied entries still point to the first image's strips and need no change.
    putU32(first, nextAt, std::uint32_t(page), true);
    writeBytes(folder / "pages.tif", first);
    // The second shot is the same image without the extra page, so the page in the master can come
    // from the first shot only.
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
    // The length must match before the tail is compared, as both ranges are walked to the end of
    // the master.
    ASSERT_EQ(written.size(), first.size());
    EXPECT_TRUE(std::equal(written.begin() + std::ptrdiff_t(page), written.end(),
                           first.begin() + std::ptrdiff_t(page)))
        << "the second directory is copied as it is";

    const CliRun jsonRun = runCli({"card", "--json", "--overwrite", "--out", master,
                                   text(folder / "pages.tif"), text(folder / "shot.tif")});
    ASSERT_EQ(jsonRun.code, 0) << jsonRun.err;
    // value() gives 0 when the field is missing, so a reply without it fails the comparison
    // instead of throwing.
    EXPECT_EQ(json::parse(jsonRun.out).value("otherImages", 0), 1);
}

} // namespace
} // namespace korvane::fixtures
