#pragma once

// Giving a finished output file its name, for every kind of file the engine
// writes (an equalized subject, a master card), with the problem a person
// reads when it cannot be done.

#include "base/Problem.h"
#include "tiff/FileOps.h"

#include <filesystem>

namespace korvane {

// What a failure of the last write or of the naming says, in the words of
// the file being written.
struct OutputTexts {
    const char* writeProblem; // a write, flush or close failed
    const char* cannotName;   // followed by the system's reason
};

// Flushes temporary to the disk, closes it and gives it the name output
// (replacing a file there only with replace). Returns no problem when named;
// otherwise exists (the name was taken meanwhile), write-failed,
// name-too-long or cannot-name, and the temporary file goes with its owner.
Problem nameOutput(TemporaryOutput& temporary, const std::filesystem::path& output, bool replace,
                   const OutputTexts& texts);

} // namespace korvane
