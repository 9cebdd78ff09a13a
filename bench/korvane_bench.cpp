// Measurement helpers for scripts/bench.
//
//   korvane-bench floor SUBJECT WHITE OUTDIR [DARK]   the per-file work of
//       an equalization without the arithmetic, in one pass: read both
//       images (and a dark frame) row by row and write a temporary file once
//       (the bytes before the pixels, the rows unchanged, the bytes after
//       them), flush it to the disk and rename it. The floor that equalize
//       is held to. Takes the storages korvane-cli takes (strips, tiles,
//       BigTIFF); a compressed subject's rows are encoded again, as a copy
//       must.
//   korvane-bench floor-shots OUTPUT SHOT...   the file work of a master
//       card without the arithmetic: every shot read row by row side by
//       side, and one file of the first shot's size written once, flushed
//       and named. The floor that card is held to.
//   korvane-bench preview FILE                 one 230 x 230 preview.
//   korvane-bench scan CARD                    the card's scan for its
//       brightest green alone (FindMaxLuminanceDisk), the pass before the
//       first subject that the floor does not make.

#include "equalize/Equalize.h"
#include "tiff/FileOps.h"
#include "tiff/PixelCopy.h"
#include "tiff/StripRows.h"
#include "tiff/TiffFile.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvane;

namespace {

void open(TiffFile& t, const char* file) {
    t.fi = file;
    if (t.OpenTIFF() || !t.InOneStrip() || t.StripProblem())
        throw std::runtime_error(std::string("cannot use ") + file);
}

int floor(const char* subjectFile, const char* whiteFile, const char* folder, const char* darkFile) {
    TiffFile subject, white, dark;
    if (darkFile) {
        dark.fi = darkFile;
        if (const std::string refusal = OpenChecked(dark, StripRule::Strips).message; !refusal.empty())
            throw std::runtime_error(std::string(darkFile) + ": " + refusal);
    }
    subject.fi = subjectFile;
    if (const std::string refusal = OpenChecked(subject, StripRule::Strips).message; !refusal.empty())
        throw std::runtime_error(std::string(subjectFile) + ": " + refusal);
    white.fi = whiteFile;
    if (const std::string refusal = OpenWhiteCard(white, StripRule::Strips).message; !refusal.empty())
        throw std::runtime_error(std::string(whiteFile) + ": " + refusal);
    const std::filesystem::path output =
        std::filesystem::path(folder) / CreateOutputFileName(std::filesystem::path(subjectFile).filename());
    auto out = createTemporaryIn(folder);
    const std::filesystem::path temporary = out->path();

    // The least file work a correction can do: the bytes around the pixels,
    // both images read row by row and the subject's rows written once; then
    // flush and name the file.
    {
        PixelCopy copy(subject, *out);
        RowReader subjectRows(subject), whiteRows(white);
        std::optional<RowReader> darkRows;
        if (darkFile)
            darkRows.emplace(dark);
        std::vector<std::uint8_t> row(std::size_t(subject.BytesPerRow));
        std::vector<std::uint8_t> whiteRow(std::size_t(white.BytesPerRow));
        std::vector<std::uint8_t> darkRow(std::size_t(darkFile ? dark.BytesPerRow : 0));
        for (std::int64_t i = 0; i < subject.ImageHeight; ++i) {
            subjectRows.read(i, row);
            whiteRows.read(i, whiteRow);
            if (darkRows)
                darkRows->read(i, darkRow);
            copy.write(i, row);
        }
        if (const Problem problem = copy.finish())
            throw std::runtime_error(problem.message);
    }
    out->flush();
    out->sync();
    out->close();
    giveFinalName(temporary, output, true);
    return 0;
}

int floorShots(const char* outputFile, const std::vector<const char*>& shotFiles) {
    std::vector<TiffFile> shots(shotFiles.size());
    for (std::size_t k = 0; k < shots.size(); ++k)
        open(shots[k], shotFiles[k]);
    TiffFile& first = shots.front();
    const std::filesystem::path output = outputFile;
    auto out = createTemporaryIn(output.has_parent_path() ? output.parent_path() : ".");
    const std::filesystem::path temporary = out->path();

    {
        PixelCopy copy(first, *out);
        std::vector<std::unique_ptr<RowReader>> readers;
        for (TiffFile& shot : shots)
            readers.push_back(std::make_unique<RowReader>(shot));
        std::vector<std::uint8_t> row(std::size_t(first.BytesPerRow));
        for (std::int64_t i = 0; i < first.ImageHeight; ++i) {
            for (auto& reader : readers)
                reader->read(i, row);
            copy.write(i, row);
        }
        if (const Problem problem = copy.finish())
            throw std::runtime_error(problem.message);
    }
    out->flush();
    out->sync();
    out->close();
    giveFinalName(temporary, output, true);
    return 0;
}

int preview(const char* file) {
    TiffFile t;
    open(t, file);
    const Picture p = MakeScaledPictureDisk(t, 230, 230);
    std::printf("%d x %d\n", p.width(), p.height());
    return 0;
}

int scan(const char* file) {
    TiffFile card;
    card.fi = file;
    if (const std::string refusal = OpenWhiteCard(card, StripRule::Strips).message; !refusal.empty())
        throw std::runtime_error(std::string(file) + ": " + refusal);
    card.FindMaxLuminanceDisk();
    std::printf("%.0f at %lld, %lld\n", card.MaxLuminance, static_cast<long long>(card.pxmax),
                static_cast<long long>(card.pymax));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "floor" && (argc == 5 || argc == 6))
            return floor(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
        if (mode == "floor-shots" && argc >= 5)
            return floorShots(argv[2], std::vector<const char*>(argv + 3, argv + argc));
        if (mode == "preview" && argc == 3)
            return preview(argv[2]);
        if (mode == "scan" && argc == 3)
            return scan(argv[2]);
        std::fprintf(stderr, "usage: korvane-bench floor SUBJECT WHITE OUTDIR | floor-shots OUTPUT SHOT... | "
                             "preview FILE | scan CARD\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane-bench: %s\n", e.what());
        return 1;
    }
}
