#include "Resources.h"

#include <QHash>

namespace korvane {

const QImage& resourcePicture(const QString& name) {
    // QImage, not QPixmap: these outlive the application object at exit,
    // and only QImage may be destroyed without one.
    static QHash<QString, QImage> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end())
        found = loaded.insert(name, QImage(QStringLiteral(":/") + name));
    return *found;
}

} // namespace korvane
