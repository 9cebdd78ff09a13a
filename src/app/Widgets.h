#pragma once

#include <QImage>
#include <QLineEdit>
#include <QSet>
#include <QWidget>

#include <functional>

class QLabel;
class QPainter;

namespace korvane {

class Picture;

// A drawing area: paints its backdrop picture, if any, then hands its painter
// to the paint handler.
class Canvas : public QWidget {
    Q_OBJECT
public:
    using PaintHandler = std::function<void(QPainter& painter, const QRect& area)>;

    explicit Canvas(QWidget* parent = nullptr);
    void setBackdrop(const QImage& picture);
    void setPaintHandler(PaintHandler handler) { mPaint = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage mBackdrop;
    PaintHandler mPaint;
};

// A text field that reports each key release whose press it received too.
// A release alone is the end of a keystroke meant for something else: the
// Return that closed a dialog, or a key that the window took for itself.
class KeyField : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

signals:
    void keyReleased(int key);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QSet<int> mPressed;
};

// Shows a file or folder name in a label of fixed size: whole when it fits
// (wrapped, if the label wraps), otherwise shortened in the middle with "…" to
// one line. The whole name is the label's tooltip either way.
void showName(QLabel& label, const QString& name);

// An engine picture seen as a QImage, sharing its pixels: valid only while the
// picture lives unchanged in size.
QImage imageOf(const Picture& picture);

} // namespace korvane
