#pragma once

// Shared by the korvane-cli tests: on top of the common test support, fixture
// images whose pixels come from plain functions, a model of the correction
// computed from those functions, the check of an equalized file, the tone
// curves and sums of light that the models in light share, the correction
// above a black and held to a largest gain in codes and in light, master
// cards, and the lit card, dark frame and subjects of the tests of the black.

#include "Cli.h"
#include "IccProfiles.h"
#include "TestSupport.h"
#include "TiffWriter.h"
#include "WindowModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::fixtures {

namespace fs = std::filesystem;

// Names of everything in a folder, sorted; empty when the folder is missing.
inline std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> result;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return result;
    for (const auto& entry : fs::directory_iterator(folder))
        result.push_back(entry.path().filename().string());
    std::sort(result.begin(), result.end());
    return result;
}

// Unfinished outputs are named ".korvane-XXXXXX.part".
inline bool hasTemporary(const fs::path& folder) {
    for (const std::string& name : namesIn(folder))
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0)
            return true;
    return false;
}

// Splits text into its lines, without the line ends.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What a run of korvane-cli in-process printed and returned.
struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

inline CliRun runCli(const std::vector<std::string>& args, bool showProgress = false) {
    std::ostringstream out, err;
    const int code = korvane::cli::run(args, out, err, showProgress);
    return {code, out.str(), err.str()};
}

// The lines of a run's error stream that warn.
inline std::vector<std::string> warningsOf(const std::string& err) {
    std::vector<std::string> warnings;
    for (const std::string& line : linesOf(err))
        if (line.rfind("Warning: ", 0) == 0)
            warnings.push_back(line);
    return warnings;
}

// A number as an option takes it: 1.5, 70, 1000.
inline std::string numberText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Adds the options that smooth the card over a radius (none for 0) and
// correct its colour.
inline void addCardOptions(std::vector<std::string>& options, int radius, bool colour = false) {
    if (radius > 0)
        options.insert(options.end(), {"--smooth", std::to_string(radius)});
    if (colour)
        options.push_back("--colour");
}

// analyze of a card, with --json or as text, the options and then those
// added in their order.
inline CliRun runAnalyze(const fs::path& card, bool asJson, const std::vector<std::string>& options,
                         const std::vector<std::string>& added = {}) {
    std::vector<std::string> args = {"analyze"};
    if (asJson)
        args.push_back("--json");
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), added.begin(), added.end());
    args.push_back(card.string());
    return runCli(args);
}

// The largest code of a sample of 8 or 16 bits.
inline std::uint32_t topOf(int bits) { return bits == 16 ? 65535u : 255u; }

// The codes at the ends of the range that every subject holds, at the first
// three places of its pattern: 0, the top and the code below it.
inline std::uint32_t rangeEnd(std::int64_t place, std::uint32_t top) {
    return place == 0 ? 0 : place == 1 ? top : top - 1;
}

// ---- Fixture images -----------------------------------------------------------

using PixelFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int channel)>;

// A white card: green falls off from the middle like a lit card, red, blue
// and alpha sit at the top value so that a scan of the wrong sample shows.
inline std::uint32_t cardPixel(std::int64_t x, std::int64_t y, int channel, int bits) {
    const std::uint32_t top = topOf(bits);
    if (channel != 1)
        return top;
    const std::uint32_t level8 = 120u + std::uint32_t((x * 17 + y * 29) % 130); // 120 .. 249
    return bits == 16 ? level8 * 257u + std::uint32_t((x * y) % 200) : level8;
}

// A subject: every channel differs, values reach the top so that clipping happens.
inline std::uint32_t subjectPixel(std::int64_t x, std::int64_t y, int channel, int bits) {
    const std::uint32_t level8 = std::uint32_t((x * 37 + y * 11 + channel * 53 + 5) % 256);
    if (bits == 8)
        return level8;
    return (level8 * 257u + std::uint32_t(x * 7 + channel)) % 65536u;
}

// An image as the command-line tests make them: an alpha sample is marked
// unassociated, as photographs carry it.
inline TiffSpec cliImageSpec(std::int64_t width, std::int64_t height, int bits, int samples,
                             bool littleEndian, PixelFn pixel) {
    TiffSpec spec =
        korvane::fixtures::imageSpec(width, height, bits, samples, littleEndian, std::move(pixel));
    if (samples == 4)
        spec.extraTags.push_back({338, korvane::fixtures::TagType::Short, {2}}); // unassociated alpha
    return spec;
}

inline TiffSpec cardSpec(std::int64_t width, std::int64_t height, int bits, int samples = 3,
                         bool littleEndian = true) {
    return cliImageSpec(width, height, bits, samples, littleEndian,
                        [bits](std::int64_t x, std::int64_t y, int c) { return cardPixel(x, y, c, bits); });
}

inline TiffSpec subjectSpec(std::int64_t width, std::int64_t height, int bits, int samples = 3,
                            bool littleEndian = true) {
    return cliImageSpec(
        width, height, bits, samples, littleEndian,
        [bits](std::int64_t x, std::int64_t y, int c) { return subjectPixel(x, y, c, bits); });
}

// A card and a subject of its size in a private folder, with room for an
// output folder beside them.
class CardAndSubject : public ::testing::Test {
protected:
    CardAndSubject(std::int64_t width, std::int64_t height, int bits)
        : mCard(cardSpec(width, height, bits)), mSubject(subjectSpec(width, height, bits)) {
        writeTiff(mFolder / "card.tif", mCard);
        writeTiff(mFolder / "subject.tif", mSubject);
    }

    fs::path out() const { return mFolder / "out"; }

    TempFolder mFolder;
    TiffSpec mCard;
    TiffSpec mSubject;
};

// ---- The correction, modelled plainly -------------------------------------------

// The factor that lifts a card level w to the target: never below 1, and
// where the card has no level under a positive target, the most there is.
inline double factorOf(double w, double target, double most) {
    return w == 0.0 ? (target > 0.0 ? most : 1.0) : std::max(target / w, 1.0);
}

// The target between a card's least and largest level at an amount in
// percent, in the order of the correction's operations.
inline double targetAt(double min, double max, double percent) {
    const double amount = percent / 100.0;
    const double difference = max - min;
    const double product = difference * amount;
    return min + product;
}

// The corrected value of one colour sample v of a subject whose top value is
// top, under a white card level w (its green sample, or a smoothed card's
// window mean) and the target level.
inline std::uint32_t modelSample(std::uint32_t v, double w, double target, std::uint32_t top) {
    if (w == 0.0) {
        if (target == 0)
            return v;
        return v == 0 ? 0 : top;
    }
    const double f = std::max(target / w, 1.0);
    return std::uint32_t(std::min(f * double(v), double(top)));
}

// The target for a card given by its spec and an amount in percent.
inline double modelTarget(const TiffSpec& card, double percent) {
    std::uint32_t lo = ~0u, hi = 0;
    for (std::int64_t y = 0; y < card.height; ++y)
        for (std::int64_t x = 0; x < card.width; ++x) {
            const std::uint32_t g = card.pixel(x, y, 1);
            lo = std::min(lo, g);
            hi = std::max(hi, g);
        }
    return targetAt(double(lo), double(hi), percent);
}

// What the report tells of a subject corrected against a card: the largest
// factor over the pixels (a card green of 0 under a positive target counts as
// 65536, the most any sample can use) and the colour samples that reached the
// top from below it.
struct ModelFigures {
    double lift = 1.0;
    std::uint64_t clipped = 0;
    std::uint64_t samples = 0;
};

inline ModelFigures modelFigures(const TiffSpec& subject, const TiffSpec& card, double percent) {
    const double target = modelTarget(card, percent);
    const std::uint32_t top = topOf(subject.bits);
    ModelFigures figures;
    for (std::int64_t y = 0; y < subject.height; ++y)
        for (std::int64_t x = 0; x < subject.width; ++x) {
            const std::uint32_t w = card.pixel(x, y, 1);
            const double f = factorOf(double(w), target, 65536.0);
            figures.lift = std::max(figures.lift, f);
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t v = subject.pixel(x, y, c);
                figures.clipped += v < top && modelSample(v, w, target, top) == top;
                ++figures.samples;
            }
        }
    return figures;
}

// How a written subject's line ends: " — lifted up to × 1.52, 0.3 % of
// samples clipped".
inline std::string liftText(const ModelFigures& figures) {
    char lift[64], share[64];
    std::snprintf(lift, sizeof lift, "%.2f", figures.lift);
    const double percent = double(figures.clipped) * 100.0 / double(figures.samples);
    std::snprintf(share, sizeof share, "%.1f %%", percent);
    std::string clipped = share;
    if (figures.clipped == figures.samples)
        clipped = "100 %";
    else if (percent < 0.05)
        clipped = "< 0.1 %";
    else if (percent >= 99.95)
        clipped = "> 99.9 %";
    if (figures.clipped == 0)
        return std::string(" — lifted up to × ") + lift + ", no samples clipped";
    return std::string(" — lifted up to × ") + lift + ", " + clipped + " of samples clipped";
}

inline std::string liftText(const TiffSpec& subject, const TiffSpec& card, double percent) {
    return liftText(modelFigures(subject, card, percent));
}

// Checks an equalized file: its pixels as the independent reader reads them
// against the model, under the card level that cardLevel gives each pixel and
// the target, and every byte outside the pixel strips against the subject.
inline void expectEqualizedBy(const fs::path& output, const fs::path& subjectFile, const TiffSpec& subject,
                              const std::function<double(std::int64_t x, std::int64_t y)>& cardLevel,
                              double target) {
    SCOPED_TRACE("output " + output.string());
    ASSERT_TRUE(fs::is_regular_file(output));
    const DecodedImage image = readIndependently(output);
    ASSERT_EQ(image.width, std::uint32_t(subject.width));
    ASSERT_EQ(image.height, std::uint32_t(subject.height));
    ASSERT_EQ(image.bits, subject.bits);
    ASSERT_EQ(image.samples, subject.samples);
    ASSERT_EQ(image.values.size(), std::size_t(subject.width * subject.height * subject.samples));

    const std::uint32_t top = topOf(subject.bits);
    int mismatches = 0;
    for (std::int64_t y = 0; y < subject.height && mismatches < 5; ++y)
        for (std::int64_t x = 0; x < subject.width && mismatches < 5; ++x)
            for (int c = 0; c < subject.samples; ++c) {
                const std::uint32_t v = subject.pixel(x, y, c);
                const double w = cardLevel(x, y);
                const std::uint32_t expected = c == 3 ? v : modelSample(v, w, target, top);
                if (image.at(x, y, c) != expected) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                                  << image.at(x, y, c) << ", expected " << expected << " (subject " << v
                                  << ", card level " << w << ", target " << target << ")";
                    ++mismatches;
                }
            }

    const korvane::fixtures::TiffLayout layout = korvane::fixtures::layoutOf(subject);
    const std::vector<std::uint8_t> in = readBytes(subjectFile);
    const std::vector<std::uint8_t> out = readBytes(output);
    ASSERT_EQ(out.size(), in.size());
    const auto stripBegin = std::ptrdiff_t(layout.stripOffset);
    const auto stripEnd = std::ptrdiff_t(layout.stripOffset + layout.stripBytes);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + stripBegin, out.begin())) << "bytes before the strip";
    EXPECT_TRUE(std::equal(in.begin() + stripEnd, in.end(), out.begin() + stripEnd))
        << "bytes after the strip";
}

// The same for a card given by its spec, at an amount in percent.
inline void expectEqualized(const fs::path& output, const fs::path& subjectFile, const TiffSpec& subject,
                            const TiffSpec& card, double percent) {
    expectEqualizedBy(
        output, subjectFile, subject,
        [&](std::int64_t x, std::int64_t y) { return double(card.pixel(x, y, 1)); },
        modelTarget(card, percent));
}

// ---- Light, modelled ----------------------------------------------------------

// One channel's curve: what its tag holds, and its light by the tag's formula.
struct Curve {
    enum class Kind { Identity, Gamma, Table, Srgb };
    Kind kind = Kind::Identity;
    std::uint16_t gamma = 0;          // Gamma: u8Fixed8
    std::vector<std::uint16_t> table; // Table
    std::string describe;             // as the report names it

    icc::Bytes bytes() const {
        switch (kind) {
        case Kind::Identity:
            return icc::curv({});
        case Kind::Gamma:
            return icc::curv({gamma});
        case Kind::Table:
            return icc::curv(table);
        case Kind::Srgb:
            break;
        }
        return icc::para(3, icc::kSrgb);
    }

    // The light of code v of a sample whose largest code is top, in [0, 1].
    double decode(std::uint32_t v, std::uint32_t top) const {
        const double x = double(v) / double(top);
        double y = x;
        if (kind == Kind::Gamma) {
            y = std::pow(x, double(gamma) / 256.0);
        } else if (kind == Kind::Table) {
            const std::size_t n = table.size();
            const double p = x * double(n - 1);
            const std::size_t i = std::min(std::size_t(std::floor(p)), n - 2);
            y = (double(table[i]) + (p - double(i)) * (double(table[i + 1]) - double(table[i]))) / 65535.0;
        } else if (kind == Kind::Srgb) {
            // Y = (aX + b)^g for X >= d, else cX, with the parameters the
            // s15Fixed16 numbers hold.
            const double g = icc::fixed(icc::kSrgb[0]), a = icc::fixed(icc::kSrgb[1]),
                         b = icc::fixed(icc::kSrgb[2]), c = icc::fixed(icc::kSrgb[3]),
                         d = icc::fixed(icc::kSrgb[4]);
            y = x >= d ? std::pow(std::max(a * x + b, 0.0), g) : c * x;
        }
        return std::clamp(y, 0.0, 1.0);
    }
};

// The curves the tests embed most: sRGB's parametric curve, a gamma of 2.199
// in one entry, and a table of L* in 4096.
inline const Curve kSrgb{Curve::Kind::Srgb, 0, {}, "parametric type 3"};
inline const Curve kGamma{Curve::Kind::Gamma, 563, {}, "gamma 2.199"};
inline const Curve kLStar{Curve::Kind::Table, 0, icc::lStarTable(), "table of 4096 entries"};

// Each code's light of one channel at one depth.
using Lights = std::vector<double>;

inline Lights lightsOf(const Curve& curve, std::uint32_t top) {
    Lights lights(std::size_t(top) + 1);
    for (std::uint32_t v = 0; v <= top; ++v)
        lights[v] = curve.decode(v, top);
    return lights;
}

// The code whose light is nearest y, the lowest on a tie: every code tried.
inline std::uint32_t nearestCode(const Lights& lights, double y) {
    std::uint32_t best = 0;
    double distance = std::abs(lights[0] - y);
    for (std::uint32_t v = 1; v < lights.size(); ++v) {
        const double d = std::abs(lights[v] - y);
        if (d < distance) {
            best = v;
            distance = d;
        }
    }
    return best;
}

inline constexpr double kLightScale = 1099511627776.0; // 2^40

// A plane of doubles, one a pixel.
struct Plane {
    Plane(std::int64_t w = 0, std::int64_t h = 0) : width(w), height(h), values(std::size_t(w * h)) {}
    std::int64_t width, height;
    std::vector<double> values;
    double& at(std::int64_t x, std::int64_t y) { return values[std::size_t(y * width + x)]; }
    double at(std::int64_t x, std::int64_t y) const { return values[std::size_t(y * width + x)]; }
};

// The mean light of a square of radius r around (x, y), cut off at the edges:
// the integer sum of each light times 2^40, over the count, over 2^40.
inline double meanInLight(const Plane& light, std::int64_t x, std::int64_t y, std::int64_t r) {
    std::int64_t sum = 0, count = 0;
    for (std::int64_t j = std::max<std::int64_t>(0, y - r); j <= std::min(light.height - 1, y + r); ++j)
        for (std::int64_t i = std::max<std::int64_t>(0, x - r); i <= std::min(light.width - 1, x + r); ++i) {
            sum += std::llround(light.at(i, j) * kLightScale);
            ++count;
        }
    return double(sum) / double(count) / kLightScale;
}

// Each pixel's mean light of the square of radius r around it; the light
// itself for a radius of 0.
inline Plane meansInLight(const Plane& light, std::int64_t r) {
    if (r == 0)
        return light;
    Plane means(light.width, light.height);
    for (std::int64_t y = 0; y < light.height; ++y)
        for (std::int64_t x = 0; x < light.width; ++x)
            means.at(x, y) = meanInLight(light, x, y, r);
    return means;
}

// Fails with the first few samples that differ from the model's.
inline void expectSamples(const DecodedImage& got, const std::vector<std::uint32_t>& want) {
    ASSERT_EQ(got.values.size(), want.size());
    std::size_t differ = 0;
    const auto samples = std::size_t(got.samples);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (got.values[i] != want[i] && ++differ <= 5) {
            const std::size_t pixel = i / samples;
            ADD_FAILURE() << "(" << pixel % got.width << ", " << pixel / got.width << ") channel "
                          << i % samples << ": " << got.values[i] << " instead of " << want[i];
        }
    EXPECT_EQ(differ, 0u) << "samples that differ from the model's";
}

// ---- The correction above a black, modelled ---------------------------------------

// The most a factor in codes can be: what a card level of 0 under a positive
// target asks for, more than any sample can use, and the most the report
// tells of a factor in light.
inline constexpr double kMostFactor = 65536.0;
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The black of colour channel c (0 red, 1 green, 2 blue) at a pixel.
using BlackFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int c)>;

inline BlackFn noBlack() {
    return [](std::int64_t, std::int64_t, int) { return 0u; };
}

// The curves of the three colour channels: none in codes, one for all of
// them, or each its own.
using ChannelCurves = std::array<const Curve*, 3>;

inline constexpr ChannelCurves kInCodes = {nullptr, nullptr, nullptr};

inline ChannelCurves allChannels(const Curve* curve) { return {curve, curve, curve}; }

inline ChannelCurves eachChannel(const std::array<Curve, 3>& curves) {
    return {&curves[0], &curves[1], &curves[2]};
}

// A file's sample of colour channel c: a greyscale file is corrected as RGB
// whose three channels are its grey.
inline std::uint32_t channelSample(const TiffSpec& image, std::int64_t x, std::int64_t y, int c) {
    return image.pixel(x, y, image.samples <= 2 ? 0 : c);
}

// The card as the correction takes it: each colour channel's level at each
// pixel above the black (none below it), in codes or in light by the
// channel's curve, its window's mean with a radius; the extremes of green and
// where its brightest first lies in reading order; the target; and with
// colour the reference, the mean of the levels before smoothing over the
// square of radius 16 around that brightest.
struct CardLevels {
    std::array<Plane, 3> level;
    double max = 0, min = 0, target = 0;
    std::int64_t x = 0, y = 0;
    std::array<double, 3> reference{};
};

inline void findExtremes(CardLevels& m, double percent) {
    const Plane& green = m.level[1];
    m.max = m.min = green.at(0, 0);
    for (std::int64_t y = 0; y < green.height; ++y)
        for (std::int64_t x = 0; x < green.width; ++x) {
            const double g = green.at(x, y);
            if (g > m.max) {
                m.max = g;
                m.x = x;
                m.y = y;
            }
            m.min = std::min(m.min, g);
        }
    m.target = targetAt(m.min, m.max, percent);
}

inline CardLevels modelCard(const TiffSpec& card, const ChannelCurves& curves, const BlackFn& black,
                            int radius, bool colour, double percent) {
    CardLevels m;
    if (!curves[1]) {
        std::vector<WindowModel> after;
        for (int c = 0; c < 3; ++c) {
            after.emplace_back(card.width, card.height, [&card, &black, c](std::int64_t x, std::int64_t y) {
                const std::uint32_t w = channelSample(card, x, y, c), b = black(x, y, c);
                return w > b ? w - b : 0u;
            });
            Plane& level = m.level[std::size_t(c)];
            level = Plane(card.width, card.height);
            for (std::int64_t y = 0; y < card.height; ++y)
                for (std::int64_t x = 0; x < card.width; ++x)
                    level.at(x, y) = after.back().mean(x, y, radius);
        }
        findExtremes(m, percent);
        if (colour)
            for (std::size_t c = 0; c < 3; ++c) {
                const WindowModel::Window square = after[c].window(m.x, m.y, 16);
                m.reference[c] = double(square.sum) / double(square.count);
            }
        return m;
    }
    // No black takes no light away: every curve here gives code 0 no light.
    std::array<Plane, 3> after;
    for (std::size_t c = 0; c < 3; ++c) {
        const Lights lights = lightsOf(*curves[c], topOf(card.bits));
        after[c] = Plane(card.width, card.height);
        for (std::int64_t y = 0; y < card.height; ++y)
            for (std::int64_t x = 0; x < card.width; ++x) {
                const double w = lights[channelSample(card, x, y, int(c))];
                const double b = lights[black(x, y, int(c))];
                after[c].at(x, y) = std::max(w - b, 0.0);
            }
        m.level[c] = meansInLight(after[c], radius);
    }
    findExtremes(m, percent);
    if (colour)
        for (std::size_t c = 0; c < 3; ++c)
            m.reference[c] = meanInLight(after[c], m.x, m.y, 16);
    return m;
}

// Each channel's factor at a pixel of card levels w before --max-gain:
// green's lifts the card to the target, and with colour red's and blue's
// bring the pixel's colour to the reference. A level of 0 under a positive
// target asks for the most there is: kMostFactor in codes, where no factor is
// larger, and infinity in light.
inline std::array<double, 3> channelFactors(const std::array<double, 3>& w, const CardLevels& card,
                                            bool colour, bool inLight) {
    const double most = inLight ? kInfinity : kMostFactor;
    const double wG = w[1];
    const double f = factorOf(wG, card.target, most);
    std::array<double, 3> factors{f, f, f};
    if (!colour || wG == 0.0)
        return factors;
    for (const std::size_t c : {0u, 2u}) {
        if (w[c] == 0.0) {
            factors[c] = most;
            continue;
        }
        const double above = card.reference[c] * wG;
        const double below = card.reference[1] * w[c];
        const double k = above / below;
        const double fc = f * k;
        factors[c] = inLight ? fc : std::min(fc, kMostFactor);
    }
    return factors;
}

struct Lifted {
    std::uint32_t code = 0;
    bool clipped = false;
};

// A sample v above its black b, by factor f: the difference, the product,
// the sum, the minimum. Without a black, b is 0 and this is min(f v, top).
inline Lifted liftedInCodes(std::uint32_t v, std::uint32_t b, double f, std::uint32_t top) {
    if (v <= b)
        return {v, false};
    const double difference = double(v) - double(b);
    const double product = f * difference;
    const double sum = double(b) + product;
    const double limited = std::min(sum, double(top));
    const auto code = std::uint32_t(limited);
    return {code, v < top && code == top};
}

// The same in light by the sample's own curve, the output the code nearest
// the light.
inline Lifted liftedInLight(std::uint32_t v, std::uint32_t b, double f, const Lights& lights,
                            std::uint32_t top) {
    if (v <= b)
        return {v, false};
    const double dark = lights[b], light = lights[v];
    const double difference = light - dark;
    // No light above the black stays none, whatever the factor.
    const double y = difference == 0.0 ? dark : dark + difference * f;
    if (v < top && y > 1.0)
        return {top, true};
    if (f == 1.0 || y == light)
        return {v, false};
    // Only the top itself gets here under an infinite factor: no code lies nearer.
    if (std::isinf(y))
        return {top, false};
    return {nearestCode(lights, y), false};
}

// What the model gives a subject: every sample in file order, alpha
// included, and the report's figures: the largest and the least factor (as
// the report caps them), the colour samples clipped and those held to
// --max-gain, and how many colour samples there are, one a pixel of a grey
// subject and three of an RGB one.
struct SubjectModel {
    std::vector<std::uint32_t> values;
    double lift = 1.0;
    double lowest = kInfinity;
    std::uint64_t clipped = 0;
    std::uint64_t capped = 0;
    std::uint64_t samples = 0;
};

// A subject corrected against a card: each colour sample lifted above its
// black by its channel's factor (a grey sample by green's), held to maxGain
// where that is positive, in codes or in light by its channel's curve.
inline SubjectModel modelSubject(const TiffSpec& subject, const CardLevels& card, const BlackFn& black,
                                 const ChannelCurves& curves, double maxGain, bool colour = false) {
    const std::uint32_t top = topOf(subject.bits);
    const bool inLight = curves[1] != nullptr;
    std::array<Lights, 3> lights;
    if (inLight)
        for (std::size_t c = 0; c < 3; ++c)
            lights[c] = lightsOf(*curves[c], top);
    const int colours = subject.samples <= 2 ? 1 : 3;
    SubjectModel m;
    for (std::int64_t y = 0; y < subject.height; ++y)
        for (std::int64_t x = 0; x < subject.width; ++x) {
            const std::array<double, 3> w = {card.level[0].at(x, y), card.level[1].at(x, y),
                                             card.level[2].at(x, y)};
            const std::array<double, 3> factors = channelFactors(w, card, colour, inLight);
            for (int s = 0; s < subject.samples; ++s) {
                const std::uint32_t v = subject.pixel(x, y, s);
                if (s >= colours) {
                    m.values.push_back(v);
                    continue;
                }
                const int c = colours == 1 ? 1 : s;
                double f = factors[std::size_t(c)];
                if (maxGain > 0) {
                    m.capped += f > maxGain;
                    f = std::min(f, maxGain);
                }
                m.lift = std::max(m.lift, std::min(f, kMostFactor));
                m.lowest = std::min(m.lowest, std::min(f, kMostFactor));
                const std::uint32_t b = black(x, y, c);
                const Lifted out = inLight ? liftedInLight(v, b, f, lights[std::size_t(c)], top)
                                           : liftedInCodes(v, b, f, top);
                m.values.push_back(out.code);
                m.clipped += out.clipped;
                ++m.samples;
            }
        }
    return m;
}

// ---- Master cards, modelled ---------------------------------------------------------

// Writes shot k of a master as shotK.tif in a folder and returns its path.
inline fs::path writeNumberedShot(const fs::path& folder, int k, const TiffSpec& shot) {
    const fs::path file = folder / ("shot" + std::to_string(k) + ".tif");
    writeTiff(file, shot);
    return file;
}

// Every shot's sample c at a pixel, in the shots' order.
inline std::vector<std::uint32_t> samplesAt(const std::vector<TiffSpec>& shots, std::int64_t x,
                                            std::int64_t y, int c) {
    std::vector<std::uint32_t> values;
    for (const TiffSpec& shot : shots)
        values.push_back(shot.pixel(x, y, c));
    return values;
}

// The master's sample as a plain model: every shot's sample sorted, the
// middle one (or the two middle ones' mean, halves up), or the mean rounded
// halves up.
inline std::uint32_t modelMaster(const std::vector<std::uint32_t>& values, bool median) {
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

// The model of --normalise and --reject as they read, in double: the first
// shot's brightest pixel of one channel (the first in reading order), each
// shot's mean of that channel over the 33 x 33 square around it cut at the
// edges, the scales; per sample the values scaled, their mean, their median,
// or the mean of those within limit x max(1.4826 x the median deviation, 1)
// of the median; rounded halves up and clipped to the top.
inline std::vector<double> modelScales(const std::vector<TiffSpec>& shots, int channel) {
    const TiffSpec& first = shots.front();
    std::int64_t bx = 0, by = 0;
    std::uint32_t brightest = 0;
    bool any = false;
    for (std::int64_t y = 0; y < first.height; ++y)
        for (std::int64_t x = 0; x < first.width; ++x)
            if (!any || first.pixel(x, y, channel) > brightest) {
                brightest = first.pixel(x, y, channel);
                bx = x;
                by = y;
                any = true;
            }
    std::vector<double> means;
    for (const TiffSpec& shot : shots) {
        std::uint64_t sum = 0, count = 0;
        for (std::int64_t y = std::max<std::int64_t>(by - 16, 0); y <= std::min(by + 16, first.height - 1);
             ++y)
            for (std::int64_t x = std::max<std::int64_t>(bx - 16, 0); x <= std::min(bx + 16, first.width - 1);
                 ++x) {
                sum += shot.pixel(x, y, channel);
                ++count;
            }
        means.push_back(double(sum) / double(count));
    }
    std::vector<double> scales;
    for (const double m : means)
        scales.push_back(means.front() / m);
    return scales;
}

inline double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

inline std::uint32_t roundedToTop(double x, std::uint32_t top) {
    return std::uint32_t(std::min(std::floor(x + 0.5), double(top)));
}

struct MasterOptions {
    bool normalise = false;
    bool median = false;
    double reject = 0.0; // 0: none
};

// The master's sample from the shots' values; lost[k] gains 1 for each value
// of shot k that --reject leaves out.
inline std::uint32_t modelOptions(const std::vector<std::uint32_t>& values, const std::vector<double>& scales,
                                  const MasterOptions& o, std::uint32_t top,
                                  std::vector<std::uint64_t>& lost) {
    if (!o.normalise && o.reject == 0.0)
        return modelMaster(values, o.median);
    std::vector<double> x;
    for (std::size_t k = 0; k < values.size(); ++k)
        x.push_back(double(values[k]) * (o.normalise ? scales[k] : 1.0));
    const double m = medianOf(x);
    if (o.reject == 0.0) {
        if (o.median)
            return roundedToTop(m, top);
        double sum = 0.0;
        for (const double v : x)
            sum += v;
        return roundedToTop(sum / double(x.size()), top);
    }
    std::vector<double> deviations;
    for (const double v : x)
        deviations.push_back(std::fabs(v - m));
    const double bound = o.reject * std::max(1.4826 * medianOf(deviations), 1.0);
    double sum = 0.0;
    double count = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (std::fabs(x[k] - m) <= bound) {
            sum += x[k];
            count += 1.0;
        } else {
            ++lost[k];
        }
    }
    return roundedToTop(count > 0.0 ? sum / count : m, top);
}

// ---- A lit card, its dark frame and its subjects ------------------------------------

// The images of the tests that take a black away and hold the gain, in RGB
// and in greyscale alike: a card lit from the middle, a dark frame with a hot
// pixel in the card's bright patch, and subjects that hold every code that
// matters around a black.
namespace calibration {

inline constexpr std::int64_t kWidth = 40, kHeight = 30;
// The dark frame's hot pixel, inside the card's bright patch.
inline constexpr std::int64_t kHotX = 27, kHotY = 9;

inline bool isGrey(int samples) { return samples <= 2; }
inline bool hasAlpha(int samples) { return samples == 2 || samples == 4; }

inline std::uint32_t scramble(std::int64_t x, std::int64_t y, int c) {
    const auto hash = std::uint32_t(x * 73856093) ^ std::uint32_t(y * 19349663) ^ std::uint32_t(c * 83492791);
    return (hash * 2654435761u) >> 8;
}

// The card's light at a pixel as a share of the top: level over a bright
// patch, falling to two thirds at the edges and to a fifth towards the
// top-left corner, where the factors pass 1.5 and a subject's bright samples
// clip; a little noise of channel c outside the patch.
inline double litLevel(std::int64_t x, std::int64_t y, int c) {
    const double dx = (double(x) - 19.5) / double(kWidth);
    const double dy = (double(y) - 14.5) / double(kHeight);
    double level = 0.95 - 0.6 * (dx * dx + dy * dy);
    const double noise = double(scramble(x, y, c) & 0xFF) / 255.0 * 0.01;
    level = level >= 0.9 ? 0.9 : level * (1.0 - noise);
    level *= std::min(1.0, 0.3 + 0.07 * std::hypot(double(x), double(y)));
    return level;
}

// A dark frame's sample: a little black of its own in every sample and one
// hot pixel brighter than anything the card or a subject holds there; its
// alpha lies far from any black, so that it shows if it were taken for one.
inline std::uint32_t darkSample(std::int64_t x, std::int64_t y, int c, int bits, int samples) {
    const std::uint32_t top = topOf(bits);
    if (hasAlpha(samples) && c == samples - 1)
        return top / 2;
    if (x == kHotX && y == kHotY)
        return top;
    const std::uint32_t noise = scramble(x, y, c + 7);
    return bits == 16 ? 200u + noise % 700u : 1u + noise % 6u;
}

// How a case takes the black away.
enum class Black { None, Level, Dark };

// The black of each colour channel as a case takes it away: a level, or a
// dark frame's own sample; a grey dark frame gives its grey to every channel.
inline BlackFn blackFn(Black black, std::uint32_t level, int bits, int darkSamples) {
    switch (black) {
    case Black::Level:
        return [level](std::int64_t, std::int64_t, int) { return level; };
    case Black::Dark:
        return [bits, darkSamples](std::int64_t x, std::int64_t y, int c) {
            return darkSample(x, y, isGrey(darkSamples) ? 0 : c, bits, darkSamples);
        };
    case Black::None:
        break;
    }
    return noBlack();
}

// A subject's colour sample with 0, the top and the code below it, its black
// b and the codes either side of it, dark codes across every black, and
// values all over the range.
inline std::uint32_t subjectValue(std::int64_t x, std::int64_t y, int c, int bits, std::uint32_t b) {
    const std::uint32_t top = topOf(bits);
    const std::int64_t place = (x + 3 * y + 5 * c) % 16;
    if (place < 3)
        return rangeEnd(place, top);
    switch (place) {
    case 3:
        return b;
    case 4:
        return std::min(b + 1, top);
    case 5:
        return b > 0 ? b - 1 : 0;
    case 6:
        return std::uint32_t(x * 13 + y * 7 + c) % (bits == 16 ? 6000u : 24u);
    default:
        break;
    }
    const std::uint32_t level8 = std::uint32_t((x * 37 + y * 11 + c * 53 + 5) % 256);
    if (bits == 8)
        return level8;
    return level8 << 8 | (scramble(x, y, c) & 0xFF);
}

inline std::uint32_t alphaValue(std::int64_t x, std::int64_t y, int bits) {
    return std::uint32_t(x * 7 + y * 3) * (bits == 16 ? 257u : 1u) % topOf(bits);
}

// A subject's sample s of as many a pixel: alpha varies, and each colour
// sample takes its channel's black (a grey one green's).
inline std::uint32_t subjectSample(std::int64_t x, std::int64_t y, int s, int bits, int samples,
                                   const BlackFn& black) {
    if (hasAlpha(samples) && s == samples - 1)
        return alphaValue(x, y, bits);
    return subjectValue(x, y, s, bits, black(x, y, isGrey(samples) ? 1 : s));
}

} // namespace calibration

} // namespace korvane::fixtures
