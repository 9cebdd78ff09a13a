#pragma once

#include <QApplication>
#include <QPointer>

#include <chrono>

class QAction;

namespace korvane {

class WinAbout;

// The application object: version data, the About command and the start-up
// splash.
class App : public QApplication {
    Q_OBJECT
public:
    static constexpr const char* kShortVersion = KORVANE_VERSION;
    static constexpr const char* kLongVersion = "Korvane " KORVANE_VERSION ", final release";
    static constexpr std::chrono::milliseconds kSplashTime{4000};
    // The title of the main window and of the message boxes. Not the
    // application's display name: the platform would append that to every
    // other title, the About window's empty one included.
    static constexpr const char* kWindowTitle = "Korvane 3";

    App(int& argc, char** argv);

    // Connects a menu item to the About command.
    void registerAbout(QAction* item);
    // The About command.
    void AboutKorvane();
    // Shows the About window and closes it after the splash time, while the
    // event loop runs, so that it and the main window both paint.
    QPointer<WinAbout> Event_Open(std::chrono::milliseconds time = kSplashTime);
    // Each time the application becomes active it quits with its last window.
    void Event_Activate();
};

// Starts the application as main() does: file types, application object,
// menu bar, main window, splash, event loop. Returns the exit code.
int runKorvane(int argc, char** argv);

} // namespace korvane
