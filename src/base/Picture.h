#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

// An RGB bitmap with 32 bits a pixel, stored as 0xFFRRGGBB in native byte
// order, rows top to bottom without padding: the layout of QImage::Format_RGB32,
// so the window can wrap bits() without copying. A new picture is white.
class Picture {
public:
    Picture() = default;
    Picture(int width, int height); // negative sizes count as 0

    int width() const noexcept { return mWidth; }
    int height() const noexcept { return mHeight; }
    bool isNull() const noexcept { return mWidth == 0 || mHeight == 0; }

    // Unchecked access; x and y must lie inside the picture.
    std::uint32_t pixel(int x, int y) const noexcept { return mBits[index(x, y)]; }
    void setPixel(int x, int y, std::uint32_t argb) noexcept { mBits[index(x, y)] = argb; }
    void setPixel(int x, int y, int red, int green, int blue) noexcept {
        setPixel(x, y, rgb(red, green, blue));
    }
    // Paints every pixel in one colour.
    void fill(std::uint32_t argb) noexcept;

    const std::uint32_t* bits() const noexcept { return mBits.data(); }
    std::uint32_t* bits() noexcept { return mBits.data(); }
    int bytesPerLine() const noexcept { return mWidth * 4; }

    static constexpr std::uint32_t rgb(int red, int green, int blue) noexcept {
        return 0xFF000000u | (std::uint32_t(red & 0xFF) << 16) | (std::uint32_t(green & 0xFF) << 8) |
               std::uint32_t(blue & 0xFF);
    }
    static constexpr int red(std::uint32_t p) noexcept { return int((p >> 16) & 0xFF); }
    static constexpr int green(std::uint32_t p) noexcept { return int((p >> 8) & 0xFF); }
    static constexpr int blue(std::uint32_t p) noexcept { return int(p & 0xFF); }

private:
    std::size_t index(int x, int y) const noexcept {
        return std::size_t(y) * std::size_t(mWidth) + std::size_t(x);
    }

    int mWidth = 0;
    int mHeight = 0;
    std::vector<std::uint32_t> mBits;
};

} // namespace korvane
