#include "App.h"

#include "Dialogs.h"
#include "FileTypes.h"
#include "MenuBar1.h"
#include "WinAbout.h"
#include "WinEqualize.h"

#include <QAction>
#include <QIcon>
#include <QTimer>

namespace korvane {

App::App(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("Korvane"));
    setApplicationVersion(QString::fromLatin1(kShortVersion));
    // Installed, the window takes its icon from the theme (share/icons), and
    // Wayland compositors match it to its desktop entry by this name.
    setDesktopFileName(QStringLiteral("korvane"));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("korvane")));
    connect(this, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            Event_Activate();
    });
}

void App::registerAbout(QAction* item) {
    connect(item, &QAction::triggered, this, &App::AboutKorvane, Qt::UniqueConnection);
}

void App::AboutKorvane() { showAbout(); }

QPointer<WinAbout> App::Event_Open(std::chrono::milliseconds time) {
    QPointer<WinAbout> splash = winAbout();
    splash->show();
    QTimer::singleShot(time, splash, [splash] {
        if (splash)
            splash->close();
    });
    return splash;
}

void App::Event_Activate() { setQuitOnLastWindowClosed(true); }

int runKorvane(int argc, char** argv) {
    // Qt 6 always scales for high-resolution displays; fractional factors are
    // passed through so that the fixed layout keeps its proportions.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    fileTypes();
    App app(argc, argv);
    QtDialogs dialogs;
    WinEqualize* window = winEqualize(&dialogs);
    dialogs.setParent(window);
    window->show();
    app.Event_Open();
    const int code = app.exec();
    delete window;
    return code;
}

} // namespace korvane
