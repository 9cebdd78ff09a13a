// The TIFF files that programs a photographer has at hand write by default,
// mostly in several strips, and compressed, in tiles, as a pyramid or as
// BigTIFF when asked, RGB and greyscale, corrected by korvane-cli: every
// sample against the model, every byte outside the pixels as the subject had
// it, and an output that libtiff reads without a word of warning.

#include "CliTestSupport.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <sys/wait.h>

namespace korvane::fixtures {
namespace {

// An odd size, large enough that every writer below uses several strips
// (ImageMagick and GraphicsMagick write one strip below about 1 MB).
constexpr std::int64_t kWidth = 701, kHeight = 613;

// A binary PPM of 8 or 16 bits per sample: the input every writer reads.
void writePpm(const fs::path& file, int bits, const PixelFn& pixel) {
    // Any failed write leaves the stream in a bad state, so the single check at the end covers
    // them all.
    std::ofstream out(file, std::ios::binary);
    // The third header number is the maximum sample value, and it also fixes the sample width: 255
    // means one byte per sample, 65535 means two.
    out << "P6\n" << kWidth << " " << kHeight << "\n" << (bits == 16 ? 65535 : 255) << "\n";
    std::vector<char> row;
    for (std::int64_t y = 0; y < kHeight; ++y) {
        row.clear();
        for (std::int64_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t v = pixel(x, y, c);
                // PPM stores 16-bit samples with the high byte first, so 0x1234 goes out as 0x12,
                // 0x34 on any host.
                if (bits == 16)
                    row.push_back(char(v >> 8));
                row.push_back(char(v & 0xFF));
            }
        out.write(row.data(), std::streamsize(row.size()));
    }
    // A fatal assertion returns only from this function. The calling test goes on unless it checks
    // for the failure itself.
    ASSERT_TRUE(out.good()) << "cannot write " << file;
}

// Quotes a path for the shell, so spaces and characters such as & or * stay literal. The path
// itself must hold no single quote, which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Returns the command's exit code, or -1 when the shell could not be started or did not exit
// normally. A comparison with 0 therefore fails in those cases too.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pixel data of a file as libtiff sees it.
struct Strips {
    std::uint32_t count = 0;
    bool bigEndian = false;
    // Half-open byte ranges in the file, offset to offset plus byte count, in strip order: a strip
    // of 100 bytes at 8 is {8, 108}.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Describes the first image of the file only, since no other directory is selected. A file that
// cannot be opened is recorded as a test failure and gives an empty result, so callers must not
// assume that a range exists.
Strips stripsOf(const fs::path& file) {
    Strips strips;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open " << file;
        return strips;
    }
    strips.count = TIFFNumberOfStrips(tif);
    strips.bigEndian = TIFFIsBigEndian(tif) != 0;
    // libtiff fills these with pointers to arrays that it owns and that die with the handle. The
    // values are therefore copied into ranges before TIFFClose.
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) &&
        TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts))
        for (std::uint32_t k = 0; k < strips.count; ++k)
            strips.ranges.emplace_back(offsets[k], offsets[k] + counts[k]);
    TIFFClose(tif);
    return strips;
}

// libtiff's warning handler has no argument for user data, so the handler can hand its messages
// over only through a global.
std::vector<std::string> gWarnings;

// Matches libtiff's C handler type. The module may be null, and a message longer than 511
// characters is cut, which is enough to show that there was a warning.
extern "C" void recordWarning(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    gWarnings.push_back(std::string(module ? module : "") + ": " + text);
}

// Every warning libtiff gives while reading the whole file.
std::vector<std::string> libtiffWarnings(const fs::path& file) {
    // Drops what an earlier call collected, so that the result speaks of this file alone.
    gWarnings.clear();
    // The handler is set for the whole process. The earlier one is kept and put back below, so
    // later libtiff calls in other tests do not write into gWarnings.
    const TIFFErrorHandler before = TIFFSetWarningHandler(recordWarning);
    if (TIFF* tif = TIFFOpen(file.c_str(), "r")) {
        std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
        // Decoding every row brings out warnings that opening the directory alone would not. The
        // loop counts to kHeight, so the file must be of the fixtures' size. Errors go to a
        // separate libtiff handler and are not in the list.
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
    // A plain function pointer, so the lambdas in the table below can capture nothing. Each gets
    // both inputs and uses the one its program can read.
    std::string (*command)(const fs::path& ppm, const fs::path& ownTiff, const fs::path& out);
};

// WriterCase points into this array, so it has to live as long as the tests do. The program path
// stands apart from the command so that a test can check for it before running anything.
const Writer kWriters[] = {
    {"ImageMagick", "/usr/bin/convert",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         return "/usr/bin/convert " + quoted(ppm) + " " + quoted(out);
     }},
    {"ImageMagickBigEndian", "/usr/bin/convert",
     [](const fs::path& ppm, const fs::path&, const fs::path& out) {
         // The define stands after the input and before the output, so it is in force when the
         // TIFF is written; msb asks for big-endian byte order.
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
         // pnmtotiff writes the TIFF to its standard output, hence the redirection. Its messages
         // are dropped, but its exit code still reaches shell().
         return "/usr/bin/pnmtotiff " + quoted(ppm) + " > " + quoted(out) + " 2>/dev/null";
     }},
    {"tiffcp", "/usr/bin/tiffcp",
     [](const fs::path&, const fs::path& own, const fs::path& out) {
         return "/usr/bin/tiffcp " + quoted(own) + " " + quoted(out);
     }},
    {"tiffcpSevenRowsBigEndian", "/usr/bin/tiffcp",
     [](const fs::path&, const fs::path& own, const fs::path& out) {
         // Seven rows do not divide the height: 613 rows make 87 full strips (609 rows) and a last
         // one of 4, so the short last strip is tested along with big-endian samples.
         return "/usr/bin/tiffcp -r 7 -B " + quoted(own) + " " + quoted(out);
     }},
};

struct WriterCase {
    const Writer* writer;
    int bits;
};

// GoogleTest finds this overload by argument lookup and shows a case as, for example, vips16
// instead of its raw bytes.
void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.writer->name << c.bits; }

class Writers : public ::testing::TestWithParam<WriterCase> {};

// A case's name in the test list, as PrintTo() gives it.
constexpr auto printedName = [](const auto& info) {
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
};

// Every sample of corrected against the plain model of the subject and its
// card at amount 100 (an alpha unchanged), the first few that differ named.
// The card's level is an RGB card's green or a greyscale card's grey; the
// subject RGB or greyscale, either with alpha. Returns how many colour
// samples (a grey subject's grey: one a pixel) the model takes to the top
// from below it.
std::uint64_t expectThePlainModel(const DecodedImage& subject, const DecodedImage& card,
                                  const DecodedImage& corrected) {
    const int level = card.samples <= 2 ? 0 : 1;
    const int alpha = subject.samples == 2 || subject.samples == 4 ? subject.samples - 1 : -1;
    std::uint32_t lo = ~0u, hi = 0;
    for (std::int64_t y = 0; y < std::int64_t(card.height); ++y)
        for (std::int64_t x = 0; x < std::int64_t(card.width); ++x) {
            lo = std::min(lo, card.at(x, y, level));
            hi = std::max(hi, card.at(x, y, level));
        }
    const double target = double(lo) + (double(hi) - double(lo)) * 1.0;
    const std::uint32_t top = subject.bits == 16 ? 65535u : 255u;
    int mismatches = 0;
    std::uint64_t clipped = 0;
    for (std::int64_t y = 0; y < std::int64_t(subject.height); ++y)
        for (std::int64_t x = 0; x < std::int64_t(subject.width); ++x)
            for (int ch = 0; ch < subject.samples; ++ch) {
                const std::uint32_t v = subject.at(x, y, ch);
                const std::uint32_t expected =
                    ch == alpha ? v : modelSample(v, card.at(x, y, level), target, top);
                clipped += ch != alpha && v < top && expected == top ? 1 : 0;
                if (corrected.at(x, y, ch) != expected && ++mismatches <= 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << ch << ": "
                                  << corrected.at(x, y, ch) << ", expected " << expected;
            }
    return clipped;
}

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
    expectThePlainModel(subject, card, corrected);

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
    // Has to be a reference: the case stores the address of w, which must be the element of
    // kWriters and not a copy that ends with the loop.
    for (const Writer& w : kWriters)
        for (const int bits : {16, 8})
            cases.push_back({&w, bits});
    return cases;
}

// GoogleTest needs unique names made of letters, digits and underscores. Writer name and depth
// together give that, as in tiffcp8.
INSTANTIATE_TEST_SUITE_P(Default, Writers, ::testing::ValuesIn(writerCases()), [](const auto& info) {
    return std::string(info.param.writer->name) + std::to_string(info.param.bits);
});

// ---- Compressed files, written back compressed ------------------------------------

// Where the two strip tables (StripOffsets, StripByteCounts) lie in a file:
// their values at an offset, or the entry's own value field when they fit.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stripTables(const std::vector<std::uint8_t>& file) {
    // A TIFF starts with II for little-endian or MM for big-endian. Every number below is read in
    // that order, and at() throws on a truncated file instead of reading past its end.
    const bool little = file.at(0) == 'I';
    auto u16 = [&](std::size_t at) {
        return little ? std::uint32_t(file.at(at) | file.at(at + 1) << 8)
                      : std::uint32_t(file.at(at) << 8 | file.at(at + 1));
    };
    // Joins two 16-bit halves in the file's order: the bytes 10 02 00 00 read as little-endian
    // give 0x0210, or 528.
    auto u32 = [&](std::size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tables;
    // Classic TIFF keeps the offset of its first directory in the four bytes at 4. Only that
    // directory is read, so the tables of later pages are not included.
    const std::size_t ifd = u32(4);
    for (std::size_t i = 0, n = u16(ifd); i < n; ++i) {
        // A directory is a two-byte entry count followed by entries of 12 bytes: tag at 0, type at
        // 2, value count at 4, value or offset at 8. Entry 2 thus starts 26 bytes after the
        // directory.
        const std::size_t entry = ifd + 2 + 12 * i;
        const std::uint32_t tag = u16(entry);
        // 273 is StripOffsets and 279 is StripByteCounts.
        if (tag != 273 && tag != 279)
            continue;
        // Type 3 is SHORT with two bytes per value; any other type is taken as the four-byte LONG.
        // A table of 39 LONG values therefore takes 156 bytes.
        const std::uint64_t bytes = std::uint64_t(u16(entry + 2) == 3 ? 2 : 4) * u32(entry + 4);
        // Up to four bytes, that is one LONG or two SHORTs, the values lie in the entry itself.
        // The whole field is then reported, even when a single SHORT fills only half of it.
        if (bytes <= 4)
            tables.emplace_back(entry + 8, entry + 12);
        else
            tables.emplace_back(u32(entry + 8), u32(entry + 8) + bytes);
    }
    return tables;
}

std::pair<std::uint16_t, std::uint16_t> compressionAndPredictor(const fs::path& file) {
    // TIFFGetField leaves its target alone when the tag is not available, as with a codec that has
    // no predictor. The start value 1, which means no prediction, then stands.
    std::uint16_t compression = 0, predictor = 1;
    if (TIFF* tif = TIFFOpen(file.c_str(), "r")) {
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        TIFFClose(tif);
    }
    return {compression, predictor};
}

// What `tiffinfo -D` says on its error stream while it reads every strip.
std::string tiffinfoComplaints(const fs::path& file, const fs::path& errors) {
    // The exit code is not looked at: callers compare the text with an empty string, so any
    // complaint fails the test. The errors file is overwritten on each call.
    shell("/usr/bin/tiffinfo -D " + quoted(file) + " > /dev/null 2> " + quoted(errors));
    std::ifstream in(errors);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program that compresses our own uncompressed TIFF into `out`.
struct Compressor {
    // Owned strings and not pointers, because many of the names and options are put together at
    // run time in compressedCases().
    std::string name;
    std::string program;
    std::string options; // between the program and the files (tiffcp) or before the output (convert)
};

struct CompressedCase {
    // Held by value, as the list it is copied from is local to compressedCases().
    Compressor compressor;
    int bits;
    int samples;
};

// Also supplies the test names below, so it may print only letters, digits and underscores, for
// example ImageMagickZipRgba16.
void PrintTo(const CompressedCase& c, std::ostream* out) {
    *out << c.compressor.name << (c.samples == 4 ? "Rgba" : "Rgb") << c.bits;
}

std::string compressCommand(const Compressor& c, const fs::path& in, const fs::path& out) {
    // tifffile reads our file and writes it again with the options as
    // keyword arguments; it writes Deflate, not LZW, without its optional
    // codecs. An image of one sample a pixel, or two, is greyscale.
    if (c.program == "/usr/bin/python3")
        return c.program +
               " -c \"import sys, tifffile; a = tifffile.imread(sys.argv[1]); "
               "rgb = a.ndim == 3 and a.shape[-1] >= 3; "
               "tifffile.imwrite(sys.argv[2], a, photometric=('rgb' if rgb else 'minisblack'), "
               "extrasamples=(['unassalpha'] if a.ndim == 3 and a.shape[-1] in (2, 4) else None), " +
               c.options + ")\" " + quoted(in) + " " + quoted(out);
    if (c.program == "/usr/bin/convert")
        return c.program + " " + quoted(in) + " " + c.options + " " + quoted(out);
    if (c.program == "/usr/bin/vips")
        return c.program + " tiffsave " + quoted(in) + " " + quoted(out) + " " + c.options;
    return c.program + " " + c.options + " " + quoted(in) + " " + quoted(out);
}

class CompressedWriters : public ::testing::TestWithParam<CompressedCase> {};

TEST_P(CompressedWriters, AreEqualizedExactlyAndWrittenBackCompressed) {
    const CompressedCase& c = GetParam();
    ASSERT_TRUE(fs::exists(c.compressor.program))
        << c.compressor.program << " is missing: scripts/setup installs it";
    TempFolder folder;
    // The card is compressed the same way: its scan, warnings and the
    // correction read it through the same decoder.
    for (const char* role : {"card", "subject"}) {
        const bool card = std::string(role) == "card";
        const fs::path own = folder / (std::string(role) + "-own.tif");
        korvane::fixtures::writeTiff(own, card ? cardSpec(kWidth, kHeight, c.bits, c.samples)
                                               : subjectSpec(kWidth, kHeight, c.bits, c.samples));
        const std::string command = compressCommand(c.compressor, own, folder / (std::string(role) + ".tif"));
        ASSERT_EQ(shell(command), 0) << command;
    }
    const fs::path subjectFile = folder / "subject.tif";
    const fs::path cardFile = folder / "card.tif";
    const fs::path outDir = folder / "out";
    const auto compression = compressionAndPredictor(subjectFile);
    ASSERT_NE(compression.first, 1) << "the subject is not compressed: the case tests nothing new";

    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(cardFile) + " --out " +
                            quoted(outDir) + " " + quoted(subjectFile) + " > /dev/null";
    ASSERT_EQ(shell(run), 0) << run;
    const fs::path output = outDir / "subject_eq.tif";

    EXPECT_EQ(compressionAndPredictor(output), compression) << "the output changed compression or predictor";
    EXPECT_EQ(tiffinfoComplaints(output, folder / "tiffinfo.txt"), "");
    EXPECT_EQ(libtiffWarnings(output), std::vector<std::string>{});

    // Every sample against the model, alpha unchanged.
    const DecodedImage subject = readIndependently(subjectFile);
    const DecodedImage card = readIndependently(cardFile);
    const DecodedImage corrected = readIndependently(output);
    ASSERT_EQ(corrected.values.size(), subject.values.size());
    ASSERT_EQ(corrected.samples, c.samples);
    expectThePlainModel(subject, card, corrected);

    // Every byte of the subject but its strips and strip tables stays where
    // it was; what the old strips leave unused is zero.
    const std::vector<std::uint8_t> in = readBytes(subjectFile);
    const std::vector<std::uint8_t> out = readBytes(output);
    ASSERT_GE(out.size(), in.size());
    std::vector<char> role(in.size(), 0); // 1: old strip, 2: strip table
    for (const auto& [begin, end] : stripsOf(subjectFile).ranges)
        for (std::uint64_t i = begin; i < end && i < in.size(); ++i)
            role[std::size_t(i)] = 1;
    for (const auto& [begin, end] : stripTables(in))
        for (std::uint64_t i = begin; i < end && i < in.size(); ++i)
            role[std::size_t(i)] = 2;
    std::vector<bool> newStrip(out.size(), false);
    for (const auto& [begin, end] : stripsOf(output).ranges)
        for (std::uint64_t i = begin; i < end && i < out.size(); ++i)
            newStrip[std::size_t(i)] = true;
    std::size_t changed = 0, leftOver = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        changed += role[i] == 0 && in[i] != out[i] ? 1 : 0;
        leftOver += role[i] == 1 && !newStrip[i] && out[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(changed, 0u) << "bytes outside the strips and their tables changed";
    EXPECT_EQ(leftOver, 0u) << "bytes of old strips that no new strip uses are not zeroed";
}

// Gives 120 cases: 4 codecs * 3 strip heights * 2 byte orders = 24 for tiffcp, 4 for tifffile and
// 2 for ImageMagick make 30 compressors, each with 2 depths and 2 channel counts.
std::vector<CompressedCase> compressedCases() {
    std::vector<Compressor> compressors;
    // The suffix :2 selects horizontal differencing as the predictor. The strip heights run from
    // one row, which gives 613 strips, to the largest 32-bit number, which puts the whole image in
    // one strip.
    for (const char* codec : {"zip", "zip:2", "lzw", "lzw:2"})
        for (const auto& [strips, rows] :
             {std::pair{"Row", "1"}, {"Rows16", "16"}, {"OneStrip", "4294967295"}})
            for (const auto& [order, flag] : {std::pair{"", "-L"}, {"BigEndian", "-B"}}) {
                std::string name = std::string("tiffcp_") + codec + "_" + strips + order;
                // GoogleTest does not allow a colon in a test name, so zip:2 with 16 rows and
                // big-endian order becomes tiffcp_zip_2_Rows16BigEndian.
                std::replace(name.begin(), name.end(), ':', '_');
                compressors.push_back(
                    {name, "/usr/bin/tiffcp", std::string("-c ") + codec + " -r " + rows + " " + flag});
            }
    // The options are Python keyword arguments, pasted as they stand into the call to imwrite. The
    // 613 in the last one repeats kHeight as text and has to change with it, or the case no longer
    // has one strip.
    for (const auto& [name, options] :
         {std::pair{"tifffile_zlib_Rows16", "compression='zlib', rowsperstrip=16"},
          {"tifffile_zlib_predictor_Rows16", "compression='zlib', predictor=True, rowsperstrip=16"},
          {"tifffile_zlib_DefaultStripsBigEndian", "compression='zlib', byteorder='>'"},
          {"tifffile_zlib_predictor_OneStripBigEndian",
           "compression='zlib', predictor=True, byteorder='>', rowsperstrip=613"}})
        compressors.push_back({name, "/usr/bin/python3", options});
    compressors.push_back({"ImageMagickZip", "/usr/bin/convert", "-compress zip"});
    compressors.push_back({"ImageMagickLzw", "/usr/bin/convert", "-compress lzw"});
    std::vector<CompressedCase> cases;
    for (const Compressor& c : compressors)
        for (const int bits : {16, 8})
            for (const int samples : {3, 4})
                cases.push_back({c, bits, samples});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Compressed, CompressedWriters, ::testing::ValuesIn(compressedCases()), printedName);

// A flat subject compresses to almost nothing; corrected by a noisy card it
// does not: its strips outgrow their places and go after the end of the copy.
TEST(CompressedStrips, ThatOutgrowTheirPlacesMoveAfterTheCopy) {
    TempFolder folder;
    TiffSpec card = cardSpec(kWidth, kHeight, 16);
    // Green jumps between 30000 and 49999 from pixel to pixel, for example 30000 at (0, 0) and
    // 37919 at (1, 0), which leaves LZW little to work with after the correction. Red and blue are
    // flat.
    card.pixel = [](std::int64_t x, std::int64_t y, int c) {
        return c == 1 ? std::uint32_t(30000 + (x * 7919 + y * 104729) % 20000) : 40000u;
    };
    TiffSpec subject = subjectSpec(kWidth, kHeight, 16);
    subject.pixel = [](std::int64_t, std::int64_t, int) { return 20000u; };
    korvane::fixtures::writeTiff(folder / "card-own.tif", card);
    korvane::fixtures::writeTiff(folder / "subject-own.tif", subject);
    for (const char* role : {"card", "subject"})
        ASSERT_EQ(shell("/usr/bin/tiffcp -c lzw:2 -r 16 " +
                        quoted(folder / (std::string(role) + "-own.tif")) + " " +
                        quoted(folder / (std::string(role) + ".tif"))),
                  0);
    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(folder / "card.tif") +
                            " --out " + quoted(folder / "out") + " " + quoted(folder / "subject.tif") +
                            " > /dev/null";
    ASSERT_EQ(shell(run), 0) << run;
    const fs::path output = folder / "out" / "subject_eq.tif";
    // The length of the input is the border: a strip that begins at or after it cannot be in an
    // old place and must have been appended.
    const std::uint64_t inSize = fs::file_size(folder / "subject.tif");
    std::size_t moved = 0;
    for (const auto& [begin, end] : stripsOf(output).ranges)
        moved += begin >= inSize ? 1 : 0;
    // Guards the test itself: if the fixture ever compressed differently and all strips fitted,
    // the other checks would pass without touching the case.
    EXPECT_GT(moved, 0u) << "no strip outgrew its place: the case tests nothing";
    EXPECT_EQ(tiffinfoComplaints(output, folder / "tiffinfo.txt"), "");

    const DecodedImage in = readIndependently(folder / "subject.tif");
    const DecodedImage w = readIndependently(folder / "card.tif");
    const DecodedImage corrected = readIndependently(output);
    ASSERT_EQ(corrected.values.size(), in.values.size());
    // The highest green value is passed to the model directly as the target. This is the same
    // number that the tests above get with their factor of 1.0.
    std::uint32_t lo = ~0u, hi = 0;
    for (std::int64_t y = 0; y < kHeight; ++y)
        for (std::int64_t x = 0; x < kWidth; ++x) {
            lo = std::min(lo, w.at(x, y, 1));
            hi = std::max(hi, w.at(x, y, 1));
        }
    int mismatches = 0;
    for (std::int64_t y = 0; y < kHeight && mismatches < 5; ++y)
        for (std::int64_t x = 0; x < kWidth && mismatches < 5; ++x)
            for (int c = 0; c < 3; ++c)
                if (corrected.at(x, y, c) != modelSample(in.at(x, y, c), w.at(x, y, 1), double(hi), 65535u)) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c;
                    ++mismatches;
                }
}

// A file of three pages as tiffcp joins them: the first is corrected, the
// other two are copied as they are, and the reports say so once.
TEST(OtherImages, AreCopiedAsTheyAreAndReported) {
    TempFolder folder;
    korvane::fixtures::writeTiff(folder / "card.tif", cardSpec(kWidth, kHeight, 16));
    korvane::fixtures::writeTiff(folder / "first.tif", subjectSpec(kWidth, kHeight, 16));
    // The later pages differ from the first in size, and this one also in depth, so they do not
    // match the 701 by 613 card and a mix-up of pages would show.
    korvane::fixtures::writeTiff(folder / "second.tif", subjectSpec(7, 5, 8));
    korvane::fixtures::writeTiff(folder / "third.tif", cardSpec(9, 4, 16));
    ASSERT_EQ(shell("/usr/bin/tiffcp " + quoted(folder / "first.tif") + " " + quoted(folder / "second.tif") +
                    " " + quoted(folder / "third.tif") + " " + quoted(folder / "pages.tif")),
              0);
    // Built without a redirection, because the same command runs twice, once for the text report
    // and once for JSON.
    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(folder / "card.tif") +
                            " --out " + quoted(folder / "out") + " " + quoted(folder / "pages.tif");
    ASSERT_EQ(shell(run + " > " + quoted(folder / "text.txt")), 0);
    // The first run has already written pages_eq.tif, so the second needs --overwrite to replace
    // it.
    ASSERT_EQ(shell(run + " --json --overwrite > " + quoted(folder / "json.txt")), 0);
    const std::vector<std::uint8_t> text = readBytes(folder / "text.txt");
    const std::vector<std::uint8_t> json = readBytes(folder / "json.txt");
    // Three pages less the corrected first one leave the 2 in the message. The path must appear
    // exactly as it was given on the command line.
    const std::string warning =
        "Warning: " + (folder / "pages.tif").string() +
        ": the file holds 2 more images (pages or smaller levels), copied uncorrected.\n";
    EXPECT_NE(std::string(text.begin(), text.end()).find(warning), std::string::npos);
    // The closing brace is part of the search, so the count must be exactly 2, not 20, and must
    // come last in its object.
    EXPECT_NE(std::string(json.begin(), json.end()).find("\"otherImages\":2}"), std::string::npos);

    // Each later page, taken out of the input and of the output alike.
    const fs::path output = folder / "out" / "pages_eq.tif";
    EXPECT_EQ(tiffinfoComplaints(output, folder / "tiffinfo.txt"), "");
    // tiffcp counts pages from 0, so 1 and 2 are the second and third.
    for (int page : {1, 2}) {
        SCOPED_TRACE(page);
        const std::string n = std::to_string(page);
        // The comma and number follow the closing quote directly, and the shell joins them to the
        // path as one argument, which tiffcp reads as a page selection.
        ASSERT_EQ(shell("/usr/bin/tiffcp " + quoted(folder / "pages.tif") + "," + n + " " +
                        quoted(folder / ("in" + n + ".tif"))),
                  0);
        ASSERT_EQ(shell("/usr/bin/tiffcp " + quoted(output) + "," + n + " " +
                        quoted(folder / ("out" + n + ".tif"))),
                  0);
        const DecodedImage in = readIndependently(folder / ("in" + n + ".tif"));
        const DecodedImage out = readIndependently(folder / ("out" + n + ".tif"));
        // Compares decoded samples, since both sides have been rewritten by tiffcp and their bytes
        // are no longer those of the original pages.
        EXPECT_EQ(out.values, in.values);
    }
}

// ---- Tiles and BigTIFF from other programs ---------------------------------------

// One entry of a file's first directory as it lies in the file: its type,
// its count, its value bytes and where they lie (in the entry itself when
// they fit there).
struct Entry {
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t at = 0;
    std::vector<std::uint8_t> value;
};

// A classic or BigTIFF file's first directory, read from its bytes alone,
// and where the next directory lies.
struct Directory {
    bool little = true;
    bool big = false;
    std::map<std::uint16_t, Entry> entries;
    std::uint64_t next = 0;

    // The values of an entry of SHORT, LONG or LONG8 numbers.
    std::vector<std::uint64_t> numbers(std::uint16_t tag) const {
        std::vector<std::uint64_t> result;
        const auto it = entries.find(tag);
        if (it == entries.end())
            return result;
        const std::size_t size = it->second.type == 3 ? 2 : it->second.type == 4 ? 4 : 8;
        for (std::size_t i = 0; i + size <= it->second.value.size(); i += size) {
            std::uint64_t v = 0;
            for (std::size_t b = 0; b < size; ++b)
                v |= std::uint64_t(it->second.value[i + (little ? b : size - 1 - b)]) << (8 * b);
            result.push_back(v);
        }
        return result;
    }
};

Directory firstDirectory(const std::vector<std::uint8_t>& file) {
    Directory d;
    d.little = file.at(0) == 'I';
    auto get = [&](std::uint64_t at, std::size_t size) {
        std::uint64_t v = 0;
        for (std::size_t b = 0; b < size; ++b)
            v |= std::uint64_t(file.at(std::size_t(at + (d.little ? b : size - 1 - b)))) << (8 * b);
        return v;
    };
    d.big = get(2, 2) == 43;
    const std::size_t word = d.big ? 8 : 4;
    const std::uint64_t ifd = get(d.big ? 8 : 4, word);
    const std::uint64_t count = get(ifd, d.big ? 8 : 2);
    const std::uint64_t entrySize = d.big ? 20 : 12;
    const std::uint64_t first = ifd + (d.big ? 8 : 2);
    static const std::map<std::uint16_t, std::uint64_t> kSizes = {
        {1, 1}, {2, 1},  {3, 2},  {4, 4},  {5, 8},  {6, 1},  {7, 1},  {8, 2},
        {9, 4}, {10, 8}, {11, 4}, {12, 8}, {13, 4}, {16, 8}, {17, 8}, {18, 8}};
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = first + entrySize * i;
        Entry e;
        e.type = std::uint16_t(get(entry + 2, 2));
        e.count = get(entry + 4, word);
        const auto size = kSizes.find(e.type);
        const std::uint64_t bytes = e.count * (size == kSizes.end() ? 1 : size->second);
        e.at = bytes <= word ? entry + 4 + word : get(entry + 4 + word, word);
        for (std::uint64_t b = 0; b < bytes; ++b)
            e.value.push_back(file.at(std::size_t(e.at + b)));
        d.entries[std::uint16_t(get(entry, 2))] = e;
    }
    d.next = get(first + entrySize * count, word);
    return d;
}

// The tags of the tables of strips or tiles: where the pixels lie and their sizes.
bool isPieceTable(std::uint16_t tag) { return tag == 273 || tag == 279 || tag == 324 || tag == 325; }

// Where the strips or tiles of a file's first image lie, from its directory.
std::vector<std::pair<std::uint64_t, std::uint64_t>> piecesOf(const Directory& d) {
    const bool tiled = d.entries.count(324) != 0;
    const std::vector<std::uint64_t> offsets = d.numbers(tiled ? 324 : 273);
    const std::vector<std::uint64_t> counts = d.numbers(tiled ? 325 : 279);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
        pieces.emplace_back(offsets[i], offsets[i] + counts[i]);
    return pieces;
}

// Every warning and error libtiff gives while it opens a file and decodes
// every strip or tile of its first image.
std::vector<std::string> libtiffComplaints(const fs::path& file) {
    gWarnings.clear();
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(recordWarning);
    const TIFFErrorHandler errors = TIFFSetErrorHandler(recordWarning);
    if (TIFF* tif = TIFFOpen(file.c_str(), "r")) {
        const bool tiled = TIFFIsTiled(tif) != 0;
        std::vector<std::uint8_t> piece(std::size_t(tiled ? TIFFTileSize(tif) : TIFFStripSize(tif)));
        const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        for (std::uint32_t p = 0; p < pieces; ++p)
            if ((tiled ? TIFFReadEncodedTile(tif, p, piece.data(), tmsize_t(piece.size()))
                       : TIFFReadEncodedStrip(tif, p, piece.data(), tmsize_t(piece.size()))) < 0)
                gWarnings.push_back("piece " + std::to_string(p) + " does not decode");
        TIFFClose(tif);
    } else {
        gWarnings.push_back("libtiff cannot open the file");
    }
    TIFFSetWarningHandler(warnings);
    TIFFSetErrorHandler(errors);
    return gWarnings;
}

// What tiffinfo tells of every directory of a file, as libtiff reads its tags.
std::string tiffinfoOf(const fs::path& file, const fs::path& text) {
    shell("/usr/bin/tiffinfo " + quoted(file) + " > " + quoted(text) + " 2>&1");
    std::ifstream in(text);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every byte outside the pieces and their tables stays where it was; what
// the old pieces leave unused is zero. Uncompressed pieces are rewritten
// where they lie, and the file keeps its size.
void expectOnlyPixelsChanged(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out,
                             bool compressed) {
    const Directory before = firstDirectory(in);
    const Directory after = firstDirectory(out);
    if (!compressed) {
        EXPECT_EQ(out.size(), in.size());
    }
    ASSERT_GE(out.size(), in.size());
    std::vector<char> role(in.size(), 0); // 1: old piece, 2: piece table
    for (const auto& [begin, end] : piecesOf(before))
        for (std::uint64_t i = begin; i < end && i < in.size(); ++i)
            role[std::size_t(i)] = 1;
    for (const auto& [tag, entry] : before.entries)
        if (isPieceTable(tag))
            for (std::uint64_t i = entry.at; i < entry.at + entry.value.size() && i < in.size(); ++i)
                role[std::size_t(i)] = 2;
    std::vector<bool> newPiece(out.size(), false);
    for (const auto& [begin, end] : piecesOf(after))
        for (std::uint64_t i = begin; i < end && i < out.size(); ++i)
            newPiece[std::size_t(i)] = true;
    std::size_t changed = 0, leftOver = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        changed += role[i] == 0 && in[i] != out[i] ? 1 : 0;
        leftOver += role[i] == 1 && !newPiece[i] && out[i] != 0 ? 1 : 0;
    }
    EXPECT_EQ(changed, 0u) << "bytes outside the pixels and their tables changed";
    EXPECT_EQ(leftOver, 0u) << "bytes of old pieces that no new piece uses are not zeroed";
}

// Every entry of the first directory as it lies; the tables of compressed
// pieces hold new places and sizes, in their old type and count.
void expectTheDirectoryKept(const std::vector<std::uint8_t>& in, const std::vector<std::uint8_t>& out,
                            bool compressed) {
    const Directory before = firstDirectory(in);
    const Directory after = firstDirectory(out);
    EXPECT_EQ(after.next, before.next);
    ASSERT_EQ(after.entries.size(), before.entries.size());
    for (const auto& [tag, entry] : before.entries) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        ASSERT_EQ(after.entries.count(tag), 1u);
        const Entry& kept = after.entries.at(tag);
        EXPECT_EQ(kept.type, entry.type);
        EXPECT_EQ(kept.count, entry.count);
        EXPECT_EQ(kept.at, entry.at);
        if (!compressed || !isPieceTable(tag)) {
            EXPECT_TRUE(kept.value == entry.value) << "the entry's values changed";
        }
    }
}

// A program that writes our own one-strip TIFF again in tiles or as BigTIFF,
// and what its subject must then be.
struct Rewriter {
    Compressor writer;
    bool tiled;
    bool bigTiff;
    int otherImages; // the smaller levels of a pyramid
};

struct RewrittenCase {
    Rewriter rewriter;
    int bits;
    int samples;
};

void PrintTo(const RewrittenCase& c, std::ostream* out) {
    *out << c.rewriter.writer.name << (c.samples == 4 ? "Rgba" : "Rgb") << c.bits;
}

class TiledAndBigTiffWriters : public ::testing::TestWithParam<RewrittenCase> {};

// The subject as the program wrote it, corrected: every sample against the
// model from what libtiff reads of the inputs; the storage kept (tiles of the
// same size, BigTIFF, byte order, compression, predictor); every tag of every
// directory as libtiff reads it, and every entry of the first directory as
// it lies, kept but for the places and sizes of compressed strips or tiles;
// every byte outside the pixels and their tables where it was, the other
// images of a pyramid among them; the old places of moved pieces zeroed. The
// card is written by the same program, but for a pyramid, whose card is our
// own file: a card's levels are the card's business.
TEST_P(TiledAndBigTiffWriters, AreEqualizedExactlyAndKeepEveryTag) {
    const RewrittenCase& c = GetParam();
    const Rewriter& r = c.rewriter;
    ASSERT_TRUE(fs::exists(r.writer.program)) << r.writer.program << " is missing: scripts/setup installs it";
    TempFolder folder;
    for (const char* role : {"card", "subject"}) {
        const bool card = std::string(role) == "card";
        const fs::path own = folder / (std::string(role) + "-own.tif");
        korvane::fixtures::writeTiff(own, card ? cardSpec(kWidth, kHeight, c.bits, c.samples)
                                               : subjectSpec(kWidth, kHeight, c.bits, c.samples));
        if (card && r.otherImages > 0) {
            fs::copy_file(own, folder / "card.tif");
            continue;
        }
        const std::string command = compressCommand(r.writer, own, folder / (std::string(role) + ".tif"));
        ASSERT_EQ(shell(command), 0) << command;
    }
    const fs::path subjectFile = folder / "subject.tif";
    const fs::path cardFile = folder / "card.tif";
    const fs::path outDir = folder / "out";
    const DecodedImage subject = readIndependently(subjectFile);
    ASSERT_EQ(subject.storage.tileWidth != 0, r.tiled) << "the subject is not stored as the case says";
    ASSERT_EQ(subject.storage.bigTiff, r.bigTiff) << "the subject is not stored as the case says";
    ASSERT_EQ(subject.bits, c.bits);
    ASSERT_EQ(subject.samples, c.samples);

    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(cardFile) + " --out " +
                            quoted(outDir) + " " + quoted(subjectFile);
    ASSERT_EQ(shell(run + " > " + quoted(folder / "text.txt")), 0) << run;
    ASSERT_EQ(shell(run + " --json --overwrite > " + quoted(folder / "json.txt")), 0) << run;
    const fs::path output = outDir / "subject_eq.tif";
    const std::vector<std::uint8_t> text = readBytes(folder / "text.txt");
    const std::vector<std::uint8_t> json = readBytes(folder / "json.txt");
    const std::string otherImages = "\"otherImages\":" + std::to_string(r.otherImages) + "}";
    if (r.otherImages > 0) {
        const std::string warning = "Warning: " + subjectFile.string() + ": the file holds " +
                                    std::to_string(r.otherImages) +
                                    " more images (pages or smaller levels), copied uncorrected.\n";
        EXPECT_NE(std::string(text.begin(), text.end()).find(warning), std::string::npos)
            << std::string(text.begin(), text.end());
        EXPECT_NE(std::string(json.begin(), json.end()).find(otherImages), std::string::npos)
            << std::string(json.begin(), json.end());
    } else {
        EXPECT_EQ(std::string(text.begin(), text.end()).find("Warning"), std::string::npos)
            << std::string(text.begin(), text.end());
        EXPECT_EQ(std::string(json.begin(), json.end()).find("otherImages"), std::string::npos)
            << std::string(json.begin(), json.end());
    }

    const DecodedImage corrected = readIndependently(output);
    EXPECT_EQ(corrected.storage, subject.storage) << "the output does not keep the subject's storage";
    EXPECT_EQ(libtiffComplaints(output), std::vector<std::string>{});
    EXPECT_EQ(tiffinfoComplaints(output, folder / "tiffinfo.txt"), "");
    EXPECT_EQ(tiffinfoOf(output, folder / "out.txt"), tiffinfoOf(subjectFile, folder / "in.txt"))
        << "libtiff reads other tags in the output than in the subject";

    // Every sample against the model, alpha unchanged.
    const DecodedImage card = readIndependently(cardFile);
    ASSERT_EQ(corrected.values.size(), subject.values.size());
    expectThePlainModel(subject, card, corrected);

    const std::vector<std::uint8_t> in = readBytes(subjectFile);
    const std::vector<std::uint8_t> out = readBytes(output);
    const bool compressed = subject.storage.compression != 1;
    expectTheDirectoryKept(in, out, compressed);
    expectOnlyPixelsChanged(in, out, compressed);

    // Each smaller level, taken out of the input and of the output alike.
    for (int level = 1; level <= r.otherImages; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string n = std::to_string(level);
        ASSERT_EQ(shell("/usr/bin/tiffcp " + quoted(subjectFile) + "," + n + " " +
                        quoted(folder / ("in" + n + ".tif"))),
                  0);
        ASSERT_EQ(shell("/usr/bin/tiffcp " + quoted(output) + "," + n + " " +
                        quoted(folder / ("out" + n + ".tif"))),
                  0);
        const DecodedImage levelIn = readIndependently(folder / ("in" + n + ".tif"));
        const DecodedImage levelOut = readIndependently(folder / ("out" + n + ".tif"));
        EXPECT_LT(levelIn.width, subject.width);
        EXPECT_TRUE(levelOut == levelIn) << "the level changed";
    }
}

std::vector<RewrittenCase> rewrittenCases() {
    const std::string vipsTiles = "--tile --tile-width 256 --tile-height 256 --compression deflate "
                                  "--predictor horizontal";
    // tifffile's tile is (length, width); it writes Deflate, not LZW,
    // without its optional codecs.
    const Rewriter rewriters[] = {
        {{"vips_Tiles256DeflatePredictor", "/usr/bin/vips", vipsTiles}, true, false, 0},
        {{"vips_Pyramid", "/usr/bin/vips", vipsTiles + " --pyramid"}, true, false, 2},
        {{"tiffcp_Tiles", "/usr/bin/tiffcp", "-t"}, true, false, 0},
        {{"tiffcp_Tiles128x64LzwPredictorBigEndian", "/usr/bin/tiffcp", "-t -w 128 -l 64 -c lzw:2 -B"},
         true,
         false,
         0},
        {{"tiffcp_BigTiff", "/usr/bin/tiffcp", "-8"}, false, true, 0},
        {{"tiffcp_BigTiffLzwRows16BigEndian", "/usr/bin/tiffcp", "-8 -c lzw -r 16 -B"}, false, true, 0},
        {{"tiffcp_BigTiffTilesZipPredictor", "/usr/bin/tiffcp", "-8 -t -c zip:2"}, true, true, 0},
        {{"tifffile_Tiles32", "/usr/bin/python3", "tile=(32, 32)"}, true, false, 0},
        {{"tifffile_Tiles48x32ZlibPredictorBigEndian", "/usr/bin/python3",
          "tile=(32, 48), compression='zlib', predictor=True, byteorder='>'"},
         true,
         false,
         0},
        {{"tifffile_BigTiffRows16", "/usr/bin/python3", "bigtiff=True, rowsperstrip=16"}, false, true, 0},
        {{"tifffile_BigTiffTiles64x32Zlib", "/usr/bin/python3",
          "bigtiff=True, tile=(32, 64), compression='zlib'"},
         true,
         true,
         0},
    };
    std::vector<RewrittenCase> cases;
    for (const Rewriter& r : rewriters)
        for (const int bits : {16, 8})
            for (const int samples : {3, 4})
                cases.push_back({r, bits, samples});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rewritten, TiledAndBigTiffWriters, ::testing::ValuesIn(rewrittenCases()),
                         printedName);

// A flat subject compresses to almost nothing; corrected by a noisy card it
// does not: its tiles (or a BigTIFF's strips) outgrow their places and go
// after the end of the copy, where a classic file's 32-bit and a BigTIFF's
// 64-bit tables must find them.
class OutgrowingPieces : public ::testing::TestWithParam<Compressor> {};

TEST_P(OutgrowingPieces, MoveAfterTheCopy) {
    TempFolder folder;
    TiffSpec card = cardSpec(kWidth, kHeight, 16);
    card.pixel = [](std::int64_t x, std::int64_t y, int c) {
        return c == 1 ? std::uint32_t(30000 + (x * 7919 + y * 104729) % 20000) : 40000u;
    };
    TiffSpec subject = subjectSpec(kWidth, kHeight, 16);
    subject.pixel = [](std::int64_t, std::int64_t, int) { return 20000u; };
    korvane::fixtures::writeTiff(folder / "card.tif", card);
    korvane::fixtures::writeTiff(folder / "subject-own.tif", subject);
    const std::string command =
        compressCommand(GetParam(), folder / "subject-own.tif", folder / "subject.tif");
    ASSERT_EQ(shell(command), 0) << command;
    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(folder / "card.tif") +
                            " --out " + quoted(folder / "out") + " " + quoted(folder / "subject.tif") +
                            " > /dev/null";
    ASSERT_EQ(shell(run), 0) << run;
    const fs::path output = folder / "out" / "subject_eq.tif";
    const std::vector<std::uint8_t> in = readBytes(folder / "subject.tif");
    const std::vector<std::uint8_t> out = readBytes(output);
    std::size_t moved = 0;
    for (const auto& [begin, end] : piecesOf(firstDirectory(out)))
        moved += begin >= in.size() ? 1 : 0;
    EXPECT_GT(moved, 0u) << "no piece outgrew its place: the case tests nothing";
    EXPECT_EQ(libtiffComplaints(output), std::vector<std::string>{});
    EXPECT_EQ(tiffinfoComplaints(output, folder / "tiffinfo.txt"), "");
    expectOnlyPixelsChanged(in, out, true);

    const DecodedImage before = readIndependently(folder / "subject.tif");
    const DecodedImage corrected = readIndependently(output);
    EXPECT_EQ(corrected.storage, before.storage);
    ASSERT_EQ(corrected.values.size(), before.values.size());
    std::uint32_t hi = 0;
    for (std::int64_t y = 0; y < kHeight; ++y)
        for (std::int64_t x = 0; x < kWidth; ++x)
            hi = std::max(hi, card.pixel(x, y, 1));
    int mismatches = 0;
    for (std::int64_t y = 0; y < kHeight && mismatches < 5; ++y)
        for (std::int64_t x = 0; x < kWidth && mismatches < 5; ++x)
            for (int c = 0; c < 3; ++c)
                if (corrected.at(x, y, c) != modelSample(20000u, card.pixel(x, y, 1), double(hi), 65535u)) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                                  << corrected.at(x, y, c);
                    ++mismatches;
                }
}

INSTANTIATE_TEST_SUITE_P(
    Rewritten, OutgrowingPieces,
    ::testing::Values(Compressor{"tiffcp_TilesLzwPredictor", "/usr/bin/tiffcp", "-t -c lzw:2"},
                      Compressor{"tiffcp_Tiles64x32ZipBigEndian", "/usr/bin/tiffcp",
                                 "-t -w 64 -l 32 -c zip -B"},
                      Compressor{"tiffcp_BigTiffTilesLzwPredictor", "/usr/bin/tiffcp", "-8 -t -c lzw:2"},
                      Compressor{"tiffcp_BigTiffZipRows16BigEndian", "/usr/bin/tiffcp", "-8 -c zip -r 16 -B"},
                      Compressor{"tifffile_BigTiffTiles32Zlib", "/usr/bin/python3",
                                 "bigtiff=True, tile=(32, 32), compression='zlib'"}),
    [](const auto& info) { return info.param.name; });

// ---- Greyscale from other programs ------------------------------------------------

// Our own one-strip greyscale file for a program to write again: the card's
// falloff or the subject's pattern as its grey, black at 0, and an alpha of
// its own that must come back as it was.
TiffSpec ownGrey(bool card, int bits, bool alpha) {
    const std::uint32_t span = bits == 16 ? 65536u : 256u;
    TiffSpec spec =
        cliImageSpec(kWidth, kHeight, bits, alpha ? 2 : 1, true,
                     [=](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
                         if (c == 1)
                             return std::uint32_t((x * 13 + y * 7) * (bits == 16 ? 251 : 1) % span);
                         return card ? cardPixel(x, y, 1, bits) : subjectPixel(x, y, 0, bits);
                     });
    spec.photometric = 1;
    if (alpha)
        spec.extraTags.push_back({338, TagType::Short, {2}}); // unassociated alpha
    return spec;
}

// A program's greyscale file and what it must be stored as.
struct GreyWriter {
    Compressor writer;
    bool compressed;
    bool tiled;
    bool bigTiff;
};

struct GreyCase {
    GreyWriter greyWriter;
    int bits;
    bool alpha;
};

void PrintTo(const GreyCase& c, std::ostream* out) {
    *out << c.greyWriter.writer.name << (c.alpha ? "GreyAlpha" : "Grey") << c.bits;
}

class GreyWriters : public ::testing::TestWithParam<GreyCase> {};

// The figure after `"key":` in a line of JSON; -1 without it.
std::int64_t jsonNumber(const std::string& line, const std::string& key) {
    const std::string field = "\"" + key + "\":";
    const std::size_t at = line.find(field);
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + field.size()));
}

// A greyscale subject as the program wrote it, corrected against a greyscale
// card and against an RGB card (both written by the same program) whose
// green is that grey: every sample against the model, the grey's clipped
// samples counted once a pixel, the output greyscale still and stored as
// the subject is, every tag and every byte outside the pixels and their
// tables kept; and the two outputs alike, byte for byte.
TEST_P(GreyWriters, AreEqualizedExactlyByAGreyOrAnRgbCard) {
    const GreyCase& c = GetParam();
    const GreyWriter& w = c.greyWriter;
    ASSERT_TRUE(fs::exists(w.writer.program)) << w.writer.program << " is missing: scripts/setup installs it";
    TempFolder folder;
    const struct {
        const char* name;
        TiffSpec spec;
        std::uint16_t photometric;
    } inputs[] = {{"subject", ownGrey(false, c.bits, c.alpha), 1},
                  {"grey-card", ownGrey(true, c.bits, c.alpha), 1},
                  {"rgb-card", cardSpec(kWidth, kHeight, c.bits), 2}};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        const fs::path own = folder / (std::string(input.name) + "-own.tif");
        const fs::path file = folder / (std::string(input.name) + ".tif");
        korvane::fixtures::writeTiff(own, input.spec);
        const std::string command = compressCommand(w.writer, own, file);
        ASSERT_EQ(shell(command), 0) << command;
        // What the program wrote must be what the case says.
        const DecodedImage written = readIndependently(file);
        ASSERT_EQ(written.photometric, input.photometric);
        ASSERT_EQ(written.samples, input.spec.samples);
        ASSERT_EQ(written.bits, c.bits);
        ASSERT_EQ(written.storage.compression != 1, w.compressed);
        ASSERT_EQ(written.storage.tileWidth != 0, w.tiled);
        ASSERT_EQ(written.storage.bigTiff, w.bigTiff);
    }
    const fs::path subjectFile = folder / "subject.tif";
    const DecodedImage subject = readIndependently(subjectFile);
    const std::vector<std::uint8_t> in = readBytes(subjectFile);

    for (const char* card : {"grey-card", "rgb-card"}) {
        SCOPED_TRACE(std::string("against the ") + card);
        const fs::path cardFile = folder / (std::string(card) + ".tif");
        const fs::path outDir = folder / (std::string("out-") + card);
        const std::string run = std::string(KORVANE_CLI) + " equalize --json --white " + quoted(cardFile) +
                                " --out " + quoted(outDir) + " " + quoted(subjectFile) + " > " +
                                quoted(folder / "json.txt");
        ASSERT_EQ(shell(run), 0) << run;
        const std::vector<std::uint8_t> json = readBytes(folder / "json.txt");
        const std::string report = linesOf(std::string(json.begin(), json.end())).at(0);
        const fs::path output = outDir / "subject_eq.tif";

        const DecodedImage corrected = readIndependently(output);
        EXPECT_EQ(corrected.photometric, 1) << "the output is no longer greyscale";
        ASSERT_EQ(corrected.samples, subject.samples);
        EXPECT_EQ(corrected.storage, subject.storage) << "the output does not keep the subject's storage";
        ASSERT_EQ(corrected.values.size(), subject.values.size());
        const std::uint64_t clipped = expectThePlainModel(subject, readIndependently(cardFile), corrected);
        EXPECT_GT(clipped, 0u) << "nothing clipped: the count below proves little";
        EXPECT_EQ(jsonNumber(report, "clipped"), std::int64_t(clipped)) << report;

        EXPECT_EQ(libtiffComplaints(output), std::vector<std::string>{});
        EXPECT_EQ(tiffinfoComplaints(output, folder / "tiffinfo.txt"), "");
        EXPECT_EQ(tiffinfoOf(output, folder / "out.txt"), tiffinfoOf(subjectFile, folder / "in.txt"))
            << "libtiff reads other tags in the output than in the subject";
        const std::vector<std::uint8_t> out = readBytes(output);
        expectTheDirectoryKept(in, out, w.compressed);
        expectOnlyPixelsChanged(in, out, w.compressed);
    }
    EXPECT_EQ(readBytes(folder / "out-grey-card" / "subject_eq.tif"),
              readBytes(folder / "out-rgb-card" / "subject_eq.tif"))
        << "a grey card corrects otherwise than an RGB card whose green is its grey";
}

std::vector<GreyCase> greyCases() {
    const GreyWriter writers[] = {
        {{"ImageMagick", "/usr/bin/convert", ""}, false, false, false},
        {{"ImageMagickZipTiles128", "/usr/bin/convert", "-compress zip -define tiff:tile-geometry=128x128"},
         true,
         true,
         false},
        {{"ImageMagickLzwBigEndian", "/usr/bin/convert", "-compress lzw -define tiff:endian=msb"},
         true,
         false,
         false},
        {{"vips", "/usr/bin/vips", ""}, false, false, false},
        {{"vips_Tiles128x64DeflatePredictor", "/usr/bin/vips",
          "--compression deflate --predictor horizontal --tile --tile-width 128 --tile-height 64"},
         true,
         true,
         false},
        {{"tiffcp_lzw_2_Rows16", "/usr/bin/tiffcp", "-c lzw:2 -r 16"}, true, false, false},
        {{"tiffcp_Tiles64x32Zip2BigEndian", "/usr/bin/tiffcp", "-t -w 64 -l 32 -c zip:2 -B"},
         true,
         true,
         false},
        {{"tiffcp_BigTiffZipRows16", "/usr/bin/tiffcp", "-8 -c zip -r 16"}, true, false, true},
        {{"tifffile_zlib_predictor_Rows16", "/usr/bin/python3",
          "compression='zlib', predictor=True, rowsperstrip=16"},
         true,
         false,
         false},
        {{"tifffile_Tiles48x32BigEndian", "/usr/bin/python3", "tile=(32, 48), byteorder='>'"},
         false,
         true,
         false},
        {{"tifffile_BigTiffTiles64Zlib", "/usr/bin/python3",
          "bigtiff=True, tile=(64, 64), compression='zlib'"},
         true,
         true,
         true},
    };
    std::vector<GreyCase> cases;
    for (const GreyWriter& w : writers)
        for (const int bits : {16, 8})
            for (const bool alpha : {false, true})
                cases.push_back({w, bits, alpha});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Grey, GreyWriters, ::testing::ValuesIn(greyCases()), printedName);

// A subject whose strip does not decode, and one in a compression korvane-cli
// does not read, fail alone: the good subject beside them is written.
struct FailingCase {
    const char* name;
    const char* compress; // tiffcp's options
    bool corrupt;         // its first strip overwritten
    std::string message;
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class FailingCompressed : public ::testing::TestWithParam<FailingCase> {};

// Runs a good and a bad subject in one call. The bad one comes first, so the good output shows
// that the tool went on after the failure.
TEST_P(FailingCompressed, FailsItsSubjectAlone) {
    const FailingCase& c = GetParam();
    TempFolder folder;
    korvane::fixtures::writeTiff(folder / "card.tif", cardSpec(kWidth, kHeight, 16));
    korvane::fixtures::writeTiff(folder / "own.tif", subjectSpec(kWidth, kHeight, 16));
    ASSERT_EQ(shell("/usr/bin/tiffcp -c lzw:2 -r 16 " + quoted(folder / "own.tif") + " " +
                    quoted(folder / "good.tif")),
              0);
    ASSERT_EQ(shell(std::string("/usr/bin/tiffcp ") + c.compress + " " + quoted(folder / "own.tif") + " " +
                    quoted(folder / "bad.tif")),
              0);
    if (c.corrupt) {
        std::vector<std::uint8_t> bytes = readBytes(folder / "bad.tif");
        // Read while the file is still intact; the assertion below keeps ranges[0] from being used
        // on an empty list.
        const auto ranges = stripsOf(folder / "bad.tif").ranges;
        ASSERT_FALSE(ranges.empty());
        // Replaces only the data of the first strip with a running pattern, so byte 8 becomes 0xA5
        // ^ 8 = 0xAD. Header, directory and strip tables stay valid, and the failure comes from
        // decoding and not from opening the file.
        for (std::uint64_t i = ranges[0].first; i < ranges[0].second; ++i)
            bytes[std::size_t(i)] = std::uint8_t(0xA5 ^ i);
        writeBytes(folder / "bad.tif", bytes);
    }
    const std::string run = std::string(KORVANE_CLI) + " equalize --white " + quoted(folder / "card.tif") +
                            " --out " + quoted(folder / "out") + " " + quoted(folder / "bad.tif") + " " +
                            quoted(folder / "good.tif") + " > /dev/null 2> " + quoted(folder / "err.txt");
    // The exit code is 1 even though one of the two subjects succeeds. EXPECT and not ASSERT, so
    // that the message and the files are still checked.
    EXPECT_EQ(shell(run), 1);
    std::ifstream err(folder / "err.txt");
    const std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(folder / "out" / "bad_eq.tif"));
    EXPECT_TRUE(fs::exists(folder / "out" / "good_eq.tif"));
    // Counts every other name in the folder, so a partly written or temporary file of the failed
    // subject is noticed as well as a finished one.
    std::size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(folder / "out"))
        leftovers += entry.path().filename() != "good_eq.tif" ? 1 : 0;
    EXPECT_EQ(leftovers, 0u) << "a failed subject left a file behind";
}

// The messages count strips from 1, so the damaged ranges[0] is reported as Strip 1. The PackBits
// file is left undamaged, as its compression alone has to be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Compressed, FailingCompressed,
    ::testing::Values(
        FailingCase{"CorruptLzw", "-c lzw -r 16", true, "Strip 1 of the image cannot be decoded."},
        FailingCase{"CorruptDeflate", "-c zip:2 -r 16", true, "Strip 1 of the image cannot be decoded."},
        FailingCase{"PackBits", "-c packbits", false,
                    "PackBits compression is not supported; korvane-cli reads uncompressed, LZW "
                    "and Deflate files."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvane::fixtures
