// Feeds one file through everything the application does with a file it is
// pointed at: the reader, the white card checks, scan and preview, and the
// per-file pipeline as a subject against a valid white card of its size,
// under the window's rule (one strip) and korvane-cli's (any strips, tiles,
// BigTIFF: rows read and the copy written in the file's own storage); under
// korvane-cli's also the card's checks, smoothing and reference colour, and
// the master card with the file as its first shot and as its second.

#include "TiffWriter.h"
#include "equalize/Equalize.h"
#include "tiff/IoError.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

using namespace korvane;
namespace fs = std::filesystem;

namespace {

const fs::path& workFolder() {
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("korvane-fuzz-" + std::to_string(getpid()));
        fs::create_directories(f);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("korvane-fuzz-" + std::to_string(getpid())), ec);
        });
        return f;
    }();
    return folder;
}

// Watches the rows go by as the window does: a result preview with every row drawn.
class PreviewingObserver : public BatchObserver {
public:
    void subjectAccepted(TiffFile& subject) override { (void)MakeScaledPictureDisk(subject, 230, 230); }
    ExistingOutput existingOutput(const fs::path&) override { return {ExistingOutput::Answer::Replace, {}}; }
    void correctionStarting(const TiffFile& subject) override { mPreview.emplace(subject, 230, 230); }
    void rowCorrected(std::int64_t row, std::span<const std::uint8_t> bytes) override {
        mPreview->addRow(row, bytes, true);
    }

private:
    std::optional<ResultPreview> mPreview;
};

void asWhiteCard(const fs::path& file, StripRule rule) {
    TiffFile card;
    card.fi = file;
    const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, rule, [](std::int64_t) {});
    if (analysis.refusal)
        return;
    (void)analysis.report.levelText(analysis.report.target(0.5));
    Picture preview = MakeScaledPictureDisk(card, 230, 230);
    Picture tone(preview.width(), preview.height());
    ComputeToneMap(preview, tone);
}

// korvane-cli's analysis of a card: checks, a smoothed card and the colour.
// Its window holds 33 rows, as many bytes as a card of 4096 pixels wide
// that the fuzzer's allocation limit allows.
void asCheckedCard(const fs::path& file) {
    TiffFile card;
    card.fi = file;
    if (card.OpenTIFF(StripRule::Strips) || card.ImageWidth > 4096)
        return;
    CardOptions options;
    options.checks = true;
    options.colour = true;
    options.smoothRadius = 2;
    (void)AnalyzeWhiteCard(card, StripRule::Strips, {}, options);
}

// A valid file of the size and depth the file claims, so that the file can
// go the whole way beside it; false when the file is refused or too large
// to be worth it.
bool writeCompanion(const fs::path& file, const fs::path& companion, StripRule rule) {
    TiffFile probe;
    probe.fi = file;
    if (probe.OpenTIFF(rule) || probe.ImageWidth > 4096 || probe.ImageHeight > 4096 ||
        probe.ImageWidth * probe.ImageHeight > 4096)
        return false;
    fixtures::TiffSpec spec;
    spec.width = probe.ImageWidth;
    spec.height = probe.ImageHeight;
    spec.bits = probe.BitsPerSample == 16 ? 16 : 8;
    spec.samples = probe.SamplesPerPixel == 4 ? 4 : 3;
    spec.pixel = [](std::int64_t x, std::int64_t y, int) { return std::uint32_t(100 + (x + y) % 100); };
    fixtures::writeTiff(companion, spec);
    return true;
}

void asShot(const fs::path& file, const fs::path& folder) {
    const fs::path other = folder / "shot.tif";
    if (!writeCompanion(file, other, StripRule::Strips))
        return;
    MasterCardObserver quiet;
    const MasterCardSettings replace{CombineMethod::Median, true};
    (void)MakeMasterCard({file, other}, folder / "master.tif", replace, quiet);
    (void)MakeMasterCard({other, file}, folder / "master.tif", replace, quiet);
}

void asSubject(const fs::path& file, const fs::path& folder, StripRule rule) {
    // A white card of the file's size, that lets the file go the whole way.
    const fs::path cardFile = folder / "white.tif";
    if (!writeCompanion(file, cardFile, rule))
        return;

    TiffFile card;
    card.fi = cardFile;
    const WhiteCardAnalysis analysis = AnalyzeWhiteCard(card, StripRule::OneStrip);
    if (analysis.refusal)
        return;
    const fs::path out = folder / "out";
    fs::create_directories(out);
    PreviewingObserver observer;
    BatchSettings settings;
    settings.correction = analysis.report.target(1.0);
    settings.outputFolder = out;
    settings.rule = rule;
    Batch(card, settings).run({file}, observer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = workFolder();
    const fs::path file = folder / "input.tif";
    {
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    try {
        // As the window takes files (one strip) and as korvane-cli does (strips).
        for (const StripRule rule : {StripRule::OneStrip, StripRule::Strips}) {
            asWhiteCard(file, rule);
            asSubject(file, folder, rule);
            if (rule == StripRule::Strips) {
                asCheckedCard(file);
                asShot(file, folder);
            }
            std::error_code ec;
            fs::remove_all(folder / "out", ec);
        }
    } catch (const IoError&) {
        // A failure of the file system is a result like any other here.
    }
    std::error_code ec;
    fs::remove_all(folder / "out", ec);
    return 0;
}
