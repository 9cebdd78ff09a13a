#pragma once

#include "BinaryStream.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

// UTF-8 text of a path, and a path from UTF-8 text, on every platform.
std::string pathToUtf8(const std::filesystem::path& path);
std::filesystem::path utf8ToPath(const std::string& text);

// True when both paths name the same existing file (the same file by
// identity, through links and differently spelled names too).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// The identity of the file a path names (through links), or nullopt when
// there is none or it cannot be read.
std::optional<BinaryStream::Identity> identityOf(const std::filesystem::path& file) noexcept;

// True when the last component of `file` is longer than its folder's file
// system allows for a name.
bool nameTooLong(const std::filesystem::path& file) noexcept;

// Copies the bytes [begin, end) of `from` to the same positions of `to`, in
// chunks. Throws EndOfFile when `from` ends first and IoError on a failing
// read or write.
void copyRange(BinaryStream& from, std::uint64_t begin, std::uint64_t end, BinaryStream& to);

// Creates a new, empty file in `folder` under a short name of its own
// (".korvane-XXXXXX.part"), for writing a file that appears under its final
// name only when complete: a short name fits wherever the final one does.
std::unique_ptr<BinaryStream> createTemporaryIn(const std::filesystem::path& folder);

// Gives `from` the name `to` in one step and makes the change durable. With
// replace, a file of that name is replaced; without, the name is given only
// while no file has it, checked in the same step, and false is returned when
// one has. Throws IoError on any other failure.
bool giveFinalName(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// Removes a file, ignoring every failure: for cleaning up after one.
void removeQuietly(const std::filesystem::path& file) noexcept;

// Failures that tests inject into the file layer, to prove that a full disk or
// a failing flush, close or rename never loses a file. Single-threaded.
// Errors are numbered as the file layer reports them: errno values, and
// Windows error codes (GetLastError) on Windows.
namespace faults {
struct Plan {
    std::int64_t writeBytesBeforeError = -1; // -1: writes never fail
    int writeError = 0;                      // the error of the failing write (a full disk when 0)
    int syncError = 0;
    int closeError = 0;
    int renameError = 0;
};
void set(const Plan& plan) noexcept;
void clear() noexcept;
// The largest single read since the last set() or clear(): proof for tests that
// a pass streams row by row instead of loading an image.
std::size_t largestRead() noexcept;

// Used by the file layer itself.
std::size_t writeAllowance(std::size_t wanted) noexcept;
void noteRead(std::size_t bytes) noexcept;
int writeError() noexcept;
int syncError() noexcept;
int closeError() noexcept;
int renameError() noexcept;
} // namespace faults

} // namespace korvane
