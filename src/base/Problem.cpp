/*
 * Turns a problem code into its fixed spelling for programs to read, separate from the message
 * meant for people. Problem::codeName() passes its own code through here, so the spelling depends
 * on the code alone and never on the message. The lookup keeps no state and allocates nothing.
 */
#include "Problem.h"

namespace korvane {

// Returns a string literal, never null: the pointer stays valid for the whole run and the caller
// must not free it.
const char* problemCodeName(ProblemCode code) noexcept {
    // There is no default case, so a compiler that checks switches over enums can warn when a new
    // enumerator has no spelling here.
    switch (code) {
    // No problem gives an empty string, the same result as a value outside the enum, so an empty
    // name alone does not prove that the code is None.
    case ProblemCode::None:
        return "";
    case ProblemCode::NotFound:
        return "not-found";
    case ProblemCode::NotRegular:
        return "not-regular";
    case ProblemCode::NotTiff:
        return "not-tiff";
    case ProblemCode::NotRgb:
        return "not-rgb";
    case ProblemCode::Planar:
        return "planar";
    case ProblemCode::Compressed:
        return "compressed";
    case ProblemCode::Tiled:
        return "tiled";
    case ProblemCode::SampleFormat:
        return "sample-format";
    case ProblemCode::Layout:
        return "layout";
    case ProblemCode::SizeInvalid:
        return "size-invalid";
    case ProblemCode::TooLarge:
        return "too-large";
    case ProblemCode::Truncated:
        return "truncated";
    case ProblemCode::Overlap:
        return "overlap";
    case ProblemCode::TooManyDirectories:
        return "too-many-directories";
    case ProblemCode::Strips:
        return "strips";
    case ProblemCode::NotOneStrip:
        return "not-one-strip";
    case ProblemCode::CannotOpen:
        return "cannot-open";
    case ProblemCode::ReadFailed:
        return "read-failed";
    case ProblemCode::ShortRead:
        return "short-read";
    case ProblemCode::NoPixels:
        return "no-pixels";
    case ProblemCode::CardNoColour:
        return "card-no-colour";
    case ProblemCode::CompressionUnsupported:
        return "compression-unsupported";
    case ProblemCode::StripCorrupt:
        return "strip-corrupt";
    case ProblemCode::FillOrder:
        return "fill-order";
    case ProblemCode::SizeMismatch:
        return "size-mismatch";
    case ProblemCode::CardShortRead:
        return "card-short-read";
    case ProblemCode::ReplacesSubject:
        return "replaces-subject";
    case ProblemCode::ReplacesCard:
        return "replaces-card";
    case ProblemCode::ReplacesInput:
        return "replaces-input";
    case ProblemCode::WrittenByRun:
        return "written-by-run";
    case ProblemCode::Exists:
        return "exists";
    case ProblemCode::NameTooLong:
        return "name-too-long";
    case ProblemCode::CannotCreate:
        return "cannot-create";
    case ProblemCode::CannotName:
        return "cannot-name";
    case ProblemCode::WriteFailed:
        return "write-failed";
    case ProblemCode::NoMemory:
        return "no-memory";
    case ProblemCode::TooClipped:
        return "too-clipped";
    case ProblemCode::Cancelled:
        return "cancelled";
    case ProblemCode::OutputFolder:
        return "output-folder";
    case ProblemCode::ShotMismatch:
        return "shot-mismatch";
    case ProblemCode::OutputIsShot:
        return "output-is-shot";
    // The order of the cases does not affect the result; this one follows the shot codes although
    // the enum lists it before them.
    case ProblemCode::StripTableShort:
        return "strip-table-short";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer;
    // without this return, running off the end would be undefined behaviour.
    return "";
}

} // namespace korvane
