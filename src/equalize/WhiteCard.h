#pragma once

#include "StripRule.h"
#include "tiff/TiffFile.h"

#include <string>

namespace korvane {

// Opens card.fi and checks that it can serve as a white card: accepted by the
// reader, in one strip (or in strips, as rule allows), with usable strips.
// Returns an empty string when it can, else the reason (the reader's refusal
// first, then the strips'). Throws IoError when the file cannot be opened.
std::string OpenWhiteCard(TiffFile& card, StripRule rule = StripRule::OneStrip);

} // namespace korvane
