// Writes a sample set to try the equalizer on: a white card photographed under
// uneven light and subjects photographed under the same light, so that
// equalizing them against the card makes them even.
//
//   korvane-make-samples OUTDIR [--width W --height H]
//       OUTDIR/white.tif         16-bit white card
//       OUTDIR/white8.tif        8-bit white card
//       OUTDIR/subjects/         16-bit subjects: chart.tif (with an ICC
//                                profile), gradient.tif (big-endian),
//                                document.tif
//       OUTDIR/subjects8/        8-bit chart.tif, to go with white8.tif
//       OUTDIR/shots/            shot1.tif ... shot5.tif, five shots of a dusty
//                                card under the same light, for a master card
//   korvane-make-samples --bench OUTDIR W H BITS
//       OUTDIR/white.tif, OUTDIR/subject.tif and OUTDIR/dark.tif (a dark
//       frame of the same light's black) only, for the benchmark
//   korvane-make-samples --bench-bigtiff OUTDIR W H
//       the same pair at 16 bits as BigTIFF in strips of 64 rows, so that
//       it may pass 4 GiB (40000 x 30000 is 7.2 GB a file)
//   korvane-make-samples --dusty-shots OUTDIR W H
//       OUTDIR/shot1.tif ... shot5.tif: five 16-bit shots of a dusty, noisy
//       white card under the same light, the card moved between shots so
//       that its specks move while the falloff stays: for a master card
//
// Every file is written row by row, so any size fits in memory.

#include "TiffWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvane::fixtures::TiffSpec;
using korvane::fixtures::writeTiff;
using Rgb = std::array<double, 3>;

// The light on the card: brightest near (not at) the middle, falling smoothly
// to two thirds at the farthest corner, slightly warm.
class Light {
public:
    Light(int64_t width, int64_t height, int bits)
        : mCentreX(static_cast<double>(width * 52 / 100)), mCentreY(static_cast<double>(height * 48 / 100)),
          mPeak(bits == 16 ? 60000.0 : 234.0) {
        const double dx = std::max(mCentreX, static_cast<double>(width - 1) - mCentreX);
        const double dy = std::max(mCentreY, static_cast<double>(height - 1) - mCentreY);
        mFarthestSquared = std::max(1.0, dx * dx + dy * dy);
    }

    // The card's value of `channel` at a pixel, before rounding. A small
    // bright tip at the centre, in units of the file's depth, keeps the
    // brightest pixel unique even where the smooth falloff is flatter than one
    // level per pixel.
    double white(int64_t x, int64_t y, int channel) const {
        const double dx = static_cast<double>(x) - mCentreX;
        const double dy = static_cast<double>(y) - mCentreY;
        const double squared = dx * dx + dy * dy;
        const double falloff = 1.0 - squared / mFarthestSquared / 3.0;
        const double tip = std::max(0.0, 3.0 - 1.5 * std::sqrt(squared));
        return mPeak * kTint[static_cast<size_t>(channel)] * falloff + tip;
    }

private:
    static constexpr Rgb kTint = {0.98, 1.0, 0.94};
    double mCentreX;
    double mCentreY;
    double mPeak;
    double mFarthestSquared;
};

// What a subject reflects at a pixel, 0 to 1 per channel.
using Reflectance = std::function<Rgb(int64_t x, int64_t y)>;

Rgb chart(int64_t width, int64_t height, int64_t x, int64_t y) {
    // Six by four patches on a dark surround, like a colour checker.
    static constexpr std::array<Rgb, 24> patches = {{
        {0.45, 0.32, 0.26}, {0.77, 0.58, 0.50}, {0.36, 0.48, 0.61}, {0.34, 0.42, 0.26}, {0.51, 0.50, 0.69},
        {0.40, 0.74, 0.67}, {0.84, 0.48, 0.18}, {0.29, 0.36, 0.65}, {0.76, 0.33, 0.38}, {0.37, 0.24, 0.42},
        {0.62, 0.74, 0.25}, {0.88, 0.64, 0.18}, {0.20, 0.24, 0.59}, {0.28, 0.58, 0.29}, {0.69, 0.20, 0.23},
        {0.91, 0.78, 0.13}, {0.73, 0.33, 0.58}, {0.00, 0.52, 0.63}, {0.95, 0.95, 0.95}, {0.78, 0.78, 0.78},
        {0.62, 0.62, 0.62}, {0.47, 0.47, 0.47}, {0.33, 0.33, 0.33}, {0.20, 0.20, 0.20},
    }};
    constexpr Rgb surround = {0.05, 0.05, 0.05};
    const int64_t column = x * 6 / std::max<int64_t>(width, 1);
    const int64_t row = y * 4 / std::max<int64_t>(height, 1);
    // A gap of a tenth of a patch on every side of each patch.
    const int64_t inX = x * 60 / std::max<int64_t>(width, 1) % 10;
    const int64_t inY = y * 40 / std::max<int64_t>(height, 1) % 10;
    if (inX == 0 || inX == 9 || inY == 0 || inY == 9) {
        return surround;
    }
    return patches[static_cast<size_t>(row * 6 + column)];
}

Rgb gradient(int64_t width, int64_t x) {
    const double level =
        0.03 + 0.92 * static_cast<double>(x) / static_cast<double>(std::max<int64_t>(width - 1, 1));
    return {level, level, level};
}

Rgb document(int64_t width, int64_t height, int64_t x, int64_t y) {
    // Paper with lines of "text": dark stripes a few pixels high inside a margin.
    constexpr Rgb paper = {0.90, 0.89, 0.86};
    constexpr Rgb ink = {0.08, 0.08, 0.10};
    const int64_t lineHeight = std::max<int64_t>(height / 25, 3);
    const int64_t margin = lineHeight * 2;
    const int64_t line = y / lineHeight;
    // Every line ends at a different place, as text does.
    const int64_t lineEnd = margin + (width - 2 * margin) * (5 + line * 7 % 6) / 10;
    const bool inText = y >= margin && y < height - margin && x >= margin && x < lineEnd;
    return inText && y % lineHeight < lineHeight / 3 ? ink : paper;
}

TiffSpec baseSpec(int64_t width, int64_t height, int bits) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = bits;
    spec.samples = 3;
    // The equalizer reads only files whose pixels lie in one strip.
    spec.rowsPerStrip = 0;
    return spec;
}

// A photograph of `reflectance` under `light`: the card's value times what
// the subject reflects.
void writePhoto(const fs::path& file, TiffSpec spec, const Light& light, const Reflectance& reflectance) {
    const uint32_t maximum = (uint32_t{1} << spec.bits) - 1;
    const int64_t width = spec.width;
    spec.row = [&light, &reflectance, width, maximum](int64_t y, std::span<uint32_t> samples) {
        for (int64_t x = 0; x < width; ++x) {
            const Rgb r = reflectance(x, y);
            for (int c = 0; c < 3; ++c) {
                const double value = std::round(light.white(x, y, c) * r[static_cast<size_t>(c)]);
                samples[static_cast<size_t>(x * 3 + c)] =
                    static_cast<uint32_t>(std::clamp(value, 0.0, static_cast<double>(maximum)));
            }
        }
    };
    writeTiff(file, spec);
}

const Reflectance kWhiteCard = [](int64_t, int64_t) { return Rgb{1.0, 1.0, 1.0}; };

// Enough of an ICC header to look like a display profile: size, version,
// class, colour space, connection space and signature; no tags.
std::vector<uint8_t> plausibleIccProfile() {
    std::vector<uint8_t> icc(132, 0);
    auto put32 = [&icc](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            icc[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
    };
    auto putText = [&icc](size_t at, std::string_view text) {
        std::copy(text.begin(), text.end(), icc.begin() + at);
    };
    put32(0, static_cast<uint32_t>(icc.size()));
    put32(8, 0x02100000);
    putText(12, "mntr");
    putText(16, "RGB ");
    putText(20, "XYZ ");
    putText(36, "acsp");
    // D50, the connection space's white point.
    put32(68, 0x0000F6D6);
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    return icc;
}

void writeDustyShots(const fs::path& dir, int64_t width, int64_t height);

void writeSampleSet(const fs::path& dir, int64_t width, int64_t height) {
    fs::create_directories(dir / "subjects");
    fs::create_directories(dir / "subjects8");
    const Light light16(width, height, 16);
    const Light light8(width, height, 8);

    writePhoto(dir / "white.tif", baseSpec(width, height, 16), light16, kWhiteCard);
    writePhoto(dir / "white8.tif", baseSpec(width, height, 8), light8, kWhiteCard);

    TiffSpec withProfile = baseSpec(width, height, 16);
    withProfile.iccProfile = plausibleIccProfile();
    writePhoto(dir / "subjects" / "chart.tif", withProfile, light16,
               [=](int64_t x, int64_t y) { return chart(width, height, x, y); });

    TiffSpec bigEndian = baseSpec(width, height, 16);
    bigEndian.littleEndian = false;
    writePhoto(dir / "subjects" / "gradient.tif", bigEndian, light16,
               [=](int64_t x, int64_t) { return gradient(width, x); });

    writePhoto(dir / "subjects" / "document.tif", baseSpec(width, height, 16), light16,
               [=](int64_t x, int64_t y) { return document(width, height, x, y); });

    writePhoto(dir / "subjects8" / "chart.tif", baseSpec(width, height, 8), light8,
               [=](int64_t x, int64_t y) { return chart(width, height, x, y); });

    writeDustyShots(dir / "shots", width, height);
}

double scatter(uint64_t seed);

// A dark frame: about 2 % of the top with a little noise, as a sensor's
// offset and a lens's flare leave under a capped lens.
void writeDarkFrame(const fs::path& file, int64_t width, int64_t height, int bits) {
    TiffSpec spec = baseSpec(width, height, bits);
    const double top = static_cast<double>((uint32_t{1} << bits) - 1);
    spec.row = [width, top](int64_t y, std::span<uint32_t> samples) {
        for (int64_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const auto seed = static_cast<uint64_t>((y * width + x) * 3 + c);
                samples[static_cast<size_t>(x * 3 + c)] =
                    static_cast<uint32_t>(std::round(top * (0.02 + 0.002 * scatter(seed))));
            }
    };
    writeTiff(file, spec);
}

void writeBenchmarkPair(const fs::path& dir, int64_t width, int64_t height, int bits) {
    fs::create_directories(dir);
    const Light light(width, height, bits);
    writePhoto(dir / "white.tif", baseSpec(width, height, bits), light, kWhiteCard);
    writePhoto(dir / "subject.tif", baseSpec(width, height, bits), light,
               [=](int64_t x, int64_t y) { return chart(width, height, x, y); });
    writeDarkFrame(dir / "dark.tif", width, height, bits);
}

// The same pair as BigTIFF, which a large scan needs past 4 GiB, in strips
// of 64 rows as most writers store large images.
void writeBigBenchmarkPair(const fs::path& dir, int64_t width, int64_t height) {
    fs::create_directories(dir);
    const Light light(width, height, 16);
    TiffSpec spec = baseSpec(width, height, 16);
    spec.bigTiff = true;
    spec.rowsPerStrip = 64;
    writePhoto(dir / "white.tif", spec, light, kWhiteCard);
    writePhoto(dir / "subject.tif", spec, light,
               [=](int64_t x, int64_t y) { return chart(width, height, x, y); });
}

// A number in [-1, 1) that looks random but is the same on every run.
double scatter(uint64_t seed) {
    seed ^= seed >> 33;
    seed *= 0xff51afd7ed558ccdULL;
    seed ^= seed >> 33;
    seed *= 0xc4ceb9fe1a85ec53ULL;
    seed ^= seed >> 33;
    return static_cast<double>(seed >> 11) / static_cast<double>(uint64_t{1} << 52) - 1.0;
}

// Shot `shot` of a white card with three specks of dust and a hair on it and
// some noise, the card moved by `shift` pixels to the right and down since
// the first shot: the specks move with the card, the light's falloff does not.
void writeDustyShot(const fs::path& file, int64_t width, int64_t height, int shot, int64_t shift) {
    const Light light(width, height, 16);
    TiffSpec spec = baseSpec(width, height, 16);
    const double unit = static_cast<double>(std::min(width, height));
    struct Speck {
        double x, y, radius, depth;
    };
    const std::array<Speck, 3> specks = {{{0.22 * unit, 0.25 * unit, 0.018 * unit, 0.45},
                                          {0.95 * unit, 0.55 * unit, 0.012 * unit, 0.35},
                                          {0.55 * unit, 0.80 * unit, 0.010 * unit, 0.40}}};
    spec.row = [&, width, shot, shift](int64_t y, std::span<uint32_t> samples) {
        for (int64_t x = 0; x < width; ++x) {
            // Where this pixel lies on the card, which moved by shift.
            const double cx = static_cast<double>(x - shift);
            const double cy = static_cast<double>(y - shift);
            double shade = 1.0;
            for (const Speck& speck : specks) {
                const double dx = cx - speck.x, dy = cy - speck.y;
                if (dx * dx + dy * dy <= speck.radius * speck.radius)
                    shade = 1.0 - speck.depth;
            }
            // A hair: a thin arc across the card's upper right.
            const double along = cx - 0.6 * unit;
            const double curve = 0.15 * unit + along * along / (2.0 * unit);
            if (along > 0.0 && along < 0.5 * unit && std::abs(cy - curve) < 1.5)
                shade = std::min(shade, 0.7);
            const uint64_t seed = (static_cast<uint64_t>(shot) << 48) ^ (static_cast<uint64_t>(y) << 24) ^
                                  static_cast<uint64_t>(x);
            // About 0.7 % of noise, the sum of two scatters.
            const double noise = 1.0 + 0.005 * (scatter(seed) + scatter(seed * 31 + 7));
            for (int c = 0; c < 3; ++c) {
                const double value = std::round(light.white(x, y, c) * shade * noise);
                samples[static_cast<size_t>(x * 3 + c)] =
                    static_cast<uint32_t>(std::clamp(value, 0.0, 65535.0));
            }
        }
    };
    writeTiff(file, spec);
}

void writeDustyShots(const fs::path& dir, int64_t width, int64_t height) {
    fs::create_directories(dir);
    const int64_t step = std::max<int64_t>(std::min(width, height) / 25, 1);
    for (int shot = 1; shot <= 5; ++shot)
        writeDustyShot(dir / ("shot" + std::to_string(shot) + ".tif"), width, height, shot,
                       (shot - 1) * step);
}

std::optional<int64_t> parseSize(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

int usage() {
    std::cerr << "usage: korvane-make-samples OUTDIR [--width W --height H]\n"
                 "       korvane-make-samples --bench OUTDIR W H BITS   (BITS: 8 or 16)\n"
                 "       korvane-make-samples --bench-bigtiff OUTDIR W H\n"
                 "       korvane-make-samples --dusty-shots OUTDIR W H\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "--bench") {
            if (args.size() != 5) {
                return usage();
            }
            const auto width = parseSize(args[2]);
            const auto height = parseSize(args[3]);
            const auto bits = parseSize(args[4]);
            if (!width || !height || !bits || (*bits != 8 && *bits != 16)) {
                return usage();
            }
            writeBenchmarkPair(fs::path(args[1]), *width, *height, static_cast<int>(*bits));
            return 0;
        }
        // The forms that take OUTDIR W H and nothing else.
        using Writer = void (*)(const fs::path&, int64_t, int64_t);
        const std::pair<std::string_view, Writer> sized[] = {{"--bench-bigtiff", writeBigBenchmarkPair},
                                                             {"--dusty-shots", writeDustyShots}};
        for (const auto& [name, write] : sized) {
            if (args.empty() || args[0] != name)
                continue;
            const auto width = args.size() == 4 ? parseSize(args[2]) : std::nullopt;
            const auto height = args.size() == 4 ? parseSize(args[3]) : std::nullopt;
            if (!width || !height) {
                return usage();
            }
            write(fs::path(args[1]), *width, *height);
            return 0;
        }
        if (args.empty() || args[0].starts_with("--")) {
            return usage();
        }
        std::optional<int64_t> width = 1200;
        std::optional<int64_t> height = 800;
        for (size_t i = 1; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) {
                return usage();
            }
            if (args[i] == "--width") {
                width = parseSize(args[i + 1]);
            } else if (args[i] == "--height") {
                height = parseSize(args[i + 1]);
            } else {
                return usage();
            }
            if (!width || !height) {
                return usage();
            }
        }
        writeSampleSet(fs::path(args[0]), *width, *height);
    } catch (const std::exception& e) {
        std::cerr << "korvane-make-samples: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
