// The TIFF files that programs a photographer has at hand write by default,
// mostly in several strips, corrected by korvane-cli: every sample against
// the model, every byte outside the strips as the subject had it, and an
// output that libtiff reads without a word of warning.

#include "CliTestSupport.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/wait.h>

namespace korvane::fixtures {
namespace {

// An odd size, large enough that every writer below uses several strips
// (ImageMagick and GraphicsMagick write one strip below about 1 MB).
constexpr std::int64_t kWidth = 701, kHeight = 613;

// A binary PPM of 8 or 16 bits per sample: the input every writer reads.
void writePpm(const fs::path& file, int bits, const PixelFn& pixel) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n" << (bits == 16 ? 65535 : 255) << "\n";
    std::vector<char> row;
    for (std::int64_t y = 0; y < kHeight; ++y) {
        row.clear();
        for (std::int64_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t v = pixel(x, y, c);
                if (bits == 16)
                    row.push_back(char(v >> 8));
                row.push_back(char(v & 0xFF));
            }
        out.write(row.data(), std::streamsize(row.size()));
    }
    ASSERT_TRUE(out.good()) << "cannot write " << file;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pixel data of a file as libtiff sees it.
struct Strips {
    std::uint32_t count = 0;
    bool bigEndian = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

Strips stripsOf(const fs::path& file) {
    Strips strips;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open " << file;
        return strips;
    }
    strips.count = TIFFNumberOfStrips(tif);
    strips.bigEndian = TIFFIsBigEndian(tif) != 0;
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) &&
        TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts))
        for (std::uint32_t k = 0; k < strips.count; ++k)
            strips.ranges.emplace_back(offsets[k], offsets[k] + counts[k]);
    TIFFClose(tif);
    return strips;
}

std::vector<std::string> gWarnings;

extern "C" void recordWarning(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    gWarnings.push_back(std::string(module ? module : "") + ": " + text);
}

// Every warning libtiff gives while reading the whole file.
std::vector<std::string> libtiffWarnings(const fs::path& file) {
    gWarnings.clear();
    const TIFFErrorHandler before = TIFFSetWarningHandler(recordWarning);
    if (TIFF* tif = TIFFOpen(file.c_str(), "r")) {
        std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
        for (std::uint32_t y = 0; y < std::uint32_t(kHeight); ++y)
            TIFFReadScanline(tif, row.data(), y, 0);
        TIFFClose(tif);
    }
    TIFFSetWarningHandler(before);
    return gWarnings;
}

// A writer: its program, and the command that turns the PPM (or, for
// programs that read only TIFF, our own one-strip TIFF) into `out`.
struct Writer {
    const char* name;
    const char* program;
    std::string (*command)(const fs::path& ppm, const fs::path& ownTiff, const fs::path& out);
};

const Writer kWriters[] = {
    {"ImageMagick", "/usr/bin/convert",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         return "/usr/bin/convert " + quoted(ppm) + " " + quoted(out);
     }},
    {"ImageMagickBigEndian", "/usr/bin/convert",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         return "/usr/bin/convert " + quoted(ppm) + " -define tiff:endian=msb " + quoted(out);
     }},
    {"GraphicsMagick", "/usr/bin/gm",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         return "/usr/bin/gm convert " + quoted(ppm) + " " + quoted(out);
     }},
    {"vips", "/usr/bin/vips",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         return "/usr/bin/vips copy " + quoted(ppm) + " " + quoted(out);
     }},
    {"pnmtotiff", "/usr/bin/pnmtotiff",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         return "/usr/bin/pnmtotiff " + quoted(ppm) + " > " + quoted(out) + " 2>/dev/null";
     }},
    {"tiffcp", "/usr/bin/tiffcp",
     [](const fs::path&, const fs::path& own, const fs::path& out) {
         return "/usr/bin/tiffcp " + quoted(own) + " " + quoted(out);
     }},
    {"tiffcpSevenRowsBigEndian", "/usr/bin/tiffcp",
     [](const fs::path&, const fs::path& own, const fs::path& out) {
         return "/usr/bin/tiffcp -r 7 -B " + quoted(own) + " " + quoted(out);
     }},
};

struct WriterCase {
    const Writer* writer;
    int bits;
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.writer->name << c.bits; }

class Writers : public ::testing::TestWithParam<WriterCase> {};

TEST_P(Writers, DefaultOutputIsEqualizedExactly) {
    const Writer& writer = *GetParam().writer;
    const int bits = GetParam().bits;
    ASSERT_TRUE(fs::exists(writer.program)) << writer.program << " is missing: scripts/setup installs it";
    TempFolder folder;

    const fs::path outDir = folder / "out";
    for (const char* role : {"card", "subject"}) {
        const bool card = std::string(role) == "card";
        // Like real photographs, both have far more than 256 colours, which
        // some writers would otherwise store as a palette.
        const PixelFn pixel = [card, bits](std::int64_t x, std::int64_t y, int c) {
            const std::uint32_t span = bits == 16 ? 65536u : 256u;
            if (card)
                return c == 1 ? cardPixel(x, y, c, bits) : std::uint32_t((x * 13 + y * 7) % span);
            return std::uint32_t((x * (37 + c) + y * (11 + 3 * c) + c * 53 + 5) * (bits == 16 ? 251 : 1) %
                                 span);
        };
        writePpm(folder / (std::string(role) + ".ppm"), bits, pixel);
        korvane::fixtures::writeTiff(folder / (std::string(role) + "-own.tif"),
                                     card ? cardSpec(kWidth, kHeight, bits)
                                          : subjectSpec(kWidth, kHeight, bits));
        const std::string command =
            writer.command(folder / (std::string(role) + ".ppm"), folder / (std::string(role) + "-own.tif"),
                           folder / (std::string(role) + ".tif"));
        ASSERT_EQ(shell(command), 0) << command;
    }
    const fs::path subjectFile = folder / "subject.tif";
    const fs::path cardFile = folder / "card.tif";
    const Strips strips = stripsOf(subjectFile);
    EXPECT_GT(strips.count, 1u) << "the writer stored the subject in one strip: the case tests nothing new";

    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(cardFile) + " --out " +
                            quoted(outDir) + " " + quoted(subjectFile) + " > /dev/null";
    ASSERT_EQ(shell(run), 0) << run;
    const fs::path output = outDir / "subject_eq.tif";

    // Every sample against the model, from what libtiff reads of the inputs.
    const DecodedImage subject = readIndependently(subjectFile);
    const DecodedImage card = readIndependently(cardFile);
    const DecodedImage corrected = readIndependently(output);
    ASSERT_EQ(subject.bits, bits);
    ASSERT_EQ(corrected.values.size(), subject.values.size());
    std::uint32_t lo = ~0u, hi = 0;
    for (std::int64_t y = 0; y < kHeight; ++y)
        for (std::int64_t x = 0; x < kWidth; ++x) {
            lo = std::min(lo, card.at(x, y, 1));
            hi = std::max(hi, card.at(x, y, 1));
        }
    const double target = double(lo) + (double(hi) - double(lo)) * 1.0;
    const std::uint32_t top = bits == 16 ? 65535u : 255u;
    int mismatches = 0;
    for (std::int64_t y = 0; y < kHeight && mismatches < 5; ++y)
        for (std::int64_t x = 0; x < kWidth && mismatches < 5; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t expected =
                    modelSample(subject.at(x, y, c), card.at(x, y, 1), target, top);
                if (corrected.at(x, y, c) != expected) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                                  << corrected.at(x, y, c) << ", expected " << expected;
                    ++mismatches;
                }
            }

    // Every byte outside the strips is the subject's.
    const std::vector<std::uint8_t> in = readBytes(subjectFile);
    const std::vector<std::uint8_t> out = readBytes(output);
    ASSERT_EQ(out.size(), in.size());
    std::vector<bool> pixel(in.size(), false);
    for (const auto& [begin, end] : strips.ranges)
        for (std::uint64_t i = begin; i < end && i < in.size(); ++i)
            pixel[std::size_t(i)] = true;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < in.size(); ++i)
        changed += !pixel[i] && in[i] != out[i] ? 1 : 0;
    EXPECT_EQ(changed, 0u) << "bytes outside the strips changed";

    EXPECT_EQ(libtiffWarnings(output), std::vector<std::string>{});
}

std::vector<WriterCase> writerCases() {
    std::vector<WriterCase> cases;
    for (const Writer& w : kWriters)
        for (const int bits : {16, 8})
            cases.push_back({&w, bits});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Default, Writers, ::testing::ValuesIn(writerCases()), [](const auto& info) {
    return std::string(info.param.writer->name) + std::to_string(info.param.bits);
});

} // namespace
} // namespace korvane::fixtures
