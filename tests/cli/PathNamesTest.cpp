// File and folder names in several scripts, with spaces and beyond 260
// characters: the white card, the subject and the output folder live under
// such names, and both the engine and korvane-cli (in-process) equalize the
// subject into a file of the right name and content. On Windows these paths
// travel as UTF-16; a narrow conversion anywhere loses them.

#include "Cli.h"
#include "CliTestSupport.h"
#include "RunSubjects.h"

#include "base/Kernels.h"
#include "equalize/Equalize.h"
#include "tiff/FileOps.h"
#include "tiff/TiffFile.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace korvane::fixtures {
namespace {

struct NameCase {
    std::string name;
    std::vector<std::string> folders; // nested, below the test's own folder
    std::string card;
    std::string subject;
    std::string outFolder; // inside the innermost folder
    std::string output;    // the expected name of the equalized file
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// Folders nested until the path is longer than Windows' classic 260-character
// limit, whatever the temporary folder.
std::vector<std::string> longFolders() {
    std::vector<std::string> folders;
    for (int i = 0; i < 10; ++i)
        folders.push_back("Très long dossier – 長い名前のフォルダ " + std::to_string(i));
    return folders;
}

std::vector<NameCase> nameCases() {
    return {
        {"LatinDashAndJapanese",
         {"Détail – 東京"},
         "Blanc – 白.tif",
         "Détail – 東京.tif",
         "Sortie – 出力",
         "Détail – 東京_eq.tif"},
        // Windows drops spaces and dots at the end of a name, so none end in one.
        {"Spaces",
         {"My Photos", " two  spaces"},
         "white card.tif",
         "photo 1 of 3.TIF",
         "equalized files",
         "photo 1 of 3_eq.tif"},
        {"Cyrillic", {"Фотографии"}, "Белая карта.tif", "Снимок.tiff", "Результат", "Снимок_eq.tif"},
        {"Greek", {"Φωτογραφίες"}, "Λευκή κάρτα.tif", "Λήψη.TIF", "Έξοδος", "Λήψη_eq.tif"},
        {"Emoji", {"📷 Shots 🌄"}, "⬜ card.tif", "🌅 sunrise.tif", "✨ done", "🌅 sunrise_eq.tif"},
        {"LongPath", longFolders(), "Карта белая – 白いカード.tif", "Λήψη – 写真 – photo.tif",
         "Résultats – 結果", "Λήψη – 写真 – photo_eq.tif"},
    };
}

class PathNames : public ::testing::TestWithParam<NameCase> {
protected:
    void SetUp() override {
        const NameCase& c = GetParam();
        mFolder = mTemp.path();
        for (const std::string& f : c.folders)
            mFolder /= utf8ToPath(f);
        fs::create_directories(mFolder);
        mCardFile = mFolder / utf8ToPath(c.card);
        mSubjectFile = mFolder / utf8ToPath(c.subject);
        mOut = mFolder / utf8ToPath(c.outFolder);
        mOutput = mOut / utf8ToPath(c.output);
        writeTiff(mCardFile, mCard);
        writeTiff(mSubjectFile, mSubject);
    }

    // mingw-w64's directory listing fails beyond 260 characters, which would
    // leave the long folders behind: take down what the test made, name by name.
    void TearDown() override {
        std::error_code ec;
        for (const fs::path& file : {mOutput, mCardFile, mSubjectFile, mOut})
            fs::remove(file, ec);
        for (fs::path folder = mFolder; folder != mTemp.path() && !folder.empty();
             folder = folder.parent_path())
            fs::remove(folder, ec);
    }

    // Only the short paths are listed: see TearDown().
    void expectOnlyTheOutput() {
        if (mOut.native().size() < 250) {
            EXPECT_EQ(namesIn(mOut), std::vector<std::string>{GetParam().output});
        }
    }

    TempFolder mTemp;
    fs::path mFolder, mCardFile, mSubjectFile, mOut, mOutput;
    TiffSpec mCard = cardSpec(7, 4, 16);
    TiffSpec mSubject = subjectSpec(7, 4, 16);
};

TEST_P(PathNames, TheEngineWritesTheOutputUnderItsName) {
    TiffFile card;
    card.fi = mCardFile;
    ASSERT_EQ(OpenWhiteCard(card).message, "");
    card.FindMaxLuminanceDisk();
    fs::create_directories(mOut);

    PipelineObserver quiet;
    const FileResult result =
        runSubject(card, targetLevel(card.MaxLuminance, card.MinLuminance, 1.0), mSubjectFile, mOut, quiet);
    ASSERT_EQ(result.outcome, Outcome::Written) << result.problem.message;
    EXPECT_EQ(result.output, mOutput);
    expectOnlyTheOutput();
    expectEqualized(mOutput, mSubjectFile, mSubject, mCard, 100);
}

TEST_P(PathNames, TheCommandLineAnalyzesAndEqualizes) {
    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"analyze", pathToUtf8(mCardFile)}, out, err, false), cli::kOk) << err.str();
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), pathToUtf8(mCardFile));

    out.str("");
    const int code = cli::run(
        {"equalize", "--white", pathToUtf8(mCardFile), "--out", pathToUtf8(mOut), pathToUtf8(mSubjectFile)},
        out, err, false);
    EXPECT_EQ(code, cli::kOk) << err.str();
    EXPECT_EQ(err.str(), "1 written, 0 failed, 0 skipped\n");
    EXPECT_EQ(out.str(), pathToUtf8(mSubjectFile) + ": written " + pathToUtf8(mOutput) +
                             liftText(mSubject, mCard, 100) + "\n");
    expectOnlyTheOutput();
    expectEqualized(mOutput, mSubjectFile, mSubject, mCard, 100);

    // The JSON report carries names in any script as they are: UTF-8 text,
    // with no second spelling of their bytes.
    out.str("");
    ASSERT_EQ(cli::run({"equalize", "--json", "--overwrite", "--white", pathToUtf8(mCardFile), "--out",
                        pathToUtf8(mOut), pathToUtf8(mSubjectFile)},
                       out, err, false),
              cli::kOk);
    const std::vector<std::string> lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 2u) << out.str();
    const ModelFigures figures = modelFigures(mSubject, mCard, 100);
    EXPECT_EQ(
        nlohmann::json::parse(lines[0]),
        (nlohmann::json{{"subject", pathToUtf8(mSubjectFile)},
                        {"output", pathToUtf8(mOutput)},
                        {"status", "written"},
                        {"message", nullptr},
                        {"lift", figures.lift},
                        {"clipped", figures.clipped},
                        {"clippedPercent", double(figures.clipped) * 100.0 / double(figures.samples)}}));
}

INSTANTIATE_TEST_SUITE_P(Scripts, PathNames, ::testing::ValuesIn(nameCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace korvane::fixtures
