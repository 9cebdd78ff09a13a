#pragma once

#include <QMenuBar>

class QAction;
class QMenu;

namespace korvane {

// The menu bar of the application and of its main window. Only the About item
// has a handler of the program's own; the edit items act on the focused text
// field, and are enabled when they apply to it.
class MenuBar1 : public QMenuBar {
    Q_OBJECT
public:
    explicit MenuBar1(QWidget* parent = nullptr);

    QMenu* FileMenu;
    QAction* AppleAboutKorvane;
    QAction* UntitledSeparator;
    QAction* FileQuit;

    QMenu* EditMenu;
    QAction* EditUndo;
    QAction* UntitledMenu1;
    QAction* EditCut;
    QAction* EditCopy;
    QAction* EditPaste;
    QAction* EditClear;
    QAction* UntitledMenu0;
    QAction* EditSelectAll;

    // Enables each edit item when it can act on the focused text field.
    void updateEditItems();
};

// The one menu bar, made on first use. A window that installs it owns it;
// when that window goes, the next call makes a new one.
MenuBar1* menuBar1();

} // namespace korvane
