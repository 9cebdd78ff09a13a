#include "Preview.h"

#include "base/ByteOrder.h"
#include "base/Messages.h"
#include "tiff/IoError.h"
#include "tiff/StripRows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace korvane {

namespace {

// The previews' one way of sampling: rows from the first that the step
// picks, columns from 0, as many as picture holds.
void samplePicture(TiffFile& t, Picture& picture, std::int64_t columnStep, std::int64_t rowStep) {
    // 8-bit images sample the step-th, 2 step-th... row counted from 1,
    // 16-bit ones rows 0, step, 2 step...: a long-standing difference kept so
    // that previews look as they always have.
    const std::int64_t firstRow = t.sixteenBit() ? 0 : rowStep - 1;
    const std::int64_t pixelBytes = t.BytesPerPixel;
    const std::int64_t sampleBytes = t.sixteenBit() ? 2 : 1;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(t.BytesPerRow));
    RowReader reader(t);
    int y = 0;
    for (std::int64_t r = firstRow; r < t.ImageHeight && y < picture.height(); r += rowStep, ++y) {
        // Rows between samples are skipped, not read: only their position
        // matters (a compressed strip decodes them on the way).
        reader.read(r, std::span<std::uint8_t>(row));
        int x = 0;
        for (std::int64_t c = 0; c < t.ImageWidth && x < picture.width(); c += columnStep, ++x) {
            const std::uint8_t* p = row.data() + c * pixelBytes;
            if (sampleBytes == 1) {
                picture.setPixel(x, y, p[0], p[1], p[2]);
            } else {
                picture.setPixel(x, y, int(decodeU16(p, t.LittleEndian) / 257.0),
                                 int(decodeU16(p + 2, t.LittleEndian) / 257.0),
                                 int(decodeU16(p + 4, t.LittleEndian) / 257.0));
            }
        }
    }
}

} // namespace

Picture MakeScaledPictureDisk(TiffFile& t, int width, int height) {
    if (t.ImageWidth <= 0 || t.ImageHeight <= 0 || width <= 0 || height <= 0)
        return Picture();
    const double scale =
        std::min({double(width) / double(t.ImageWidth), double(height) / double(t.ImageHeight), 1.0});
    Picture picture(int(double(t.ImageWidth) * scale), int(double(t.ImageHeight) * scale));
    if (picture.isNull())
        return picture;
    const std::int64_t columnStep =
        std::max<std::int64_t>(1, std::int64_t(std::round(double(t.ImageWidth) / double(picture.width()))));
    const std::int64_t rowStep =
        std::max<std::int64_t>(1, std::int64_t(std::round(double(t.ImageHeight) / double(picture.height()))));
    samplePicture(t, picture, columnStep, rowStep);
    return picture;
}

Picture SampleGridDisk(TiffFile& t, std::int64_t step) {
    if (t.ImageWidth <= 0 || t.ImageHeight <= 0 || step <= 0)
        return Picture();
    const std::int64_t firstRow = t.sixteenBit() ? 0 : step - 1;
    const std::int64_t columns = (t.ImageWidth + step - 1) / step;
    const std::int64_t rows = t.ImageHeight > firstRow ? (t.ImageHeight - firstRow + step - 1) / step : 0;
    if (columns > std::numeric_limits<int>::max() || rows > std::numeric_limits<int>::max())
        throw IoError(msg::kTooLarge);
    Picture picture{int(columns), int(rows)};
    if (!picture.isNull())
        samplePicture(t, picture, step, step);
    return picture;
}

} // namespace korvane
