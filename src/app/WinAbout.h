#pragma once

#include <QWidget>

class QLabel;

namespace korvane {

// The About window: the program's name, version and purpose. Not modal; it
// deletes itself when closed.
class WinAbout : public QWidget {
    Q_OBJECT
public:
    explicit WinAbout(QWidget* parent = nullptr);

    QLabel* StaticText1;
    QLabel* TxtVersion;
    QLabel* StaticText4;
    QLabel* StaticText2;

    // Fills in what depends on the running application.
    void Event_Open();
};

// The About window that is open, made on first use; null-safe across closes.
WinAbout* winAbout();
// The About command: shows the one About window, or brings it forward.
void showAbout();

} // namespace korvane
