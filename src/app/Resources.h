#pragma once

#include <QImage>
#include <QString>

namespace korvane {

// A picture shipped in the application's resources ("Check.tif", "Cross.tif",
// "tone_scale.tif"), loaded by name on first use and kept while the
// application runs. A name that is not there gives a null image.
const QImage& resourcePicture(const QString& name);

} // namespace korvane
