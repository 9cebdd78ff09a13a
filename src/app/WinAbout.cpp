#include "WinAbout.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

namespace korvane {

namespace {

QLabel* label(QWidget* parent, const char* name, const QString& text, QRect geometry, int pixels, bool bold) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(geometry);
    l->setAlignment(Qt::AlignCenter);
    QFont font = l->font();
    // Sizes in points of 72 to the inch of screen, as the layout was drawn.
    font.setPixelSize(pixels);
    font.setBold(bold);
    l->setFont(font);
    return l;
}

} // namespace

WinAbout::WinAbout(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("WinAbout"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowTitle(QStringLiteral(" ")); // an empty title would fall back to the program's name
    setFixedSize(400, 240);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    StaticText1 = label(this, "StaticText1", QStringLiteral("Korvane\u2122 3"), {20, 14, 360, 33}, 24, true);
    TxtVersion = label(this, "TxtVersion", QString(), {20, 60, 360, 20}, 11, false);
    StaticText4 = label(this, "StaticText4", tr("Equalize lens and light falloff in TIFF images."),
                        {20, 140, 360, 20}, 14, false);
    StaticText2 = label(this, "StaticText2", tr("Free software. No warranty of any kind."),
                        {20, 200, 360, 20}, 13, false);
    Event_Open();
}

void WinAbout::Event_Open() { TxtVersion->setText(tr("Version ") + QCoreApplication::applicationVersion()); }

WinAbout* winAbout() {
    static QPointer<WinAbout> window;
    if (!window) {
        window = new WinAbout;
        // A splash belongs in the middle of the screen; left to itself, the
        // window system may put a window without a parent in a corner.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
    }
    return window;
}

void showAbout() {
    WinAbout* window = winAbout();
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace korvane
