#include "FileOps.h"

#include "Faults.h"
#include "IoError.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane {

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

std::optional<BinaryStream::Identity> identityOf(const std::filesystem::path& file) noexcept {
#ifdef _WIN32
    // Opened for its attributes only, sharing everything: folders need the
    // backup flag to be opened at all.
    HANDLE h = ::CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!known)
        return std::nullopt;
    return BinaryStream::Identity{info.dwVolumeSerialNumber,
                                  (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    return BinaryStream::Identity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
#endif
}

bool nameTooLong(const std::filesystem::path& file) noexcept {
    const auto length = file.filename().native().size();
#ifdef _WIN32
    return length > 255; // UTF-16 units, as NTFS and FAT allow
#else
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return length > std::size_t(limit > 0 ? limit : 255);
#endif
}

void copyRange(BinaryStream& from, std::uint64_t begin, std::uint64_t end, BinaryStream& to) {
    if (end <= begin)
        return;
    std::vector<std::uint8_t> chunk(
        std::size_t(std::min<std::uint64_t>(end - begin, std::uint64_t(1) << 20)));
    from.seek(begin);
    to.seek(begin);
    for (std::uint64_t at = begin; at < end;) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(end - at, chunk.size()));
        const std::span<std::uint8_t> part(chunk.data(), want);
        from.readExact(part);
        to.write(part);
        at += want;
    }
}

namespace {
// The letters of a temporary file's own part: the cleaner of leftovers knows
// Korvane's names by them.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
} // namespace

std::unique_ptr<BinaryStream> createTemporaryIn(const std::filesystem::path& folder) {
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex randomLock;
    for (int attempt = 0;; ++attempt) {
        std::string name = ".korvane-";
        {
            const std::lock_guard<std::mutex> hold(randomLock);
            for (int i = 0; i < 6; ++i)
                name += kLetters[random() % kLetters.size()];
        }
        name += ".part";
        const std::filesystem::path candidate = folder / name;
        try {
            auto stream = std::make_unique<BinaryStream>(candidate, BinaryStream::Mode::CreateExclusive);
            // Locked while it is written: the cleaner of leftovers passes it by.
            (void)stream->tryLock();
            return stream;
        } catch (const IoError&) {
            // Another file of that name: draw again. Anything else is real.
            std::error_code ec;
            if (attempt > 100 || !std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)))
                throw;
        }
    }
}

namespace {

bool isTemporaryName(const std::string& name) {
    constexpr std::string_view prefix = ".korvane-";
    constexpr std::string_view suffix = ".part";
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    // Only what createTemporaryIn() makes: another program's file that
    // merely looks alike is not ours to remove.
    return std::all_of(name.begin() + std::ptrdiff_t(prefix.size()),
                       name.end() - std::ptrdiff_t(suffix.size()),
                       [](char c) { return kLetters.find(c) != std::string_view::npos; });
}

} // namespace

LeftoversRemoved removeLeftoverTemporaries(const std::filesystem::path& folder,
                                           std::chrono::seconds untouchedFor) noexcept {
    LeftoversRemoved removed;
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec)
        return removed;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const std::filesystem::directory_entry& entry : entries) {
        const std::filesystem::path& file = entry.path();
        if (!isTemporaryName(pathToUtf8(file.filename())))
            continue;
        // Never through a link, never anything but a plain file.
        const std::filesystem::file_status status = std::filesystem::symlink_status(file, ec);
        if (ec || !std::filesystem::is_regular_file(status))
            continue;
        const auto written = std::filesystem::last_write_time(file, ec);
        if (ec || now - written < untouchedFor)
            continue;
        try {
            BinaryStream stream(file, BinaryStream::Mode::Read);
            // A lock held elsewhere: a run is writing it, however quietly.
            if (!stream.isRegularFile() || stream.recordLockedElsewhere() || !stream.tryLock())
                continue;
            const std::uint64_t bytes = stream.size();
            // Still the file that was checked, and still not written to.
            const std::optional<BinaryStream::Identity> id = identityOf(file);
            if (!id || *id != stream.identity() || std::filesystem::last_write_time(file, ec) != written ||
                ec)
                continue;
#ifdef _WIN32
            stream.close(); // Windows removes no open file
#endif
            if (std::filesystem::remove(file, ec) && !ec) {
                ++removed.files;
                removed.bytes += bytes;
            }
        } catch (const IoError&) {
            // Gone meanwhile, or not to be opened: not ours to judge.
        }
    }
    return removed;
}

namespace {
[[noreturn]] void renameFailed(const std::filesystem::path& from, std::error_code code) {
    throw IoError("Cannot rename " + pathToUtf8(from) + ": " + code.message(), code);
}
} // namespace

#ifdef _WIN32

bool giveFinalName(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    int error = faults::renameError();
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!error && !::MoveFileExW(from.c_str(), to.c_str(), flags))
        error = int(::GetLastError());
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS))
        return false;
    if (error)
        renameFailed(from, std::error_code(error, std::system_category()));
    return true;
}

#else

namespace {
// Renames without replacing, in one step where the file system can: a file
// that appeared under the name meanwhile is never lost. Returns 0 or errno.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // A file system without the flag: a new hard link fails when the name
    // exists, just as atomically.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    // Neither (a file system without links): ask first, the best there is.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
} // namespace

bool giveFinalName(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    int error = faults::renameError();
    if (!error)
        error = replace ? (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno) : renameNoReplace(from, to);
    if (!replace && error == EEXIST)
        return false;
    if (error)
        renameFailed(from, std::error_code(error, std::generic_category()));
    // The new name must survive a crash as well as the contents: sync the folder.
    const std::filesystem::path folder = to.has_parent_path() ? to.parent_path() : ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

#endif

void removeQuietly(const std::filesystem::path& file) noexcept {
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

TemporaryOutput::TemporaryOutput(const std::filesystem::path& folder)
    : mStream(createTemporaryIn(folder)), mPath(mStream->path()) {}

TemporaryOutput::~TemporaryOutput() {
    mStream.reset();
    if (!mKept)
        removeQuietly(mPath);
}

bool TemporaryOutput::commit(const std::filesystem::path& finalPath, bool replace) {
    mStream->flush();
    mStream->sync();
    mStream->close();
    mKept = giveFinalName(mPath, finalPath, replace);
    return mKept;
}

} // namespace korvane
