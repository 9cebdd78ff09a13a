/*
 * Takes one output from an empty temporary file to its final name: temporaryBeside creates the
 * file, rewritePixels fills it through a PixelCopy, and nameOutput commits it. The exceptions
 * handled here come back as a Problem, so callers test a value between the steps. The temporary
 * file that nameOutput needs is handed back by rewritePixels only when the outcome is Written.
 */
#include "OutputFile.h"

#include "base/Messages.h"

#include <new>
#include <system_error>

namespace korvane {

namespace {

// The disk writes one stretch while the next rows are made, and the flush at
// the end waits for little.
constexpr std::uint64_t kWriteBehind = 8u << 20;

} // namespace

Problem problemOfFailure(const BinaryStream* out, const OutputTexts& texts, const WhoEnded& whoEnded) {
    try {
        // Rethrows the exception in flight to sort it by type; with none in flight, a bare throw
        // ends in std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        return {ProblemCode::NoMemory, texts.noMemory};
    } catch (const CorruptStrip& e) {
        return problemOf(e);
    } catch (const EndOfFile& e) {
        // Which input ended, in the words of the file being written.
        if (whoEnded)
            if (std::optional<Problem> problem = whoEnded(e))
                return std::move(*problem);
        return {ProblemCode::ShortRead, msg::kShortRead};
    } catch (const IoError& e) {
        // Reading an input and writing to out can both raise IoError, so out's own error state
        // decides which of them is reported.
        if (out && out->lastError() != 0)
            return {ProblemCode::WriteFailed, texts.writeProblem};
        return problemOf(e);
    } catch (const std::filesystem::filesystem_error& e) {
        return {ProblemCode::ReadFailed, msg::kCannotReadOrWrite + e.code().message()};
    }
}

std::unique_ptr<TemporaryOutput> temporaryBeside(const std::filesystem::path& output, Problem& problem) {
    try {
        // A bare name such as card.tif has an empty parent path, so "." stands for its folder.
        return std::make_unique<TemporaryOutput>(output.has_parent_path() ? output.parent_path() : ".");
    } catch (const IoError& e) {
        problem = problemOf(e, ProblemCode::CannotCreate, msg::kCannotCreateOutput);
        return nullptr;
    }
}

Rewrite rewritePixels(std::unique_ptr<TemporaryOutput> temporary, const TiffFile& source,
                      const WriteRows& rows, const OutputTexts& texts, const WhoEnded& whoEnded) {
    Rewrite rewrite;
    rewrite.temporary = std::move(temporary);
    BinaryStream& out = rewrite.temporary->stream();
    out.setLittleEndian(source.LittleEndian);
    out.setWriteBehind(kWriteBehind);
    try {
        PixelCopy copy(source, out);
        rewrite.outcome = rows(copy);
        // finish() runs only after all rows are written. A problem it returns turns Written into
        // Failed below, which also drops the temporary file.
        if (rewrite.outcome == Outcome::Written)
            rewrite.problem = copy.finish();
    } catch (const std::exception&) {
        rewrite.outcome = Outcome::Failed;
        rewrite.problem = problemOfFailure(&out, texts, whoEnded);
    }
    if (rewrite.outcome == Outcome::Cancelled)
        rewrite.problem = {ProblemCode::Cancelled, {}};
    else if (rewrite.problem)
        rewrite.outcome = Outcome::Failed;
    // Only a complete copy outlives the rewrite.
    if (rewrite.outcome != Outcome::Written)
        rewrite.temporary.reset();
    return rewrite;
}

Problem nameOutput(TemporaryOutput& temporary, const std::filesystem::path& output, bool replace,
                   const OutputTexts& texts) {
    try {
        if (!temporary.commit(output, replace))
            return {ProblemCode::Exists, msg::kOutputExists};
    } catch (const IoError& e) {
        // A stream error is asked about first, so a failed flush or close is not reported as a
        // naming problem.
        if (temporary.stream().lastError() != 0)
            return {ProblemCode::WriteFailed, texts.writeProblem};
        if (e.code() == std::errc::filename_too_long)
            return {ProblemCode::NameTooLong, msg::kNameTooLong};
        return problemOf(e, ProblemCode::CannotName, texts.cannotName);
    }
    return {};
}

} // namespace korvane
