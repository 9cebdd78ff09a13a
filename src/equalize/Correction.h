#pragma once

#include "tiff/BinaryStream.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <functional>
#include <span>

namespace korvane {

enum class Outcome { Written, Failed, Cancelled };

using CancelQuery = std::function<bool()>;
// Receives each corrected row (its index and its bytes as they will be written).
using RowSink = std::function<void(std::int64_t row, std::span<const std::uint8_t> bytes)>;

// Corrects the whole image of subject against card into output, row by row:
// both images are read in step, each row where its strips put it, and each
// corrected row is written where the subject holds it. Before each row the
// cancel query is asked; after the row is written the progress callback gets
// the row's index (from 0). Each image is read in its own layout and byte order.
// Requires two accepted images of the same size with open streams, their
// strips checked by StripProblem() or StripsProblem().
// Returns Written or Cancelled; throws IoError on a failing read or write.
Outcome EqualizeImageDisk(TiffFile& subject, TiffFile& card, double target, BinaryStream& output,
                          const RowProgress& progress = {}, const CancelQuery& cancelled = {},
                          const RowSink& sink = {});

} // namespace korvane
