#include "Widgets.h"

#include "base/Picture.h"

#include <QKeyEvent>
#include <QPainter>

namespace korvane {

Canvas::Canvas(QWidget* parent) : QWidget(parent) {}

void Canvas::setBackdrop(const QImage& picture) {
    mBackdrop = picture;
    update();
}

void Canvas::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (!mBackdrop.isNull())
        painter.drawImage(0, 0, mBackdrop);
    if (mPaint)
        mPaint(painter, event->rect());
}

void KeyField::keyReleaseEvent(QKeyEvent* event) {
    QLineEdit::keyReleaseEvent(event);
    emit keyReleased(event->key());
}

QImage imageOf(const Picture& picture) {
    // Picture stores 0xFFRRGGBB words without row padding: Format_RGB32 as is.
    return QImage(reinterpret_cast<const uchar*>(picture.bits()), picture.width(), picture.height(),
                  picture.bytesPerLine(), QImage::Format_RGB32);
}

} // namespace korvane
