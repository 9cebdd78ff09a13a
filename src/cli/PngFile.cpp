#include "PngFile.h"

#include "base/Messages.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// stb_image_write's own Deflate is small but compresses worse than zlib,
// which both builds link already. It frees what this returns with free().
unsigned char* deflateWithZlib(unsigned char* data, int length, int* outLength, int level) {
    uLongf size = compressBound(uLong(length));
    auto* out = static_cast<unsigned char*>(std::malloc(size));
    if (!out)
        return nullptr;
    if (compress2(out, &size, data, uLong(length), level < 0 || level > 9 ? Z_DEFAULT_COMPRESSION : level) !=
            Z_OK ||
        size > uLongf(INT_MAX)) {
        std::free(out);
        return nullptr;
    }
    *outLength = int(size);
    return out;
}

} // namespace

// Only the in-memory writer: the file is written by our own temporary-file
// path, which flushes, keeps permissions and refuses what is not a plain file.
#define STBIW_ZLIB_COMPRESS deflateWithZlib
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace korvane::cli {

namespace {

// stb's writer cannot be stopped: a sink that runs out of memory notes it,
// drops the rest, and encode() throws std::bad_alloc once stb has returned
// and freed its own buffers.
struct Sink {
    std::vector<std::uint8_t> bytes;
    bool outOfMemory = false;
};

void append(void* context, void* data, int length) {
    auto* sink = static_cast<Sink*>(context);
    if (sink->outOfMemory)
        return;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    try {
        sink->bytes.insert(sink->bytes.end(), begin, begin + length);
    } catch (const std::bad_alloc&) {
        sink->outOfMemory = true;
    }
}

// The whole PNG as bytes; empty when it cannot be made. stb counts in int, so
// a picture whose rows do not fit one is refused here, not wrapped around.
std::vector<std::uint8_t> encode(const Picture& picture) {
    if (picture.isNull() || picture.width() > INT_MAX / 3 / picture.height())
        return {};
    std::vector<std::uint8_t> rgb(std::size_t(picture.width()) * std::size_t(picture.height()) * 3);
    std::size_t i = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const std::uint32_t p = picture.pixel(x, y);
            rgb[i++] = std::uint8_t(Picture::red(p));
            rgb[i++] = std::uint8_t(Picture::green(p));
            rgb[i++] = std::uint8_t(Picture::blue(p));
        }
    }
    Sink sink;
    const int written = stbi_write_png_to_func(append, &sink, picture.width(), picture.height(), 3,
                                               rgb.data(), picture.width() * 3);
    if (sink.outOfMemory)
        throw std::bad_alloc();
    if (!written)
        return {};
    return std::move(sink.bytes);
}

} // namespace

void writePng(const Picture& picture, const std::filesystem::path& file) {
    const std::vector<std::uint8_t> bytes = encode(picture);
    if (bytes.empty())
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

std::string writeMap(const Picture& map, const std::filesystem::path& file) {
    try {
        writePng(map, file);
    } catch (const IoError& e) {
        return e.code() ? msg::kMapNotWritten + e.code().message() : std::string(e.what());
    } catch (const std::bad_alloc&) {
        return msg::kMapNoMemory;
    }
    return {};
}

std::string mapNameProblem(const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
        return {};
    if (std::filesystem::is_directory(status))
        return msg::kMapIsFolder;
    return msg::kMapNotRegular;
}

std::string besideMap(const std::string& map, const std::string& suffix) {
    std::filesystem::path file = utf8ToPath(map);
    std::filesystem::path name = file.stem();
    name += utf8ToPath(suffix);
    name += file.extension();
    file.replace_filename(name);
    return pathToUtf8(file);
}

} // namespace korvane::cli
