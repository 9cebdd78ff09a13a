// equalize --cards and cards: which card of a folder each subject gets, by
// tags written with the tests' writer and with exiftool, and that each
// subject is written exactly as equalize --white with that card writes it.

#include "CliTestSupport.h"

#include "equalize/Batch.h"
#include "equalize/CardLibrary.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace korvane::fixtures {
namespace {

struct Rational {
    std::uint32_t numerator;
    std::uint32_t denominator;
};

struct Shot {
    std::string name;
    std::int64_t width = 16;
    std::int64_t height = 12;
    std::optional<std::string> make, model, lens, date;
    std::optional<Rational> focal, aperture;
    int photometric = 2; // 1: a card that is refused when chosen
    int variant = 0;     // tells cards' pixels apart
};

enum class Writer { Own, Exiftool };

// exiftool, the outside writer of tags, is a Linux program of the tests'
// machine: the Windows build's tests, which run under wine, write with the
// project's writer alone.
#ifdef _WIN32
constexpr Writer kOutsideWriter = Writer::Own;
const std::vector<Writer> kWriters = {Writer::Own};
#else
constexpr Writer kOutsideWriter = Writer::Exiftool;
const std::vector<Writer> kWriters = {Writer::Own, Writer::Exiftool};
#endif

std::string ratio(const Rational& r) {
    return std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

void writeShot(const fs::path& file, const Shot& shot, bool card, Writer writer) {
    TiffSpec spec = card ? cardSpec(shot.width, shot.height, 8) : subjectSpec(shot.width, shot.height, 8);
    if (card) {
        const int shift = shot.variant;
        spec.pixel = [shift](std::int64_t x, std::int64_t y, int c) { return cardPixel(x + shift, y, c, 8); };
    }
    spec.photometric = shot.photometric;
    if (writer == Writer::Own) {
        if (shot.make)
            spec.extraTags.push_back(asciiTag(271, *shot.make));
        if (shot.model)
            spec.extraTags.push_back(asciiTag(272, *shot.model));
        if (shot.lens)
            spec.exifTags.push_back(asciiTag(0xA434, *shot.lens));
        if (shot.focal)
            spec.exifTags.push_back(rationalTag(0x920A, shot.focal->numerator, shot.focal->denominator));
        if (shot.aperture)
            spec.exifTags.push_back(
                rationalTag(0x829D, shot.aperture->numerator, shot.aperture->denominator));
        if (shot.date)
            spec.exifTags.push_back(asciiTag(0x9003, *shot.date));
    }
    writeTiff(file, spec);
    if (writer == Writer::Own)
        return;
    std::string command = "exiftool -q -overwrite_original";
    if (shot.make)
        command += " '-Make=" + *shot.make + "'";
    if (shot.model)
        command += " '-Model=" + *shot.model + "'";
    if (shot.lens)
        command += " '-LensModel=" + *shot.lens + "'";
    if (shot.focal)
        command += " -FocalLength=" + ratio(*shot.focal);
    if (shot.aperture)
        command += " -FNumber=" + ratio(*shot.aperture);
    if (shot.date)
        command += " '-DateTimeOriginal=" + *shot.date + "'";
    command += " '" + file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What a subject is to get: the card's name, or the code it fails with.
struct Expected {
    Shot subject;
    std::string card; // empty: it fails
    std::string code;
};

struct ChoiceCase {
    const char* name;
    std::vector<Shot> cards;
    std::vector<Expected> subjects;
    std::vector<std::string> extra = {}; // more options
    bool ownWriterOnly = false;          // exiftool writes no denominator of 0
};

Shot card(std::string name, std::optional<Rational> focal, std::optional<Rational> aperture) {
    Shot shot;
    shot.name = std::move(name);
    shot.make = "Acme";
    shot.model = "K1";
    shot.lens = "Zoom 24-105";
    shot.focal = focal;
    shot.aperture = aperture;
    return shot;
}

Shot subject(std::optional<Rational> focal, std::optional<Rational> aperture) {
    return card("", focal, aperture);
}

Shot with(Shot shot, void (*change)(Shot&)) {
    change(shot);
    return shot;
}

const Rational f50{50, 1}, f35{35, 1}, f70{70, 1}, f85{85, 1}, n8{8, 1}, n9{9, 1}, n11{11, 1};

std::vector<ChoiceCase> choiceCases() {
    return {
        {"ExactMatch", {card("a.tif", f35, n8), card("b.tif", f50, n8)}, {{subject(f50, n8), "b.tif", ""}}},
        {"NearestFocalLength",
         {card("a.tif", f85, n8), card("b.tif", f35, n8)},
         {{subject(f50, n8), "b.tif", ""}}},
        // 70 mm lies half a stop away; f/9 lies 0.17 stops, weighed twice over
        // two stops of aperture: 0.68.
        {"ApertureWeighsTwice",
         {card("a.tif", f50, n9), card("b.tif", f70, n8)},
         {{subject(f50, n8), "b.tif", ""}}},
        {"SizeMismatchPassedOver",
         {with(card("a.tif", f50, n8), [](Shot& s) { s.width = 20; }), card("b.tif", Rational{60, 1}, n8)},
         {{subject(f50, n8), "b.tif", ""}}},
        {"LensDiffers",
         {with(card("a.tif", f50, n8), [](Shot& s) { s.lens = "Prime 50"; }), card("b.tif", f70, n8)},
         {{subject(f50, n8), "b.tif", ""}}},
        {"SubjectLacksTags",
         {card("b.tif", f35, n8), card("a.tif", f85, n11)},
         {{with(subject({}, {}), [](Shot& s) { s.lens.reset(); }), "a.tif", ""}}},
        {"CardLacksFocalLength",
         {card("a.tif", {}, n8), card("b.tif", f70, n8)},
         {{subject(f50, n8), "b.tif", ""}}},
        {"ZeroRationalIsMissing",
         {card("a.tif", Rational{0, 1}, n8), card("b.tif", f70, n8)},
         {{subject(f50, n8), "b.tif", ""}, {subject(Rational{0, 1}, n8), "a.tif", ""}}},
        {"DenominatorZeroIsMissing",
         {card("a.tif", Rational{50, 0}, n8), card("b.tif", f70, n8)},
         {{subject(f50, n8), "b.tif", ""}},
         {},
         true},
        {"TimeBreaksTie",
         {with(card("a.tif", f50, n8), [](Shot& s) { s.date = "2024:03:01 10:00:00"; }),
          with(card("b.tif", f50, n8), [](Shot& s) { s.date = "2024:03:01 12:00:00"; }),
          card("c.tif", f50, n8)},
         {{with(subject(f50, n8), [](Shot& s) { s.date = "2024:03:01 11:30:00"; }), "b.tif", ""}}},
        {"NameBreaksTieInByteOrder",
         {card("a.tif", f50, n8), card("B.tif", f50, n8)},
         {{subject(f50, n8), "B.tif", ""}}},
        {"BeyondMaxCardDistance", {card("a.tif", f50, n11)}, {{subject(f50, n8), "", "no-card"}}},
        {"WithinALargerMaxCardDistance",
         {card("a.tif", f50, n11)},
         {{subject(f50, n8), "a.tif", ""}},
         {"--max-card-distance", "2"}},
        {"MakeDiffers",
         {with(card("a.tif", f50, n8), [](Shot& s) { s.make = "Other"; })},
         {{subject(f50, n8), "", "no-card"}}},
        {"RefusedCardAmongGood",
         {with(card("a.tif", f50, n8), [](Shot& s) { s.photometric = 1; }), card("b.tif", f35, n8)},
         {{subject(f50, n8), "a.tif", "card-refused"}, {subject(f35, n8), "b.tif", ""}}},
    };
}

class CardChoiceTest : public ::testing::TestWithParam<std::tuple<ChoiceCase, Writer>> {};

TEST_P(CardChoiceTest, EachSubjectGetsItsCard) {
    const auto& [c, writer] = GetParam();
    if (writer == Writer::Exiftool && c.ownWriterOnly)
        GTEST_SKIP() << "exiftool writes no denominator of 0";
    const TempFolder dir;
    const fs::path cards = dir.path() / "cards";
    fs::create_directories(cards);
    for (std::size_t k = 0; k < c.cards.size(); ++k) {
        Shot shot = c.cards[k];
        shot.variant = int(k);
        writeShot(cards / shot.name, shot, true, writer);
    }
    std::vector<std::string> args{
        "equalize", "--cards", cards.string(), "--out", (dir.path() / "out").string(), "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (std::size_t k = 0; k < c.subjects.size(); ++k) {
        const fs::path file = dir.path() / ("s" + std::to_string(k) + ".tif");
        writeShot(file, c.subjects[k].subject, false, writer);
        args.push_back(file.string());
    }
    const CliRun run = runCli(args);
    const std::vector<std::string> lines = linesOf(run.out);
    ASSERT_GE(lines.size(), c.subjects.size()) << run.err;
    for (std::size_t k = 0; k < c.subjects.size(); ++k) {
        const nlohmann::json line = nlohmann::json::parse(lines[k]);
        const Expected& expected = c.subjects[k];
        if (expected.code.empty()) {
            EXPECT_EQ(line.value("status", ""), "written") << lines[k];
        } else {
            EXPECT_EQ(line.value("code", ""), expected.code) << lines[k];
        }
        if (!expected.card.empty()) {
            EXPECT_EQ(line.value("card", ""), (cards / expected.card).string()) << lines[k];
        }
        if (expected.code == "no-card") {
            EXPECT_EQ(line.count("card"), 0u) << lines[k];
            EXPECT_NE(line.value("message", "").find((cards / c.cards.front().name).string()),
                      std::string::npos)
                << lines[k];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folder, CardChoiceTest,
                         ::testing::Combine(::testing::ValuesIn(choiceCases()),
                                            ::testing::ValuesIn(kWriters)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Writer::Own ? "_OwnWriter" : "_Exiftool");
                         });

// A card replaced after the folder was listed is not the card chosen: its
// subjects fail, the others go on.
TEST(CardLibrary, CardReplacedDuringTheRunFailsItsSubjects) {
    const TempFolder dir;
    const fs::path cards = dir.path() / "cards";
    fs::create_directories(cards);
    writeShot(cards / "a.tif", card("a.tif", f50, n8), true, Writer::Own);
    writeShot(cards / "b.tif", card("b.tif", f35, n8), true, Writer::Own);
    const fs::path s1 = dir.path() / "s1.tif", s2 = dir.path() / "s2.tif";
    writeShot(s1, subject(f50, n8), false, Writer::Own);
    writeShot(s2, subject(f35, n8), false, Writer::Own);
    CardFolder folder;
    ASSERT_FALSE(listCards(cards, folder));
    ASSERT_EQ(folder.cards.size(), 2u);
    // Another file under the card's name.
    fs::remove(cards / "a.tif");
    writeShot(cards / "a.tif", card("a.tif", f50, n8), true, Writer::Own);
#ifdef _WIN32
    // Under wine the new file may take the old one's identity, and its time
    // the same second: one byte more tells it apart by its size.
    std::ofstream(cards / "a.tif", std::ios::binary | std::ios::app) << '\0';
#endif
    CardLibrary library(
        std::move(folder), StripRule::Strips, {},
        [](const WhiteCardReport& report) { return CorrectionSettings(report.target(1.0)); }, 1.0);
    BatchSettings settings;
    settings.outputFolder = dir.path() / "out";
    settings.rule = StripRule::Strips;
    fs::create_directories(settings.outputFolder);
    struct Results : BatchObserver {
        std::vector<SubjectResult> all;
        void subjectFinished(const SubjectResult& r) override { all.push_back(r); }
    } results;
    Batch(library, settings).run({s1, s2}, results);
    ASSERT_EQ(results.all.size(), 2u);
    EXPECT_EQ(results.all[0].result.problem.code, ProblemCode::CardChanged);
    EXPECT_EQ(results.all[1].result.outcome, Outcome::Written);
    EXPECT_EQ(results.all[1].card, cards / "b.tif");
}

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Subjects of three settings against five cards: each written byte for byte
// as equalize --white with its card writes it, with one job and with three.
TEST(CardsBatch, WritesEachAsWhiteWithItsCard) {
    const TempFolder dir;
    const fs::path cards = dir.path() / "cards";
    fs::create_directories(cards);
    const std::vector<Shot> five{card("24.tif", Rational{24, 1}, n8), card("35.tif", f35, n8),
                                 card("50-f8.tif", f50, n8), card("50-f11.tif", f50, n11),
                                 card("85.tif", f85, n8)};
    for (std::size_t k = 0; k < five.size(); ++k) {
        Shot shot = five[k];
        shot.variant = int(k) * 3;
        writeShot(cards / shot.name, shot, true, Writer::Own);
    }
    const std::vector<std::pair<Shot, std::string>> settings{{subject(f35, n8), "35.tif"},
                                                             {subject(f50, n11), "50-f11.tif"},
                                                             {subject(Rational{80, 1}, n8), "85.tif"}};
    std::vector<std::string> subjects;
    for (int k = 0; k < 6; ++k) {
        const fs::path file = dir.path() / ("s" + std::to_string(k) + ".tif");
        writeShot(file, settings[std::size_t(k) % 3].first, false, Writer::Own);
        subjects.push_back(file.string());
    }
    for (const char* jobs : {"1", "3"}) {
        const fs::path out = dir.path() / (std::string("out") + jobs);
        std::vector<std::string> args{"equalize", "--cards", cards.string(), "--out", out.string(),
                                      "--jobs",   jobs};
        args.insert(args.end(), subjects.begin(), subjects.end());
        const CliRun run = runCli(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), subjects.size());
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            const std::string expectedCard = (cards / settings[k % 3].second).string();
            EXPECT_NE(lines[k].find(subjects[k] + ": written "), std::string::npos) << lines[k];
            EXPECT_NE(lines[k].find(" with " + expectedCard + " — "), std::string::npos) << lines[k];
            const fs::path white = dir.path() / ("white" + std::to_string(k) + jobs);
            const CliRun alone =
                runCli({"equalize", "--white", expectedCard, "--out", white.string(), subjects[k]});
            ASSERT_EQ(alone.code, 0) << alone.err;
            const std::string name = "s" + std::to_string(k) + "_eq.tif";
            EXPECT_EQ(bytesOf(out / name), bytesOf(white / name)) << name;
        }
    }
}

TEST(CardsCommand, ListsCardsRefusedFilesAndSharedSettings) {
    const TempFolder dir;
    const fs::path cards = dir.path() / "cards";
    fs::create_directories(cards / "sub");
    writeShot(cards / "a.tif", card("a.tif", f50, n8), true, Writer::Own);
    writeShot(cards / "B.TIFF", card("B.TIFF", f50, n8), true, kOutsideWriter);
    writeShot(cards / "sub" / "c.tif", card("c.tif", f50, n8), true, Writer::Own);
    std::ofstream(cards / "notes.tif") << "not a picture";
    std::ofstream(cards / "readme.txt") << "ignored";
    const CliRun run = runCli({"cards", cards.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string a = (cards / "a.tif").string(), b = (cards / "B.TIFF").string();
    EXPECT_EQ(run.out,
              b + ": 16 x 12, 8 bits; Make \"Acme\", Model \"K1\", LensModel \"Zoom 24-105\", 50 mm, f/8\n" +
                  a +
                  ": 16 x 12, 8 bits; Make \"Acme\", Model \"K1\", LensModel \"Zoom 24-105\", 50 mm, f/8\n" +
                  (cards / "notes.tif").string() + ": refused: Not a valid TIFF file.\n" +
                  "Same setting: " + b + ", " + a + "\n");
    const CliRun json = runCli({"cards", "--json", cards.string()});
    const std::vector<std::string> lines = linesOf(json.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(lines[0]).value("focalLength", 0.0), 50.0);
    EXPECT_EQ(nlohmann::json::parse(lines[2]).value("code", ""), "not-tiff");

    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    const CliRun none =
        runCli({"equalize", "--cards", empty.string(), "--out", (dir.path() / "o").string(), a});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("holds no white card"), std::string::npos);
}

TEST(CardsUsage, CardsExcludeWhiteAndTheirFolderAsOutput) {
    const TempFolder dir;
    const std::string folder = dir.path().string();
    EXPECT_EQ(runCli({"equalize", "--cards", folder, "--white", "w.tif", "--out", "o", "s.tif"}).code, 2);
    EXPECT_EQ(runCli({"equalize", "--cards", folder, "--out", folder, "s.tif"}).code, 2);
    EXPECT_EQ(runCli({"equalize", "--out", "o", "s.tif"}).code, 2);
    EXPECT_EQ(
        runCli({"equalize", "--white", "w.tif", "--max-card-distance", "2", "--out", "o", "s.tif"}).code, 2);
}

} // namespace
} // namespace korvane::fixtures
