#pragma once

#include "BinaryStream.h"
#include "Paths.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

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

// What removeLeftoverTemporaries() freed.
struct LeftoversRemoved {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Removes the temporary files (".korvane-XXXXXX.part", plain files, never
// through a link) that runs killed or cut off by a power failure left in
// folder: those that no process holds locked and that nobody has written to
// for untouchedFor. A lock taken on another machine may not be seen through
// a network share, but a file in work is written to every moment, so the
// age guards it there. Never throws.
LeftoversRemoved removeLeftoverTemporaries(const std::filesystem::path& folder,
                                           std::chrono::seconds untouchedFor) noexcept;

// Removes a file, ignoring every failure: for cleaning up after one.
void removeQuietly(const std::filesystem::path& file) noexcept;

// A file being written that appears under its final name only when complete:
// a temporary file (createTemporaryIn) removed on every way out but a
// successful commit(), a cancel, a failure or an exception alike.
class TemporaryOutput {
public:
    // Creates the temporary file in folder; throws IoError when it cannot.
    explicit TemporaryOutput(const std::filesystem::path& folder);
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    BinaryStream& stream() { return *mStream; }

    // Flushes to the disk, closes and gives the file its final name as
    // giveFinalName() does; false when that name was taken meanwhile and
    // replace was not asked for. Throws IoError.
    bool commit(const std::filesystem::path& finalPath, bool replace);

private:
    std::unique_ptr<BinaryStream> mStream;
    std::filesystem::path mPath;
    bool mKept = false;
};

} // namespace korvane
