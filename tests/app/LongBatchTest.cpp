// Hundreds of subjects through the window's run: every row marked written,
// every output right, no file descriptor left open, memory flat.

#include "ProcessCounters.h"
#include "Resources.h"
#include "ScriptedDialogs.h"
#include "TestMain.h"
#include "TiffWriter.h"
#include "WinEqualize.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <tiffio.h>

#include <fstream>

using namespace korvane;
namespace fs = std::filesystem;
using korvane::fixtures::openDescriptors;
using korvane::fixtures::residentKilobytes;

namespace {

// Green of every pixel of an 8-bit RGB file, read by libtiff.
std::vector<int> libtiffSamples(const fs::path& file) {
    std::vector<int> samples;
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif)
        return samples;
    std::uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
    for (std::uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(tif, row.data(), y, 0) == 1)
            samples.insert(samples.end(), row.begin(), row.end());
    TIFFClose(tif);
    return samples;
}

} // namespace

class LongBatchTest : public QObject {
    Q_OBJECT

private slots:
    void hundredsOfSubjects() {
        QTemporaryDir temp;
        const fs::path root = temp.path().toStdString();
        fixtures::TiffSpec card;
        card.width = 20;
        card.height = 8;
        // 200 everywhere, 250 in the first column: at 100 % the target is 250.
        card.pixel = [](std::int64_t x, std::int64_t, int) { return x == 0 ? 250u : 200u; };
        fixtures::writeTiff(root / "white.tif", card);
        fixtures::TiffSpec subject = card;
        subject.pixel = [](std::int64_t x, std::int64_t y, int ch) { return std::uint32_t(10 * ch + x + y); };
        fs::create_directories(root / "subjects");
        fixtures::writeTiff(root / "subjects" / "s000.tif", subject);
        const int count = 300;
        for (int i = 1; i < count; ++i)
            fs::copy_file(root / "subjects" / "s000.tif",
                          root / "subjects" /
                              QStringLiteral("s%1.tif").arg(i, 3, 10, QLatin1Char('0')).toStdString());
        fs::create_directories(root / "out");

        fixtures::ScriptedDialogs dialogs;
        WinEqualize win(dialogs);
        dialogs.openFiles.push_back(root / "white.tif");
        QTest::mouseClick(win.BtnWhite, Qt::LeftButton);
        dialogs.folders.push_back(root / "subjects");
        QTest::mouseClick(win.BtnSubject, Qt::LeftButton);
        QCOMPARE(win.LstSubject->rowCount(), count);
        win.ChkSelectAll->click();
        QVERIFY(win.BtnProcess->isEnabled());

        const std::size_t descriptors = openDescriptors();
        const std::size_t memoryBefore = residentKilobytes();
        dialogs.folders.push_back(root / "out");
        QTest::mouseClick(win.BtnProcess, Qt::LeftButton);
        QVERIFY(dialogs.unexpected.isEmpty());
        QVERIFY(dialogs.messages.isEmpty());
        QVERIFY(win.EqualizationCompleted);
        // The white card's stream stays open on purpose; nothing else may.
        QCOMPARE(openDescriptors(), descriptors);
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps freed memory in quarantine, so there resident
        // memory says nothing about leaks; LeakSanitizer checks those instead.
        QVERIFY2(residentKilobytes() < memoryBefore + 8192, "memory grew over the run");
#else
        (void)memoryBefore;
#endif

        const QImage check = resourcePicture(QStringLiteral("Check.tif"));
        for (int row = 0; row < count; ++row)
            QCOMPARE(win.LstSubject->item(row, 0)->data(Qt::DecorationRole).value<QImage>(), check);

        // Factor 1.25 everywhere but in column 0, where the card is at the target.
        std::vector<int> expected;
        for (std::int64_t y = 0; y < card.height; ++y)
            for (std::int64_t x = 0; x < card.width; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const double v = double(subject.pixel(x, y, ch));
                    expected.push_back(int(std::min(x == 0 ? v : 1.25 * v, 255.0)));
                }
        std::size_t outputs = 0;
        for (const auto& entry : fs::directory_iterator(root / "out")) {
            ++outputs;
            QCOMPARE(libtiffSamples(entry.path()), expected);
        }
        QCOMPARE(outputs, std::size_t(count));
    }
};

KORVANE_TEST_MAIN(LongBatchTest)
#include "LongBatchTest.moc"
