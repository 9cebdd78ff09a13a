#include "FileOps.h"

#include "IoError.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvane {

std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8ToPath(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

void copyFileTo(const std::filesystem::path& from, BinaryStream& to) {
    BinaryStream source(from, BinaryStream::Mode::Read);
    const std::uint64_t size = source.size();
    std::vector<std::uint8_t> chunk(std::size_t(1) << 20);
    std::uint64_t copied = 0;
    while (copied < size) {
        const std::uint64_t left = size - copied;
        const std::size_t want = left < chunk.size() ? std::size_t(left) : chunk.size();
        const std::span<std::uint8_t> part(chunk.data(), want);
        source.readExact(part);
        to.write(part);
        copied += want;
    }
}

std::unique_ptr<BinaryStream> createTemporaryBeside(const std::filesystem::path& finalPath) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long process = ::GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = finalPath;
        candidate += "." + std::to_string(process) + "-" + std::to_string(counter++) + ".part";
        try {
            return std::make_unique<BinaryStream>(candidate, BinaryStream::Mode::CreateExclusive);
        } catch (const IoError& e) {
            // Another file of that name: take the next number. Anything else is real.
            if (attempt > 100 || !std::filesystem::exists(candidate))
                throw;
        }
    }
}

#ifdef _WIN32

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    int error = faults::renameError();
    if (!error &&
        !::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = int(::GetLastError());
    if (error) {
        const std::error_code code(error, std::system_category());
        throw IoError("Cannot rename " + pathToUtf8(from) + ": " + code.message(), code);
    }
}

#else

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    int error = faults::renameError();
    if (!error && ::rename(from.c_str(), to.c_str()) != 0)
        error = errno;
    if (error) {
        const std::error_code code(error, std::generic_category());
        throw IoError("Cannot rename " + pathToUtf8(from) + ": " + code.message(), code);
    }
    // The new name must survive a crash as well as the contents: sync the folder.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

#endif

void removeQuietly(const std::filesystem::path& file) noexcept {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

namespace faults {
namespace {
Plan gPlan;
std::int64_t gWritten = 0;
std::size_t gLargestRead = 0;
} // namespace

void set(const Plan& plan) noexcept {
    gPlan = plan;
    gWritten = 0;
    gLargestRead = 0;
}

std::size_t largestRead() noexcept { return gLargestRead; }

void noteRead(std::size_t bytes) noexcept {
    if (bytes > gLargestRead)
        gLargestRead = bytes;
}

void clear() noexcept { set(Plan{}); }

std::size_t writeAllowance(std::size_t wanted) noexcept {
    if (gPlan.writeBytesBeforeError < 0)
        return wanted;
    const std::int64_t left = gPlan.writeBytesBeforeError - gWritten;
    const std::size_t allowed = left <= 0 ? 0 : (std::int64_t(wanted) < left ? wanted : std::size_t(left));
    gWritten += std::int64_t(allowed);
    return allowed;
}

int writeError() noexcept {
    if (gPlan.writeError)
        return gPlan.writeError;
#ifdef _WIN32
    // The file layer reports Windows error codes here, where 28 (ENOSPC
    // elsewhere) reads "The printer is out of paper".
    return ERROR_DISK_FULL;
#else
    return ENOSPC;
#endif
}
int syncError() noexcept { return gPlan.syncError; }
int closeError() noexcept { return gPlan.closeError; }
int renameError() noexcept { return gPlan.renameError; }
} // namespace faults

} // namespace korvane
