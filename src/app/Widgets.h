#pragma once

#include <QImage>
#include <QLineEdit>
#include <QWidget>

#include <functional>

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

// A text field that reports each key release.
class KeyField : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

signals:
    void keyReleased(int key);

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
};

// An engine picture seen as a QImage, sharing its pixels: valid only while the
// picture lives unchanged in size.
QImage imageOf(const Picture& picture);

} // namespace korvane
