#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace korvane {

// A binary file stream without user-space buffering: every read and write goes
// straight to the operating system, so callers read whole rows at a time.
// Multi-byte values are decoded in the stream's byte order.
// Failures throw IoError (and are kept as lastError()); a read at the end of
// the file is short, never padded.
class BinaryStream {
public:
    enum class Mode {
        Read,           // existing file, read-only; opened without blocking, so
                        // that a FIFO put in a file's place cannot hang a run
        ReadWrite,      // existing file, read and write
        CreateExclusive // new file, read and write; fails if the name exists
    };

    BinaryStream(const std::filesystem::path& file, Mode mode);
    // A second stream on the very file this one has open, with a position of
    // its own. Throws IoError.
    std::unique_ptr<BinaryStream> duplicate() const;
    ~BinaryStream(); // closes quietly; call close() to learn of a failure
    BinaryStream(const BinaryStream&) = delete;
    BinaryStream& operator=(const BinaryStream&) = delete;

    const std::filesystem::path& path() const noexcept { return mPath; }

    bool littleEndian() const noexcept { return mLittleEndian; }
    void setLittleEndian(bool little) noexcept { mLittleEndian = little; }

    std::uint64_t size() const;
    std::uint64_t position() const noexcept { return mPosition; }
    void seek(std::uint64_t position) noexcept { mPosition = position; }

    // Reads up to buffer.size() bytes; returns how many were read (fewer only
    // at the end of the file).
    std::size_t readSome(std::span<std::uint8_t> buffer);
    // Reads exactly buffer.size() bytes; throws EndOfFile when the file ends
    // first and IoError when the read fails.
    void readExact(std::span<std::uint8_t> buffer);
    std::uint16_t readU16();

    // Writes all bytes or throws IoError.
    void write(std::span<const std::uint8_t> bytes);

    // Asks the system to start writing to the disk what has been written so
    // far each time another `every` bytes were written, so that sync() later
    // waits for the last stretch only, not the whole file: the disk works
    // while the caller computes the next rows. A hint, without effect where
    // the system offers none; 0 turns it off.
    void setWriteBehind(std::uint64_t every) noexcept { mWriteBehind = every; }

    // Nothing is buffered here, so flush() only reports an earlier failure;
    // sync() forces the file's contents to the disk.
    void flush();
    void sync();
    // Closes the file; throws IoError when the system reports a failure.
    void close();

    // True when the open file is a plain file on a disk: not a folder, FIFO,
    // socket or device, whose bytes are no image.
    bool isRegularFile() const;
    // The file's identity, the same for every name and link of one file.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t file = 0;
        bool operator==(const Identity&) const = default;
    };
    Identity identity() const;
    // Gives this file the permission bits of `other` (POSIX; nothing on
    // Windows). Best effort: a file system without permissions keeps its own.
    void copyPermissionsFrom(const BinaryStream& other) noexcept;
    // Takes an exclusive advisory lock on the file without waiting (flock;
    // LockFileEx on Windows), held until the file is closed: false when
    // another open of the file holds one. A file being written is locked so
    // that a cleaner of leftovers can tell it from one a killed run left.
    bool tryLock() noexcept;
    // True when another process holds a POSIX record lock on any byte of the
    // file (lockf, fcntl, or an open file description lock where the system
    // has them), which tryLock() does not see: programs lock files that way
    // too. Always false on Windows, where tryLock() meets every lock.
    bool recordLockedElsewhere() const noexcept;

    // The system error number of the last failure, 0 when none.
    int lastError() const noexcept { return mLastError; }

private:
    BinaryStream() = default;
    [[noreturn]] void fail(const char* what, int error);
    void noteWritten(std::size_t bytes) noexcept;

    std::filesystem::path mPath;
#ifdef _WIN32
    void* mHandle = nullptr;
#else
    int mFd = -1;
#endif
    std::uint64_t mPosition = 0;
    bool mLittleEndian = false;
    int mLastError = 0;
    std::uint64_t mWriteBehind = 0;
    std::uint64_t mSinceWriteBehind = 0;
};

// Decodes an unsigned 16-, 32- or 64-bit value stored in the given byte order.
std::uint16_t decodeU16(const std::uint8_t* bytes, bool littleEndian) noexcept;
std::uint32_t decodeU32(const std::uint8_t* bytes, bool littleEndian) noexcept;
std::uint64_t decodeU64(const std::uint8_t* bytes, bool littleEndian) noexcept;

} // namespace korvane
