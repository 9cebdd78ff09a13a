#include "BinaryStream.h"

#include "Faults.h"
#include "IoError.h"
#include "Paths.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane {

std::uint16_t decodeU16(const std::uint8_t* b, bool little) noexcept {
    return little ? std::uint16_t(b[0] | (b[1] << 8)) : std::uint16_t((b[0] << 8) | b[1]);
}

std::uint32_t decodeU32(const std::uint8_t* b, bool little) noexcept {
    return little ? std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                        (std::uint32_t(b[3]) << 24)
                  : (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
                        std::uint32_t(b[3]);
}

std::uint64_t decodeU64(const std::uint8_t* b, bool little) noexcept {
    const std::uint64_t first = decodeU32(b, little), second = decodeU32(b + 4, little);
    return little ? first | (second << 32) : (first << 32) | second;
}

namespace {

std::string describe(const char* what, const std::filesystem::path& path) {
    return std::string(what) + " " + pathToUtf8(path);
}

} // namespace

#ifdef _WIN32

namespace {
int lastSystemError() { return int(::GetLastError()); }

// Every transfer names its own 64-bit position, so no file pointer is shared.
OVERLAPPED at(std::uint64_t position) {
    OVERLAPPED o{};
    o.Offset = DWORD(position & 0xFFFFFFFFu);
    o.OffsetHigh = DWORD(position >> 32);
    return o;
}

// ReadFile and WriteFile take at most a DWORD of bytes at a time.
DWORD chunkOf(std::size_t bytes) { return bytes > 0x40000000u ? 0x40000000u : DWORD(bytes); }
std::error_code systemCode(int error) { return {error, std::system_category()}; }
} // namespace

BinaryStream::BinaryStream(const std::filesystem::path& file, Mode mode) : mPath(file) {
    const DWORD access = mode == Mode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD share = FILE_SHARE_READ | (mode == Mode::Read ? FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0);
    const DWORD disposition = mode == Mode::CreateExclusive ? CREATE_NEW : OPEN_EXISTING;
    HANDLE h =
        ::CreateFileW(file.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("Cannot open", lastSystemError());
    mHandle = h;
}

bool BinaryStream::tryLock() noexcept {
    OVERLAPPED o{};
    return mHandle && ::LockFileEx(static_cast<HANDLE>(mHandle),
                                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o);
}

bool BinaryStream::recordLockedElsewhere() const noexcept { return false; }

std::unique_ptr<BinaryStream> BinaryStream::duplicate() const {
    std::unique_ptr<BinaryStream> copy(new BinaryStream());
    copy->mPath = mPath;
    copy->mLittleEndian = mLittleEndian;
    HANDLE process = ::GetCurrentProcess();
    HANDLE h = nullptr;
    if (!::DuplicateHandle(process, static_cast<HANDLE>(mHandle), process, &h, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        copy->fail("Cannot open", lastSystemError());
    copy->mHandle = h;
    return copy;
}

BinaryStream::~BinaryStream() {
    if (mHandle)
        ::CloseHandle(static_cast<HANDLE>(mHandle));
}

bool BinaryStream::isRegularFile() const {
    return ::GetFileType(static_cast<HANDLE>(mHandle)) == FILE_TYPE_DISK;
}

BinaryStream::Identity BinaryStream::identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(static_cast<HANDLE>(mHandle), &info))
        const_cast<BinaryStream*>(this)->fail("Cannot read the identity of", lastSystemError());
    return {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void BinaryStream::copyPermissionsFrom(const BinaryStream&) noexcept {}

std::uint64_t BinaryStream::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(static_cast<HANDLE>(mHandle), &size))
        const_cast<BinaryStream*>(this)->fail("Cannot read the size of", lastSystemError());
    return std::uint64_t(size.QuadPart);
}

std::size_t BinaryStream::readSome(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        OVERLAPPED where = at(mPosition + done);
        DWORD got = 0;
        if (!::ReadFile(static_cast<HANDLE>(mHandle), buffer.data() + done, chunkOf(buffer.size() - done),
                        &got, &where)) {
            const int error = lastSystemError();
            if (error == ERROR_HANDLE_EOF)
                break;
            fail("Cannot read", error);
        }
        if (got == 0)
            break;
        done += got;
    }
    mPosition += done;
    return done;
}

void BinaryStream::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED where = at(mPosition + done);
        const std::size_t want = faults::writeAllowance(bytes.size() - done);
        if (want == 0) {
            mPosition += done;
            fail("Cannot write", faults::writeError());
        }
        DWORD put = 0;
        if (!::WriteFile(static_cast<HANDLE>(mHandle), bytes.data() + done, chunkOf(want), &put, &where)) {
            mPosition += done;
            fail("Cannot write", lastSystemError());
        }
        if (put == 0) {
            mPosition += done;
            fail("Cannot write", ERROR_DISK_FULL);
        }
        done += put;
    }
    mPosition += done;
}

void BinaryStream::sync() {
    faults::slowSync();
    if (const int injected = faults::syncError())
        fail("Cannot flush", injected);
    if (!::FlushFileBuffers(static_cast<HANDLE>(mHandle)))
        fail("Cannot flush", lastSystemError());
}

void BinaryStream::close() {
    if (!mHandle)
        return;
    HANDLE h = static_cast<HANDLE>(mHandle);
    mHandle = nullptr;
    const int injected = faults::closeError();
    if (!::CloseHandle(h))
        fail("Cannot close", lastSystemError());
    if (injected)
        fail("Cannot close", injected);
}

#else

namespace {
int lastSystemError() { return errno; }
std::error_code systemCode(int error) { return {error, std::generic_category()}; }
} // namespace

BinaryStream::BinaryStream(const std::filesystem::path& file, Mode mode) : mPath(file) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::Read:
        flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY;
        break;
    case Mode::ReadWrite:
        flags |= O_RDWR;
        break;
    case Mode::CreateExclusive:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    int fd;
    do
        fd = ::open(file.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail("Cannot open", lastSystemError());
    mFd = fd;
}

bool BinaryStream::tryLock() noexcept {
    int result;
    do
        result = ::flock(mFd, LOCK_EX | LOCK_NB);
    while (result < 0 && errno == EINTR);
    return result == 0;
}

bool BinaryStream::recordLockedElsewhere() const noexcept {
    // Would a write lock on the whole file be refused? Asked, never taken.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
#ifdef F_OFD_GETLK
    // Open file description locks and classic record locks conflict with
    // each other, so this one question finds both.
    if (::fcntl(mFd, F_OFD_GETLK, &query) == 0)
        return query.l_type != F_UNLCK;
    query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
#endif
    return ::fcntl(mFd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
}

std::unique_ptr<BinaryStream> BinaryStream::duplicate() const {
    std::unique_ptr<BinaryStream> copy(new BinaryStream());
    copy->mPath = mPath;
    copy->mLittleEndian = mLittleEndian;
    const int fd = ::fcntl(mFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        copy->fail("Cannot open", lastSystemError());
    copy->mFd = fd;
    return copy;
}

BinaryStream::~BinaryStream() {
    if (mFd >= 0)
        ::close(mFd);
}

bool BinaryStream::isRegularFile() const {
    struct stat st {};
    if (::fstat(mFd, &st) != 0)
        const_cast<BinaryStream*>(this)->fail("Cannot read the kind of", lastSystemError());
    return S_ISREG(st.st_mode);
}

BinaryStream::Identity BinaryStream::identity() const {
    struct stat st {};
    if (::fstat(mFd, &st) != 0)
        const_cast<BinaryStream*>(this)->fail("Cannot read the identity of", lastSystemError());
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

void BinaryStream::copyPermissionsFrom(const BinaryStream& other) noexcept {
    struct stat st {};
    if (::fstat(other.mFd, &st) == 0)
        (void)::fchmod(mFd, st.st_mode & 0777);
}

std::uint64_t BinaryStream::size() const {
    struct stat st {};
    if (::fstat(mFd, &st) != 0)
        const_cast<BinaryStream*>(this)->fail("Cannot read the size of", lastSystemError());
    return std::uint64_t(st.st_size);
}

std::size_t BinaryStream::readSome(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(mFd, buffer.data() + done, buffer.size() - done, off_t(mPosition + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read", lastSystemError());
        }
        if (got == 0)
            break;
        done += std::size_t(got);
    }
    mPosition += done;
    return done;
}

void BinaryStream::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t want = faults::writeAllowance(bytes.size() - done);
        const int injected = want == 0 ? faults::writeError() : 0;
        const ssize_t put = injected ? -1 : ::pwrite(mFd, bytes.data() + done, want, off_t(mPosition + done));
        if (put < 0) {
            const int error = injected ? injected : lastSystemError();
            if (error == EINTR)
                continue;
            mPosition += done;
            fail("Cannot write", error);
        }
        if (put == 0) {
            mPosition += done;
            fail("Cannot write", ENOSPC);
        }
        done += std::size_t(put);
    }
    mPosition += done;
    noteWritten(done);
}

void BinaryStream::sync() {
    faults::slowSync();
    if (const int injected = faults::syncError())
        fail("Cannot flush", injected);
    if (::fsync(mFd) != 0)
        fail("Cannot flush", lastSystemError());
}

void BinaryStream::close() {
    if (mFd < 0)
        return;
    const int fd = mFd;
    mFd = -1;
    const int injected = faults::closeError();
    if (::close(fd) != 0 && errno != EINTR)
        fail("Cannot close", lastSystemError());
    if (injected)
        fail("Cannot close", injected);
}

#endif

void BinaryStream::noteWritten(std::size_t bytes) noexcept {
    if (mWriteBehind == 0)
        return;
    mSinceWriteBehind += bytes;
    if (mSinceWriteBehind < mWriteBehind)
        return;
    mSinceWriteBehind = 0;
#ifdef __linux__
    // Starts writing back every dirty page of the file without waiting for
    // it; a failure shows again, and is reported, at fsync.
    (void)::sync_file_range(mFd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void BinaryStream::readExact(std::span<std::uint8_t> buffer) {
    faults::noteRead(buffer.size());
    if (readSome(buffer) != buffer.size())
        throw EndOfFile(describe("Unexpected end of", mPath), mPath);
}

std::uint16_t BinaryStream::readU16() {
    std::uint8_t b[2];
    readExact(b);
    return decodeU16(b, mLittleEndian);
}

void BinaryStream::flush() {
    if (mLastError != 0)
        throw IoError(describe("Cannot write", mPath), systemCode(mLastError));
}

void BinaryStream::fail(const char* what, int error) {
    mLastError = error;
    const std::error_code code = systemCode(error);
    throw IoError(describe(what, mPath) + ": " + code.message(), code);
}

} // namespace korvane
