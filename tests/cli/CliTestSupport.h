#pragma once

// Shared by the korvane-cli tests: on top of the common test support, fixture
// images whose pixels come from plain functions, a model of the correction
// computed from those functions, the check of an equalized file, and the
// tone curves and sums of light that the models in light share.

#include "Cli.h"
#include "IccProfiles.h"
#include "TestSupport.h"
#include "TiffWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// ---- Fixture images -----------------------------------------------------------

using PixelFn = std::function<std::uint32_t(std::int64_t x, std::int64_t y, int channel)>;

// A white card: green falls off from the middle like a lit card, red, blue
// and alpha sit at the top value so that a scan of the wrong sample shows.
inline std::uint32_t cardPixel(std::int64_t x, std::int64_t y, int channel, int bits) {
    const std::uint32_t top = bits == 16 ? 65535u : 255u;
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
    return double(lo) + (double(hi) - double(lo)) * (percent / 100.0);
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
    const std::uint32_t top = subject.bits == 16 ? 65535u : 255u;
    ModelFigures figures;
    for (std::int64_t y = 0; y < subject.height; ++y)
        for (std::int64_t x = 0; x < subject.width; ++x) {
            const std::uint32_t w = card.pixel(x, y, 1);
            const double f = w == 0 ? (target > 0 ? 65536.0 : 1.0) : std::max(target / double(w), 1.0);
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

    const std::uint32_t top = subject.bits == 16 ? 65535u : 255u;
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

} // namespace korvane::fixtures
