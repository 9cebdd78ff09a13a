#pragma once

#include "base/Problem.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace korvane {

// The one exception type of the engine: a failure of the file system (a file
// that cannot be opened, a read or write that fails or falls short). A file
// that is merely unsuitable is never reported this way; that is an expected
// outcome carried as a message.
class IoError : public std::runtime_error {
public:
    IoError(const std::string& what, std::error_code code) : std::runtime_error(what), mCode(code) {}
    explicit IoError(const std::string& what) : std::runtime_error(what) {}

    // The system's error, or an empty code for a short read or write.
    std::error_code code() const noexcept { return mCode; }

private:
    std::error_code mCode;
};

// A read that found the end of its file before the bytes it needed: a file
// truncated, or shortened by another program while it was read. Carries the
// file, so that a caller reading two files can say which one ended.
class EndOfFile : public IoError {
public:
    EndOfFile(const std::string& what, std::filesystem::path file) : IoError(what), mFile(std::move(file)) {}
    const std::filesystem::path& file() const noexcept { return mFile; }

private:
    std::filesystem::path mFile;
};

// A strip (or tile) of an image that does not decode to exactly its rows:
// corrupt, too short or too long. Numbered from 1, as the person reads it.
class CorruptStrip : public IoError {
public:
    CorruptStrip(const std::string& what, std::uint64_t strip) : IoError(what), mStrip(strip) {}
    std::uint64_t strip() const noexcept { return mStrip; }

private:
    std::uint64_t mStrip;
};

// A corrected copy of a classic TIFF file that would grow past what its
// 32-bit offsets can address: it is never turned into a BigTIFF unasked.
class TooLargeForTiff : public IoError {
public:
    using IoError::IoError;
};

// The system's reason for a failure as a person reads it: the system's text
// for its error number, else what the file layer said (a short read).
inline std::string reasonOf(const IoError& e) {
    return e.code() ? e.code().message() : std::string(e.what());
}

// A failure of the system while doing something, as the person reads it:
// what was being done, then the system's reason.
inline Problem problemOf(const IoError& e, ProblemCode code, const std::string& doing) {
    return {code, doing + reasonOf(e)};
}

// A failure of the file system as the person reads it, with its own text: a
// corrupt strip, a file that ended early, or another failure of reading.
// Every conversion of an IoError to a Problem ends here or in the one above.
inline Problem problemOf(const IoError& e) {
    if (dynamic_cast<const CorruptStrip*>(&e) != nullptr)
        return {ProblemCode::StripCorrupt, e.what()};
    if (dynamic_cast<const TooLargeForTiff*>(&e) != nullptr)
        return {ProblemCode::TooLargeForTiff, e.what()};
    const bool ended = dynamic_cast<const EndOfFile*>(&e) != nullptr;
    return {ended ? ProblemCode::ShortRead : ProblemCode::ReadFailed, e.what()};
}

} // namespace korvane
