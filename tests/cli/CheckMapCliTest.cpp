// korvane-cli check --map: a map an image, numbered by the image's place;
// each PNG read back with libpng (where the build has it) holds exactly the
// map the engine draws of the grid and figures that the JSON report gives;
// a map never replaces a file the command reads, nor anything but a plain
// file; usage errors write nothing.

#include "CliTestSupport.h"
#include "EngineTestSupport.h"

#include "base/Messages.h"
#include "equalize/MeasureUniformity.h"
#include "equalize/UniformityMap.h"

#include <nlohmann/json.hpp>
#if KORVANE_TEST_LIBPNG
#include <png.h>
#endif

#include <fstream>
#include <optional>

namespace korvane::fixtures {
namespace {

namespace msg = korvane::msg;
using nlohmann::json;

std::string text(const fs::path& path) { return path.string(); }

// A shot of a card whose light falls off towards the right and the bottom.
TiffSpec shot(std::int64_t width, std::int64_t height) {
    return cliImageSpec(width, height, 8, 3, true,
                        [=](std::int64_t x, std::int64_t y, int c) -> std::uint32_t {
                            return std::uint32_t(240 - 60 * x / width - 30 * y / height - (c == 2 ? 10 : 0));
                        });
}

// The grid and figures of one image as the JSON report gives them.
struct Reported {
    UniformityGrid grid;
    UniformityFigures figures;
};

Reported reported(const json& object) {
    Reported r;
    r.grid.cells = object["grid"];
    for (const json& row : object["cells"])
        for (const json& cell : row)
            r.grid.means.push_back({cell[0], cell[1], cell[2]});
    EXPECT_FALSE(uniformityFigures(r.grid, r.figures));
    EXPECT_EQ(r.figures.deltaL, object["deltaL"].get<double>());
    return r;
}

#if KORVANE_TEST_LIBPNG
// The PNG as libpng decodes it equals picture, pixel for pixel.
void expectPngHolds(const fs::path& file, const Picture& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, file.string().c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    ASSERT_EQ(int(image.width), picture.width());
    ASSERT_EQ(int(image.height), picture.height());
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const std::size_t i = (std::size_t(y) * std::size_t(picture.width()) + std::size_t(x)) * 3;
            ASSERT_EQ(Picture::rgb(rgb[i], rgb[i + 1], rgb[i + 2]), picture.pixel(x, y)) << x << ", " << y;
        }
}
#else
void expectPngHolds(const fs::path& file, const Picture&) {
    const std::vector<std::uint8_t> bytes = readBytes(file);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[1], 'P');
}
#endif

class CheckMap : public ::testing::Test {
protected:
    void SetUp() override {
        writeTiff(mFolder / "a.tif", shot(60, 40));
        writeTiff(mFolder / "c.tif", shot(30, 60));
    }
    std::string image(const char* name) const { return text(mFolder / name); }

    TempFolder mFolder;
};

// The first image's map under the name given, the others' numbered by their
// place: an image that cannot be measured keeps its number and gets no map.
TEST_F(CheckMap, AMapAnImageNumberedByItsPlace) {
    const fs::path map = mFolder / "even map.png";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "text");
        std::vector<std::string> args = {"check", "--map",         text(map),      "--map-width",
                                         "200",   "--max-delta-l", "50",           "--grid",
                                         "5",     image("a.tif"),  image("b.tif"), image("c.tif")};
        if (json)
            args.insert(args.begin() + 1, "--json");
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, 1) << "b.tif is missing";
        EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
        EXPECT_EQ(mFolder.names(),
                  (std::vector<std::string>{"a.tif", "c.tif", "even map.png", "even map_3.png"}));
        const fs::path third = mFolder / "even map_3.png";
        if (!json) {
            const std::vector<std::string> lines = linesOf(run.out);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Map: " + text(map)), 1) << run.out;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Map: " + text(third)), 1) << run.out;
            continue;
        }
        const std::vector<std::string> lines = linesOf(run.out);
        ASSERT_EQ(lines.size(), 3u) << run.out;
        const struct {
            std::size_t line;
            fs::path map;
            std::int64_t width, height;
        } images[] = {{0, map, 60, 40}, {2, third, 30, 60}};
        for (const auto& i : images) {
            const nlohmann::json object = nlohmann::json::parse(lines[i.line]);
            EXPECT_EQ(object["map"], text(i.map));
            EXPECT_FALSE(object.contains("mapError"));
            const Reported r = reported(object);
            const std::vector<MapLimit> limits{{MapFigure::DeltaL, 50.0, r.figures.deltaL <= 50.0}};
            expectPngHolds(i.map, uniformityMapPicture(r.grid, r.figures, limits, i.width, i.height, 200));
        }
        EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("map"));
        fs::remove(map);
        fs::remove(third);
    }
}

// Without --map-width the map is as wide as analyze's by default; a map
// replaces a plain file of its name.
TEST_F(CheckMap, TheDefaultWidthAndAnOldMapReplaced) {
    const fs::path map = mFolder / "map.png";
    writeBytes(map, {'o', 'l', 'd'});
    const CliRun run = runCli({"check", "--json", "--map", text(map), image("a.tif")});
    ASSERT_EQ(run.code, 0) << run.err;
    const Reported r = reported(nlohmann::json::parse(run.out));
    expectPngHolds(map, uniformityMapPicture(r.grid, r.figures, {}, 60, 40, kCardMapDefaultWidth));
}

// A map that would replace a file the command reads, or that cannot be
// written, is the image's failure (exit 1): its report stands, without a
// map, and the images after it are still measured and mapped.
TEST_F(CheckMap, AMapNeverReplacesAnInputAndFailsAlone) {
    // Both images the card's size, so that --white corrects them.
    writeTiff(mFolder / "card.tif", shot(60, 40));
    writeTiff(mFolder / "c.tif", shot(60, 40));
    fs::create_directories(mFolder / "a folder.png");
    const fs::path limits = mFolder / "limits.tsv";
    std::ofstream(limits) << "guideline\tedition\tlevel\tsource\tfigure\tlimit\tstrict\n";
    const struct {
        const char* name;
        std::vector<std::string> options; // before the images a.tif and c.tif
        fs::path map;                     // of a.tif
        std::string reason;
        bool secondFails = false; // the second image's map, beside the first's
    } cases[] = {
        {"an image", {}, mFolder / "a.tif", msg::kMapReplacesInput},
        {"an image by another name", {}, mFolder / "." / "c.tif", msg::kMapReplacesInput},
        {"the white card", {"--white", image("card.tif")}, mFolder / "card.tif", msg::kMapReplacesInput},
        {"the table of limits", {"--limits", text(limits)}, limits, msg::kMapReplacesInput},
        {"a folder", {}, mFolder / "a folder.png", msg::kMapIsFolder},
        {"a folder that is missing",
         {},
         mFolder / "missing" / "map.png",
         msg::kMapNotWritten + systemReason(systemErrors().pathNotFound),
         true},
    };
    const std::vector<std::string> before = mFolder.names();
    const std::vector<std::uint8_t> a = readBytes(mFolder / "a.tif"), c = readBytes(mFolder / "c.tif");
    for (const auto& k : cases)
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (json ? ", JSON" : ""));
            std::vector<std::string> args = {"check", "--map", text(k.map)};
            if (json)
                args.push_back("--json");
            args.insert(args.end(), k.options.begin(), k.options.end());
            args.push_back(image("a.tif"));
            args.push_back(image("c.tif"));
            const CliRun run = runCli(args);
            EXPECT_EQ(run.code, 1) << run.out << run.err;
            const fs::path second =
                k.map.parent_path() / (k.map.stem().string() + "_2" + k.map.extension().string());
            std::string err = "korvane-cli: " + text(k.map) + ": " + k.reason + "\n";
            if (k.secondFails)
                err += "korvane-cli: " + text(second) + ": " + k.reason + "\n";
            EXPECT_EQ(run.err, err);
            std::vector<std::string> names = before;
            if (!k.secondFails) {
                names.push_back(second.filename().string());
                std::sort(names.begin(), names.end());
            }
            EXPECT_EQ(mFolder.names(), names);
            EXPECT_EQ(readBytes(mFolder / "a.tif"), a);
            EXPECT_EQ(readBytes(mFolder / "c.tif"), c);
            if (json) {
                const std::vector<std::string> lines = linesOf(run.out);
                ASSERT_EQ(lines.size(), 2u) << run.out;
                const nlohmann::json first = nlohmann::json::parse(lines[0]);
                EXPECT_EQ(first["file"], image("a.tif"));
                EXPECT_FALSE(first.contains("map"));
                EXPECT_EQ(first["mapError"], k.reason);
            } else {
                EXPECT_TRUE(run.out.starts_with(image("a.tif") + "\n")) << run.out;
            }
            std::error_code ec;
            if (fs::is_regular_file(second, ec))
                fs::remove(second);
        }
    EXPECT_TRUE(fs::is_empty(mFolder / "a folder.png"));
}

TEST_F(CheckMap, UsageErrorsWriteNothing) {
    const std::string map = text(mFolder / "map.png");
    const std::vector<std::vector<std::string>> cases = {
        {"check", "--map", map, "--map-width", "63", image("a.tif")},
        {"check", "--map", map, "--map-width", "8193", image("a.tif")},
        {"check", "--map", map, "--map-width", "wide", image("a.tif")},
        {"check", "--map-width", "100", image("a.tif")},
        {"check", "--map", map, "--map", map, image("a.tif")},
        {"check", image("a.tif"), "--map"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliRun run = runCli(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
        EXPECT_EQ(mFolder.names(), (std::vector<std::string>{"a.tif", "c.tif"}));
    }
}

} // namespace
} // namespace korvane::fixtures
