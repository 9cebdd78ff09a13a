#pragma once

#include "StripRule.h"
#include "tiff/TiffFile.h"

#include <cstdint>
#include <string>

namespace korvane {

// Opens card.fi and checks that it can serve as a white card: accepted by the
// reader, in one strip (or in strips, as rule allows), with usable strips.
// Returns an empty string when it can, else the reason (the reader's refusal
// first, then the strips'). Throws IoError when the file cannot be opened.
std::string OpenWhiteCard(TiffFile& card, StripRule rule = StripRule::OneStrip);

// What the analysis of a white card tells a person and the run.
struct WhiteCardReport {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bits = 0;
    double max = 0.0;   // the brightest green level
    double min = 0.0;   // the darkest
    std::int64_t x = 0; // where the brightest level first occurs, from the top left
    std::int64_t y = 0;

    // The level the run lifts the card to: amount 1.0 is max, 0.0 is min.
    double target(double amount) const noexcept;
    // A level as people read it: "233", or for 16-bit cards also on the 8-bit
    // scale, "60000 (233)".
    std::string levelText(double level) const;
};

struct WhiteCardAnalysis {
    std::string refusal;    // why the card cannot be used; empty when it can
    WhiteCardReport report; // meaningful when refusal is empty
};

// Everything a front end does with a white card, in one call: opens card.fi
// (refusing a name without a file, or a folder, in words that do not repeat
// the name),
// checks it (OpenWhiteCard), refuses an image without pixels, scans it
// through the handle it checked (progress gets each row, from 1) and
// reports. A card that cannot be read is refused with the system's reason,
// never thrown. On success the card's stream stays open for the run.
WhiteCardAnalysis AnalyzeWhiteCard(TiffFile& card, StripRule rule, const RowProgress& progress = {});

} // namespace korvane
