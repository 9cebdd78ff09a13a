// One subject file from start to end: its checks, the temporary copy, the
// correction and the rename, and what each failure leaves behind.

#include "EngineTestSupport.h"
#include "ReaderMessages.h"
#include "RunSubjects.h"

#include "equalize/Equalize.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/TiffFile.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// winioctl.h needs windows.h first.
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvane::fixtures {
namespace {

using fixtures::TiffSpec;

// A front end without a screen whose answers a test sets.
class ScriptedObserver : public PipelineObserver {
public:
    std::function<std::optional<fs::path>(const fs::path&)> answer = [](const fs::path&) {
        return std::nullopt;
    };
    std::int64_t cancelAfterRow = -1;

    // What another program does meanwhile, at these moments.
    std::function<void()> onAccepted, onStarting;
    std::function<void(std::int64_t row)> onRowWritten;

    std::vector<std::string> statuses;
    std::vector<fs::path> askedAbout;
    std::int64_t rowsCorrected = 0, rowsWritten = 0;
    int accepted = 0, started = 0, ended = 0;
    std::int64_t rowsThisFile = 0;

    void status(const std::string& text) override { statuses.push_back(text); }
    void subjectAccepted(TiffFile&) override {
        ++accepted;
        if (onAccepted)
            onAccepted();
    }
    // The answer as a save dialog gives it: a path (the same one replaces
    // it), or nothing to stop the run.
    ExistingOutput existingOutput(const fs::path& output) override {
        askedAbout.push_back(output);
        const std::optional<fs::path> chosen = answer(output);
        if (!chosen)
            return {ExistingOutput::Answer::Stop, {}};
        if (*chosen == output)
            return {ExistingOutput::Answer::Replace, {}};
        return {ExistingOutput::Answer::WriteTo, *chosen};
    }
    void correctionStarting(const TiffFile&) override {
        ++started;
        rowsThisFile = 0;
        if (onStarting)
            onStarting();
    }
    void rowCorrected(std::int64_t, std::span<const std::uint8_t>) override { ++rowsCorrected; }
    void rowWritten(std::int64_t row) override {
        EXPECT_EQ(row, rowsThisFile++) << "rows are written in order, counted from 0";
        ++rowsWritten;
        if (onRowWritten)
            onRowWritten(row);
    }
    bool cancelRequested() override { return cancelAfterRow >= 0 && rowsWritten > cancelAfterRow; }
    void correctionEnded() override { ++ended; }
};

TiffSpec image(std::int64_t width, std::int64_t height, int bits = 8) {
    TiffSpec s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    return s;
}

// Card greens 100 and 200 in alternate columns: at 100 % the darker columns
// of the subject are doubled.
TiffSpec card(std::int64_t width, std::int64_t height) {
    TiffSpec s = image(width, height);
    s.pixel = [](std::int64_t x, std::int64_t, int c) -> std::uint32_t {
        return c == 1 ? (x % 2 ? 200 : 100) : 9;
    };
    return s;
}

TiffSpec subject(std::int64_t width, std::int64_t height) {
    TiffSpec s = image(width, height);
    s.pixel = [](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
        return std::uint32_t(10 * c + x + y) % 100;
    };
    return s;
}

// Overwrites the value of a LONG directory entry of a little-endian file.
void patchLong(const fs::path& file, const TiffSpec& spec, std::uint16_t tag, std::uint32_t value) {
    std::vector<std::uint8_t> bytes = readBytes(file);
    fixtures::putU32(bytes, fixtures::layoutOf(spec).entryOffset(tag) + 8, value, true);
    writeBytes(file, bytes);
}

// Stored in tiles: no StripOffsets and no RowsPerStrip, which an earlier
// file's values must not make up for.
TiffSpec tiled(std::int64_t width, std::int64_t height) {
    TiffSpec s = subject(width, height);
    s.omitTags = {273, 278, 279};
    s.extraTags = {fixtures::ExtraTag{322, fixtures::TagType::Short, {16}},
                   fixtures::ExtraTag{323, fixtures::TagType::Short, {16}},
                   fixtures::ExtraTag{324, fixtures::TagType::Long, {8}},
                   fixtures::ExtraTag{325, fixtures::TagType::Long, {768}}};
    return s;
}

const std::vector<std::uint8_t> kOldOutput = {'o', 'l', 'd'};

// Public, so that the case tables can prepare the card and the folders.
class Pipeline : public ::testing::Test {
public:
    void SetUp() override {
        in = folder / "in";
        out = folder / "out";
        fs::create_directories(in);
        fs::create_directories(out);
        cardFile = folder / "card.tif";
    }

    // Writes and analyzes the card as the loading command does.
    void analyzeCard(const TiffSpec& spec) {
        fixtures::writeTiff(cardFile, spec);
        whiteCard.fi = cardFile;
        ASSERT_EQ(OpenWhiteCard(whiteCard).message, "");
        whiteCard.FindMaxLuminanceDisk();
        target = whiteCard.MinLuminance + (whiteCard.MaxLuminance - whiteCard.MinLuminance) * 1.0;
    }

    FileResult run(const fs::path& subjectFile) {
        const RunOfSubjects done = runSubjects(whiteCard, target, {subjectFile}, out, observer);
        subjectOpenAtEnd = done.openWhenFinished.front();
        return done.results.front();
    }

    // Nothing half-written may stay behind, whatever the outcome.
    void expectNoTemporaryFiles() {
        for (const fs::path& dir : {in, out}) {
            if (!fs::exists(dir))
                continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                EXPECT_EQ(entry.path().string().find(".part"), std::string::npos)
                    << "left behind: " << entry.path();
            }
        }
    }

    TempFolder folder;
    fs::path in, out, cardFile;
    TiffFile whiteCard;
    bool subjectOpenAtEnd = false;
    double target = 0;
    ScriptedObserver observer;
};

TEST_F(Pipeline, WritesTheCorrectedCopyUnderItsOutputName) {
    analyzeCard(card(6, 5));
    fixtures::writeTiff(in / "Photo.TIFF", subject(6, 5));

    const FileResult result = run(in / "Photo.TIFF");
    ASSERT_EQ(result.outcome, Outcome::Written) << result.problem.message;
    EXPECT_EQ(result.problem.message, "");
    EXPECT_EQ(result.output, out / "Photo_eq.tif");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"card.tif", "in", "out"}));
    EXPECT_EQ(fs::directory_iterator(out)->path().filename(), "Photo_eq.tif");

    const DecodedImage corrected = readIndependently(out / "Photo_eq.tif");
    const DecodedImage original = readIndependently(in / "Photo.TIFF");
    for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 6; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(corrected.at(x, y, c), original.at(x, y, c) * (x % 2 ? 1 : 2)) << x << ", " << y;

    EXPECT_EQ(observer.accepted, 1);
    EXPECT_EQ(observer.started, 1);
    EXPECT_EQ(observer.ended, 1);
    EXPECT_EQ(observer.rowsCorrected, 5);
    EXPECT_EQ(observer.rowsWritten, 5);
    EXPECT_TRUE(observer.askedAbout.empty());
    EXPECT_EQ(observer.statuses,
              (std::vector<std::string>{"Preparing file: Photo_eq.tif", "Saving file: Photo_eq.tif"}));
    EXPECT_FALSE(subjectOpenAtEnd) << "the subject is closed when its file is done";
    expectNoTemporaryFiles();
}

// The output is written once, in file order, yet must be exactly what copying
// the subject and then correcting its rows in place gives: with the
// directory before the pixels or after them, an ICC profile, and strips with
// other bytes between them.
TEST_F(Pipeline, WritingOnceEqualsCopyingThenCorrecting) {
    struct Case {
        const char* name;
        bool pixelsFirst;
        std::int64_t rowsPerStrip;
        StripRule rule;
    };
    const Case cases[] = {
        {"DirectoryLast", true, 0, StripRule::OneStrip},
        {"DirectoryFirst", false, 0, StripRule::OneStrip},
        {"StripsDirectoryLast", true, 2, StripRule::Strips},
        {"StripsDirectoryFirst", false, 3, StripRule::Strips},
    };
    analyzeCard(card(6, 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffSpec s = subject(6, 5);
        s.pixelsBeforeDirectory = c.pixelsFirst;
        s.rowsPerStrip = c.rowsPerStrip;
        s.iccProfile = std::vector<std::uint8_t>(48, 0x6B);
        writeTiff(in / "photo.tif", s);
        fs::remove(out / "photo_eq.tif");
        ASSERT_EQ(runSubject(whiteCard, target, in / "photo.tif", out, observer, c.rule).outcome,
                  Outcome::Written);

        // The other way: a copy of every byte, then the rows corrected in it.
        const fs::path copy = folder / "copy.tif";
        // Removed first: mingw's copy_file does not overwrite.
        fs::remove(copy);
        fs::copy_file(in / "photo.tif", copy);
        TiffFile subjectFile;
        subjectFile.fi = in / "photo.tif";
        ASSERT_FALSE(subjectFile.OpenTIFF());
        ASSERT_EQ(
            (c.rule == StripRule::Strips ? subjectFile.StripsProblem() : subjectFile.StripProblem()).message,
            "");
        {
            BinaryStream stream(copy, BinaryStream::Mode::ReadWrite);
            stream.setLittleEndian(subjectFile.LittleEndian);
            ASSERT_EQ(EqualizeImageDisk(subjectFile, whiteCard, target, stream), Outcome::Written);
            stream.close();
        }
        EXPECT_EQ(readBytes(out / "photo_eq.tif"), readBytes(copy));
    }
}

// ---- Each way a file can fail --------------------------------------------------

struct FailureCase {
    std::string name;
    std::function<fs::path(Pipeline&, const fs::path& in)> makeSubject;
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PipelineFailureTest : public Pipeline, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PipelineFailureTest, GivesItsMessageAndWritesNothing) {
    const FailureCase& c = GetParam();
    analyzeCard(card(4, 3));
    const fs::path subjectFile = c.makeSubject(*this, in);
    const bool regular = fs::is_regular_file(subjectFile);
    const std::vector<std::uint8_t> subjectBefore =
        regular ? readBytes(subjectFile) : std::vector<std::uint8_t>{};

    const FileResult result = run(subjectFile);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.problem.message, c.message);
    EXPECT_FALSE(fs::exists(out / CreateOutputFileName(subjectFile.filename())));
    if (regular) {
        EXPECT_EQ(readBytes(subjectFile), subjectBefore) << "the subject is only read";
    }
    EXPECT_FALSE(subjectOpenAtEnd);
    expectNoTemporaryFiles();
}

std::vector<FailureCase> failureCases() {
    return {
        {"FileGone", [](Pipeline&, const fs::path& in) { return in / "gone.tif"; }, msg::kFileGone},
        {"ReaderRefusal",
         [](Pipeline&, const fs::path& in) {
             TiffSpec s = subject(4, 3);
             s.compression = 5;
             fixtures::writeTiff(in / "lzw.tif", s);
             return in / "lzw.tif";
         },
         "The file must be uncompressed."},
        {"NotATiff",
         [](Pipeline&, const fs::path& in) {
             writeBytes(in / "notes.tif", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
             return in / "notes.tif";
         },
         "Not a valid TIFF file."},
        {"DifferentSize",
         // Only the directory says 3000 x 2000; the size check comes before the strip is touched.
         [](Pipeline& p, const fs::path& in) {
             p.whiteCard.ImageWidth = 3000;
             p.whiteCard.ImageHeight = 2001;
             const TiffSpec s = subject(4, 3);
             fixtures::writeTiff(in / "big.tif", s);
             patchLong(in / "big.tif", s, 256, 3000);
             patchLong(in / "big.tif", s, 257, 2000);
             patchLong(in / "big.tif", s, 278, 2000);
             return in / "big.tif";
         },
         "White and image files have different pixel dimensions. White: 3000x2001  Image: 3000x2000"},
        {"SeveralStrips",
         [](Pipeline& p, const fs::path& in) {
             p.whiteCard.ImageWidth = 3;
             p.whiteCard.ImageHeight = 2000;
             TiffSpec s = subject(3, 2000);
             s.rowsPerStrip = 16;
             fixtures::writeTiff(in / "strips.tif", s);
             return in / "strips.tif";
         },
         "Image file is not in one single strip. Height: 2000Rows per strip: 16"},
        {"SeveralStripsAndDifferentSize",
         [](Pipeline&, const fs::path& in) {
             TiffSpec s = subject(3, 2000);
             s.rowsPerStrip = 16;
             fixtures::writeTiff(in / "strips.tif", s);
             return in / "strips.tif";
         },
         "Image file is not in one single strip. Height: 2000Rows per strip: 16"},
        {"NoRowsPerStrip",
         [](Pipeline&, const fs::path& in) {
             TiffSpec s = subject(4, 3);
             s.omitTags = {278};
             fixtures::writeTiff(in / "norows.tif", s);
             return in / "norows.tif";
         },
         "Image file is not in one single strip. Height: 3Rows per strip: 0"},
        {"TruncatedStrip",
         [](Pipeline&, const fs::path& in) {
             TiffSpec s = subject(4, 3);
             s.pixelsBeforeDirectory = false;
             std::vector<std::uint8_t> bytes = fixtures::tiffBytes(s);
             bytes.pop_back();
             writeBytes(in / "short.tif", bytes);
             return in / "short.tif";
         },
         "The file is shorter than its image data: it may be truncated."},
        {"CardCutShortAfterItsAnalysis",
         [](Pipeline& p, const fs::path& in) {
             fs::resize_file(p.cardFile, fixtures::layoutOf(card(4, 3)).stripOffset + 10);
             fixtures::writeTiff(in / "photo.tif", subject(4, 3));
             return in / "photo.tif";
         },
         msg::kCardShortRead},
        {"MissingOutputFolder",
         [](Pipeline& p, const fs::path& in) {
             fs::remove_all(p.out);
             fixtures::writeTiff(in / "photo.tif", subject(4, 3));
             return in / "photo.tif";
         },
         "The output file cannot be created: " + systemReason(systemErrors().pathNotFound)},
        {"CompressedGreyscale",
         [](Pipeline&, const fs::path& in) {
             TiffSpec s = subject(4, 3);
             s.compression = 5;
             s.photometric = 1;
             fixtures::writeTiff(in / "grey.tif", s);
             return in / "grey.tif";
         },
         expected::kNotRgb},
        {"Tiled",
         [](Pipeline&, const fs::path& in) {
             fixtures::writeTiff(in / "tiled.tif", tiled(4, 3));
             return in / "tiled.tif";
         },
         expected::kTiled},
#ifndef _WIN32
        {"FolderUnderATiffName",
         [](Pipeline&, const fs::path& in) {
             fs::create_directories(in / "folder.tif");
             return in / "folder.tif";
         },
         expected::kNotRegular},
        {"FifoUnderATiffName",
         [](Pipeline&, const fs::path& in) {
             EXPECT_EQ(::mkfifo((in / "fifo.tif").c_str(), 0600), 0);
             return in / "fifo.tif";
         },
         expected::kNotRegular},
#endif
    };
}

INSTANTIATE_TEST_SUITE_P(Files, PipelineFailureTest, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return info.param.name; });

// ---- One run, many files: each stands alone -----------------------------------------

// The run reads every subject into one object; what one file's directory
// lacks must never be made up by the file before it.
TEST_F(Pipeline, EachFileIsReadAfreshWhateverCameBefore) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "plain.tif", subject(4, 3));
    fixtures::writeTiff(in / "tiled.tif", tiled(4, 3));
    TiffSpec noRows = subject(4, 3);
    noRows.omitTags = {278};
    fixtures::writeTiff(in / "norows.tif", noRows);
    const std::string notOneStrip = "Image file is not in one single strip. Height: 3Rows per strip: 0";

    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> messages; // empty: written
    };
    const std::vector<Case> cases = {
        {"TiledAlone", {"tiled"}, {expected::kTiled}},
        {"TiledAfterPlain", {"plain", "tiled"}, {"", expected::kTiled}},
        {"PlainAfterTiled", {"tiled", "plain"}, {expected::kTiled, ""}},
        {"NoRowsPerStripAlone", {"norows"}, {notOneStrip}},
        {"NoRowsPerStripAfterPlain", {"plain", "norows"}, {"", notOneStrip}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        // One run, whose one reader takes each file in turn.
        std::vector<fs::path> files;
        for (const std::string& name : c.files)
            files.push_back(in / (name + ".tif"));
        const RunOfSubjects done = runSubjects(whiteCard, target, files, out, observer);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const FileResult& result = done.results[i];
            EXPECT_EQ(result.problem.message, c.messages[i]) << c.files[i];
            EXPECT_EQ(result.outcome, c.messages[i].empty() ? Outcome::Written : Outcome::Failed);
        }
        EXPECT_EQ(fs::exists(out / "tiled_eq.tif") || fs::exists(out / "norows_eq.tif"), false);
    }
}

#ifndef _WIN32
// Another program saves over the subject or the card while the run works (a
// new file renamed over the name, as editors and sync clients do): what was
// checked is what is copied, scanned and corrected. (Windows refuses to
// rename a file over one that Korvane holds open, so there the other program
// fails instead.)
TEST_F(Pipeline, AFileSavedOverMidRunChangesNothing) {
    analyzeCard(card(6, 5));
    fixtures::writeTiff(in / "photo.tif", subject(6, 5));
    ASSERT_EQ(run(in / "photo.tif").outcome, Outcome::Written);
    const std::vector<std::uint8_t> undisturbed = readBytes(out / "photo_eq.tif");
    fs::remove(out / "photo_eq.tif");

    // Another image of the same size, laid out differently: an ICC profile
    // moves its strip.
    TiffSpec other = image(6, 5);
    other.pixel = [](std::int64_t, std::int64_t, int) -> std::uint32_t { return 77; };
    other.iccProfile = std::vector<std::uint8_t>(64, 0x5A);
    const fs::path replacement = folder / "replacement.tif";
    auto saveOver = [&](const fs::path& victim) {
        fixtures::writeTiff(replacement, other);
        fs::rename(replacement, victim);
    };

    for (const bool overCard : {false, true}) {
        SCOPED_TRACE(overCard ? "over the card" : "over the subject");
        const std::vector<std::uint8_t> cardBytes = readBytes(cardFile);
        const std::vector<std::uint8_t> subjectBytes = readBytes(in / "photo.tif");
        observer.onAccepted = [&] { saveOver(overCard ? cardFile : in / "photo.tif"); };
        const FileResult result = run(in / "photo.tif");
        observer.onAccepted = {};
        ASSERT_EQ(result.outcome, Outcome::Written) << result.problem.message;
        EXPECT_EQ(readBytes(out / "photo_eq.tif"), undisturbed);
        fs::remove(out / "photo_eq.tif");
        writeBytes(cardFile, cardBytes);
        writeBytes(in / "photo.tif", subjectBytes);
    }

    // The card's scan reads the file that was checked, too.
    TiffFile scanned;
    scanned.fi = cardFile;
    ASSERT_EQ(OpenWhiteCard(scanned).message, "");
    saveOver(cardFile);
    scanned.FindMaxLuminanceDisk();
    EXPECT_EQ(scanned.MaxLuminance, whiteCard.MaxLuminance);
    EXPECT_EQ(scanned.MinLuminance, whiteCard.MinLuminance);
}

#endif

// A file that another program (or a second run) creates under the output's
// name while this one works is never replaced.
TEST_F(Pipeline, AnOutputThatAppearedMeanwhileIsKept) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    const std::vector<std::uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    observer.onStarting = [&] { writeBytes(out / "photo_eq.tif", theirs); };

    const FileResult result = run(in / "photo.tif");
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.problem.message, msg::kOutputExists);
    EXPECT_EQ(readBytes(out / "photo_eq.tif"), theirs);
    EXPECT_TRUE(observer.askedAbout.empty());
    expectNoTemporaryFiles();
}

// An output may not replace an input of its run, nor an output the run has
// written, whatever the answer to "replace?".
TEST_F(Pipeline, NoOutputReplacesAnInputOrAnEarlierOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> subjects; // under in/
        bool outputIntoSubjectFolder;
        std::vector<std::string> messages; // empty: written
    };
    const std::vector<Case> cases = {
        {"OutputIsAnotherSubject", {"a.tif", "a_eq.tif"}, true, {msg::kReplacesInput, ""}},
        {"TwoSubjectsOneOutputName",
         {"a.tif", "a.tif.tif"},
         false,
         {"", "Another image of this run was written to a_eq.tif."}},
        {"SameNameInTwoFolders",
         {"x/p.tif", "y/p.tif"},
         false,
         {"", "Another image of this run was written to p_eq.tif."}},
    };
    analyzeCard(card(4, 3));
    observer.answer = [](const fs::path& p) { return p; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::vector<std::uint8_t>> before;
        std::vector<fs::path> files;
        for (const std::string& name : c.subjects) {
            fs::create_directories((in / name).parent_path());
            fixtures::writeTiff(in / name, subject(4, 3));
            before.push_back(readBytes(in / name));
            files.push_back(in / name);
        }
        // The subjects of a case that writes into their folder share it.
        const RunOfSubjects done =
            runSubjects(whiteCard, target, files,
                        c.outputIntoSubjectFolder ? files.front().parent_path() : out, observer);
        for (std::size_t i = 0; i < c.subjects.size(); ++i) {
            const FileResult& result = done.results[i];
            EXPECT_EQ(result.problem.message, c.messages[i]) << c.subjects[i];
            EXPECT_EQ(result.outcome, c.messages[i].empty() ? Outcome::Written : Outcome::Failed);
        }
        for (std::size_t i = 0; i < c.subjects.size(); ++i)
            EXPECT_EQ(readBytes(in / c.subjects[i]), before[i]) << "an input was replaced: " << c.subjects[i];
        EXPECT_TRUE(observer.askedAbout.empty()) << "nobody is asked to replace what may never be replaced";
        expectNoTemporaryFiles();
    }
}

// Files handed to a Finisher are flushed and named while the next one is
// worked on: the same bytes as one by one, each result for its own file, in
// the order of the calls, even when one file's naming fails.
TEST_F(Pipeline, AFinisherNamesEachFileAndReportsItForItself) {
    analyzeCard(card(6, 5));
    const std::vector<std::string> names = {"a.tif", "b.tif", "c.tif"};
    std::vector<std::vector<std::uint8_t>> oneByOne;
    for (const std::string& name : names) {
        fixtures::writeTiff(in / name, subject(6, 5));
        ASSERT_EQ(run(in / name).outcome, Outcome::Written);
        oneByOne.push_back(readBytes(out / CreateOutputFileName(fs::path(name))));
    }
    fs::remove_all(out);
    fs::create_directories(out);

    // Another program takes b's output name while b is corrected.
    const std::vector<std::uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    int starting = 0;
    observer.onStarting = [&] {
        if (++starting == 2) // b.tif
            writeBytes(out / "b_eq.tif", theirs);
    };
    const std::vector<FileResult> results =
        runSubjects(whiteCard, target, {in / names[0], in / names[1], in / names[2]}, out, observer).results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].outcome, Outcome::Written);
    EXPECT_EQ(results[1].problem.message, msg::kOutputExists);
    EXPECT_EQ(results[2].outcome, Outcome::Written);
    EXPECT_EQ(readBytes(out / "a_eq.tif"), oneByOne[0]);
    EXPECT_EQ(readBytes(out / "b_eq.tif"), theirs);
    EXPECT_EQ(readBytes(out / "c_eq.tif"), oneByOne[2]);
    expectNoTemporaryFiles();
}

// Two subjects bound for one name: the second waits for the first to be
// named, and is then refused as another image of the run.
TEST_F(Pipeline, AFinisherKeepsTwoSubjectsOfOneNameApart) {
    analyzeCard(card(4, 3));
    fs::create_directories(in / "x");
    fs::create_directories(in / "y");
    fixtures::writeTiff(in / "x" / "p.tif", subject(4, 3));
    fixtures::writeTiff(in / "y" / "p.tif", subject(4, 3));
    observer.answer = [](const fs::path& p) { return p; };
    const std::vector<FileResult> results =
        runSubjects(whiteCard, target, {in / "x" / "p.tif", in / "y" / "p.tif"}, out, observer).results;
    EXPECT_EQ(results[0].outcome, Outcome::Written);
    EXPECT_EQ(results[1].problem.message, "Another image of this run was written to p_eq.tif.");
    EXPECT_TRUE(observer.askedAbout.empty());
}

// When the system gives no thread (a process limit, little address space),
// the work that would go to one is done inline: every subject is written,
// exactly as with threads, never an abort.
TEST_F(Pipeline, ARefusedThreadMeansWorkDoneInline) {
    analyzeCard(card(6, 5));
    std::vector<fs::path> files;
    for (const char* name : {"a.tif", "b.tif", "c.tif", "d.tif"}) {
        fixtures::writeTiff(in / name, subject(6, 5));
        files.push_back(in / name);
    }
    ASSERT_EQ(run(files[0]).outcome, Outcome::Written);
    const std::vector<std::uint8_t> expected = readBytes(out / "a_eq.tif");
    for (const unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        fs::remove_all(out);
        fs::create_directories(out);
        faults::Plan plan;
        plan.refuseThreads = true;
        const FaultGuard noThreads(plan);
        const RunOfSubjects done =
            runSubjects(whiteCard, target, files, out, observer, StripRule::OneStrip, std::nullopt, jobs);
        ASSERT_EQ(done.results.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(done.results[i].outcome, Outcome::Written) << done.results[i].problem.message;
            EXPECT_EQ(readBytes(out / CreateOutputFileName(files[i].filename())), expected);
        }
        expectNoTemporaryFiles();
    }
}

// Finished files wait for a slow disk in a queue of two at most (one being
// flushed, one behind it): the work waits rather than holding ever more
// open temporary files.
TEST_F(Pipeline, FilesWaitingForTheDiskAreFew) {
    analyzeCard(card(4, 3));
    std::vector<fs::path> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back(in / ("s" + std::to_string(i) + ".tif"));
        fixtures::writeTiff(files.back(), subject(4, 3));
    }
    faults::Plan plan;
    plan.syncMilliseconds = 25;
    const FaultGuard slowDisk(plan);
    std::size_t most = 0;
    observer.onStarting = [&] {
        std::size_t unnamed = 0;
        for (const auto& entry : fs::directory_iterator(out))
            unnamed += entry.path().filename().string().ends_with(".part") ? 1 : 0;
        most = std::max(most, unnamed);
    };
    const RunOfSubjects done = runSubjects(whiteCard, target, files, out, observer);
    for (const FileResult& result : done.results)
        EXPECT_EQ(result.outcome, Outcome::Written) << result.problem.message;
    // Two waiting for the disk and the one being written.
    EXPECT_LE(most, 3u);
    expectNoTemporaryFiles();
}

// A file that another run gives the output's name while this one corrects:
// a resumable run skips its subject and keeps the other file, any other run
// fails it, and neither leaves anything behind.
TEST_F(Pipeline, AnOutputNamedMeanwhileIsSkippedByAResumableRun) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    const std::vector<std::uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    const struct {
        const char* name;
        bool skip;
        Outcome outcome;
    } cases[] = {{"resumable", true, Outcome::Skipped}, {"plain", false, Outcome::Failed}};
    for (const auto& c : cases)
        for (const unsigned jobs : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
            fs::remove_all(out);
            fs::create_directories(out);
            observer.onStarting = [&] { writeBytes(out / "photo_eq.tif", theirs); };
            BatchSettings settings;
            settings.correction = target;
            settings.outputFolder = out;
            settings.skipWhenNameTaken = c.skip;
            settings.jobs = jobs;
            const FileResult result =
                runSubjects(whiteCard, settings, {in / "photo.tif"}, observer).results[0];
            EXPECT_EQ(result.outcome, c.outcome);
            EXPECT_EQ(result.problem.code, ProblemCode::Exists);
            EXPECT_EQ(result.problem.message, msg::kOutputExists);
            EXPECT_EQ(readBytes(out / "photo_eq.tif"), theirs);
            expectNoTemporaryFiles();
        }
}

// Subjects bound for one output name are decided in argument order with
// several jobs as with one: the earlier owns the name, and when its
// correction fails the later one is written, whatever the timing.
TEST_F(Pipeline, TheEarlierSubjectOwnsASharedNameWithJobs) {
    analyzeCard(card(4, 2));
    fs::create_directories(in / "x");
    fs::create_directories(in / "y");
    TiffSpec clipping = image(4, 2);
    clipping.pixel = [](std::int64_t, std::int64_t, int c) -> std::uint32_t { return c == 0 ? 200 : 100; };
    fixtures::writeTiff(in / "x" / "p.tif", clipping);
    fixtures::writeTiff(in / "y" / "p.tif", subject(4, 2));
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove_all(out);
        fs::create_directories(out);
        const RunOfSubjects done = runSubjects(whiteCard, target, {in / "x" / "p.tif", in / "y" / "p.tif"},
                                               out, observer, StripRule::OneStrip, 1.0, 2);
        EXPECT_EQ(done.results[0].problem.code, ProblemCode::TooClipped);
        EXPECT_EQ(done.results[1].outcome, Outcome::Written) << done.results[1].problem.message;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"p_eq.tif"});
    }
}

// Temporary files that killed runs left are removed before a run; whatever
// may still be in work (locked, or written to lately) and whatever is not a
// plain temporary file of Korvane's stays.
TEST_F(Pipeline, OnlyLeftoversOfKilledRunsAreRemoved) {
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::minutes(20);
    auto leftover = [&](const std::string& name, std::size_t bytes, bool old) {
        writeBytes(out / name, std::vector<std::uint8_t>(bytes, 7));
        if (old)
            fs::last_write_time(out / name, longAgo);
    };
    leftover(".korvane-old001.part", 1500, true);
    leftover(".korvane-old002.part", 20, true);
    leftover(".korvane-new001.part", 30, false); // written to lately
    leftover(".korvane-lck001.part", 40, true);  // held locked by a run
    leftover("korvane-old003.part", 50, true);   // not a name Korvane gives
    leftover(".korvane-old4.part", 60, true);    // nor this
    leftover("photo_eq.tif", 70, true);
    fs::create_directories(out / ".korvane-dir001.part");
    // Windows (wine) may not set a folder's time; the folder stays either way.
    std::error_code ignored;
    fs::last_write_time(out / ".korvane-dir001.part", longAgo, ignored);
    std::vector<std::string> kept = {".korvane-dir001.part", ".korvane-lck001.part", ".korvane-new001.part",
                                     ".korvane-old4.part",   "korvane-old003.part",  "photo_eq.tif"};
#ifndef _WIN32
    fs::create_symlink(in, out / ".korvane-lnk001.part");
    kept.insert(kept.begin() + 2, ".korvane-lnk001.part");
#endif
    BinaryStream inWork(out / ".korvane-lck001.part", BinaryStream::Mode::ReadWrite);
    ASSERT_TRUE(inWork.tryLock());

    const LeftoversRemoved removed = removeLeftoverTemporaries(out, std::chrono::minutes(15));
    EXPECT_EQ(removed.files, 2u);
    EXPECT_EQ(removed.bytes, 1520u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, kept);
    EXPECT_TRUE(fs::exists(in)) << "a link is removed, never followed";
    EXPECT_EQ(msg::removedLeftovers(removed.files, removed.bytes),
              "Removed 2 temporary files of interrupted runs (2 KB).");
}

// Only the names Korvane itself gives are its leftovers, and a file that
// another program holds locked in any of the ways programs lock files stays.
TEST_F(Pipeline, LeftoversAreOnlyKorvanesOwnAndUnlocked) {
    enum class Lock { None, Flock, Lockf, FcntlRead, OpenFileDescription };
    struct Case {
        const char* what;
        std::string name;
        Lock lock;
        bool removed;
    };
    std::vector<Case> cases = {
        {"own name", ".korvane-k0r4ne.part", Lock::None, true},
        {"capitals", ".korvane-ABCDEF.part", Lock::None, false},
        {"other letters", ".korvane-a_b-c!.part", Lock::None, false},
    };
#ifndef _WIN32
    cases.push_back({"two wide characters", ".korvane-\xe6\x97\xa5\xe6\x9c\xac.part", Lock::None, false});
    cases.push_back({"six arbitrary bytes", ".korvane-\x01\xff\x80 \x7f\n.part", Lock::None, false});
    cases.push_back({"flock", ".korvane-flock1.part", Lock::Flock, false});
    cases.push_back({"lockf in another process", ".korvane-lockf1.part", Lock::Lockf, false});
    cases.push_back({"fcntl read lock in another process", ".korvane-fcntl1.part", Lock::FcntlRead, false});
#ifdef F_OFD_SETLK
    cases.push_back({"open file description lock", ".korvane-ofd001.part", Lock::OpenFileDescription, false});
#endif
#endif
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::minutes(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = out / c.name;
        writeBytes(file, std::vector<std::uint8_t>(10, 7));
        fs::last_write_time(file, longAgo);
        std::optional<BinaryStream> flocked;
#ifndef _WIN32
        int ofd = -1;
        int release[2] = {-1, -1}; // the child holds its lock until this pipe closes
        pid_t child = -1;
        if (c.lock == Lock::Flock) {
            flocked.emplace(file, BinaryStream::Mode::ReadWrite);
            ASSERT_TRUE(flocked->tryLock());
        } else if (c.lock == Lock::OpenFileDescription) {
#ifdef F_OFD_SETLK
            ofd = ::open(file.c_str(), O_RDWR);
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(ofd, F_OFD_SETLK, &l), 0);
#endif
        } else if (c.lock != Lock::None) {
            int locked[2];
            ASSERT_EQ(::pipe(locked), 0);
            ASSERT_EQ(::pipe(release), 0);
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(release[1]); // else the read below waits for itself
                const int fd = ::open(file.c_str(), c.lock == Lock::Lockf ? O_RDWR : O_RDONLY);
                struct flock l {};
                l.l_type = F_RDLCK;
                l.l_whence = SEEK_SET;
                const bool held =
                    c.lock == Lock::Lockf ? ::lockf(fd, F_TLOCK, 0) == 0 : ::fcntl(fd, F_SETLK, &l) == 0;
                const char ok = held ? '1' : '0';
                (void)!::write(locked[1], &ok, 1);
                char done;
                (void)!::read(release[0], &done, 1);
                ::_exit(0);
            }
            ::close(release[0]);
            char ok = '0';
            ASSERT_EQ(::read(locked[0], &ok, 1), 1);
            ::close(locked[0]);
            ::close(locked[1]);
            ASSERT_EQ(ok, '1') << "the other process could not lock the file";
        }
#endif
        const LeftoversRemoved removed = removeLeftoverTemporaries(out, std::chrono::minutes(15));
        EXPECT_EQ(removed.files, c.removed ? 1u : 0u);
        EXPECT_EQ(fs::exists(file), !c.removed);
#ifndef _WIN32
        if (child > 0) {
            ::close(release[1]);
            ::waitpid(child, nullptr, 0);
        }
        if (ofd >= 0)
            ::close(ofd);
#endif
        flocked.reset();
        std::error_code ec;
        fs::remove(file, ec);
    }
}

// The front end's answer to an existing output decides the subject's outcome;
// an answer that leaves the file leaves it byte for byte.
TEST_F(Pipeline, AnExistingOutputIsAnsweredForItself) {
    struct Answering : PipelineObserver {
        ExistingOutput::Answer answer;
        explicit Answering(ExistingOutput::Answer a) : answer(a) {}
        ExistingOutput existingOutput(const fs::path&) override { return {answer, {}}; }
    };
    const struct {
        const char* name;
        ExistingOutput::Answer answer;
        Outcome outcome;
        std::string message;
    } cases[] = {
        {"Skip", ExistingOutput::Answer::Skip, Outcome::Skipped, msg::kOutputExists},
        {"Refuse", ExistingOutput::Answer::Refuse, Outcome::Failed, msg::kOutputExists},
        {"Stop", ExistingOutput::Answer::Stop, Outcome::Cancelled, ""},
        {"Replace", ExistingOutput::Answer::Replace, Outcome::Written, ""},
    };
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(out / "photo_eq.tif", kOldOutput);
        Answering answering(c.answer);
        const FileResult result = runSubject(whiteCard, target, in / "photo.tif", out, answering);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.problem.message, c.message);
        EXPECT_EQ(readBytes(out / "photo_eq.tif") == kOldOutput, c.outcome != Outcome::Written);
        expectNoTemporaryFiles();
    }
}

// A subject whose correction would clip more than the settings allow fails
// once it is corrected and leaves nothing; the run goes on. The card doubles
// the even columns: red 200 clips there (2 of 4 columns, 2 rows: 4 of the 24
// colour samples, 16.7 %), green 100 never clips, and blue sits at the top
// already, which is not counted.
TEST_F(Pipeline, AClipLimitRefusesWhatWouldClipMore) {
    analyzeCard(card(4, 2));
    TiffSpec clipping = image(4, 2);
    clipping.pixel = [](std::int64_t, std::int64_t, int c) -> std::uint32_t {
        return c == 0 ? 200 : c == 1 ? 100 : 255;
    };
    fixtures::writeTiff(in / "clips.tif", clipping);
    fixtures::writeTiff(in / "before.tif", subject(4, 2));
    fixtures::writeTiff(in / "after.tif", subject(4, 2));
    const std::string refused = "The correction would clip 16.7 % of the samples, more than the ";

    const struct {
        const char* name;
        std::optional<double> limit;
        std::string message; // empty: written
    } cases[] = {
        {"no limit", std::nullopt, ""},
        {"everything allowed", 100.0, ""},
        {"just above", 16.7, ""},
        {"just below", 16.6, refused + "16.6 % allowed."},
        {"nothing allowed", 0.0, refused + "0 % allowed."},
    };
    for (const auto& c : cases)
        for (const bool finishing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (finishing ? ", with a Finisher" : ", one by one"));
            fs::remove_all(out);
            fs::create_directories(out);
            // One job hands finished files to the naming thread; two name
            // their own.
            const std::vector<FileResult> results =
                runSubjects(whiteCard, target, {in / "before.tif", in / "clips.tif", in / "after.tif"}, out,
                            observer, StripRule::OneStrip, c.limit, finishing ? 1 : 2)
                    .results;
            const FileResult& clipped = results[1];
            EXPECT_EQ(clipped.problem.message, c.message);
            EXPECT_EQ(clipped.outcome, c.message.empty() ? Outcome::Written : Outcome::Failed);
            ASSERT_TRUE(clipped.stats.has_value()) << "the figures come with a refusal too";
            EXPECT_EQ(clipped.stats->clipped, 4u);
            EXPECT_EQ(clipped.stats->samples, 24u);
            EXPECT_EQ(clipped.stats->largestFactor, 2.0);
            for (const std::size_t other : {std::size_t(0), std::size_t(2)}) {
                EXPECT_EQ(results[other].outcome, Outcome::Written) << results[other].problem.message;
                ASSERT_TRUE(results[other].stats.has_value());
                EXPECT_EQ(results[other].stats->clipped, 0u);
            }
            std::vector<std::string> expected = {"after_eq.tif", "before_eq.tif"};
            if (c.message.empty())
                expected.push_back("clips_eq.tif");
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(out))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, expected);
            expectNoTemporaryFiles();
        }
}

// A run out of memory for one subject fails that subject and leaves nothing.
TEST_F(Pipeline, OutOfMemoryFailsTheSubjectAndLeavesNothing) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    observer.onRowWritten = [](std::int64_t row) {
        if (row == 1)
            throw std::bad_alloc();
    };
    const FileResult result = run(in / "photo.tif");
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.problem.message, msg::kNoMemory);
    EXPECT_EQ(observer.ended, 1);
    EXPECT_TRUE(fs::is_empty(out));
}

#ifndef _WIN32
// The temporary name is short, so every final name the system allows works;
// a final name beyond it is refused in words.
TEST_F(Pipeline, LongNamesWorkUpToTheSystemsLimit) {
    analyzeCard(card(4, 3));
    for (const std::size_t stem : {std::size_t(200), std::size_t(247), std::size_t(249)}) {
        SCOPED_TRACE(stem);
        const fs::path file = in / (std::string(stem, 'n') + ".tif");
        fixtures::writeTiff(file, subject(4, 3));
        const FileResult result = run(file);
        const bool fits = stem + std::string("_eq.tif").size() <= 255;
        EXPECT_EQ(result.problem.message, fits ? "" : msg::kNameTooLong);
        EXPECT_EQ(result.outcome, fits ? Outcome::Written : Outcome::Failed);
        expectNoTemporaryFiles();
    }
}

TEST_F(Pipeline, OutputsKeepTheSubjectsPermissions) {
    analyzeCard(card(4, 3));
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0644)}) {
        SCOPED_TRACE(int(mode));
        fixtures::writeTiff(in / "photo.tif", subject(4, 3));
        fs::permissions(in / "photo.tif", mode);
        fs::remove(out / "photo_eq.tif");
        ASSERT_EQ(run(in / "photo.tif").outcome, Outcome::Written);
        EXPECT_EQ(fs::status(out / "photo_eq.tif").permissions() & fs::perms::all, mode);
        fs::remove(in / "photo.tif");
    }
}
#endif

// ---- An output of that name already exists --------------------------------------

TEST_F(Pipeline, ReplacesAnExistingOutputWhenTheObserverAgrees) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    writeBytes(out / "photo_eq.tif", kOldOutput);
    observer.answer = [](const fs::path& p) { return p; };

    const FileResult result = run(in / "photo.tif");
    ASSERT_EQ(result.outcome, Outcome::Written) << result.problem.message;
    EXPECT_EQ(observer.askedAbout, (std::vector<fs::path>{out / "photo_eq.tif"}));
    EXPECT_EQ(readIndependently(out / "photo_eq.tif").width, 4u);
    expectNoTemporaryFiles();
}

TEST_F(Pipeline, WritesElsewhereWhenTheObserverChoosesAnotherName) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    writeBytes(out / "photo_eq.tif", kOldOutput);
    observer.answer = [this](const fs::path&) { return out / "second.tif"; };

    const FileResult result = run(in / "photo.tif");
    ASSERT_EQ(result.outcome, Outcome::Written) << result.problem.message;
    EXPECT_EQ(result.output, out / "second.tif");
    EXPECT_EQ(readBytes(out / "photo_eq.tif"), kOldOutput);
    EXPECT_EQ(readIndependently(out / "second.tif").width, 4u);
    expectNoTemporaryFiles();
}

TEST_F(Pipeline, DecliningToReplaceCancelsAndKeepsTheOldFile) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "photo.tif", subject(4, 3));
    writeBytes(out / "photo_eq.tif", kOldOutput);

    const FileResult result = run(in / "photo.tif");
    EXPECT_EQ(result.outcome, Outcome::Cancelled);
    EXPECT_EQ(result.problem.message, "");
    EXPECT_EQ(readBytes(out / "photo_eq.tif"), kOldOutput);
    EXPECT_EQ(observer.rowsWritten, 0);
    expectNoTemporaryFiles();
}

// The same file by identity, however it is named, is never the output.
TEST_F(Pipeline, RefusesToOverwriteTheSubjectOrTheCard) {
    struct Case {
        const char* name;
        std::function<void(Pipeline&)> prepare; // makes out/photo_eq.tif, or points the answer elsewhere
        std::string message;
    };
    const std::vector<Case> cases = {
        {"HardLinkToTheSubject",
         [](Pipeline& p) { fs::create_hard_link(p.in / "photo.tif", p.out / "photo_eq.tif"); },
         msg::kSameAsSubject},
#ifdef _WIN32
        // Windows names ignore letter case: CARD.TIF is the card.
        {"AnswerIsTheCardInOtherLetters",
         [](Pipeline& p) {
             writeBytes(p.out / "photo_eq.tif", kOldOutput);
             p.observer.answer = [&p](const fs::path&) { return p.folder / "CARD.TIF"; };
         },
         msg::kSameAsWhite},
#else
        // On Windows a symbolic link needs a privilege, and mingw-w64's library cannot make one.
        {"SymlinkToTheCard", [](Pipeline& p) { fs::create_symlink(p.cardFile, p.out / "photo_eq.tif"); },
         msg::kSameAsWhite},
#endif
        {"AnswerIsTheSubject",
         [](Pipeline& p) {
             writeBytes(p.out / "photo_eq.tif", kOldOutput);
             p.observer.answer = [&p](const fs::path&) { return p.in / "photo.tif"; };
         },
         msg::kSameAsSubject},
        {"AnswerIsTheCardByAnotherSpelling",
         [](Pipeline& p) {
             writeBytes(p.out / "photo_eq.tif", kOldOutput);
             p.observer.answer = [&p](const fs::path&) { return p.in / ".." / "card.tif"; };
         },
         msg::kSameAsWhite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(out);
        fs::remove(in / "photo.tif");
        observer.answer = [](const fs::path& p) { return p; };
        analyzeCard(card(4, 3));
        fixtures::writeTiff(in / "photo.tif", subject(4, 3));
        const std::vector<std::uint8_t> subjectBytes = readBytes(in / "photo.tif");
        const std::vector<std::uint8_t> cardBytes = readBytes(cardFile);
        c.prepare(*this);

        const FileResult result = run(in / "photo.tif");
        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_EQ(result.problem.message, c.message);
        EXPECT_EQ(readBytes(in / "photo.tif"), subjectBytes);
        EXPECT_EQ(readBytes(cardFile), cardBytes);
        expectNoTemporaryFiles();
    }
}

TEST_F(Pipeline, CancelLeavesNothingBehind) {
    for (std::int64_t row : {0, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << "cancel after row " << row);
        fs::remove_all(out);
        fs::create_directories(out);
        analyzeCard(card(5, 10));
        fixtures::writeTiff(in / "photo.tif", subject(5, 10));
        observer = ScriptedObserver();
        observer.cancelAfterRow = row;

        const FileResult result = run(in / "photo.tif");
        EXPECT_EQ(result.outcome, Outcome::Cancelled);
        EXPECT_EQ(result.problem.message, "");
        EXPECT_EQ(observer.rowsWritten, row + 1);
        EXPECT_EQ(observer.ended, 1);
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST_F(Pipeline, OneObjectServesSubjectAfterSubject) {
    analyzeCard(card(4, 3));
    fixtures::writeTiff(in / "a.tif", subject(4, 3));
    fixtures::writeTiff(in / "b.tif", subject(5, 3));
    TiffSpec c16 = subject(4, 3);
    c16.bits = 16;
    c16.littleEndian = false;
    fixtures::writeTiff(in / "c.tif", c16);

    // One run, whose one reader takes each file in turn.
    const std::vector<FileResult> results =
        runSubjects(whiteCard, target, {in / "a.tif", in / "b.tif", in / "c.tif"}, out, observer).results;
    EXPECT_EQ(results[0].outcome, Outcome::Written);
    EXPECT_EQ(results[1].problem.message,
              "White and image files have different pixel dimensions. White: 4x3  Image: 5x3");
    const FileResult& c = results[2];
    ASSERT_EQ(c.outcome, Outcome::Written) << c.problem.message;
    const DecodedImage corrected = readIndependently(out / "c_eq.tif");
    EXPECT_EQ(corrected.bits, 16);
    EXPECT_EQ(corrected.at(0, 2, 2), 2u * (20 + 0 + 2));
    EXPECT_EQ(corrected.at(1, 2, 2), 20u + 1 + 2);
    expectNoTemporaryFiles();
}

// ---- Injected failures of the file system ----------------------------------------

struct FaultCase {
    std::string name;
    std::function<faults::Plan(const fixtures::TiffLayout&)> plan;
    std::string message;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class PipelineFaults : public Pipeline, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PipelineFaults, KeepTheOldOutputAndLeaveNoTemporaryFile) {
    const FaultCase& c = GetParam();
    analyzeCard(card(40, 30));
    const fixtures::TiffLayout layout = fixtures::writeTiff(in / "photo.tif", subject(40, 30));
    writeBytes(out / "photo_eq.tif", kOldOutput);
    observer.answer = [](const fs::path& p) { return p; };

    FileResult result;
    {
        FaultGuard guard(c.plan(layout));
        result = run(in / "photo.tif");
    }
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.problem.message, c.message);
    EXPECT_EQ(readBytes(out / "photo_eq.tif"), kOldOutput);
    expectNoTemporaryFiles();
}

faults::Plan writeFailsAfter(std::int64_t bytes, int error = 0) {
    faults::Plan plan;
    plan.writeBytesBeforeError = bytes;
    plan.writeError = error;
    return plan;
}

std::vector<FaultCase> faultCases() {
    const std::string renameMessage =
        "The equalized file cannot be given its name: " + systemReason(systemErrors().crossDevice);
    return {
        {"FirstWrite", [](const auto&) { return writeFailsAfter(0); }, msg::kWriteProblem},
        {"ShortWriteInTheHeader", [](const auto&) { return writeFailsAfter(5); }, msg::kWriteProblem},
        {"ShortWriteAtTheEndOfTheCopy",
         [](const fixtures::TiffLayout& l) { return writeFailsAfter(std::int64_t(l.fileSize) - 1); },
         msg::kWriteProblem},
        // The bytes before the strip are written; the third corrected row runs out of room.
        {"ShortWriteInACorrectedRow",
         [](const fixtures::TiffLayout& l) {
             return writeFailsAfter(std::int64_t(l.stripOffset + 2 * l.rowBytes + 7));
         },
         msg::kWriteProblem},
        {"WriteErrorIo",
         [](const fixtures::TiffLayout& l) {
             return writeFailsAfter(std::int64_t(l.stripOffset), systemErrors().io);
         },
         msg::kWriteProblem},
        {"SyncFails",
         [](const auto&) {
             faults::Plan p;
             p.syncError = systemErrors().io;
             return p;
         },
         msg::kWriteProblem},
        {"CloseFails",
         [](const auto&) {
             faults::Plan p;
             p.closeError = systemErrors().io;
             return p;
         },
         msg::kWriteProblem},
        {"RenameFails",
         [](const auto&) {
             faults::Plan p;
             p.renameError = systemErrors().crossDevice;
             return p;
         },
         renameMessage},
    };
}

INSTANTIATE_TEST_SUITE_P(Injected, PipelineFaults, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return info.param.name; });

// Offsets past 4 GiB must not wrap to their low 32 bits (the high half of
// a Windows OVERLAPPED offset). The file is sparse where the file system
// allows, so the test needs no gigabytes of disk.
TEST(FileLayer, PositionsBeyondFourGibibytes) {
    TempFolder folder;
    const fs::path file = folder / "big.bin";
    const std::uint64_t beyond = (std::uint64_t(5) << 30) + 3;
    const std::vector<std::uint8_t> marker = {'f', 'a', 'r', '!'};
#ifdef _WIN32
    // NTFS would otherwise allocate every byte up to the far write.
    const HANDLE h =
        ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD unused = 0;
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    ::CloseHandle(h);
#else
    writeBytes(file, {});
#endif
    {
        BinaryStream stream(file, BinaryStream::Mode::ReadWrite);
        stream.seek(3);
        stream.write(std::vector<std::uint8_t>{1, 2, 3, 4});
        stream.seek(beyond);
        stream.write(marker);
        EXPECT_EQ(stream.size(), beyond + marker.size());
        stream.close();
    }
    BinaryStream stream(file, BinaryStream::Mode::Read);
    std::vector<std::uint8_t> back(4);
    stream.seek(beyond);
    stream.readExact(back);
    EXPECT_EQ(back, marker);
    stream.seek(3);
    stream.readExact(back);
    EXPECT_EQ(back, (std::vector<std::uint8_t>{1, 2, 3, 4})) << "the write at 5 GiB + 3 landed at 3";
    stream.seek(beyond + 2);
    EXPECT_EQ(stream.readSome(back), 2u) << "a read at the end is short";
}

// Each injected failure reaches the caller as an IoError with the system's
// own number and words, so that a person reads why: a full disk says so on
// every system.
TEST(FileLayer, InjectedFailuresCarryTheSystemsReason) {
    struct Case {
        const char* name;
        faults::Plan plan;
        int expected;
        std::function<void(BinaryStream&, const fs::path& file)> act;
    };
    faults::Plan sync, close, rename;
    sync.syncError = systemErrors().io;
    close.closeError = systemErrors().io;
    rename.renameError = systemErrors().crossDevice;
    const std::vector<std::uint8_t> bytes(10, 7);
    const std::vector<Case> cases = {
        {"FullDiskByDefault", writeFailsAfter(3), systemErrors().noSpace,
         [&](BinaryStream& s, const fs::path&) { s.write(bytes); }},
        {"WriteError", writeFailsAfter(0, systemErrors().io), systemErrors().io,
         [&](BinaryStream& s, const fs::path&) { s.write(bytes); }},
        {"Sync", sync, systemErrors().io, [](BinaryStream& s, const fs::path&) { s.sync(); }},
        {"Close", close, systemErrors().io, [](BinaryStream& s, const fs::path&) { s.close(); }},
        {"Rename", rename, systemErrors().crossDevice,
         [](BinaryStream& s, const fs::path& file) {
             s.close();
             giveFinalName(file, file.parent_path() / "renamed.tif", true);
         }},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / (std::string(c.name) + ".tif");
        BinaryStream stream(file, BinaryStream::Mode::CreateExclusive);
        FaultGuard guard(c.plan);
        try {
            c.act(stream, file);
            ADD_FAILURE() << "no IoError";
        } catch (const IoError& e) {
            EXPECT_EQ(e.code().value(), c.expected);
            EXPECT_EQ(e.code().message(), systemReason(c.expected));
            EXPECT_NE(std::string(e.what()).find(systemReason(c.expected)), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace korvane::fixtures
