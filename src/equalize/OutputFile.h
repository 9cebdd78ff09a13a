#pragma once

// The one way the engine writes a file: a copy of a checked TIFF file whose
// rows are new, written into a temporary file beside its output and given
// its name when complete, with the problem a person reads for every failure
// on the way. An equalized subject and a master card are both written so.

#include "Correction.h"
#include "base/Problem.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/PixelCopy.h"
#include "tiff/TiffFile.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// What a failure of the file being written says, in its own words.
struct OutputTexts {
    const char* writeProblem; // a write, flush or close failed
    const char* cannotName;   // followed by the system's reason
    const char* noMemory;     // the work ran out of memory
};

// Which input a read that ended early was reading, as the person reads it;
// nullopt for the plain "the file ended" of the input being worked on.
using WhoEnded = std::function<std::optional<Problem>(const EndOfFile&)>;

// The problem of the exception being handled, for a file written to out
// (nullptr when none is open): no memory, a corrupt strip, an input that
// ended early, a failed write (out reports an error) or read, a failure of
// the file system's calls. Call it in a catch block; any other exception
// goes on.
Problem problemOfFailure(const BinaryStream* out, const OutputTexts& texts, const WhoEnded& whoEnded = {});

// Writes every row of a copy in order and returns Written, or Cancelled when
// it stopped early.
using WriteRows = std::function<Outcome(PixelCopy& copy)>;

// A temporary file with a short name of its own beside output, for a
// rewrite; nullptr with the problem cannot-create when it cannot be made.
std::unique_ptr<TemporaryOutput> temporaryBeside(const std::filesystem::path& output, Problem& problem);

// A copy of source with new rows, complete in temporary (with source's
// permission bits), or why it is not.
struct Rewrite {
    Outcome outcome = Outcome::Failed;
    Problem problem;                            // cancelled, or why it failed
    std::unique_ptr<TemporaryOutput> temporary; // the complete copy when written; nothing is left otherwise
};
Rewrite rewritePixels(std::unique_ptr<TemporaryOutput> temporary, const TiffFile& source,
                      const WriteRows& rows, const OutputTexts& texts, const WhoEnded& whoEnded = {});

// Flushes temporary to the disk, closes it and gives it the name output
// (replacing a file there only with replace). Returns no problem when named;
// otherwise exists (the name was taken meanwhile), write-failed,
// name-too-long or cannot-name, and the temporary file goes with its owner.
Problem nameOutput(TemporaryOutput& temporary, const std::filesystem::path& output, bool replace,
                   const OutputTexts& texts);

} // namespace korvane
