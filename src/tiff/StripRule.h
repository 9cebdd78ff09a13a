#pragma once

namespace korvane {

// How a front end takes images stored in several strips: the window reads
// images in one strip only, korvane-cli in any number of strips.
enum class StripRule { OneStrip, Strips };

} // namespace korvane
