#pragma once

#include "BinaryStream.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace korvane {

// UTF-8 text of a path, and a path from UTF-8 text, on every platform.
std::string pathToUtf8(const std::filesystem::path& path);
std::filesystem::path utf8ToPath(const std::string& text);

// True when both paths name the same existing file (the same file by
// identity, through links and differently spelled names too).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

// Copies every byte of the file `from` to `to` at its current position, in
// chunks. Throws IoError on a failing or short read or write.
void copyFileTo(const std::filesystem::path& from, BinaryStream& to);

// Creates a new, empty file next to `finalPath` whose name no other file has,
// for writing a file that appears under its final name only when complete.
std::unique_ptr<BinaryStream> createTemporaryBeside(const std::filesystem::path& finalPath);

// Gives `from` the name `to`, replacing a file of that name in one step, and
// makes the change durable. Throws IoError.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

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
