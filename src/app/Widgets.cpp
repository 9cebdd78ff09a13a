#include "Widgets.h"

#include "base/Picture.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include <climits>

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

void KeyField::keyPressEvent(QKeyEvent* event) {
    mPressed.insert(event->key());
    QLineEdit::keyPressEvent(event);
}

void KeyField::keyReleaseEvent(QKeyEvent* event) {
    QLineEdit::keyReleaseEvent(event);
    if (mPressed.remove(event->key()))
        emit keyReleased(event->key());
}

void KeyField::focusOutEvent(QFocusEvent* event) {
    // A key held while the focus leaves is released elsewhere.
    mPressed.clear();
    QLineEdit::focusOutEvent(event);
}

void showName(QLabel& label, const QString& name) {
    label.setToolTip(name);
    const QFontMetrics metrics(label.font());
    const QRect room = label.contentsRect();
    const int wrap = label.wordWrap() ? int(Qt::TextWordWrap) : 0;
    // A word longer than the width is not broken, so it shows as too wide.
    const QRect needed = metrics.boundingRect(QRect(0, 0, room.width(), INT_MAX), wrap, name);
    if (needed.width() <= room.width() && needed.height() <= room.height())
        label.setText(name);
    else
        label.setText(metrics.elidedText(name, Qt::ElideMiddle, room.width()));
}

QImage imageOf(const Picture& picture) {
    // Picture stores 0xFFRRGGBB words without row padding: Format_RGB32 as is.
    return QImage(reinterpret_cast<const uchar*>(picture.bits()), picture.width(), picture.height(),
                  picture.bytesPerLine(), QImage::Format_RGB32);
}

} // namespace korvane
