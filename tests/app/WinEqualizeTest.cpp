// Drives the main window as a person would: the white card, the subject
// folder, the ticks, the amount field and the run, with real TIFF files and
// every dialog answered by a script.

#include "WinEqualize.h"
#include "MenuBar1.h"
#include "Resources.h"
#include "ScriptedDialogs.h"
#include "TestMain.h"
#include "TiffWriter.h"
#include "Widgets.h"
#include "base/Messages.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <tiffio.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>

using namespace korvane;
using korvane::fixtures::ScriptedDialogs;
using korvane::fixtures::TiffSpec;
using korvane::fixtures::writeTiff;
namespace fs = std::filesystem;

// Lets amountField_data() use a vector of doubles as a column: Qt Test keeps each value in a
// QVariant, which has to know the type. The macro specialises a Qt template, so it stands at
// global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(std::vector<double>)

namespace {

// A uniform 8-bit RGB image with optional single brighter pixels.
TiffSpec plain(int64_t width, int64_t height, uint32_t value) {
    TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.pixel = [value](int64_t, int64_t, int) { return value; };
    return spec;
}

// The white card of the run tests: green 200 everywhere but 250 at (5, 5), so
// at 100 % a subject value v becomes v * 1.25 except at that pixel.
TiffSpec runCard(int64_t width = 40, int64_t height = 30) {
    TiffSpec spec = plain(width, height, 200);
    spec.pixel = [](int64_t x, int64_t y, int) { return x == 5 && y == 5 ? 250u : 200u; };
    return spec;
}

// Reads in binary, so that comparisons are byte for byte. A file that is missing or cannot be
// opened gives an empty string, which differs from the "old" that the tests write as a stand-by
// content.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is closed at the end of the statement, so the content is on file
// when the function returns. An existing file is replaced.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The red, green and blue of one pixel of an 8-bit RGB file, read by libtiff.
std::array<int, 3> libtiffPixel(const fs::path& file, int x, int y) {
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif)
        return {-1, -1, -1};
    // One row of interleaved RGB holds three bytes a pixel, so pixel x starts at byte 3x: for x =
    // 5 the red, green and blue are bytes 15, 16 and 17. A file that cannot be opened or read
    // gives -1 three times, which no 8-bit value equals, so the caller's comparison fails. Reading
    // through libtiff checks the output independently of the application's own reader.
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
    std::array<int, 3> rgb{-1, -1, -1};
    if (TIFFReadScanline(tif, row.data(), uint32_t(y), 0) == 1)
        rgb = {row[size_t(x) * 3], row[size_t(x) * 3 + 1], row[size_t(x) * 3 + 2]};
    TIFFClose(tif);
    return rgb;
}

// Lists every entry, whatever its name, so a temporary or partial file left behind shows up in a
// comparison. The names are sorted because a directory iterator promises no order.
QStringList filesIn(const fs::path& folder) {
    QStringList names;
    for (const auto& entry : fs::directory_iterator(folder))
        names << QString::fromStdString(entry.path().filename().string());
    names.sort();
    return names;
}

// Answers the modal dialogs that appear, one step per dialog, as a person
// would: each step gets the dialog once it is the active modal window. A
// step runs from a timer of its own, so one that opens a nested dialog does
// not hold up the next step. A dialog still open when no step is left is
// closed after a while and counted, so a test never hangs on it.
class ModalScript : public QObject {
public:
    using Step = std::function<void(QWidget* dialog)>;

    // The script has to exist before the call that opens the dialogs, since that call returns only
    // when they are closed. The timer keeps firing inside the event loops that the modal dialogs
    // run, every 5 ms.
    explicit ModalScript(std::deque<Step> steps) : mSteps(std::move(steps)) {
        connect(&mTimer, &QTimer::timeout, this, &ModalScript::poll);
        mTimer.start(5);
    }

    QStringList titles; // of each dialog that a step answered
    QStringList texts;  // the text of each message box among them
    QStringList boxTitles;
    int leftOpen = 0; // dialogs that no step could close
    // True once every step has been handed to a dialog; a step leaves the queue just before it is
    // scheduled. Check it together with leftOpen, which tells whether a dialog had to be forced
    // shut.
    bool done() const { return mSteps.empty(); }

private:
    void poll() {
        // With nested dialogs this is the topmost one, so a confirmation box over the save dialog
        // is seen as a new dialog.
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            mIdle = 0;
            return;
        }
        // The dialog answered last gets no second step while it stays on top. Once a nested box
        // has come and gone, the dialog below it counts as new again. For "return", "no", "escape"
        // the save dialog takes the first step, the box the second, and the save dialog, back on
        // top, the third.
        if (modal == mLast || mSteps.empty()) {
            // 400 polls of 5 ms each. The count starts again after each forced close, so a dialog
            // that will not go is tried and counted again two seconds later.
            if (++mIdle > 400) { // two seconds
                ++leftOpen;
                mIdle = 0;
                if (auto* dialog = qobject_cast<QDialog*>(modal))
                    dialog->reject();
                else
                    modal->close();
            }
            return;
        }
        mIdle = 0;
        // Remembered before the step runs, so that the next poll does not spend another step on
        // the same dialog.
        mLast = modal;
        titles << modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            texts << box->text();
            boxTitles << box->windowTitle();
        }
        Step step = std::move(mSteps.front());
        mSteps.pop_front();
        // Both ends may be gone by the time this fires: passing this as the context drops the call
        // if the script has been destroyed, and the QPointer turns null if the dialog has. The
        // step is copied into the lambda because it has already left the queue.
        QTimer::singleShot(0, this, [step, dialog = QPointer<QWidget>(modal)] {
            if (dialog)
                step(dialog);
        });
    }

    std::deque<Step> mSteps;
    QTimer mTimer;
    QPointer<QWidget> mLast;
    int mIdle = 0;
};

// The scripted dialogs, except that an existing output is asked about in the
// application's own save dialog, which a ModalScript answers.
class RealSaveDialog : public ScriptedDialogs {
public:
    // The parent may be left out at first because each side needs the other: the window takes its
    // dialogs in its constructor, and the dialog wants that window as its parent.
    // replaceQuestion() builds both and then calls setParent().
    explicit RealSaveDialog(QWidget* parent = nullptr) : mReal(parent) {}
    void setParent(QWidget* parent) { mReal.setParent(parent); }
    Answer saveFile(const FileType& type, const fs::path& defaultFile, const QString& title) override {
        // Records the question just as the base class does, but does not touch saveFiles: the
        // answer comes from the real dialog, so nothing is noted in `unexpected` either.
        saveDefaults.push_back(defaultFile);
        saveTitles << title;
        return mReal.saveFile(type, defaultFile, title);
    }

private:
    QtDialogs mReal;
};

// Counts the paint events that a widget receives.
class PaintCounter : public QObject {
public:
    // The filter sees an event before the widget does. Passing it on to the base class, which
    // returns false, lets the widget still paint itself.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// Each test writes its own TIFF files below a temporary folder, queues the dialog answers, and
// then works the window's real controls. The handlers run inside the simulated click, so when
// openCard(), chooseFolder() or process() returns, the whole action is over and its results can be
// checked. Anything that has to happen during a run therefore needs a timer, which the run's own
// event processing fires; midRun() wraps that. Rows are best found by name through rowOf(),
// because the list keeps the folder's order.
class WinEqualizeTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> mTemp;
    std::unique_ptr<ScriptedDialogs> mDialogs;
    std::unique_ptr<WinEqualize> mWin;

    fs::path temp() const { return fs::path(mTemp->path().toStdString()); }

    // Makes the missing folders above the file first, and returns the path so that the call can be
    // nested, as in openCard(write(...)).
    fs::path write(const fs::path& file, const TiffSpec& spec) {
        fs::create_directories(file.parent_path());
        writeTiff(file, spec);
        return file;
    }

    void openCard(const std::optional<fs::path>& file) {
        // Queued before the click, because the click asks for the file at once. An empty optional
        // is a wanted cancel, unlike an empty queue, which cleanup() reports as a failure.
        mDialogs->openFiles.push_back(file);
        QTest::mouseClick(mWin->BtnWhite, Qt::LeftButton);
    }
    void chooseFolder(const std::optional<fs::path>& folder) {
        mDialogs->folders.push_back(folder);
        QTest::mouseClick(mWin->BtnSubject, Qt::LeftButton);
    }
    // Presses Process and answers the output folder chooser with output,
    // which is made first unless it should be missing.
    void process(const std::optional<fs::path>& output, bool makeFolder = true) {
        if (output && makeFolder)
            fs::create_directories(*output);
        // The run takes place inside the click, so it is finished, cancelled or refused when this
        // function returns. If an output already exists, the answer to that question must have
        // been put into saveFiles beforehand.
        mDialogs->folders.push_back(output);
        QTest::mouseClick(mWin->BtnProcess, Qt::LeftButton);
    }
    // A person's click on a row's check box, as the list reports it.
    void tick(int row, bool on) {
        // Sets the state directly, so it works even where a click would be ignored. Setting the
        // state that a row already has reports no change. clickTick() goes through the mouse
        // instead and toggles.
        mWin->LstSubject->item(row, 1)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
    void select(int row) { mWin->LstSubject->selectRow(row); }

    QStringList listedNames() const {
        QStringList names;
        for (int row = 0; row < mWin->LstSubject->rowCount(); ++row)
            names << mWin->LstSubject->item(row, 2)->text();
        return names;
    }
    // Gives -1 for a name that is not listed. The name has to be spelled as it is shown, with
    // U+FFFD for bytes that are not UTF-8.
    int rowOf(const QString& name) const { return int(listedNames().indexOf(name)); }
    // "check", "cross" or "" for the picture of a row.
    QString mark(int row) const {
        // Column 0 holds the picture, column 1 the check box and column 2 the name. The picture is
        // told by comparing its pixels with the two resources, which works because
        // windowStartsEmpty() makes sure that they differ.
        const QVariant picture = mWin->LstSubject->item(row, 0)->data(Qt::DecorationRole);
        if (!picture.isValid())
            return QString();
        const QImage image = picture.value<QImage>();
        if (image == resourcePicture(QStringLiteral("Check.tif")))
            return QStringLiteral("check");
        if (image == resourcePicture(QStringLiteral("Cross.tif")))
            return QStringLiteral("cross");
        return QStringLiteral("other");
    }
    QImage grabbed(QWidget* widget) const { return widget->grab().toImage(); }

    // A person's click on a row's check box.
    void clickTick(int row) {
        // The click goes to the viewport, since the cell's rectangle is in viewport coordinates.
        // It takes the path of a real mouse press, so a list that ignores input during a run
        // ignores this too.
        const QRect cell = mWin->LstSubject->visualItemRect(mWin->LstSubject->item(row, 1));
        QTest::mouseClick(mWin->LstSubject->viewport(), Qt::LeftButton, {}, cell.center());
    }
    int checkedRows() const {
        int checked = 0;
        for (int row = 0; row < mWin->LstSubject->rowCount(); ++row)
            checked += mark(row) == "check" ? 1 : 0;
        return checked;
    }
    // Keys sent to the window, rather than to one widget, reach whichever widget has the focus,
    // and that needs the window to be active.
    void activate() {
        mWin->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(mWin.get()));
    }

    // Keeps the timer and its flag together on the heap, so that the pointer held by the timer's
    // lambda stays valid when midRun() returns. Destroying it stops the timer; the caller has to
    // keep it until the run is over.
    struct MidRun {
        QTimer timer;
        bool fired = false;
    };
    // Calls act once, from the run's own event processing, when the run has
    // written `files` files and is `rows` rows into the next.
    std::unique_ptr<MidRun> midRun(int files, int rows, std::function<void()> act) {
        auto mid = std::make_unique<MidRun>();
        MidRun* m = mid.get();
        connect(&m->timer, &QTimer::timeout, this, [this, m, files, rows, act] {
            // With files = 1 and rows = 20 this waits until one file has been written and the bar
            // stands at 20 or more. The bar may have moved past the exact row between two firings,
            // hence a lower bound and not an equality.
            if (m->fired || !mWin->running() || mWin->filesCorrected() < files ||
                mWin->PrgEqualize->value() < rows)
                return;
            // Set before act() is called, because act may process events itself and so must find
            // the flag already up. Tests check it afterwards: without it, a run too short to be
            // caught would pass unnoticed.
            m->fired = true;
            act();
        });
        // An interval of 0 fires whenever events are processed, so the condition is looked at as
        // often as the run lets events through.
        m->timer.start(0);
        return mid;
    }

    // The card and the subjects a, b and c of 300 rows each, and small.tif,
    // which the size check refuses, listed from in/; a and b ticked. Long
    // enough for a person to act between rows.
    void listLongRun() {
        // The card has 300 rows as well, because a subject must have the card's pixel dimensions.
        // small.tif has 20 and is refused for that.
        const fs::path card = write(temp() / "card.tif", runCard(40, 300));
        for (const char* name : {"a.tif", "b.tif", "c.tif"})
            write(temp() / "in" / name, plain(40, 300, 100));
        write(temp() / "in" / "small.tif", plain(40, 20, 100));
        openCard(card);
        chooseFolder(temp() / "in");
        tick(rowOf("a.tif"), true);
        tick(rowOf("b.tif"), true);
    }

private slots:
    // Makes the folder, the dialogs and the window anew for each data row, so that no file, queued
    // answer or tick carries over from one to the next.
    void init() {
        mTemp = std::make_unique<QTemporaryDir>();
        QVERIFY(mTemp->isValid());
        mDialogs = std::make_unique<ScriptedDialogs>();
        mWin = std::make_unique<WinEqualize>(*mDialogs);
        mWin->show();
        QVERIFY(QTest::qWaitForWindowExposed(mWin.get()));
    }
    void cleanup() {
        // Fails any test in which a dialog appeared that the test had not foreseen, so the tests
        // need not check for it one by one. The window is destroyed before the dialogs it was
        // given, and the folder with the files goes last.
        QVERIFY2(mDialogs->unexpected.isEmpty(), qPrintable(mDialogs->unexpected.join(u',')));
        mWin.reset();
        mDialogs.reset();
        mTemp.reset();
    }

    void controlsStartAsDesigned_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry"); // window coordinates
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("bold");
        // The defaults describe an ordinary control: visible, enabled and not bold. A row spells
        // out the flags up to the one that departs from them, so Process, which starts disabled,
        // gives true and then false.
        auto row = [](const char* name, QRect r, const char* text, bool visible = true, bool enabled = true,
                      bool bold = false) {
            QTest::newRow(name) << QString::fromLatin1(name) << r << QString::fromUtf8(text) << visible
                                << enabled << bold;
        };
        row("GrpWhite", {10, 10, 240, 455}, "White Image", true, true, true);
        row("BtnWhite", {17, 30, 55, 20}, "Open");
        row("TxtWhite", {80, 30, 165, 30}, "");
        row("TxtInfoWhite", {18, 70, 225, 20}, "");
        row("TxtStatusWhite", {18, 95, 225, 20}, "");
        row("PrgAnalyze", {29, 120, 200, 11}, "", false);
        row("TxtMax", {18, 138, 58, 20}, "Maximum:");
        row("TxtMaxVal", {78, 138, 100, 20}, "", true, true, true);
        row("TxtMaxLoc", {18, 160, 225, 20}, "");
        row("StaticText6", {15, 182, 100, 20}, "Correction amount:");
        row("FldScale", {120, 183, 40, 20}, "100.0");
        row("StaticText1", {164, 182, 15, 20}, "%");
        row("ChkBlur", {195, 182, 50, 20}, "Blur", false);
        row("CanToneScale", {15, 207, 230, 20}, "", false);
        row("CanWhite", {15, 229, 230, 230}, "");
        row("GrpSubject", {260, 10, 240, 455}, "Subject Folder", true, true, true);
        row("BtnSubject", {267, 30, 55, 20}, "Choose");
        row("TxtSubjectFolder", {340, 30, 155, 30}, "");
        row("ChkSelectAll", {265, 55, 100, 20}, "Select All");
        row("LstSubject", {265, 80, 230, 132}, "");
        row("CanSubject", {265, 229, 230, 230}, "");
        row("GrpResults", {510, 10, 240, 455}, "Results", true, true, true);
        row("TxtResult", {518, 30, 227, 75}, "");
        row("TxtStatusSubject", {518, 115, 225, 40}, "");
        row("PrgEqualize", {529, 160, 200, 11}, "", false);
        row("CanResult", {515, 229, 230, 230}, "");
        row("ChkShowPreviews", {10, 470, 100, 20}, "Show previews");
        row("ChkShowToneMap", {130, 470, 100, 20}, "Show tone map");
        row("BtnProcess", {593, 470, 80, 20}, "Process", true, false);
    }
    void controlsStartAsDesigned() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        QFETCH(bool, bold);
        QWidget* content = mWin->centralWidget();
        QCOMPARE(content->size(), QSize(760, 500));
        auto* control = content->findChild<QWidget*>(name);
        QVERIFY(control);
        // The controls may lie inside group boxes, where their own geometry is relative to the
        // box. Mapping the top left corner to the content widget gives window coordinates for all
        // of them alike.
        QCOMPARE(QRect(control->mapTo(content, QPoint(0, 0)), control->size()), geometry);
        // Stays empty for a control that is none of the four kinds below, such as a progress bar,
        // the list or a canvas; their rows expect an empty text.
        QString shown;
        if (auto* label = qobject_cast<QLabel*>(control))
            shown = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
            shown = button->text();
        else if (auto* field = qobject_cast<QLineEdit*>(control))
            shown = field->text();
        else if (auto* group = qobject_cast<QGroupBox*>(control))
            shown = group->title();
        QCOMPARE(shown, text);
        QCOMPARE(control->isVisibleTo(mWin.get()), visible);
        QCOMPARE(control->isEnabled(), enabled);
        QCOMPARE(control->font().pixelSize(), 10);
        QCOMPARE(control->font().bold(), bold);
    }

    void windowStartsEmpty() {
        QCOMPARE(mWin->windowTitle(), QStringLiteral("Korvane 3"));
        QCOMPARE(mWin->minimumSize(), mWin->maximumSize());
        QCOMPARE(mWin->AmountToApply, 1.0);
        QVERIFY(!mWin->WhiteOpened && !mWin->SubjectSelected && !mWin->EqualizationCompleted);
        QVERIFY(!mWin->Tiffb && !mWin->fsubject && !mWin->fequal);
        QVERIFY(mWin->ChkShowPreviews->isChecked() && !mWin->ChkShowToneMap->isChecked());
        QCOMPARE(mWin->LstSubject->columnCount(), 3);
        QCOMPARE(mWin->LstSubject->columnWidth(0), 15);
        QCOMPARE(mWin->LstSubject->columnWidth(1), 20);
        QCOMPARE(winEqualize(), mWin.get());
        // The row marks are told apart by picture: both must be real and differ.
        const QImage check = resourcePicture(QStringLiteral("Check.tif"));
        const QImage cross = resourcePicture(QStringLiteral("Cross.tif"));
        QVERIFY(!check.isNull() && !cross.isNull() && check != cross);
        // The picture has to fit column 0, which is 15 pixels wide.
        QVERIFY(check.width() <= 15);
        QCOMPARE(resourcePicture(QStringLiteral("tone_scale.tif")).size(), QSize(230, 20));
    }

    void whiteCard_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("maximum");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QSize>("preview");
        const QString none;
        // The preview is fitted to the 230 pixel canvas and keeps its proportions: 460 x 60 is
        // halved to 230 x 30. The smaller cards in the rows below are not enlarged, so 20 x 10
        // stays 20 x 10.
        QTest::newRow("8-bit") << "8-bit"
                               << "460 x 60 pixels  8 bits/channel"
                               << "255"
                               << "  x: 120  y: 45" << none << QSize(230, 30);
        // Three pixels share the top value 250: (3, 2), (8, 2) and (9, 5). Reading row by row from
        // the top and from left to right, (3, 2) comes first and is the one reported.
        QTest::newRow("8-bit, ties keep the first") << "ties"
                                                    << "20 x 10 pixels  8 bits/channel"
                                                    << "250"
                                                    << "  x: 3  y: 2" << none << QSize(20, 10);
        QTest::newRow("16-bit top value") << "16-bit 65535"
                                          << "50 x 40 pixels  16 bits/channel"
                                          << "65535 (255)"
                                          << "  x: 7  y: 3" << none << QSize(50, 40);
        // The figure in brackets is the value on the 8-bit scale: 65535 / 255 is 257, and 60000 /
        // 257 is 233.46, shown as 233. Dividing by 256 would give 234, so this row tells the two
        // apart, while the row above gives 255 either way.
        QTest::newRow("16-bit big-endian") << "16-bit 60000"
                                           << "50 x 40 pixels  16 bits/channel"
                                           << "60000 (233)"
                                           << "  x: 7  y: 3" << none << QSize(50, 40);
        QTest::newRow("several strips")
            << "strips" << none << none << none
            << "Error: The white card image must be in one contiguous strip" << QSize();
        // This card breaks two rules, colour space and strips. The message shows which check
        // speaks first.
        QTest::newRow("CIE Lab in strips: the reader's reason first")
            << "lab" << none << none << none << "Error: The file must be RGB only." << QSize();
        QTest::newRow("truncated strip")
            << "truncated" << none << none << none
            << "Error: The file is shorter than its image data: it may be truncated." << QSize();
        QTest::newRow("not a TIFF file")
            << "text" << none << none << none << "Error: Not a valid TIFF file." << QSize();
        QTest::newRow("dialog cancelled") << "cancel" << none << none << none << none << QSize();
    }
    void whiteCard() {
        QFETCH(QString, kind);
        QFETCH(QString, info);
        QFETCH(QString, maximum);
        QFETCH(QString, location);
        QFETCH(QString, message);
        QFETCH(QSize, preview);

        const fs::path card = temp() / "card.tif";
        TiffSpec spec = plain(20, 10, 200);
        if (kind == "8-bit") {
            spec = plain(460, 60, 0);
            spec.pixel = [](int64_t x, int64_t y, int c) {
                // The other two channels stay at 180 in the brightest pixel as well, so a maximum
                // taken from red or blue would not reach 255.
                return x == 120 && y == 45 && c == 1 ? 255u : 180u;
            };
        } else if (kind == "ties") {
            spec.pixel = [](int64_t x, int64_t y, int) {
                return (x == 9 && y == 5) || (x == 3 && y == 2) || (x == 8 && y == 2) ? 250u : 100u;
            };
        } else if (kind.startsWith("16-bit")) {
            // The two 16-bit rows also differ in byte order: 65535 is written little-endian and
            // 60000 big-endian. The bytes of 65535 are the same in either order, but those of
            // 60000 and 30000 are not, so a reader that mixes them up gets other figures.
            const uint32_t top = kind.endsWith("65535") ? 65535 : 60000;
            spec = plain(50, 40, 0);
            spec.bits = 16;
            spec.littleEndian = top == 65535;
            spec.pixel = [top](int64_t x, int64_t y, int c) {
                return x == 7 && y == 3 && c == 1 ? top : 30000u;
            };
        } else if (kind == "strips") {
            // 10 rows at 4 to a strip make three strips, of 4, 4 and 2 rows.
            spec.rowsPerStrip = 4;
        } else if (kind == "lab") {
            spec.photometric = 8;
            spec.rowsPerStrip = 4;
        } else if (kind == "truncated") {
            // Puts the pixels behind the directory, at the end of the file. Cutting 7 bytes off
            // below then shortens the image data and leaves the directory whole, so the file still
            // reads as a TIFF and fails for the reason under test.
            spec.pixelsBeforeDirectory = false;
        }
        if (kind == "text")
            writeText(card, "not an image at all");
        else if (kind != "cancel")
            write(card, spec);
        if (kind == "truncated")
            fs::resize_file(card, fs::file_size(card) - 7);

        openCard(kind == "cancel" ? std::nullopt : std::optional(card));

        QCOMPARE(mDialogs->openFilters, QStringList{QStringLiteral("image/tiff")});
        QCOMPARE(mDialogs->messages, message.isEmpty() ? QStringList() : QStringList{message});
        QCOMPARE(mWin->TxtInfoWhite->text(), info);
        QCOMPARE(mWin->TxtMaxVal->text(), maximum);
        QCOMPARE(mWin->TxtMaxLoc->text(), location);
        // A row that expects a maximum is one whose card is accepted; the refused and cancelled
        // ones leave that column empty. All further expectations follow from this.
        const bool opened = !maximum.isEmpty();
        QCOMPARE(mWin->WhiteOpened, opened);
        QCOMPARE(bool(mWin->Tiffb), opened);
        QCOMPARE(mWin->TxtWhite->text(), opened ? QStringLiteral("card.tif") : QString());
        QCOMPARE(mWin->TxtStatusWhite->text(), QString());
        QVERIFY(!mWin->BtnProcess->isEnabled());
        if (opened) {
            QVERIFY(mWin->PrgAnalyze->isHidden());
            // The bar counts rows, so after a whole analysis it stands at the image height, even
            // though it is hidden again.
            QCOMPARE(qint64(mWin->PrgAnalyze->value()), mWin->Tiffb->ImageHeight);
            QCOMPARE(QSize(mWin->pwhite.width(), mWin->pwhite.height()), preview);
            // The tone map is made along with the preview, although its check box is not ticked,
            // so that ticking it later has something to show.
            QCOMPARE(QSize(mWin->ptone.width(), mWin->ptone.height()), preview);
        } else {
            QVERIFY(mWin->pwhite.isNull());
        }
    }

    void whiteCardWithoutPreviewsLeavesCanvasBlank() {
        const fs::path card = write(temp() / "card.tif", runCard());
        // The box starts ticked, so one click turns the previews off. It has to come before
        // openCard(), which makes the pictures while it reads the card.
        mWin->ChkShowPreviews->click();
        openCard(card);
        QCOMPARE(mWin->TxtMaxVal->text(), QStringLiteral("250"));
        QVERIFY(mWin->pwhite.isNull() && mWin->ptone.isNull());
        const QImage canvas = grabbed(mWin->CanWhite);
        QCOMPARE(canvas.pixelColor(5, 5), QColor(Qt::white));
    }

    // A second Open that is cancelled still resets the window, keeps the old
    // card object and the location text, and leaves Process as it was.
    void cancelledOpenResetsWindow() {
        const fs::path card = write(temp() / "card.tif", runCard());
        write(temp() / "in" / "a.tif", plain(40, 30, 100));
        openCard(card);
        chooseFolder(temp() / "in");
        tick(0, true);
        // Set by code and away from the default, so that the reset to 1.0 can be seen below.
        // Without it the amount would be 1.0 before and after.
        mWin->AmountToApply = 0.5;
        QVERIFY(mWin->BtnProcess->isEnabled());
        TiffFile* before = mWin->Tiffb.get();

        openCard(std::nullopt);

        QVERIFY(mDialogs->messages.isEmpty());
        // The same address means that the card object was kept and not read again, although
        // WhiteOpened is false from here on.
        QCOMPARE(mWin->Tiffb.get(), before);
        QVERIFY(!mWin->WhiteOpened && !mWin->SubjectSelected && !mWin->EqualizationCompleted);
        QCOMPARE(mWin->LstSubject->rowCount(), 0);
        QCOMPARE(mWin->FldScale->text(), QStringLiteral("100.0"));
        QCOMPARE(mWin->AmountToApply, 1.0);
        QCOMPARE(mWin->TxtMaxVal->text(), QString());
        QCOMPARE(mWin->TxtMaxLoc->text(), QStringLiteral("  x: 5  y: 5"));
        // The folder's name stays on show while the rows are gone and SubjectSelected is false.
        QCOMPARE(mWin->TxtSubjectFolder->text(), QStringLiteral("in"));
        QVERIFY(mWin->BtnProcess->isEnabled());
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(5, 5), QColor(Qt::white));
    }

    // A second card that is refused leaves no figure of the first one beside
    // it; a cancelled Open changes nothing the first card showed about itself.
    void secondCardKeepsOnlyWhatIsTrue_data() {
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("location");
        QTest::newRow("not a TIFF file") << "text"
                                         << "Error: Not a valid TIFF file."
                                         << "";
        QTest::newRow("in several strips") << "strips"
                                           << "Error: The white card image must be in one contiguous strip"
                                           << "";
        QTest::newRow("Open cancelled") << "cancel"
                                        << ""
                                        << "  x: 5  y: 5";
    }
    void secondCardKeepsOnlyWhatIsTrue() {
        QFETCH(QString, second);
        QFETCH(QString, message);
        QFETCH(QString, location);
        openCard(write(temp() / "card.tif", runCard()));
        QCOMPARE(mWin->TxtMaxLoc->text(), QStringLiteral("  x: 5  y: 5"));
        const fs::path other = temp() / "other.tif";
        if (second == "text") {
            writeText(other, "not an image at all");
        } else if (second == "strips") {
            TiffSpec strips = runCard();
            // 30 rows at 4 to a strip make eight strips, so this card is refused although its
            // pixels equal those of the first.
            strips.rowsPerStrip = 4;
            write(other, strips);
        }

        openCard(second == "cancel" ? std::nullopt : std::optional(other));

        QCOMPARE(mDialogs->messages, message.isEmpty() ? QStringList() : QStringList{message});
        QCOMPARE(mWin->TxtMaxLoc->text(), location);
        // The maximum and the name are cleared in all three cases, the cancelled one included.
        // Only the location differs between the rows of data.
        QCOMPARE(mWin->TxtMaxVal->text(), QString());
        QCOMPARE(mWin->TxtWhite->text(), QString());
        QVERIFY(!mWin->WhiteOpened);
    }

    void subjectFolderListsTiffFilesOnly() {
        const fs::path in = temp() / "Photos";
        fs::create_directories(in);
        // None of these is a real TIFF file: listing goes by the name alone, and a file's content
        // matters only once it is run.
        for (const char* name : {"a.tif", "B.TIF", "c.jfx", "d.tiff", "broken.tif"})
            writeText(in / name, "any content");
        writeText(in / "e.jpg", "x");
        writeText(in / "notes.txt", "x");
        writeText(in / "tif", "x");
        // A folder whose name ends in .tif must not be listed, and neither must the file inside
        // it: the list covers one level only.
        fs::create_directories(in / "sub.tif");
        write(in / "sub.tif" / "inner.tif", plain(4, 4, 1));

        chooseFolder(in);

        QStringList expected;
        // The expectation is built by walking the same folder, since its order is up to the file
        // system. The check for 5 names below guards the test itself: a pattern that matched
        // nothing would otherwise agree with an empty list.
        for (const auto& entry : fs::directory_iterator(in)) {
            const QString name = QString::fromStdString(entry.path().filename().string());
            if (!entry.is_directory() && QRegularExpression(QStringLiteral("\\.(tif|tiff|jfx)$"),
                                                            QRegularExpression::CaseInsensitiveOption)
                                             .match(name)
                                             .hasMatch())
                expected << name;
        }
        QCOMPARE(expected.size(), 5);
        QCOMPARE(listedNames(), expected); // the folder's own order, not sorted
        QCOMPARE(mDialogs->folderPrompts, QStringList{QStringLiteral("Select the image folder")});
        QCOMPARE(mWin->TxtSubjectFolder->text(), QStringLiteral("Photos"));
        // One message for each row, at the row's own index; the run tests rely on this when they
        // look a message up by row.
        QCOMPARE(mWin->ErrorMessages.size(), std::size_t(5));
        for (int row = 0; row < 5; ++row) {
            QCOMPARE(mWin->LstSubject->item(row, 1)->checkState(), Qt::Unchecked);
            QCOMPARE(mark(row), QString());
        }

        const fs::path empty = temp() / "Empty";
        fs::create_directories(empty);
        // Choosing a folder without any TIFF file still replaces the old list, and does so without
        // a message.
        chooseFolder(empty);
        QCOMPARE(mWin->LstSubject->rowCount(), 0);
        QVERIFY(mDialogs->messages.isEmpty());
    }

    // A file name is bytes, which need not be UTF-8: such a subject is listed
    // with U+FFFD for each byte that is not, and corrected, and its output
    // named, from its own bytes.
    void namesInAnyBytes_data() {
        QTest::addColumn<QByteArray>("name"); // of the subject, without ".tif"
        QTest::addColumn<QString>("shown");
        // The byte e9 would begin a sequence of three bytes in UTF-8, but a point follows, so it
        // becomes one U+FFFD.
        QTest::newRow("a Latin-1 byte") << QByteArray("Caf\xe9") << QStringLiteral("Caf\uFFFD.tif");
        // e2 82 are the first two of the three bytes of the euro sign. Each of them is shown as a
        // U+FFFD of its own, hence two.
        QTest::newRow("a sequence cut short")
            << QByteArray("Euro\xe2\x82") << QStringLiteral("Euro\uFFFD\uFFFD.tif");
        QTest::newRow("bytes that UTF-8 never has")
            << QByteArray("\xff\xfe") << QStringLiteral("\uFFFD\uFFFD.tif");
        QTest::newRow("UTF-8") << QByteArray("Caf\xc3\xa9") << QStringLiteral("Caf\u00e9.tif");
    }
    void namesInAnyBytes() {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        const fs::path in = temp() / "in";
        const fs::path out = temp() / "out";
        // Joined as bytes rather than through QString, which would have replaced the ones that are
        // not UTF-8 and named another file.
        const fs::path subject = in / (name.toStdString() + ".tif");
        write(subject, plain(40, 30, 100));
        write(in / "other.tif", plain(40, 30, 100));
        openCard(write(temp() / "card.tif", runCard()));
        chooseFolder(in);
        const int row = rowOf(shown);
        QVERIFY2(row >= 0, qPrintable(listedNames().join(u',')));
        QCOMPARE(mWin->LstSubject->item(row, 2)->toolTip(), shown);
        clickTick(row);

        process(out);

        QCOMPARE(mark(row), QStringLiteral("check"));
        QCOMPARE(mWin->ErrorMessages[size_t(row)], QString());
        QVERIFY(mDialogs->messages.isEmpty());
        const fs::path output = out / (name.toStdString() + "_eq.tif");
        // The card's 250 over its 200 at this pixel gives 1.25, and 100 * 1.25 is 125. So the
        // output is named from the subject's bytes and has been corrected as well.
        QCOMPARE(libtiffPixel(output, 0, 0), (std::array<int, 3>{125, 125, 125}));
        QCOMPARE(filesIn(out).size(), 1);
    }

    // Cancelling the chooser keeps the rows, their ticks and their folder, so
    // a run can still find them.
    void cancelledFolderKeepsTheListedFolder() {
        const fs::path card = write(temp() / "card.tif", runCard());
        write(temp() / "in" / "a.tif", plain(40, 30, 100));
        openCard(card);
        chooseFolder(temp() / "in");
        tick(0, true);

        chooseFolder(std::nullopt);

        // The folder has to stay along with the rows, since the run finds the listed files through
        // it; the run below shows that it still can.
        QCOMPARE(mWin->fsubject, std::optional(temp() / "in"));
        QCOMPARE(listedNames(), QStringList{QStringLiteral("a.tif")});
        QCOMPARE(mWin->LstSubject->item(0, 1)->checkState(), Qt::Checked);
        QCOMPARE(mWin->TxtSubjectFolder->text(), QStringLiteral("in"));
        process(temp() / "out");
        QCOMPARE(mark(0), QStringLiteral("check"));
        QVERIFY(mDialogs->messages.isEmpty());
        QVERIFY(fs::exists(temp() / "out" / "a_eq.tif"));
    }

    void processRule_data() {
        // Each row is a small script of words that processRule() carries out from left to right. A
        // digit at the end of a word is a row number, so "tick2" ticks the third row. "folder"
        // lists three subjects and "one" lists a single one.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("enabled");
        auto row = [](const char* name, const char* steps, bool enabled) {
            QTest::newRow(name) << QString::fromLatin1(steps).split(u' ') << enabled;
        };
        row("ticks without a white card", "folder tick0", false);
        row("white card, then a tick", "card folder tick0", true);
        row("ticking the last row", "card folder tick2", true);
        row("unticking the last ticked row", "card folder tick0 tick1 untick0 untick1", false);
        row("a white card empties the list", "card folder tick0 card", false);
        row("Select All on one row", "card one all", true);
        // "all" and "none" are the same click on the same box; the words only tell what it does
        // the first and the second time.
        row("Select All, then unselect", "card one all none", false);
        row("Select All on an empty list", "card all", false);
        row("a new folder keeps the selection", "card folder tick0 folder", true);
        row("after a run", "card folder tick0 run", false);
        row("a tick after a run", "card folder tick0 run tick1", true);
        row("Select All after a run", "card folder tick0 run all", true);
        row("a key after a run", "card folder tick0 run key", true);
        row("a key without a white card", "folder tick0 key", false);
        row("a click on a tick", "card folder click1", true);
        // clickTick() toggles, so the second click takes the tick off again and no ticked row is
        // left.
        row("a click on a tick, then another", "card folder click1 click1", false);
    }
    void processRule() {
        QFETCH(QStringList, steps);
        QFETCH(bool, enabled);
        const fs::path card = write(temp() / "card.tif", runCard());
        for (const char* name : {"a.tif", "b.tif", "c.tif"})
            write(temp() / "three" / name, plain(40, 30, 90));
        write(temp() / "one" / "solo.tif", plain(40, 30, 90));
        for (const QString& step : steps) {
            if (step == "card")
                openCard(card);
            else if (step == "folder")
                chooseFolder(temp() / "three");
            else if (step == "one")
                chooseFolder(temp() / "one");
            else if (step.startsWith("tick"))
                tick(step.back().digitValue(), true);
            else if (step.startsWith("click"))
                clickTick(step.back().digitValue());
            else if (step.startsWith("untick"))
                tick(step.back().digitValue(), false);
            else if (step == "all" || step == "none")
                mWin->ChkSelectAll->click();
            else if (step == "key")
                QTest::keyClick(mWin->FldScale, Qt::Key_Left);
            else if (step == "run")
                process(temp() / "out");
        }
        // The rule that the rows trace: Process needs an open card and a ticked row. A finished
        // run switches it off although the ticks remain, until a tick, Select All or a key in the
        // amount field applies the rule again.
        QCOMPARE(mWin->BtnProcess->isEnabled(), enabled);
        QCOMPARE(mWin->ChkSelectAll->text(), mWin->ChkSelectAll->isChecked() ? QStringLiteral("Unselect All")
                                                                             : QStringLiteral("Select All"));
    }

    void amountField_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::vector<double>>("amounts"); // after each key
        // One amount is expected after each key: "1" is 1 % or 0.01, "15" is 0.15 and "150" is
        // 1.5.
        QTest::newRow("150") << "150" << std::vector<double>{0.01, 0.15, 1.5};
        QTest::newRow("50") << "50" << std::vector<double>{0.05, 0.5};
        // The point alone changes nothing: "12." is still 12 %, so 0.12 stands twice before the 5
        // makes it 0.125.
        QTest::newRow("12.5") << "12.5" << std::vector<double>{0.01, 0.12, 0.12, 0.125};
        QTest::newRow("a fourth digit is refused") << "1234" << std::vector<double>{0.01, 0.12, 1.23, 1.23};
        QTest::newRow("0") << "0" << std::vector<double>{0.0};
        QTest::newRow("a lone point") << "." << std::vector<double>{0.0};
        // The refused letter leaves the field empty, and an empty field counts as 0.
        QTest::newRow("letters are refused") << "a7" << std::vector<double>{0.0, 0.07};
    }
    void amountField() {
        QFETCH(QString, typed);
        QFETCH(std::vector<double>, amounts);
        mWin->FldScale->setFocus();
        mWin->FldScale->clear();
        QCOMPARE(mWin->AmountToApply, 1.0); // text set by code does not count
        for (qsizetype i = 0; i < typed.size(); ++i) {
            // Raised again before each key, so that every single key has to lower it. That
            // includes a refused one, such as the 4 of "1234", which changes neither the text nor
            // the amount.
            mWin->EqualizationCompleted = true;
            QTest::keyClick(mWin->FldScale, typed.at(i).toLatin1());
            QCOMPARE(mWin->AmountToApply, amounts[size_t(i)]);
            QVERIFY(!mWin->EqualizationCompleted);
        }
    }

    // One run over rows that are written, refused for each reason, gone, or
    // not ticked: each ticked row gets its picture and message.
    void runMarksEveryTickedRow() {
        const fs::path card = write(temp() / "card.tif", runCard());
        const fs::path in = temp() / "in";
        const fs::path out = temp() / "out";
        fs::create_directories(out);
        write(in / "good.tif", plain(40, 30, 100));
        write(in / "small.tif", plain(40, 20, 100));
        TiffSpec strips = plain(40, 30, 100);
        strips.rowsPerStrip = 8;
        write(in / "strips.tif", strips);
        // Wrong in two ways, in height and with three strips. The expected message below is the
        // one about strips, so that check comes before the one on dimensions.
        TiffSpec both = plain(40, 20, 100);
        both.rowsPerStrip = 8;
        write(in / "both.tif", both);
        TiffSpec lab = plain(40, 30, 100);
        lab.photometric = 8;
        write(in / "lab.tif", lab);
        write(in / "gone.tif", plain(40, 30, 100));
        write(in / "unticked.tif", plain(40, 30, 100));

        openCard(card);
        chooseFolder(in);
        for (int row = 0; row < mWin->LstSubject->rowCount(); ++row)
            tick(row, listedNames()[row] != "unticked.tif");
        // Deleted after it was listed and ticked, so the run meets a row whose file is no longer
        // there.
        fs::remove(in / "gone.tif");
        mWin->TxtResult->setText(QStringLiteral("before"));
        select(rowOf("small.tif"));
        // Before a run has been completed, selecting a row leaves the result text alone. After the
        // run the same selection shows the row's message.
        QCOMPARE(mWin->TxtResult->text(), QStringLiteral("before"));

        process(out);

        QCOMPARE(mDialogs->folderPrompts.last(),
                 QStringLiteral("Select the folder for the equalized images"));
        QVERIFY(mDialogs->messages.isEmpty());
        QVERIFY(mDialogs->saveDefaults.empty());
        QVERIFY(mWin->EqualizationCompleted);
        QVERIFY(!mWin->BtnProcess->isEnabled());
        QVERIFY(mWin->BtnWhite->isEnabled() && mWin->BtnSubject->isEnabled());
        QVERIFY(mWin->PrgEqualize->isHidden());
        QCOMPARE(mWin->fequal, std::optional(out));

        const QList<std::pair<QString, QString>> expected = {
            {"good.tif", ""},
            {"small.tif",
             "White and image files have different pixel dimensions. White: 40x30  Image: 40x20"},
            {"strips.tif", "Image file is not in one single strip. Height: 30Rows per strip: 8"},
            {"both.tif", "Image file is not in one single strip. Height: 20Rows per strip: 8"},
            {"lab.tif", "The file must be RGB only."},
            {"gone.tif", msg::kFileGone},
        };
        // Each row is checked in three places that have to agree: its picture, its entry in
        // ErrorMessages and the text shown when it is selected. A written file has an empty
        // message, so selecting it clears the text.
        for (const auto& [name, message] : expected) {
            const int row = rowOf(name);
            QCOMPARE(mark(row), message.isEmpty() ? QStringLiteral("check") : QStringLiteral("cross"));
            QCOMPARE(mWin->ErrorMessages[size_t(row)], message);
            select(row);
            QCOMPARE(mWin->TxtResult->text(), message);
        }
        QCOMPARE(mark(rowOf("unticked.tif")), QString());

        // Only the finished file is there: no temporary or partial output.
        QCOMPARE(filesIn(out), QStringList{QStringLiteral("good_eq.tif")});
        const auto lifted = libtiffPixel(out / "good_eq.tif", 0, 0);
        // At (0, 0) the card has 200 and its maximum is 250, so 100 * 250 / 200 gives 125.
        QCOMPARE(lifted, (std::array<int, 3>{125, 125, 125}));
        const auto brightest = libtiffPixel(out / "good_eq.tif", 5, 5);
        // At the card's brightest pixel the factor is 250 / 250, so the subject's 100 stays as it
        // is.
        QCOMPARE(brightest, (std::array<int, 3>{100, 100, 100}));

        // A key in the amount field ends the showing of messages.
        QTest::keyClick(mWin->FldScale, Qt::Key_End);
        // Whatever the key left on show is kept for comparison; selecting another row with a
        // message must not change it now.
        const QString shown = mWin->TxtResult->text();
        select(rowOf("small.tif"));
        QCOMPARE(mWin->TxtResult->text(), shown);
    }

    void existingOutput_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("markA");
        QTest::addColumn<QString>("messageA");
        QTest::addColumn<QString>("markB");
        QTest::addColumn<QStringList>("outputs");
        QTest::addColumn<bool>("oldKept");
        const QString check = QStringLiteral("check");
        const QString cross = QStringLiteral("cross");
        QTest::newRow("replace it") << "same" << check << "" << check << QStringList{"a_eq.tif", "b_eq.tif"}
                                    << false;
        QTest::newRow("another name")
            << "other" << check << "" << check << QStringList{"a_eq.tif", "b_eq.tif", "renamed.tif"} << true;
        // An empty mark on both rows shows that the run stopped at the question: the first subject
        // counts as neither written nor refused, and b.tif is never begun.
        QTest::newRow("dialog cancelled ends the run") << "cancel"
                                                       << ""
                                                       << ""
                                                       << "" << QStringList{"a_eq.tif"} << true;
        // Here and in the next two rows the chosen file is an input of the run. The row is crossed
        // and the run goes on with b.tif, unlike after a cancel.
        QTest::newRow("the subject itself")
            << "subject" << cross << "The output file would replace the subject image itself." << check
            << QStringList{"a_eq.tif", "b_eq.tif"} << true;
        QTest::newRow("the white card")
            << "white" << cross << "The output file would replace the white card image." << check
            << QStringList{"a_eq.tif", "b_eq.tif"} << true;
        QTest::newRow("another ticked subject")
            << "other subject" << cross << "The output file would replace another image of this run." << check
            << QStringList{"a_eq.tif", "b_eq.tif"} << true;
    }
    void existingOutput() {
        QFETCH(QString, answer);
        QFETCH(QString, markA);
        QFETCH(QString, messageA);
        QFETCH(QString, markB);
        QFETCH(QStringList, outputs);
        QFETCH(bool, oldKept);
        const fs::path card = write(temp() / "card.tif", runCard());
        const fs::path in = temp() / "in";
        const fs::path out = temp() / "out";
        write(in / "a.tif", plain(40, 30, 100));
        write(in / "b.tif", plain(40, 30, 100));
        fs::create_directories(out);
        // Not an image, just a content that can be recognised: reading "old" afterwards means that
        // the file was not replaced.
        writeText(out / "a_eq.tif", "old");
        // Taken before the run, to show afterwards that no answer made the run write over one of
        // its inputs.
        const std::string subjectBytes = readText(in / "a.tif");
        const std::string cardBytes = readText(card);

        openCard(card);
        chooseFolder(in);
        mWin->ChkSelectAll->click();
        if (answer == "same")
            mDialogs->saveFiles.push_back(out / "a_eq.tif");
        else if (answer == "other")
            mDialogs->saveFiles.push_back(out / "renamed.tif");
        else if (answer == "subject")
            mDialogs->saveFiles.push_back(in / "a.tif");
        else if (answer == "white")
            mDialogs->saveFiles.push_back(card);
        else if (answer == "other subject")
            mDialogs->saveFiles.push_back(in / "b.tif");
        else
            mDialogs->saveFiles.push_back(std::nullopt);
        process(out);

        // Exactly one question, for a.tif: there is no b_eq.tif yet, so the second subject is
        // written without asking.
        QCOMPARE(mDialogs->saveDefaults, std::vector<fs::path>{out / "a_eq.tif"});
        QCOMPARE(mDialogs->saveTitles, QStringList{QStringLiteral("a_eq.tif already exists \u2014 save as")});
        QVERIFY(mDialogs->messages.isEmpty());
        QCOMPARE(mWin->TxtStatusSubject->text(), QString());
        QVERIFY(mWin->EqualizationCompleted);
        QVERIFY(mWin->BtnWhite->isEnabled() && mWin->BtnSubject->isEnabled());
        QCOMPARE(mark(rowOf("a.tif")), markA);
        QCOMPARE(mWin->ErrorMessages[size_t(rowOf("a.tif"))], messageA);
        QCOMPARE(mark(rowOf("b.tif")), markB);
        QCOMPARE(filesIn(out), outputs);
        QCOMPARE(readText(out / "a_eq.tif") == "old", oldKept);
        QCOMPARE(readText(in / "a.tif"), subjectBytes);
        // b.tif was written from the same description as a.tif, so the bytes of a.tif serve for
        // both.
        QCOMPARE(readText(in / "b.tif"), subjectBytes);
        QCOMPARE(readText(card), cardBytes);
    }

    // Outputs into the subjects' own folder, where an old output is listed and
    // ticked too: it is an input of the run, which no output may replace, and
    // nobody is asked whether to.
    void outputIntoTheSubjectFolder() {
        const fs::path card = write(temp() / "card.tif", runCard());
        const fs::path in = temp() / "in";
        write(in / "a.tif", plain(40, 30, 100));
        // Half as bright as a.tif, so its bytes would change if the output of a.tif were written
        // over it.
        write(in / "a_eq.tif", plain(40, 30, 50));
        const std::string oldOutput = readText(in / "a_eq.tif");

        openCard(card);
        chooseFolder(in);
        mWin->ChkSelectAll->click();
        process(in);

        // No question at all: the conflict with an input is found before the check for an existing
        // file would ask.
        QVERIFY(mDialogs->saveDefaults.empty());
        QVERIFY(mWin->EqualizationCompleted);
        QCOMPARE(mark(rowOf("a.tif")), QStringLiteral("cross"));
        QCOMPARE(mWin->ErrorMessages[size_t(rowOf("a.tif"))],
                 QStringLiteral("The output file would replace another image of this run."));
        QCOMPARE(mark(rowOf("a_eq.tif")), QStringLiteral("check"));
        QCOMPARE(readText(in / "a_eq.tif"), oldOutput);
        // The old output is corrected like any subject and gets a second suffix: a_eq.tif becomes
        // a_eq_eq.tif, a name that is still free.
        QCOMPARE(filesIn(in), (QStringList{"a.tif", "a_eq.tif", "a_eq_eq.tif"}));
    }

    void outputFolderThatCannotBeWritten() {
        const fs::path card = write(temp() / "card.tif", runCard());
        write(temp() / "in" / "a.tif", plain(40, 30, 100));
        openCard(card);
        chooseFolder(temp() / "in");
        tick(0, true);
        // With false the folder is not made first, so the chooser's answer names one that does not
        // exist.
        process(temp() / "no such folder", false);
        QCOMPARE(mark(0), QStringLiteral("cross"));
        // Only the start is fixed; the rest of the message is printed if the check fails. The
        // failure belongs to the row, so the run still counts as completed.
        QVERIFY2(mWin->ErrorMessages[0].startsWith("The output file cannot be created: "),
                 qPrintable(mWin->ErrorMessages[0]));
        QVERIFY(mWin->EqualizationCompleted);
    }

    void previews_data() {
        QTest::addColumn<bool>("shown");
        QTest::newRow("previews on") << true;
        QTest::newRow("previews off") << false;
    }
    void previews() {
        QFETCH(bool, shown);
        const fs::path card = write(temp() / "card.tif", runCard());
        TiffSpec subject = plain(40, 30, 0);
        // Red differs from green and blue, so a preview that swapped red and blue would show.
        subject.pixel = [](int64_t, int64_t, int c) { return c == 0 ? 160u : 40u; };
        write(temp() / "in" / "a.tif", subject);
        openCard(card);
        chooseFolder(temp() / "in");
        tick(0, true);
        // A large picture put there by hand. Its size of 230 x 230 lets the check below tell a
        // picture made by this run from one that was left over.
        mWin->presult = Picture(230, 230);
        if (!shown)
            mWin->ChkShowPreviews->click();
        QCOMPARE(mWin->ChkShowToneMap->isVisibleTo(mWin.get()), shown);

        process(temp() / "out");

        QCOMPARE(mark(0), QStringLiteral("check"));
        QCOMPARE(!mWin->psubject.isNull(), shown);
        // Made for every written file, drawn into only with previews on.
        QCOMPARE(QSize(mWin->presult.width(), mWin->presult.height()), QSize(40, 30));
        const QColor corrected(200, 50, 50); // 160 and 40 lifted by 1.25
        // With previews off the picture has the subject's size but is still white, since nothing
        // was drawn into it.
        QCOMPARE(QColor(mWin->presult.pixel(3, 3)), shown ? corrected : QColor(Qt::white));
        if (shown) {
            QCOMPARE(grabbed(mWin->CanResult).pixelColor(3, 3), corrected);
            QCOMPARE(grabbed(mWin->CanSubject).pixelColor(3, 3), QColor(160, 40, 40));
        }
    }

    void cancelKeyStopsTheRun_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
        QTest::newRow("Ctrl+.") << int(Qt::Key_Period) << int(Qt::ControlModifier);
    }
    void cancelKeyStopsTheRun() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        const fs::path card = write(temp() / "card.tif", runCard(40, 300));
        write(temp() / "in" / "a.tif", plain(40, 300, 100));
        // Darker, so that its preview cannot pass for the first one's.
        write(temp() / "in" / "b.tif", plain(40, 300, 80));
        const fs::path out = temp() / "out";
        fs::create_directories(out);
        openCard(card);
        chooseFolder(temp() / "in");
        mWin->ChkSelectAll->click();

        // Pressed in the middle of the second file, while the run lets
        // events through.
        bool pressed = false;
        // Starts as true, the failing value, so the test cannot pass unless the watcher really
        // looked at the buttons during the run.
        bool buttonsDuringRun = true;
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            const bool firstDone = mWin->filesCorrected() >= 1;
            // Waits until one file is finished and the next is at least 20 rows along. Pressed
            // earlier, the key would stop the first file and leave no written file or preview to
            // compare with.
            if (pressed || !mWin->running() || !firstDone || mWin->PrgEqualize->value() < 20)
                return;
            buttonsDuringRun = mWin->BtnWhite->isEnabled() || mWin->BtnSubject->isEnabled();
            pressed = true;
            QTest::keyClick(mWin.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        });
        watcher.start(0);
        process(out);
        watcher.stop();

        QVERIFY(pressed);
        QVERIFY(!buttonsDuringRun);
        QVERIFY(mWin->EqualizationCompleted);
        QVERIFY(mDialogs->messages.isEmpty());
        // Joined into one string so that a failure prints the marks of both rows together. The
        // cancelled row gets no mark, neither a check nor a cross.
        QCOMPARE(QStringList({mark(0), mark(1)}).join(u','), QStringList({"check", ""}).join(u','));
        QCOMPARE(filesIn(out).size(), 1);
        QVERIFY(mWin->BtnWhite->isEnabled() && mWin->BtnSubject->isEnabled());
        QVERIFY(mWin->PrgEqualize->isHidden());
        QCOMPARE(mWin->TxtStatusSubject->text(), QString());
        // Nothing of the cancelled file is left, nor of its preview: the
        // preview of the file written before it stays (100 lifted to 125).
        const QColor written(125, 125, 125);
        QVERIFY(!mWin->presult.isNull());
        QCOMPARE(QColor(mWin->presult.pixel(3, 3)), written);
        QCOMPARE(grabbed(mWin->CanResult).pixelColor(3, 3), written);
        // Outside a run the key does nothing to the next one.
        QTest::keyClick(mWin.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        tick(0, false);
        // Row 0 is unticked, so this run has only the row that was cancelled before. It has to go
        // through, which shows that the key pressed outside a run did not leave a cancel waiting.
        process(out);
        QCOMPARE(mark(1), QStringLiteral("check"));
        QCOMPARE(filesIn(out).size(), 2);
    }

    // Whatever a person does during a run, no second run starts inside it,
    // and the inputs that the run reads come back as they were.
    void noRunInsideARun_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("End in the focused amount field") << "key";
        QTest::newRow("End sent to the amount field itself") << "field key";
        QTest::newRow("a click on a tick") << "tick";
        QTest::newRow("Select All") << "all";
        QTest::newRow("Show previews") << "previews";
        QTest::newRow("Show tone map") << "tone map";
        QTest::newRow("the Process handler called again") << "handler";
    }
    void noRunInsideARun() {
        QFETCH(QString, action);
        // c.tif is listed but not ticked, so that the action under test has a row it could wrongly
        // add to the run.
        listLongRun();
        activate();
        const fs::path out = temp() / "out";
        const fs::path second = temp() / "second";
        fs::create_directories(out);
        fs::create_directories(second);
        // Two answers are queued here, so the run is started by a plain click further down and not
        // by process(), which would add a third.
        mDialogs->folders.push_back(out);
        mDialogs->folders.push_back(second); // for a second run, which must never ask
        mWin->FldScale->setFocus();

        // Both start as true, the failing value, and are set inside the run.
        bool processEnabled = true;
        bool inputsEnabled = true;
        auto mid = midRun(0, 20, [&] {
            // "key" goes to the window and from there to the widget with the focus; "field key" is
            // handed to the amount field directly, whatever has the focus.
            if (action == "key")
                QTest::keyClick(mWin->windowHandle(), Qt::Key_End);
            else if (action == "field key")
                QTest::keyClick(mWin->FldScale, Qt::Key_End);
            else if (action == "tick")
                clickTick(rowOf("c.tif"));
            else if (action == "all")
                QTest::mouseClick(mWin->ChkSelectAll, Qt::LeftButton);
            else if (action == "previews")
                QTest::mouseClick(mWin->ChkShowPreviews, Qt::LeftButton);
            else if (action == "tone map")
                QTest::mouseClick(mWin->ChkShowToneMap, Qt::LeftButton);
            processEnabled = mWin->BtnProcess->isEnabled();
            inputsEnabled = mWin->FldScale->isEnabled() || mWin->ChkSelectAll->isEnabled() ||
                            mWin->ChkShowPreviews->isEnabled() || mWin->ChkShowToneMap->isEnabled();
            // The handler is called directly because a click cannot get past a disabled button:
            // the handler itself has to refuse a second run.
            if (action == "handler")
                mWin->BtnProcess_Action();
            else
                QTest::mouseClick(mWin->BtnProcess, Qt::LeftButton);
        });
        QTest::mouseClick(mWin->BtnProcess, Qt::LeftButton);

        QVERIFY(mid->fired);
        QVERIFY(!processEnabled);
        QVERIFY(!inputsEnabled);
        // The first run took one answer. The second is still in the queue, so no other run got as
        // far as asking for a folder.
        QCOMPARE(mDialogs->folders.size(), std::size_t(1));
        QCOMPARE(filesIn(out), (QStringList{"a_eq.tif", "b_eq.tif"}));
        QCOMPARE(filesIn(second), QStringList());
        QCOMPARE(QStringList({mark(rowOf("a.tif")), mark(rowOf("b.tif")), mark(rowOf("c.tif"))}).join(u','),
                 QStringLiteral("check,check,"));
        QVERIFY(mDialogs->messages.isEmpty());

        // The inputs come back as they were, and the rule with them.
        for (QWidget* input :
             {static_cast<QWidget*>(mWin->FldScale), static_cast<QWidget*>(mWin->ChkSelectAll),
              static_cast<QWidget*>(mWin->ChkShowPreviews), static_cast<QWidget*>(mWin->ChkShowToneMap)})
            QVERIFY2(input->isEnabled(), qPrintable(input->objectName()));
        QVERIFY(mWin->ChkShowPreviews->isChecked());
        QVERIFY(!mWin->ChkShowToneMap->isChecked());
        QVERIFY(!mWin->ChkSelectAll->isChecked());
        QCOMPARE(mWin->FldScale->text(), QStringLiteral("100.0"));
        QVERIFY(!mWin->BtnProcess->isEnabled());
        // Clicked once more after the run. The tick appears only if the click during the run had
        // no effect; had that one ticked the row, this one would take the tick off.
        clickTick(rowOf("c.tif"));
        QCOMPARE(mWin->LstSubject->item(rowOf("c.tif"), 1)->checkState(), Qt::Checked);
        QVERIFY(mWin->BtnProcess->isEnabled());
    }

    // The cancel key is the run's, press and release: a release that reached
    // the amount field would end the showing of messages and apply the
    // Process rule.
    void cancelKeyReleaseStaysWithTheRun_data() {
        QTest::addColumn<bool>("releaseAfterRun");
        QTest::newRow("released during the run") << false;
        QTest::newRow("released after the run") << true;
    }
    void cancelKeyReleaseStaysWithTheRun() {
        QFETCH(bool, releaseAfterRun);
        listLongRun();
        activate();
        // A first run leaves a crossed row, whose message the second shows.
        tick(rowOf("a.tif"), false);
        tick(rowOf("b.tif"), false);
        tick(rowOf("small.tif"), true);
        // Only small.tif is ticked, so this run writes nothing and merely leaves a cross with its
        // message. The second run can then use the same folder without meeting an existing output.
        process(temp() / "out");
        QCOMPARE(mark(rowOf("small.tif")), QStringLiteral("cross"));
        tick(rowOf("small.tif"), false);
        tick(rowOf("a.tif"), true);
        tick(rowOf("b.tif"), true);
        mWin->FldScale->setFocus();
        auto mid = midRun(1, 20, [&] {
            // Press and release are sent apart, so that the release can fall either inside the run
            // or after it. Both go to the window, whose focus was in the amount field when the run
            // started.
            QTest::keyPress(mWin->windowHandle(), Qt::Key_Escape);
            if (!releaseAfterRun)
                QTest::keyRelease(mWin->windowHandle(), Qt::Key_Escape);
        });
        process(temp() / "out");
        if (releaseAfterRun)
            QTest::keyRelease(mWin->windowHandle(), Qt::Key_Escape);

        QVERIFY(mid->fired);
        // The Escape came while the second file was in work, so one finished file is there and
        // nothing of the other.
        QCOMPARE(filesIn(temp() / "out").size(), 1);
        QVERIFY(mWin->EqualizationCompleted);
        // a.tif and b.tif are still ticked, so the Process rule would enable the button if it were
        // applied. That it stays disabled shows that the release did not reach the amount field.
        QVERIFY(!mWin->BtnProcess->isEnabled());
        select(rowOf("small.tif"));
        QCOMPARE(mWin->TxtResult->text(),
                 QStringLiteral(
                     "White and image files have different pixel dimensions. White: 40x300  Image: 40x20"));
        // The next key in the field is the person's again.
        mWin->FldScale->setFocus();
        // A whole key, press and release, after the run: this one does reach the field, ends the
        // showing of messages and applies the rule.
        QTest::keyClick(mWin->windowHandle(), Qt::Key_End);
        QVERIFY(!mWin->EqualizationCompleted);
        QVERIFY(mWin->BtnProcess->isEnabled());
    }

    // The Return that closed the output folder chooser is released over the
    // window, during the run or after a short one: it is no key of the amount
    // field, whose key-up would apply the Process rule.
    void releaseOfTheChoosersReturn_data() {
        QTest::addColumn<bool>("afterRun");
        QTest::newRow("released during the run") << false;
        QTest::newRow("released after the run") << true;
    }
    void releaseOfTheChoosersReturn() {
        QFETCH(bool, afterRun);
        listLongRun();
        activate();
        mWin->FldScale->setFocus();
        // Queued before the run starts, so it fires when the run first processes events. The
        // script answers the chooser without any key, so the release arrives with no press before
        // it, just as the window would see it.
        if (!afterRun)
            QTimer::singleShot(0, this, [this] { QTest::keyRelease(mWin->windowHandle(), Qt::Key_Return); });
        process(temp() / "out");
        if (afterRun)
            QTest::keyRelease(mWin->windowHandle(), Qt::Key_Return);
        QCOMPARE(checkedRows(), 2);
        QVERIFY(mWin->EqualizationCompleted);
        // Two rows are still ticked, so the button would be enabled had the release counted as a
        // key of the amount field.
        QVERIFY(!mWin->BtnProcess->isEnabled());
    }

    // The replace question is the application's save dialog, titled for what
    // it asks, and choosing a file that exists asks once more, under a title
    // of its own that names no other file; Escape there belongs to the
    // dialog, not to the run. A name that is not UTF-8 is kept as its bytes.
    void replaceQuestion_data() {
        QTest::addColumn<QByteArray>("subject");  // the first subject's name, without ".tif"
        QTest::addColumn<QStringList>("answers"); // one per dialog, in order
        QTest::addColumn<QString>("askedAbout");  // the file each confirmation names
        QTest::addColumn<QByteArray>("replaced"); // in the output folder; empty for none
        auto row = [](const char* name, const char* subject, const QStringList& answers,
                      const char* askedAbout, const char* replaced) {
            QTest::newRow(name) << QByteArray(subject) << answers << QString::fromUtf8(askedAbout)
                                << QByteArray(replaced);
        };
        // The answers are words for ModalScript, one for each dialog in the order of appearance.
        // "return" accepts the offered name, "type" enters another one, and "yes" and "no" press a
        // button of the confirmation.
        row("Escape closes the dialog, which ends the run", "a", {"escape"}, "", "");
        row("Save, then Yes replaces", "a", {"return", "yes"}, "a_eq.tif", "a_eq.tif");
        // Three dialogs: the save dialog gets Return, the confirmation gets No, and the save
        // dialog that comes back gets Escape.
        row("Save, No, then Escape keeps the old file", "a", {"return", "no", "escape"}, "a_eq.tif", "");
        row("another file that exists, then Yes replaces that one", "a", {"type keep.tif", "yes"}, "keep.tif",
            "keep.tif");
        row("another file that exists, No, then Escape", "a", {"type keep.tif", "no", "escape"}, "keep.tif",
            "");
        row("a name that is not UTF-8: Save, then Yes replaces it", "Caf\xe9", {"return", "yes"},
            "Caf\uFFFD_eq.tif", "Caf\xe9_eq.tif");
    }
    void replaceQuestion() {
        QFETCH(QByteArray, subject);
        QFETCH(QStringList, answers);
        QFETCH(QString, askedAbout);
        QFETCH(QByteArray, replaced);
        // The window from init() was given the plain scripted dialogs, so it has to go before they
        // are replaced.
        mWin.reset();
        auto dialogs = std::make_unique<RealSaveDialog>();
        // Kept because mDialogs holds the base type, which has no setParent(). The window must
        // exist before it can become the parent.
        RealSaveDialog* real = dialogs.get();
        mDialogs = std::move(dialogs);
        mWin = std::make_unique<WinEqualize>(*mDialogs);
        real->setParent(mWin.get());
        mWin->show();
        QVERIFY(QTest::qWaitForWindowExposed(mWin.get()));
        activate();

        const fs::path card = write(temp() / "card.tif", runCard());
        const fs::path out = temp() / "out";
        const std::string output = subject.toStdString() + "_eq.tif";
        write(temp() / "in" / (subject.toStdString() + ".tif"), plain(40, 30, 100));
        write(temp() / "in" / "b.tif", plain(40, 30, 100));
        fs::create_directories(out);
        writeText(out / output, "old");
        // The file for the rows that type another name: it exists too, so choosing it has to lead
        // to a confirmation of its own.
        writeText(out / "keep.tif", "old");
        openCard(card);
        chooseFolder(temp() / "in");
        mWin->ChkSelectAll->click();
        mWin->FldScale->setFocus();

        std::deque<ModalScript::Step> steps;
        for (const QString& answer : answers)
            steps.push_back([answer](QWidget* dialog) {
                if (answer == "escape") {
                    QTest::keyClick(dialog, Qt::Key_Escape);
                } else if (answer == "return") {
                    QTest::keyClick(dialog, Qt::Key_Return);
                } else if (answer.startsWith("type ")) {
                    // Over the offered name, as a person types another.
                    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                    QVERIFY(name);
                    // Ctrl+A selects the offered name, so the typed one replaces it instead of
                    // being added to it. mid(5) drops the word "type" and the space after it.
                    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(name, answer.mid(5));
                    QTest::keyClick(name, Qt::Key_Return);
                } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                    if (QAbstractButton* button =
                            box->button(answer == "yes" ? QMessageBox::Yes : QMessageBox::No))
                        QTest::mouseClick(button, Qt::LeftButton);
                }
            });
        // Made before process(), which does not return until the dialogs have been answered.
        ModalScript script(steps);
        process(out);

        QCOMPARE(script.leftOpen, 0);
        QVERIFY(script.done());
        QVERIFY(!script.titles.isEmpty());
        const QString shownOutput = QString::fromStdString(output);
        QCOMPARE(script.titles.first(), shownOutput + QStringLiteral(" already exists \u2014 save as"));
        // Every "return" and every "type" picks a file that exists, so each leads to one
        // confirmation: none for "escape" alone, one for "return", "no", "escape".
        const int confirmations =
            int(answers.count(QStringLiteral("return")) + answers.filter(QStringLiteral("type ")).size());
        QCOMPARE(script.texts.size(), confirmations);
        QCOMPARE(script.boxTitles.size(), confirmations);
        for (const QString& text : script.texts)
            QVERIFY2(text.startsWith(askedAbout + QStringLiteral(" already exists.")), qPrintable(text));
        for (const QString& title : script.boxTitles)
            QCOMPARE(title, QStringLiteral("Korvane 3"));

        const bool written = !replaced.isEmpty();
        for (const std::string& name : {output, std::string("keep.tif")})
            QCOMPARE(readText(out / name) != "old", written && name == replaced.toStdString());
        if (written)
            QCOMPARE(libtiffPixel(out / replaced.toStdString(), 0, 0)[1], 125);
        // The run goes on after a replace, and stops at a cancelled dialog.
        QCOMPARE(fs::exists(out / "b_eq.tif"), written);
        // The folder starts with two files, the old output and keep.tif. A replace adds none, and
        // b_eq.tif makes the third when the run goes on.
        QCOMPARE(filesIn(out).size(), written ? 3 : 2);
        QCOMPARE(mark(rowOf(QString::fromUtf8(subject + ".tif"))),
                 written ? QStringLiteral("check") : QString());
        QVERIFY(!mWin->running());
        QVERIFY(mDialogs->messages.isEmpty());
        QCOMPARE(mWin->TxtStatusSubject->text(), QString());
        QVERIFY(mWin->EqualizationCompleted);
    }

    // Closing the window during a run ends the run after its current row,
    // which leaves nothing of that file, and only then closes the window.
    void closingTheWindowEndsTheRun_data() {
        QTest::addColumn<bool>("closeButton");
        QTest::newRow("close()") << false;
        QTest::newRow("the window's close button") << true;
    }
    void closingTheWindowEndsTheRun() {
        QFETCH(bool, closeButton);
        listLongRun();
        // Starts as false, the failing value, and is read right after the close request: the
        // window has to be still there while the run is working.
        bool visibleAfterClose = false;
        auto mid = midRun(1, 20, [&] {
            // The two ways ask at different levels: one through the native window, the other
            // through the widget. Both have to wait for the run.
            if (closeButton)
                mWin->windowHandle()->close();
            else
                mWin->close();
            visibleAfterClose = mWin->isVisible();
        });
        process(temp() / "out");

        QVERIFY(mid->fired);
        QVERIFY(visibleAfterClose);
        QVERIFY(!mWin->running());
        QVERIFY(!mWin->isVisible());
        // The one file finished before the request. midRun(1, 20) acts during the second file,
        // which must leave nothing behind.
        QCOMPARE(filesIn(temp() / "out").size(), 1);
        QVERIFY(filesIn(temp() / "out").first().endsWith("_eq.tif"));
        QVERIFY(mDialogs->messages.isEmpty());
    }

    // File > Exit during a run stops it after its current row, as closing
    // the window does, and only then quits: the finished file stays, nothing
    // is left of the one in work, and the last one is never begun.
    void exitEndsTheRunThenQuits_data() {
        QTest::addColumn<bool>("keys");
        QTest::newRow("clicks on File and Exit") << false;
        QTest::newRow("Alt+F, then X") << true;
    }
    void exitEndsTheRunThenQuits() {
        QFETCH(bool, keys);
        listLongRun();
        // A third file in the run, so that stopping after the current row can be told from merely
        // skipping the current file.
        tick(rowOf("c.tif"), true);
        activate();
        auto* bar = qobject_cast<MenuBar1*>(mWin->menuBar());
        QVERIFY(bar);
        QMenu* file = bar->FileMenu;
        bool menuShown = false;
        auto mid = midRun(1, 20, [&] {
            if (keys)
                QTest::keyClick(mWin.get(), Qt::Key_F, Qt::AltModifier);
            else
                QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(file->menuAction()).center());
            // Noted at once, before the item is chosen: it shows that the menu does open while the
            // run is working.
            menuShown = file->isVisible();
            // The item is chosen from the run's next events, with the menu open.
            QTimer::singleShot(0, file, [file, bar, keys] {
                if (keys)
                    QTest::keyClick(file, Qt::Key_X);
                else
                    QTest::mouseClick(file, Qt::LeftButton, {}, file->actionGeometry(bar->FileQuit).center());
            });
        });
        // The run inside the application's event loop, as a person starts
        // it: Exit ends that loop with 0; a run that ends without quitting
        // meets the 1 posted after it. The application's own loop, which
        // leaves no quit behind for the loops of the tests that follow.
        QObject scope;
        // Started from the loop itself, because exec() does not return before something quits. The
        // local scope object is the context of both timers, so neither can fire after this
        // function has ended.
        QTimer::singleShot(0, &scope, [&] {
            process(temp() / "out");
            QTimer::singleShot(0, &scope, [] { QCoreApplication::exit(1); });
        });
        QCOMPARE(QCoreApplication::exec(), 0);

        QVERIFY(mid->fired);
        QVERIFY(menuShown);
        QVERIFY(!mWin->running());
        QCOMPARE(filesIn(temp() / "out"), QStringList{QStringLiteral("a_eq.tif")});
        QCOMPARE(mark(rowOf("a.tif")), QStringLiteral("check"));
        QCOMPARE(mark(rowOf("b.tif")), QString());
        QCOMPARE(mark(rowOf("c.tif")), QString());
        QVERIFY(mDialogs->messages.isEmpty());
    }

    // A check says the file was written into the folder of the last run; a
    // run into another folder takes the checks of rows that it did not write.
    void checksOfAnEarlierRun_data() {
        QTest::addColumn<bool>("sameFolder");
        QTest::newRow("into another folder") << false;
        QTest::newRow("into the same folder") << true;
    }
    void checksOfAnEarlierRun() {
        QFETCH(bool, sameFolder);
        const fs::path card = write(temp() / "card.tif", runCard());
        for (const char* name : {"a.tif", "b.tif"})
            write(temp() / "in" / name, plain(40, 30, 100));
        write(temp() / "in" / "small.tif", plain(40, 20, 100));
        openCard(card);
        chooseFolder(temp() / "in");
        // Ticks all three: a.tif and b.tif get checks, and small.tif gets a cross for its height.
        // The second run then has a.tif alone.
        mWin->ChkSelectAll->click();
        process(temp() / "first");
        QCOMPARE(mark(rowOf("b.tif")), QStringLiteral("check"));
        QCOMPARE(mark(rowOf("small.tif")), QStringLiteral("cross"));
        tick(rowOf("b.tif"), false);
        tick(rowOf("small.tif"), false);
        // The same folder already holds a_eq.tif, so the second run asks, and this answer replaces
        // it. Another folder brings no question, and an answer left in the queue would serve
        // nothing.
        if (sameFolder)
            mDialogs->saveFiles.push_back(temp() / "first" / "a_eq.tif");

        process(temp() / (sameFolder ? "first" : "second"));

        QCOMPARE(mark(rowOf("a.tif")), QStringLiteral("check"));
        // b.tif is in neither second run. Its check stays true for the first folder, where
        // b_eq.tif still is, and would be untrue for the second.
        QCOMPARE(mark(rowOf("b.tif")), sameFolder ? QStringLiteral("check") : QString());
        // A cross stays with its message: it tells about the file, not the folder.
        QCOMPARE(mark(rowOf("small.tif")), QStringLiteral("cross"));
    }

    // The progress bar follows every row, but is painted at the screen's
    // pace rather than once per row.
    void progressIsNotPaintedPerRow() {
        const fs::path card = write(temp() / "card.tif", runCard(40, 3000));
        write(temp() / "in" / "a.tif", plain(40, 3000, 100));
        openCard(card);
        chooseFolder(temp() / "in");
        tick(0, true);
        PaintCounter counter(mWin->PrgEqualize);
        int values = 0;
        // The signal comes only when the value really changes, so 3000 signals mean that the bar
        // took a new value for each of the 3000 rows.
        connect(mWin->PrgEqualize, &QProgressBar::valueChanged, this, [&values] { ++values; });
        process(temp() / "out");
        QCOMPARE(mark(0), QStringLiteral("check"));
        QCOMPARE(values, 3000);
        QVERIFY(counter.paints > 0);
        // Below 300 paints for 3000 rows, which is fewer than one in ten. The count is printed on
        // failure, as it depends on the machine's speed.
        QVERIFY2(counter.paints < 3000 / 10, qPrintable(QString::number(counter.paints)));
    }

    // Long names are shortened in the middle, where a name is most alike
    // (a camera's counter sits at the end), and shown whole as a tooltip:
    // the card, the folder, and the file in work on the status line.
    void longNamesAreElidedInTheMiddle_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("elided");
        QTest::newRow("short") << "card" << false;
        QTest::newRow("words that wrap onto two lines") << "white card of the stand" << false;
        QTest::newRow("long, without spaces")
            << "white_card_of_the_copy_stand_with_the_macro_lens_0042" << true;
        QTest::newRow("long, with spaces")
            << "the white card of the copy stand with the macro lens at f 8 photographed on 12 May 0042 in "
               "the north room of the old library before the first folio"
            << true;
    }
    void longNamesAreElidedInTheMiddle() {
        QFETCH(QString, name);
        QFETCH(bool, elided);
        const fs::path folder = temp() / name.toStdString();
        // The card is the folder's one subject as well, long enough to be
        // looked at in the middle of its run.
        const fs::path card = write(folder / (name + ".tif").toStdString(), runCard(40, 300));
        openCard(card);
        chooseFolder(folder);
        clickTick(0);
        // What a label showed at one moment, next to the whole text it stands for. The copies are
        // needed because the status line is cleared when the run ends, while the checks come after
        // it.
        struct Shown {
            QLabel* label;
            QString full;
            QString text;
            QString toolTip;
        };
        std::vector<Shown> shown;
        for (const auto& [label, full] :
             {std::pair{mWin->TxtWhite, name + ".tif"}, std::pair{mWin->TxtSubjectFolder, name}})
            shown.push_back({label, full, label->text(), label->toolTip()});
        // Read in the middle of the run, when the status line names the file being written. This
        // adds a third entry to the card and the folder taken above.
        auto mid = midRun(0, 20, [&] {
            QLabel* status = mWin->TxtStatusSubject;
            shown.push_back({status, "Saving file: " + name + "_eq.tif", status->text(), status->toolTip()});
        });
        process(temp() / "out");
        QVERIFY(mid->fired);
        QCOMPARE(mark(0), QStringLiteral("check"));
        QCOMPARE(mWin->TxtStatusSubject->text(), QString());
        QCOMPARE(mWin->TxtStatusSubject->toolTip(), QString());

        for (const Shown& s : shown) {
            QCOMPARE(s.toolTip, s.full);
            if (!elided) {
                QCOMPARE(s.text, s.full);
                continue;
            }
            // The first and the last four characters must survive around the ellipsis. For the
            // card that means it still ends in ".tif", which a name cut at the end would lose.
            QVERIFY2(s.text.contains(u'\u2026'), qPrintable(s.text));
            QVERIFY(s.text.startsWith(s.full.left(4)));
            QVERIFY(s.text.endsWith(s.full.right(4)));
            // Measured in the label's own font, so the shortened text really fits on the label and
            // is not cut off a second time.
            QVERIFY(QFontMetrics(s.label->font()).horizontalAdvance(s.text) <= s.label->width());
        }
    }

    // The legend of the tone map: a band in each colour of the map, from the
    // lowest level on the left, each carrying figures in another colour.
    void toneScaleLegendMatchesTheMap() {
        const QImage legend =
            resourcePicture(QStringLiteral("tone_scale.tif")).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(legend.size(), QSize(230, 20));
        int from = 0;
        // Eleven bands, for 200, 205 and so on up to 250, on 230 columns, which leaves about 20
        // columns for each.
        for (int level = 200; level <= 250; level += 5) {
            // The legend was converted to a format without transparency, whose pixels read as
            // fully opaque. The top byte is set here so that the two values can be equal.
            const QRgb colour = QRgb(*ToneBandColour(level)) | 0xff000000u;
            // The band's columns: where its colour stands in the top row.
            int first = from;
            while (first < legend.width() && legend.pixel(first, 0) != colour)
                ++first;
            QVERIFY2(first < legend.width(), qPrintable(QString::number(level)));
            int last = first;
            while (last + 1 < legend.width() && legend.pixel(last + 1, 0) == colour)
                ++last;
            // At least 16 columns in one piece. The top row is used for this, so a band's colour
            // must not be broken there by its figures.
            QVERIFY(last - first >= 15);
            int ink = 0;
            for (int y = 0; y < legend.height(); ++y)
                for (int x = first; x <= last; ++x)
                    ink += legend.pixel(x, y) != colour ? 1 : 0;
            // Pixels in another colour than the band's own are taken as its figures; 20 of them is
            // a low bar that an empty band does not reach.
            QVERIFY2(ink >= 20, qPrintable(QStringLiteral("no figures in band %1").arg(level)));
            // The search for the next level starts behind this band, so the bands are found only
            // if they stand in rising order from the left.
            from = last + 1;
        }
    }

    void toneMapColours_data() {
        QTest::addColumn<QColor>("pixel");
        QTest::addColumn<QColor>("tone");
        const QColor own(10, 199, 20);
        QTest::newRow("199 keeps its colour") << own << own;
        QTest::newRow("200") << QColor(10, 200, 20) << QColor(0, 0, 255);
        // A band covers five levels: 200 to 204 share one blue, and 205 begins the next colour. In
        // the same way 249 is the last level of its band, and 250 up to 255 are all red.
        QTest::newRow("204") << QColor(10, 204, 20) << QColor(0, 0, 255);
        QTest::newRow("205") << QColor(10, 205, 20) << QColor(0, 128, 255);
        QTest::newRow("229") << QColor(10, 229, 20) << QColor(0, 224, 0);
        QTest::newRow("249") << QColor(10, 249, 20) << QColor(255, 128, 0);
        QTest::newRow("250") << QColor(10, 250, 20) << QColor(255, 0, 0);
        QTest::newRow("255") << QColor(10, 255, 20) << QColor(255, 0, 0);
        QTest::newRow("grey is copied") << QColor(123, 123, 123) << QColor(123, 123, 123);
        // Red and blue are at their highest, yet the colour is kept, because green is at 100 and
        // so below 200.
        QTest::newRow("only green decides") << QColor(255, 100, 255) << QColor(255, 100, 255);
        QTest::newRow("pure green") << QColor(0, 255, 0) << QColor(255, 0, 0);
    }
    void toneMapColours() {
        QFETCH(QColor, pixel);
        QFETCH(QColor, tone);
        // All six pixels have the colour under test, and a picture this small is not scaled, so
        // any pixel of the previews will do.
        TiffSpec spec = plain(3, 2, 0);
        spec.pixel = [pixel](int64_t, int64_t, int c) {
            return uint32_t(c == 0 ? pixel.red() : c == 1 ? pixel.green() : pixel.blue());
        };
        openCard(write(temp() / "card.tif", spec));
        QCOMPARE(QColor(mWin->ptone.pixel(1, 1)), tone);
        QCOMPARE(QColor(mWin->pwhite.pixel(1, 1)), pixel);
        // The check box switches between two finished pictures: the first click shows the tone
        // map, the second brings the plain preview back.
        mWin->ChkShowToneMap->click();
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(1, 1), tone);
        mWin->ChkShowToneMap->click();
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(1, 1), pixel);
    }

    void toneMapCheckBox() {
        // Before any card: only the legend shows and hides.
        mWin->ChkShowToneMap->click();
        QVERIFY(mWin->CanToneScale->isVisible());
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(10, 10), QColor(Qt::white));
        const QImage legend = grabbed(mWin->CanToneScale);
        QCOMPARE(legend.size(), QSize(230, 20));
        // Compares a column near each end at half height, which shows that the legend is drawn and
        // not a plain area.
        QVERIFY(legend.pixelColor(2, 10) != legend.pixelColor(227, 10)); // blue end, red end
        mWin->ChkShowToneMap->click();
        QVERIFY(!mWin->CanToneScale->isVisible());

        TiffSpec spec = plain(20, 10, 250);
        // The card is 250 throughout, the lowest level of the red band, so the whole tone map is
        // red.
        openCard(write(temp() / "card.tif", spec));
        mWin->ChkShowToneMap->click();
        const QColor red(255, 0, 0);
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(4, 4), red);
        // Previews off hides the box but keeps it ticked and the map shown.
        mWin->ChkShowPreviews->click();
        QVERIFY(!mWin->ChkShowToneMap->isVisible());
        QVERIFY(mWin->ChkShowToneMap->isChecked());
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(4, 4), red);
        // With the card preview gone, nothing is drawn even with a tone map.
        mWin->pwhite = Picture();
        QCOMPARE(grabbed(mWin->CanWhite).pixelColor(4, 4), QColor(Qt::white));
    }

    void resultCanvasClearsALargerPreview() {
        mWin->presult = Picture(230, 230);
        mWin->presult.fill(Picture::rgb(255, 0, 0));
        // Paints the large picture once, so that there is something on the canvas to be cleared
        // when the smaller one follows.
        mWin->CanResult->repaint();
        mWin->presult = Picture(230, 150);
        mWin->presult.fill(Picture::rgb(0, 0, 255));
        const QImage canvas = grabbed(mWin->CanResult);
        QCOMPARE(canvas.pixelColor(100, 100), QColor(0, 0, 255));
        // The new picture ends at row 150, so row 200 showed red before and has to be white now.
        QCOMPARE(canvas.pixelColor(100, 200), QColor(Qt::white));
    }
};

KORVANE_TEST_MAIN(WinEqualizeTest)
#include "WinEqualizeTest.moc"
