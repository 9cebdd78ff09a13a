// Files that lie, files cut short and long batches: each is refused with a
// message or handled normally, nothing throws past the pipeline, nothing is
// left behind, and nothing leaks.

#include "Cli.h"
#include "Crafted.h"
#include "EngineTestSupport.h"
#include "RunSubjects.h"
#include "base/Kernels.h"
#include "equalize/Equalize.h"
#include "tiff/IoError.h"

#include <sstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using korvane::fixtures::openDescriptors;
using korvane::fixtures::readBytes;
using korvane::fixtures::residentKilobytes;
using korvane::fixtures::TempFolder;
using korvane::fixtures::writeBytes;

// A white card of the given size whose green falls off to the right.
TiffFile cardFor(const fs::path& file, std::int64_t width, std::int64_t height, int bits) {
    fixtures::TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = bits;
    const std::uint32_t top = bits == 16 ? 60000 : 240;
    spec.pixel = [=](std::int64_t x, std::int64_t, int) { return std::uint32_t(top - x % 7); };
    fixtures::writeTiff(file, spec);
    TiffFile card;
    card.fi = file;
    EXPECT_EQ(OpenWhiteCard(card).message, "");
    card.FindMaxLuminanceDisk();
    return card;
}

// Runs a file through everything the application does with it: as a white
// card (checks, scan, preview) and as a subject against a card of its size.
// Returns the card message and the subject's result.
struct Handling {
    std::string cardMessage;
    FileResult subject;
};

Handling handle(const fs::path& file, const TempFolder& folder) {
    Handling h;
    TiffFile card;
    card.fi = file;
    h.cardMessage = OpenWhiteCard(card).message;
    if (h.cardMessage.empty()) {
        card.FindMaxLuminanceDisk();
        const Picture preview = MakeScaledPictureDisk(card, 230, 230);
        EXPECT_LE(preview.width(), 230);
    }
    TiffFile probe;
    probe.fi = file;
    const bool refused = probe.OpenTIFF();
    TiffFile white = cardFor(folder / "white.tif", refused ? 4 : std::min<std::int64_t>(probe.ImageWidth, 64),
                             refused ? 4 : std::min<std::int64_t>(probe.ImageHeight, 64), 8);
    PipelineObserver quiet;
    fs::create_directories(folder / "out");
    h.subject = fixtures::runSubject(white, targetLevel(white.MaxLuminance, white.MinLuminance, 1.0), file,
                                     folder / "out", quiet);
    return h;
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    return names;
}

class CraftedFileTest : public ::testing::TestWithParam<crafted::CraftedFile> {};

TEST_P(CraftedFileTest, IsRefusedWithItsMessageOrHandled) {
    const crafted::CraftedFile& f = GetParam();
    TempFolder folder;
    const fs::path file = folder / "crafted.tif";
    writeBytes(file, f.bytes);

    const Handling h = handle(file, folder);
    EXPECT_EQ(h.cardMessage, f.whiteCardMessage);
    if (f.whiteCardMessage.empty()) {
        EXPECT_EQ(h.subject.outcome, Outcome::Written) << h.subject.problem.message;
    } else {
        EXPECT_EQ(h.subject.outcome, Outcome::Failed);
        EXPECT_FALSE(h.subject.problem.message.empty());
    }
    // The output folder holds the finished file or nothing: never a partial one.
    const std::vector<std::string> left = filesIn(folder / "out");
    EXPECT_EQ(left.size(), h.subject.outcome == Outcome::Written ? 1u : 0u);
}

std::vector<crafted::CraftedFile> allCraftedFiles() {
    auto files = crafted::craftedFiles();
    for (auto& f : crafted::validFiles())
        files.push_back(std::move(f));
    return files;
}

INSTANTIATE_TEST_SUITE_P(Table, CraftedFileTest, ::testing::ValuesIn(allCraftedFiles()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

struct TruncationCase {
    const char* name;
    int bits;
    bool littleEndian;
    bool pixelsBeforeDirectory;
};

class TruncationTest : public ::testing::TestWithParam<TruncationCase> {};

// Every prefix of a valid file: refused with a message or handled, as white
// card and as subject, and never anything left in the output folder but a
// complete file.
TEST_P(TruncationTest, EveryPrefixIsRefusedOrHandled) {
    const TruncationCase& c = GetParam();
    fixtures::TiffSpec spec;
    spec.width = 5;
    spec.height = 3;
    spec.bits = c.bits;
    spec.littleEndian = c.littleEndian;
    spec.pixelsBeforeDirectory = c.pixelsBeforeDirectory;
    const std::vector<std::uint8_t> whole = fixtures::tiffBytes(spec);
    const fixtures::TiffLayout layout = fixtures::layoutOf(spec);
    const std::uint64_t stripEnd = layout.stripOffset + layout.stripBytes;
    const std::uint64_t directoryEnd = layout.ifdOffset + 2 + 12 * layout.entryOffsets.size();

    TempFolder folder;
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
        const fs::path file = folder / "cut.tif";
        writeBytes(file, std::vector<std::uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(size)));
        Handling h;
        ASSERT_NO_THROW(h = handle(file, folder));
        // Without the whole strip and the whole directory the file cannot be used.
        if (size < stripEnd || size < directoryEnd) {
            EXPECT_FALSE(h.cardMessage.empty());
            EXPECT_EQ(h.subject.outcome, Outcome::Failed);
            EXPECT_FALSE(h.subject.problem.message.empty());
        }
        const std::vector<std::string> left = filesIn(folder / "out");
        ASSERT_EQ(left.size(), h.subject.outcome == Outcome::Written ? 1u : 0u);
        fs::remove_all(folder / "out");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TruncationTest,
                         ::testing::Values(TruncationCase{"le8", 8, true, true},
                                           TruncationCase{"be8", 8, false, true},
                                           TruncationCase{"le16", 16, true, true},
                                           TruncationCase{"be16", 16, false, true},
                                           TruncationCase{"le16_directory_first", 16, true, false},
                                           TruncationCase{"be8_directory_first", 8, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

#if KORVANE_PROCESS_COUNTERS

// Hundreds of subjects through the command-line tool: every output right, no
// descriptor leaked, memory flat.
TEST(LongBatch, HundredsOfSubjectsThroughTheCommandLine) {
    TempFolder folder;
    const std::int64_t width = 24, height = 10;
    cardFor(folder / "white.tif", width, height, 16);
    fs::create_directories(folder / "subjects");
    fixtures::TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = 16;
    spec.littleEndian = false;
    spec.pixel = [](std::int64_t x, std::int64_t y, int ch) {
        return std::uint32_t(1000 * (ch + 1) + 37 * x + y);
    };
    const fs::path first = folder / "subjects" / "s000.tif";
    fixtures::writeTiff(first, spec);
    const int count = 400;
    std::vector<std::string> args = {"equalize", "--white", (folder / "white.tif").string(), "--out",
                                     (folder / "out").string()};
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%03d.tif", i);
        if (i > 0)
            fs::copy_file(first, folder / "subjects" / name);
        args.push_back((folder / "subjects" / name).string());
    }

    // Warm up once so that lazily made buffers of the runtime do not count.
    std::ostringstream out, err;
    const std::vector<std::string> one(args.begin(), args.begin() + 6);
    ASSERT_EQ(cli::run(one, out, err, false), cli::kOk) << err.str();
    fs::remove_all(folder / "out");

    const std::size_t descriptors = openDescriptors();
    const std::size_t memoryBefore = residentKilobytes();
    ASSERT_EQ(cli::run(args, out, err, false), cli::kOk) << err.str();
    EXPECT_EQ(openDescriptors(), descriptors);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine, so there resident
    // memory says nothing about leaks; LeakSanitizer checks those instead.
    EXPECT_LT(residentKilobytes(), memoryBefore + 4096) << "memory grew over the batch";
#else
    (void)memoryBefore;
#endif

    // Every output is the same correction of the same pixels, and the first is
    // checked against the formula.
    const std::vector<std::uint8_t> expected = readBytes(folder / "out" / "s000_eq.tif");
    std::size_t outputs = 0;
    for (const auto& e : fs::directory_iterator(folder / "out")) {
        ++outputs;
        EXPECT_EQ(readBytes(e.path()), expected) << e.path();
    }
    EXPECT_EQ(outputs, std::size_t(count));
    const fixtures::DecodedImage card = fixtures::readIndependently(folder / "white.tif");
    const fixtures::DecodedImage subject = fixtures::readIndependently(first);
    const fixtures::DecodedImage result = fixtures::readIndependently(folder / "out" / "s000_eq.tif");
    double maxG = 0, minG = 1e9;
    for (std::uint32_t y = 0; y < card.height; ++y)
        for (std::uint32_t x = 0; x < card.width; ++x) {
            maxG = std::max<double>(maxG, card.at(x, y, 1));
            minG = std::min<double>(minG, card.at(x, y, 1));
        }
    for (std::uint32_t y = 0; y < card.height; ++y)
        for (std::uint32_t x = 0; x < card.width; ++x) {
            const double f = std::max(maxG / card.at(x, y, 1), 1.0);
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(result.at(x, y, ch), std::uint32_t(std::min(f * subject.at(x, y, ch), 65535.0)));
        }
}
#endif

} // namespace
} // namespace korvane
