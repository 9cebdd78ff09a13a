/*
 * Builds the menu bar and keeps its edit items in step with the text field that has the keyboard
 * focus. The constructor creates the items, connects them and sets their first enabled state;
 * later updates come when the Edit menu is about to open or the focus moves. Each edit command
 * looks the field up again when it is triggered, so no pointer to a field is kept between events.
 */
#include "MenuBar1.h"

#include "App.h"
#include "WinEqualize.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>

namespace korvane {

namespace {

// Null both when nothing has the focus and when the focused widget is not a QLineEdit; a subclass
// such as KeyField counts as one.
QLineEdit* focusedField() { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }

// Runs a command on the focused text field, if there is one.
template <typename Command> void onField(Command command) {
    if (QLineEdit* field = focusedField())
        command(*field);
}

} // namespace

MenuBar1::MenuBar1(QWidget* parent) : QMenuBar(parent) {
    setObjectName(QStringLiteral("MenuBar1"));

    FileMenu = addMenu(tr("&File"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    AppleAboutKorvane = FileMenu->addAction(tr("About Korvane..."));
    AppleAboutKorvane->setObjectName(QStringLiteral("AppleAboutKorvane"));
    AppleAboutKorvane->setMenuRole(QAction::AboutRole);
    UntitledSeparator = FileMenu->addSeparator();
    FileQuit = FileMenu->addAction(tr("E&xit"));
    FileQuit->setObjectName(QStringLiteral("FileQuit"));
    FileQuit->setMenuRole(QAction::QuitRole);
    // Quits at once, as the item promises, without first asking each window
    // to close as quit() does; a run in progress is stopped first.
    connect(FileQuit, &QAction::triggered, qApp, [] {
        // Called without dialogs, winEqualize() makes no window, so null here means that none
        // exists and there is no run to stop.
        if (WinEqualize* window = winEqualize())
            window->quitApplication();
        else
            QCoreApplication::exit(0);
    });

    EditMenu = addMenu(tr("&Edit"));
    EditMenu->setObjectName(QStringLiteral("EditMenu"));
    auto item = [this](const QString& caption, const char* name, const QKeySequence& shortcut) {
        QAction* action = EditMenu->addAction(caption);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(shortcut);
        return action;
    };
    EditUndo = item(tr("&Undo"), "EditUndo", QKeySequence(Qt::CTRL | Qt::Key_Z));
    UntitledMenu1 = EditMenu->addSeparator();
    EditCut = item(tr("Cu&t"), "EditCut", QKeySequence(Qt::CTRL | Qt::Key_X));
    EditCopy = item(tr("&Copy"), "EditCopy", QKeySequence(Qt::CTRL | Qt::Key_C));
    EditPaste = item(tr("&Paste"), "EditPaste", QKeySequence(Qt::CTRL | Qt::Key_V));
    // The empty key sequence leaves this item without a shortcut.
    EditClear = item(tr("&Delete"), "EditClear", QKeySequence());
    UntitledMenu0 = EditMenu->addSeparator();
    EditSelectAll = item(tr("Select &All"), "EditSelectAll", QKeySequence(Qt::CTRL | Qt::Key_A));

    connect(EditUndo, &QAction::triggered, this, [] { onField([](QLineEdit& f) { f.undo(); }); });
    connect(EditCut, &QAction::triggered, this, [] { onField([](QLineEdit& f) { f.cut(); }); });
    connect(EditCopy, &QAction::triggered, this, [] { onField([](QLineEdit& f) { f.copy(); }); });
    connect(EditPaste, &QAction::triggered, this, [] { onField([](QLineEdit& f) { f.paste(); }); });
    connect(EditClear, &QAction::triggered, this, [] { onField([](QLineEdit& f) { f.del(); }); });
    connect(EditSelectAll, &QAction::triggered, this, [] { onField([](QLineEdit& f) { f.selectAll(); }); });

    // A selection, undo step or clipboard text can change while the focus stays put; opening the
    // menu picks that up.
    connect(EditMenu, &QMenu::aboutToShow, this, &MenuBar1::updateEditItems);
    connect(qApp, &QApplication::focusChanged, this, &MenuBar1::updateEditItems);
    // Must come after all the edit actions exist, since it dereferences them.
    updateEditItems();

    // The About command is the application's; a bar made again after its
    // window went away gets the same handler.
    if (auto* app = qobject_cast<App*>(QCoreApplication::instance()))
        app->registerAbout(AppleAboutKorvane);
}

// Without a field every item is disabled. A read-only field with selected text enables just Copy
// and Select All, because the others would change its text.
void MenuBar1::updateEditItems() {
    QLineEdit* field = focusedField();
    const bool editable = field && !field->isReadOnly();
    const bool selected = field && field->hasSelectedText();
    EditUndo->setEnabled(editable && field->isUndoAvailable());
    EditCut->setEnabled(editable && selected);
    EditCopy->setEnabled(selected);
    EditPaste->setEnabled(editable && !QApplication::clipboard()->text().isEmpty());
    EditClear->setEnabled(editable && selected);
    EditSelectAll->setEnabled(field && !field->text().isEmpty());
}

MenuBar1* menuBar1() {
    // QPointer turns null when the bar is deleted, for instance along with its window, so the test
    // below cannot meet a dangling pointer.
    static QPointer<MenuBar1> bar;
    if (!bar)
        bar = new MenuBar1;
    return bar;
}

} // namespace korvane
