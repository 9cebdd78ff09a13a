// What surrounds the main window: file types, menus, the About window, the
// start-up splash and quitting.

#include "FileTypes.h"
#include "MenuBar1.h"
#include "ScriptedDialogs.h"
#include "TestMain.h"
#include "Widgets.h"
#include "WinAbout.h"
#include "WinEqualize.h"

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

using namespace korvane;
using korvane::fixtures::ScriptedDialogs;

namespace {

// Counts the windows instead of asking winAbout(), which returns a single pointer and so could not
// reveal a second window. The splash is a WinAbout too, so it would count while it is visible.
int visibleAboutWindows() {
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        count += qobject_cast<WinAbout*>(window) && window->isVisible() ? 1 : 0;
    return count;
}

// The title that the X server holds for a window, as the window system shows
// it: the platform may add to the title that the window asked for.
QString titleOnTheServer(QWidget* window) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_NAME")});
    // False covers both a timeout and an xprop that could not start. The text returned then
    // matches no expected title, so the comparison fails and prints the reason.
    if (!xprop.waitForFinished(5000))
        return QStringLiteral("(xprop did not answer)");
    // _NET_WM_NAME(UTF8_STRING) = "title"
    const QString line = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    // Takes all between the first and the last quote, so quotes inside a title survive. For a
    // title of one space the fields are the prefix, the space and an empty end; 1 to -2 is then
    // just the space, which trimmed() cannot reach inside the quotes.
    return line.section(u'"', 1, -2);
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each of its data rows, so every
// one starts with a new main window. The scripted dialogs last as long as the test object.
class ShellTest : public QObject {
    Q_OBJECT

private:
    // Declared before mWin, so that it is destroyed after the window that was made with it.
    ScriptedDialogs mDialogs;
    std::unique_ptr<WinEqualize> mWin;

private slots:
    void init() {
        mWin = std::make_unique<WinEqualize>(mDialogs);
        mWin->show();
        QVERIFY(QTest::qWaitForWindowExposed(mWin.get()));
        // Under X without a window manager nothing activates a new window.
        mWin->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(mWin.get()));
    }
    // Removes an About window that a test left behind, so that the next count of visible ones
    // starts at none. The delete takes effect at once, while a close() has to be waited for, as
    // aboutWindowIsSingle() does.
    void cleanup() {
        if (WinAbout* about = winAbout())
            delete about;
        mWin.reset();
    }

    void fileTypesInTheirOrder_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extensions");
        QTest::addColumn<QString>("typeCode");
        QTest::addColumn<QString>("creatorCode");
        const FileTypes& t = fileTypes();
        auto row = [&t](const FileType& type, const char* name, const char* ext, const char* code,
                        const char* creator) {
            // The position comes from the address: each accessor has to return a reference to the
            // element inside all(), not to a copy, for this subtraction to mean anything.
            const auto index = int(&type - t.all().data());
            QTest::newRow(name) << index << QString::fromLatin1(name) << QString::fromLatin1(ext)
                                << QString::fromLatin1(code) << QString::fromLatin1(creator);
        };
        row(t.Text(), "text", ".text;.txt", "TEXT", "????");
        row(t.ImageTiff(), "image/tiff", ".jfx;.tif;.tiff", "TIFF", "????");
        row(t.ImagePict(), "image/pict", ".pict;.pic;.pct", "PICT", "ttxt");
        row(t.ImageGif(), "image/gif", ".gif", "GIFf", "prvw");
        row(t.ImageJpeg(), "image/jpeg", ".jfif;.jpe;.jpeg;.jpg", "JPEG", "prvw");
        row(t.TextPlain(), "text/plain", ".text;.txt", "TEXT", "????");
        row(t.ImageRaw(), "image/raw", ".raw", "raw", "????");
        row(t.Prof(), "prof", "icc", "prof", "sync");
    }
    void fileTypesInTheirOrder() {
        QFETCH(int, index);
        QFETCH(QString, name);
        QFETCH(QString, extensions);
        QFETCH(QString, typeCode);
        QFETCH(QString, creatorCode);
        // Counts across the data rows: the first row must have index 0 and the eighth index 7. The
        // rows therefore have to run from the first one, in order.
        static int expectedIndex = 0;
        QCOMPARE(index, expectedIndex++);
        const FileType& type = fileTypes().all().at(size_t(index));
        QCOMPARE(type.name, name);
        QCOMPARE(type.extensions, extensions);
        QCOMPARE(type.typeCode, typeCode);
        QCOMPARE(type.creatorCode, creatorCode);
        QVERIFY(type.mimeType.isEmpty() && type.conformsTo.isEmpty() && type.imported);
    }

    void tiffTypeMatchesNames_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("tiff");
        QTest::newRow("tif") << "a.tif" << true;
        QTest::newRow("TIFF in capitals") << "A.TIFF" << true;
        QTest::newRow("jfx") << "scan.Jfx" << true;
        QTest::newRow("a name only") << "tif" << false;
        QTest::newRow("tif inside the name") << "a.tif.bak" << false;
        QTest::newRow("jpeg") << "a.jpg" << false;
    }
    void tiffTypeMatchesNames() {
        QFETCH(QString, file);
        QFETCH(bool, tiff);
        QCOMPARE(fileTypes().ImageTiff().matches(file), tiff);
        QVERIFY(fileTypes().ImageTiff().dialogFilter().startsWith("image/tiff ("));
    }

    void menus_data() {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QStringList>("items"); // caption|shortcut, "-" for a separator
        QTest::newRow("File") << "&File" << QStringList{"About Korvane...|", "-", "E&xit|"};
        QTest::newRow("Edit") << "&Edit"
                              << QStringList{
                                     "&Undo|Ctrl+Z",  "-",        "Cu&t|Ctrl+X", "&Copy|Ctrl+C",
                                     "&Paste|Ctrl+V", "&Delete|", "-",           "Select &All|Ctrl+A"};
    }
    void menus() {
        QFETCH(QString, menu);
        QFETCH(QStringList, items);
        QCOMPARE(mWin->menuBar(), menuBar1());
        QMenu* found = nullptr;
        for (QAction* action : menuBar1()->actions()) {
            if (action->text() == menu)
                found = action->menu();
        }
        QVERIFY(found);
        QStringList shown;
        // An action without a shortcut ends in the bare bar, so Exit reads "E&xit|" as in the
        // data.
        for (QAction* action : found->actions())
            shown << (action->isSeparator() ? QStringLiteral("-")
                                            : action->text() + u'|' + action->shortcut().toString());
        QCOMPARE(shown, items);
    }

    void editMenuWorksOnTheAmountField() {
        MenuBar1* bar = menuBar1();
        // As a person would: open the menu, then choose the item.
        auto choose = [bar](QAction* item) {
            // Sent by hand because no menu really opens here; the items get the same signal as
            // when a person opens the menu. trigger() does nothing on a disabled action, so the
            // check below reports that case where it arises.
            emit bar->EditMenu->aboutToShow();
            QVERIFY(item->isEnabled());
            item->trigger();
        };
        QLineEdit* field = mWin->FldScale;
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        bar->updateEditItems();
        QVERIFY(bar->EditSelectAll->isEnabled());
        QVERIFY(!bar->EditCut->isEnabled()); // nothing selected yet
        choose(bar->EditSelectAll);
        QCOMPARE(field->selectedText(), QStringLiteral("100.0"));
        choose(bar->EditCut);
        QCOMPARE(field->text(), QString());
        // An empty field counts as 0. The amount is the percentage divided by 100, so pasting
        // 100.0 back gives 1.0 below.
        QCOMPARE(mWin->AmountToApply, 0.0);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("100.0"));
        choose(bar->EditPaste);
        QCOMPARE(field->text(), QStringLiteral("100.0"));
        QCOMPARE(mWin->AmountToApply, 1.0);
        choose(bar->EditSelectAll);
        choose(bar->EditClear);
        QCOMPARE(field->text(), QString());
        choose(bar->EditUndo);
        QCOMPARE(field->text(), QStringLiteral("100.0"));
        QCOMPARE(mWin->AmountToApply, 1.0);
        // Away from the field the items do not apply.
        mWin->BtnWhite->setFocus();
        QTRY_VERIFY(!field->hasFocus());
        // Unlike above, updateEditItems() is not called first: the items have to follow the loss
        // of focus by themselves.
        QVERIFY(!bar->EditSelectAll->isEnabled() && !bar->EditPaste->isEnabled());
    }

    void aboutWindowIsSingle() {
        QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("3.2.2"));
        menuBar1()->AppleAboutKorvane->trigger();
        menuBar1()->AppleAboutKorvane->trigger();
        QCOMPARE(visibleAboutWindows(), 1);
        WinAbout* about = winAbout();
        QCOMPARE(about->TxtVersion->text(), QStringLiteral("Version 3.2.2"));
        QCOMPARE(about->StaticText1->text(), QStringLiteral("Korvane\u2122 3"));
        QCOMPARE(about->size(), QSize(400, 240));
        // Equal minimum and maximum sizes are what keep a person from resizing the window.
        QCOMPARE(about->minimumSize(), about->maximumSize());
        QCOMPARE(about->StaticText1->font().pixelSize(), 24);
        QVERIFY(about->StaticText1->font().bold());
        QCOMPARE(about->StaticText1->geometry(), QRect(20, 14, 360, 33));
        QVERIFY(!about->isModal());
        // Closing it ends it; the next About makes a fresh one.
        QPointer<WinAbout> closed = about;
        about->close();
        // The pointer turns null when the window object is destroyed, so a window that is merely
        // hidden would not pass. The wait lets the event loop run in case the deletion is
        // deferred.
        QTRY_VERIFY(!closed);
        menuBar1()->AppleAboutKorvane->trigger();
        QCOMPARE(visibleAboutWindows(), 1);
    }

    // The splash closes by itself while the event loop runs, so both windows
    // get painted meanwhile.
    void splashClosesByItself() {
        auto* app = qobject_cast<App*>(QCoreApplication::instance());
        QVERIFY(app);
        QCOMPARE(App::kSplashTime.count(), 4000);
        QPointer<WinAbout> splash = app->Event_Open();
        QVERIFY(splash && splash->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(splash.data()));
        QTest::qWait(100);
        QVERIFY(splash && splash->isVisible());
        QVERIFY(mWin->isVisible());
        // The limit leaves ample room beyond the 4000 ms of kSplashTime, so a slow machine does
        // not fail the test.
        QTRY_VERIFY_WITH_TIMEOUT(!splash, 10000);
        QVERIFY(mWin->isVisible());
    }

    // The splash and the About window stand in the middle of the screen, with
    // nothing in their title bar.
    void splashAndAboutWindow_data() {
        QTest::addColumn<bool>("splash");
        QTest::newRow("splash") << true;
        QTest::newRow("About command") << false;
    }
    void splashAndAboutWindow() {
        QFETCH(bool, splash);
        QPointer<WinAbout> window;
        if (splash) {
            // A minute instead of the usual four seconds, so that the splash cannot close while it
            // is measured.
            window = qobject_cast<App*>(QCoreApplication::instance())->Event_Open(std::chrono::minutes(1));
        } else {
            menuBar1()->AppleAboutKorvane->trigger();
            window = winAbout();
        }
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window.data()));
        // Within the frame that the window system adds, which is known only
        // once the window is shown.
        const QPoint middle = window->screen()->availableGeometry().center();
        const QSize frame = window->frameGeometry().size() - window->size();
        // The window may have been centred with or without its frame, so the distance may be as
        // large as the frame's added width and height plus 2 for rounding. A frame that adds 2 by
        // 22 pixels allows 26.
        QVERIFY2((window->frameGeometry().center() - middle).manhattanLength() <=
                     frame.width() + frame.height() + 2,
                 qPrintable(QStringLiteral("centre %1,%2 on a screen whose middle is %3,%4")
                                .arg(window->frameGeometry().center().x())
                                .arg(window->frameGeometry().center().y())
                                .arg(middle.x())
                                .arg(middle.y())));
        // xprop asks an X server, so the titles can be read on this platform alone. The retries
        // allow for the server learning a title a little later.
        if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
            QTRY_COMPARE(titleOnTheServer(window), QStringLiteral(" "));
            QTRY_COMPARE(titleOnTheServer(mWin.get()), QStringLiteral("Korvane 3"));
        }
    }

    void exitQuits() {
        QEventLoop loop;
        QTimer::singleShot(0, menuBar1()->FileQuit, &QAction::trigger);
        // A fallback that keeps the test from hanging: if Exit does not end the loop, this does
        // after five seconds, and 42 instead of 0 fails the comparison.
        QTimer::singleShot(5000, &loop, [&loop] { loop.exit(42); });
        QCOMPARE(loop.exec(), 0);
    }
};

KORVANE_TEST_MAIN(ShellTest)
#include "ShellTest.moc"
