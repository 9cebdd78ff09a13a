#include "PngFile.h"

#include "base/Messages.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"

#include <cstdint>
#include <memory>
#include <vector>

#if KORVANE_WITH_PNG
#include <png.h>
#endif

namespace korvane::cli {

namespace {

#if KORVANE_WITH_PNG

// libpng reports a failure by a longjmp out of its own frames: no C++
// exception may cross them, and between setjmp and a longjmp only objects
// without destructors may live in encodeInto().
struct Sink {
    std::vector<std::uint8_t>* bytes;
};

void append(png_structp png, png_bytep data, std::size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool full = false;
    try {
        sink->bytes->insert(sink->bytes->end(), data, data + length);
    } catch (...) {
        full = true;
    }
    if (full)
        png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

// Quiet: a failure is reported by encodeInto()'s result, not on stderr.
void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void warn(png_structp, png_const_charp) {}

// The whole PNG into bytes, one row of row at a time; false when libpng fails.
bool encodeInto(const Picture& picture, std::vector<std::uint8_t>& bytes, std::vector<png_byte>& row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, warn);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    Sink sink{&bytes};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, append, flushNothing);
    png_set_IHDR(png, info, png_uint_32(picture.width()), png_uint_32(picture.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const std::uint32_t p = picture.pixel(x, y);
            row[std::size_t(x) * 3] = png_byte(Picture::red(p));
            row[std::size_t(x) * 3 + 1] = png_byte(Picture::green(p));
            row[std::size_t(x) * 3 + 2] = png_byte(Picture::blue(p));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

#endif

} // namespace

#if KORVANE_WITH_PNG

bool canWritePng() noexcept { return true; }

void writePng(const Picture& picture, const std::filesystem::path& file) {
    std::vector<std::uint8_t> bytes;
    std::vector<png_byte> row(std::size_t(picture.width()) * 3);
    if (picture.isNull() || !encodeInto(picture, bytes, row))
        throw IoError(msg::kPngNotMade);

    // Removes the temporary file on every way out but success, closed first
    // (Windows removes no open file).
    struct Temporary {
        std::unique_ptr<BinaryStream> stream;
        std::filesystem::path path;
        bool named = false;
        ~Temporary() {
            stream.reset();
            if (!named)
                removeQuietly(path);
        }
    } temporary;
    temporary.stream = createTemporaryIn(file.has_parent_path() ? file.parent_path() : ".");
    temporary.path = temporary.stream->path();
    temporary.stream->write(bytes);
    // A map written over an older one keeps its permission bits.
    std::error_code ec;
    const std::filesystem::file_status old = std::filesystem::symlink_status(file, ec);
    if (!ec && std::filesystem::is_regular_file(old))
        std::filesystem::permissions(temporary.path, old.permissions(), ec);
    temporary.stream->flush();
    temporary.stream->sync();
    temporary.stream->close();
    giveFinalName(temporary.path, file, true);
    temporary.named = true;
}

#else

bool canWritePng() noexcept { return false; }

void writePng(const Picture&, const std::filesystem::path&) { throw IoError(msg::kNoPng); }

#endif

} // namespace korvane::cli
