// korvane-cli check against a plain model written here from the formulas
// alone: each cell's sums over the pixels its edges take, in light through
// the profile's curve (each light times 2^40 rounded, as integers) or as
// codes, and the figures from those means. With --white the model reads the
// file equalize writes with the same options, so that check is held to
// measuring exactly what equalize would write. Also a card checked by itself,
// the limits at their edges, verdicts from a table of the test's own, the
// tables of limits that cannot be read, and each refusal's code.

#include "CliTestSupport.h"
#include "IccProfiles.h"

#include "base/Messages.h"
#include "base/UniformityKernels.h"
#include "equalize/Guidelines.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

namespace korvane::fixtures {
namespace {

namespace msg = korvane::msg;
using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

constexpr double kScale = 1099511627776.0; // 2^40

// A gamma curve as a curv tag stores it, in u8Fixed8: 563 / 256.
constexpr std::uint16_t kGamma = 563;
icc::Bytes gammaProfile() { return icc::rgbProfile(icc::curv({kGamma}), "Gamma test"); }

double gammaLight(std::uint32_t v, std::uint32_t top) {
    return std::pow(double(v) / double(top), double(kGamma) / 256.0);
}

// A shot of a uniform target under uneven light: green falls off from a spot
// right of the middle, red and blue follow it with a tint that drifts across
// the image, a little noise on top, and alpha all over the range, which is
// never measured.
std::uint32_t targetSample(std::int64_t x, std::int64_t y, int c, std::int64_t width, std::int64_t height,
                           int bits) {
    const double top = bits == 16 ? 65535.0 : 255.0;
    if (c == 3)
        return std::uint32_t((x * 37 + y * 11) % std::int64_t(top + 1));
    const double dx = (double(x) - 0.6 * double(width)) / double(width);
    const double dy = (double(y) - 0.45 * double(height)) / double(height);
    const double level = 0.92 - 0.5 * (dx * dx + dy * dy);
    const double tint = c == 0 ? 0.9 + 0.08 * double(x) / double(width) : c == 2 ? 0.85 - 0.1 * dy : 1.0;
    const auto hash = std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ std::uint32_t(c * 83492791);
    const double noise = double((hash * 2654435761u) >> 8 & 0xFF) / 255.0 * 0.02;
    return std::uint32_t(std::lround(level * tint * (1.0 - noise) * top));
}

TiffSpec
targetSpec(std::int64_t width, std::int64_t height, int bits, int samples, bool littleEndian = true,
           std::function<std::uint32_t(std::int64_t, std::int64_t, int, std::uint32_t)> change = {}) {
    return cliImageSpec(width, height, bits, samples, littleEndian,
                        [=](std::int64_t x, std::int64_t y, int c) {
                            const std::uint32_t v = targetSample(x, y, c, width, height, bits);
                            return change ? change(x, y, c, v) : v;
                        });
}

// ---- The grid and its figures, modelled ----------------------------------------

using Sample = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int c)>;

struct ModelGrid {
    int cells = 0;
    std::vector<std::array<double, 3>> means; // row after row
};

ModelGrid modelGrid(const Sample& sample, std::int64_t width, std::int64_t height, int bits, int cells,
                    bool inLight) {
    const std::uint32_t top = bits == 16 ? 65535u : 255u;
    ModelGrid grid{cells, {}};
    for (std::int64_t j = 0; j < cells; ++j)
        for (std::int64_t i = 0; i < cells; ++i) {
            std::array<std::int64_t, 3> sums{};
            std::int64_t count = 0;
            for (std::int64_t y = j * height / cells; y < (j + 1) * height / cells; ++y)
                for (std::int64_t x = i * width / cells; x < (i + 1) * width / cells; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        const std::uint32_t v = sample(x, y, c);
                        sums[std::size_t(c)] += inLight ? std::llround(gammaLight(v, top) * kScale) : v;
                    }
                    ++count;
                }
            std::array<double, 3> mean{};
            for (std::size_t c = 0; c < 3; ++c)
                mean[c] = double(sums[c]) / double(count) / (inLight ? kScale : double(top));
            grid.means.push_back(mean);
        }
    return grid;
}

struct ModelFigures {
    double nonUniformity = 0, deltaL = 0, darkestPercent = 0;
    std::optional<double> colourSpread;
    int darkestX = 0, darkestY = 0, brightestX = 0, brightestY = 0;
};

double lStar(double t) {
    const double d = 6.0 / 29.0;
    return 116.0 * (t > d * d * d ? std::pow(t, 1.0 / 3.0) : t / (3 * d * d) + 4.0 / 29.0) - 16.0;
}

ModelFigures modelFigures(const ModelGrid& grid) {
    ModelFigures f;
    std::size_t darkest = 0, brightest = 0;
    for (std::size_t k = 0; k < grid.means.size(); ++k) {
        if (grid.means[k][1] < grid.means[darkest][1])
            darkest = k;
        if (grid.means[k][1] > grid.means[brightest][1])
            brightest = k;
    }
    const double maxY = grid.means[brightest][1], minY = grid.means[darkest][1];
    f.nonUniformity = (maxY - minY) / maxY * 100;
    f.darkestX = int(darkest) % grid.cells;
    f.darkestY = int(darkest) / grid.cells;
    f.brightestX = int(brightest) % grid.cells;
    f.brightestY = int(brightest) / grid.cells;
    f.darkestPercent = 100 * minY / maxY;
    double lowest = 100;
    for (const auto& cell : grid.means)
        lowest = std::min(lowest, lStar(cell[1] / maxY));
    f.deltaL = 100 - lowest;
    double r = 0, b = 0;
    for (const auto& cell : grid.means) {
        r += cell[0] / cell[1];
        b += cell[2] / cell[1];
    }
    r /= double(grid.means.size());
    b /= double(grid.means.size());
    if (r != 0 && b != 0) {
        double spread = 0;
        for (const auto& cell : grid.means)
            spread =
                std::max({spread, std::abs(cell[0] / cell[1] / r - 1), std::abs(cell[2] / cell[1] / b - 1)});
        f.colourSpread = spread * 100;
    }
    return f;
}

void expectClose(double got, double want, const char* what) {
    EXPECT_NEAR(got, want, std::max(std::abs(want) * 1e-9, 1e-12)) << what;
}

// The JSON lines of a run's output.
std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> lines;
    for (const std::string& line : linesOf(out))
        lines.push_back(json::parse(line));
    return lines;
}

// A report line of an image against the model's grid and figures.
void expectAsModel(const json& o, const ModelGrid& grid, const ModelFigures& f) {
    ASSERT_TRUE(o.contains("nonUniformity")) << o.dump();
    EXPECT_EQ(o["grid"], grid.cells);
    expectClose(o["nonUniformity"], f.nonUniformity, "non-uniformity");
    expectClose(o["deltaL"], f.deltaL, "delta L*");
    if (f.colourSpread)
        expectClose(o["colourSpread"], *f.colourSpread, "colour spread");
    else
        EXPECT_TRUE(o["colourSpread"].is_null());
    EXPECT_EQ(o["darkest"]["x"], f.darkestX);
    EXPECT_EQ(o["darkest"]["y"], f.darkestY);
    expectClose(o["darkest"]["percent"], f.darkestPercent, "darkest percent");
    ASSERT_EQ(o["cells"].size(), std::size_t(grid.cells));
    for (int j = 0; j < grid.cells; ++j) {
        ASSERT_EQ(o["cells"][std::size_t(j)].size(), std::size_t(grid.cells));
        for (int i = 0; i < grid.cells; ++i)
            for (std::size_t c = 0; c < 3; ++c)
                expectClose(o["cells"][std::size_t(j)][std::size_t(i)][c],
                            grid.means[std::size_t(j * grid.cells + i)][c], "cell mean");
    }
    EXPECT_TRUE(o["verdicts"].is_array());
}

// ---- check against the model ------------------------------------------------------

struct GridCase {
    const char* name;
    std::int64_t width, height;
    int bits, samples;
    int cells = 0;         // --grid; 0: none given (11)
    bool embedded = false; // the image (and the card) embed the gamma profile
    bool assumed = false;  // --profile names it
    bool bigEndian = false;
    const char* white = nullptr; // the correction's options after --white; nullptr: no card
};

void PrintTo(const GridCase& c, std::ostream* out) { *out << c.name; }

class CheckGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(CheckGrid, CellsAndFiguresAsTheModel) {
    const GridCase& c = GetParam();
    TempFolder folder;
    TiffSpec image = targetSpec(c.width, c.height, c.bits, c.samples, !c.bigEndian);
    TiffSpec card = cardSpec(c.width, c.height, c.bits, c.samples);
    if (c.embedded)
        image.iccProfile = card.iccProfile = gammaProfile();
    writeTiff(folder / "image.tif", image);
    writeTiff(folder / "card.tif", card);
    std::vector<std::string> options;
    if (c.cells > 0)
        options.insert(options.end(), {"--grid", std::to_string(c.cells)});
    if (c.assumed) {
        writeBytes(folder / "assumed.icc", gammaProfile());
        options.insert(options.end(), {"--profile", text(folder / "assumed.icc")});
    }
    const bool inLight = c.embedded || c.assumed;
    Sample sample = [&](std::int64_t x, std::int64_t y, int ch) { return image.pixel(x, y, ch); };
    DecodedImage written;
    if (c.white) {
        // What equalize writes with the same options is what check measures.
        std::vector<std::string> correction = {"-w", text(folder / "card.tif")};
        std::istringstream words(c.white);
        for (std::string word; words >> word;)
            correction.push_back(word);
        std::vector<std::string> equalize = {"equalize", "-o", text(folder / "out")};
        equalize.insert(equalize.end(), correction.begin(), correction.end());
        // equalize takes --profile in light only; check measures through it however it corrects.
        if (c.assumed && std::string(c.white).find("--linear") != std::string::npos)
            equalize.insert(equalize.end(), {"--profile", text(folder / "assumed.icc")});
        equalize.push_back(text(folder / "image.tif"));
        const CliRun corrected = runCli(equalize);
        ASSERT_EQ(corrected.code, 0) << corrected.err;
        written = readIndependently(folder / "out" / "image_eq.tif");
        sample = [&](std::int64_t x, std::int64_t y, int ch) { return written.at(x, y, ch); };
        options.insert(options.end(), correction.begin(), correction.end());
    }
    std::vector<std::string> args = {"check", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(text(folder / "image.tif"));
    const CliRun run = runCli(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<json> lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    const json& o = lines[0];
    const ModelGrid grid = modelGrid(sample, c.width, c.height, c.bits, c.cells > 0 ? c.cells : 11, inLight);
    expectAsModel(o, grid, modelFigures(grid));
    EXPECT_EQ(o["file"], text(folder / "image.tif"));
    EXPECT_EQ(o["light"], inLight ? "profile" : "code values");
    if (c.white)
        EXPECT_EQ(o["corrected"], text(folder / "card.tif"));
    else
        EXPECT_TRUE(o["corrected"].is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Check, CheckGrid,
    ::testing::Values(GridCase{"Grid3_8bit", 30, 24, 8, 3, 3},
                      GridCase{"DefaultGrid_16bit_SidesNotDivisible", 40, 29, 16, 3},
                      GridCase{"Grid64_16bitRgba", 70, 66, 16, 4, 64},
                      GridCase{"EmbeddedProfile_8bitRgba", 37, 31, 8, 4, 5, true},
                      GridCase{"AssumedProfile_16bitBigEndian", 33, 27, 16, 3, 7, false, true, true},
                      GridCase{"White_16bit", 40, 30, 16, 3, 0, false, false, false, ""},
                      GridCase{"WhiteColour_8bitRgba", 40, 30, 8, 4, 6, false, false, false, "--colour"},
                      GridCase{"WhiteSmoothAmount_AssumedProfile_8bit", 40, 30, 8, 3, 5, false, true, false,
                               "--smooth 3 --amount 60"},
                      GridCase{"WhiteLinear_EmbeddedProfile_16bitBigEndian", 40, 30, 16, 3, 4, true, false,
                               true, "--linear"},
                      GridCase{"WhiteLinearColourSmooth_EmbeddedProfile_16bitRgba", 41, 33, 16, 4, 9, true,
                               false, false, "--linear --colour --smooth 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A card checked against itself at amount 100 without smoothing comes out
// flat but for the truncation of each corrected sample: below 1 / 10000 of
// any of its levels.
TEST(Check, ACardByItselfIsFlat) {
    TempFolder folder;
    // Green from 20000 to 60000, red and blue tinted apart from it; no zeros.
    TiffSpec card = cliImageSpec(60, 45, 16, 3, true, [](std::int64_t x, std::int64_t y, int c) {
        const double dx = (double(x) - 35.0) / 60.0, dy = (double(y) - 20.0) / 45.0;
        const double level = 60000.0 - 110000.0 * (dx * dx + dy * dy);
        const double tint = c == 0 ? 0.8 + 0.003 * double(x) : c == 2 ? 0.7 + 0.004 * double(y) : 1.0;
        return std::uint32_t(std::max(20000.0, level) * tint) + std::uint32_t(x * y % 7);
    });
    writeTiff(folder / "card.tif", card);
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "--colour" : "plain");
        std::vector<std::string> args = {"check",    "--json", "--white",  text(folder / "card.tif"),
                                         "--amount", "100",    "--smooth", "0"};
        if (colour)
            args.push_back("--colour");
        args.push_back(text(folder / "card.tif"));
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const json o = json::parse(run.out);
        EXPECT_LT(double(o["nonUniformity"]), 0.01);
        if (colour)
            EXPECT_LT(double(o["colourSpread"]), 0.01);
        else
            EXPECT_GT(double(o["colourSpread"]), 1.0) << "the card's tint stays without --colour";
    }
}

// ---- Limits and verdicts ----------------------------------------------------------

std::string exact(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

class CheckLimits : public ::testing::Test {
protected:
    CheckLimits() {
        writeTiff(mFolder / "image.tif", targetSpec(40, 30, 16, 3));
        // Without red: no colour spread to judge.
        writeTiff(mFolder / "nored.tif",
                  targetSpec(40, 30, 16, 3, true, [](std::int64_t, std::int64_t, int c, std::uint32_t v) {
                      return c == 0 ? 0u : v;
                  }));
        const CliRun run = runCli({"check", "--json", image()});
        const json o = json::parse(run.out);
        mNonUniformity = o["nonUniformity"];
        mDeltaL = o["deltaL"];
    }
    std::string image() const { return text(mFolder / "image.tif"); }

    TempFolder mFolder;
    double mNonUniformity = 0, mDeltaL = 0;
};

// A figure equal to its limit meets it; the next double below the figure
// fails the image, which keeps its figures.
TEST_F(CheckLimits, AFigureAtItsLimitMeetsItAndJustAboveFails) {
    const double nu = mNonUniformity, dl = mDeltaL;
    const double below = std::nextafter(nu, 0.0), belowL = std::nextafter(dl, 0.0);
    const struct {
        const char* name;
        std::vector<std::string> limits;
        int code;
        std::string message; // on stderr after the name, for a failure
    } cases[] = {
        {"non-uniformity at its limit", {"--max-nonuniformity", exact(nu)}, 0, ""},
        {"non-uniformity above",
         {"--max-nonuniformity", exact(below)},
         1,
         msg::nonUniformityAbove(nu, below)},
        {"delta L* at its limit", {"--max-delta-l", exact(dl)}, 0, ""},
        {"delta L* above", {"--max-delta-l", exact(belowL)}, 1, msg::deltaLAbove(dl, belowL)},
        {"both above",
         {"--max-nonuniformity", exact(below), "--max-delta-l", exact(belowL)},
         1,
         msg::nonUniformityAbove(nu, below) + " " + msg::deltaLAbove(dl, belowL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"check", "--json"};
        args.insert(args.end(), c.limits.begin(), c.limits.end());
        args.push_back(image());
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        const json o = json::parse(run.out);
        EXPECT_EQ(double(o["nonUniformity"]), nu);
        if (c.code == 0) {
            EXPECT_FALSE(o.contains("code"));
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(o["code"], "too-uneven");
            EXPECT_EQ(o["error"], c.message);
            EXPECT_EQ(run.err, "korvane-cli: " + image() + ": " + c.message + "\n");
        }
    }
}

// Verdicts come from the table's rows in their order: strict rows want the
// figure below the limit, others allow it equal; a figure the image lacks
// has no verdict either way.
TEST_F(CheckLimits, VerdictsFromATableOfLimits) {
    const std::string table = "# The test's own limits.\n"
                              "guideline\tedition\tlevel\tsource\tfigure\tlimit\tstrict\n"
                              "\n"
                              "Test\t1\tstrict\ttable 1\tnon-uniformity\t" +
                              exact(mNonUniformity) +
                              "\tyes\n"
                              "Test\t1\tlenient\ttable 1\tnon-uniformity\t" +
                              exact(mNonUniformity) +
                              "\tno\r\n"
                              "Test\t1\tlightness\tp. 2\tdelta-l\t" +
                              exact(std::nextafter(mDeltaL, 0.0)) +
                              "\tno\n"
                              "Other\t2\tcolour\tp. 3\tcolour-spread\t50\tno\n";
    writeBytes(mFolder / "limits.tsv", std::vector<std::uint8_t>(table.begin(), table.end()));
    const CliRun run = runCli(
        {"check", "--json", "--limits", text(mFolder / "limits.tsv"), image(), text(mFolder / "nored.tif")});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<json> lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    const json& v = lines[0]["verdicts"];
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0], json({{"guideline", "Test"},
                          {"edition", "1"},
                          {"level", "strict"},
                          {"source", "table 1"},
                          {"figure", "non-uniformity"},
                          {"limit", mNonUniformity},
                          {"strict", true},
                          {"value", mNonUniformity},
                          {"met", false}}));
    EXPECT_EQ(v[1]["met"], true);
    EXPECT_EQ(v[2]["figure"], "delta-l");
    EXPECT_EQ(v[2]["met"], false);
    EXPECT_EQ(v[3]["met"], true);
    EXPECT_TRUE(lines[1]["colourSpread"].is_null());
    EXPECT_TRUE(lines[1]["verdicts"][3]["value"].is_null());
    EXPECT_TRUE(lines[1]["verdicts"][3]["met"].is_null());

    const CliRun textRun =
        runCli({"check", "--limits", text(mFolder / "limits.tsv"), text(mFolder / "nored.tif")});
    ASSERT_EQ(textRun.code, 0);
    const std::vector<std::string> report = linesOf(textRun.out);
    EXPECT_NE(std::find(report.begin(), report.end(), "Colour spread: none (no red or no blue to compare)"),
              report.end())
        << textRun.out;
    EXPECT_NE(std::find(report.begin(), report.end(),
                        "Guideline: Other 2, colour (p. 3): colour spread at most 50 %: cannot tell"),
              report.end())
        << textRun.out;
}

// The text report of one image: every figure in its words.
TEST_F(CheckLimits, TextReport) {
    const json o = json::parse(runCli({"check", "--json", "--grid", "5", image()}).out);
    const CliRun run = runCli({"check", "--grid", "5", "--max-delta-l", "100", image()});
    ASSERT_EQ(run.code, 0) << run.err;
    char nu[64], dl[64], spread[64], percent[64];
    std::snprintf(nu, sizeof nu, "%.2f", double(o["nonUniformity"]));
    std::snprintf(dl, sizeof dl, "%.2f", double(o["deltaL"]));
    std::snprintf(spread, sizeof spread, "%.2f", double(o["colourSpread"]));
    std::snprintf(percent, sizeof percent, "%.2f", double(o["darkest"]["percent"]));
    // The brightest cell, the first of the largest green in row order.
    int bx = 0, by = 0;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i)
            if (double(o["cells"][std::size_t(j)][std::size_t(i)][1]) >
                double(o["cells"][std::size_t(by)][std::size_t(bx)][1])) {
                bx = i;
                by = j;
            }
    EXPECT_EQ(run.out, image() + "\nGrid: 5 x 5 cells, code values (no profile)\nNon-uniformity: " + nu +
                           " %\nDelta L*: " + dl + "\nColour spread: " + spread + " %\nBrightest cell: x " +
                           std::to_string(bx) + ", y " + std::to_string(by) + "\nDarkest cell: x " +
                           std::to_string(int(o["darkest"]["x"])) + ", y " +
                           std::to_string(int(o["darkest"]["y"])) + ", " + percent +
                           " % of the brightest\nLimit: delta L* at most 100: met\n");
}

// ---- Refusals -----------------------------------------------------------------------

// An image that cannot be measured is reported with its code and exit 1,
// and the images after it are measured still; a card, a profile or a table
// that cannot be used stops the command with exit 2.
TEST(Check, RefusalsAndTheirCodes) {
    TempFolder folder;
    const auto path = [&](const char* name) { return text(folder / name); };
    writeTiff(folder / "good.tif", targetSpec(40, 30, 8, 3));
    writeTiff(folder / "card.tif", cardSpec(40, 30, 8));
    writeTiff(folder / "narrow.tif", targetSpec(10, 30, 8, 3));
    writeTiff(folder / "low.tif", targetSpec(40, 2, 8, 3));
    writeTiff(folder / "small.tif", targetSpec(20, 15, 8, 3));
    // Cell (1, 0) of an 11-cell grid over 40 x 30 pixels: columns 3 to 6, rows 0 and 1.
    writeTiff(folder / "hole.tif",
              targetSpec(40, 30, 8, 3, true, [](std::int64_t x, std::int64_t y, int c, std::uint32_t v) {
                  return c == 1 && x >= 3 && x <= 6 && y <= 1 ? 0u : v;
              }));
    TiffSpec falling = targetSpec(40, 30, 8, 3);
    falling.iccProfile = icc::rgbProfile(icc::curv({0, 40000, 30000, 65535}));
    writeTiff(folder / "falling.tif", falling);
    TiffSpec profiled = cardSpec(40, 30, 8);
    profiled.iccProfile = gammaProfile();
    writeTiff(folder / "profiled.tif", profiled);
    const std::string broken =
        "guideline\tedition\tlevel\tsource\tfigure\tlimit\tstrict\nA\t1\tx\ty\tsharpness\t2\tno\n";
    writeBytes(folder / "broken.tsv", std::vector<std::uint8_t>(broken.begin(), broken.end()));

    const struct {
        const char* name;
        std::vector<std::string> args; // after check --json, before good.tif
        const char* code;              // of the first line
        int exit;
        bool thenGood = true; // good.tif follows
    } cases[] = {
        {"narrower than the grid", {path("narrow.tif")}, "grid-too-fine", 1},
        {"lower than the grid", {"--grid", "3", path("low.tif")}, "grid-too-fine", 1},
        {"a cell without green", {path("hole.tif")}, "cannot-measure", 1},
        {"no such image", {path("missing.tif")}, "not-found", 1},
        {"another size than the card", {"--white", path("card.tif"), path("small.tif")}, "size-mismatch", 1},
        {"a curve that falls", {path("falling.tif")}, "profile-unsupported", 1},
        {"in light without a profile",
         {"--white", path("profiled.tif"), "--linear", path("card.tif"), path("profiled.tif")},
         "no-profile",
         1,
         false},
        {"no such card", {"--white", path("missing.tif")}, "not-found", 2},
        {"no such profile", {"--profile", path("missing.icc")}, "not-found", 2},
        {"a table that cannot be read", {"--limits", path("broken.tsv")}, "limits-table", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"check", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.thenGood)
            args.push_back(path("good.tif"));
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, c.exit) << run.err;
        const std::vector<json> lines = jsonLines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0]["code"], c.code) << lines[0].dump();
        ASSERT_FALSE(linesOf(run.err).empty());
        EXPECT_EQ(linesOf(run.err).front(), "korvane-cli: " + lines[0]["file"].get<std::string>() + ": " +
                                                lines[0]["error"].get<std::string>());
        // The run goes on past an image, and stops at what all images need.
        ASSERT_EQ(lines.size(), c.exit == 1 ? 2u : 1u) << run.out;
        if (c.exit == 1) {
            EXPECT_TRUE(lines[1].contains("nonUniformity")) << lines[1].dump();
        }
    }
}

// The options of a correction need a card, and the grid its range: usage
// errors in Korvane's words.
TEST(Check, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        std::string first; // the first line on stderr
    } cases[] = {
        {{"--colour", "a.tif"}, "korvane-cli: --colour needs --white"},
        {{"--smooth", "2", "a.tif"}, "korvane-cli: --smooth needs --white"},
        {{"--linear", "a.tif"}, "korvane-cli: --linear needs --white"},
        {{"--amount", "50", "a.tif"}, "korvane-cli: --amount needs --white"},
        {{"--grid", "2", "a.tif"}, "korvane-cli: --grid needs a whole number from 3 to 64, not \"2\""},
        {{"--grid", "65", "a.tif"}, "korvane-cli: --grid needs a whole number from 3 to 64, not \"65\""},
        {{"--max-delta-l", "-1", "a.tif"},
         "korvane-cli: --max-delta-l needs a number of 0 or more, not \"-1\""},
        {{"--max-nonuniformity", "x", "a.tif"},
         "korvane-cli: --max-nonuniformity needs a percentage of 0 or more, not \"x\""},
        {{}, "korvane-cli: check needs at least one IMAGE"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, 2);
        ASSERT_FALSE(linesOf(run.err).empty());
        EXPECT_EQ(linesOf(run.err).front(), c.first);
    }
}

// ---- The parts underneath ------------------------------------------------------------

// Tables of limits that cannot be read, each refused with the line at fault.
TEST(Check, TablesOfLimitsThatCannotBeRead) {
    const std::string header = "guideline\tedition\tlevel\tsource\tfigure\tlimit\tstrict\n";
    const struct {
        const char* name;
        std::string table;
        std::string message; // empty: read
        std::size_t rows = 0;
    } cases[] = {
        {"header alone, comments and blanks", "# c\n\n" + header + "  # more\n", ""},
        {"rows, a line end of CRLF",
         header + "A\t1\tl\ts\tdelta-l\t2.5\tyes\r\nB\t\t\t\tcolour-spread\t0\tno", "", 2},
        {"no header", "# nothing\n", msg::guidelinesLine(1, msg::kLimitsNoHeader)},
        {"another header", "guideline\tlimit\n", msg::guidelinesLine(1, msg::kLimitsHeader)},
        {"a field short", header + "A\t1\tl\ts\tdelta-l\t2\n",
         msg::guidelinesLine(2, msg::limitsFields(6, 7))},
        {"no guideline", header + "\t1\tl\ts\tdelta-l\t2\tno\n",
         msg::guidelinesLine(2, msg::kLimitsNoGuideline)},
        {"an unknown figure", header + "A\t1\tl\ts\tsharpness\t2\tno\n",
         msg::guidelinesLine(
             2, msg::limitsField("figure", "sharpness", "non-uniformity, delta-l or colour-spread"))},
        {"a negative limit", header + "A\t1\tl\ts\tdelta-l\t-2\tno\n",
         msg::guidelinesLine(2, msg::limitsField("limit", "-2", "a number of 0 or more"))},
        {"a limit that is no number", header + "A\t1\tl\ts\tdelta-l\tnan\tno\n",
         msg::guidelinesLine(2, msg::limitsField("limit", "nan", "a number of 0 or more"))},
        {"strict neither yes nor no", header + "A\t1\tl\ts\tdelta-l\t2\ttrue\n",
         msg::guidelinesLine(2, msg::limitsField("strict", "true", "yes or no"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GuidelineLimit> limits;
        const Problem problem = parseGuidelines(c.table, limits);
        if (c.message.empty()) {
            EXPECT_FALSE(problem) << problem.message;
            EXPECT_EQ(limits.size(), c.rows);
        } else {
            EXPECT_EQ(problem.code, ProblemCode::LimitsTable);
            EXPECT_EQ(problem.message, c.message);
            EXPECT_TRUE(limits.empty());
        }
    }
    // The table the program carries reads.
    std::vector<GuidelineLimit> builtIn;
    EXPECT_FALSE(parseGuidelines(builtInGuidelines(), builtIn));
}

// Sums carry past 64 bits, as a large cell's sums of light do.
TEST(Check, WideSumsCarry) {
    WideSum sum;
    const std::uint64_t half = std::uint64_t(1) << 63;
    sum.add(half);
    EXPECT_EQ(sum.value(), 9223372036854775808.0);
    sum.add(half);
    sum.add(half);
    sum.add(5);
    EXPECT_EQ(sum.high, 1u);
    EXPECT_EQ(sum.low, half + 5);
    EXPECT_EQ(sum.value(), 1.5 * 18446744073709551616.0);
}

} // namespace
} // namespace korvane::fixtures
