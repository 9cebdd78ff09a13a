#pragma once

// Published limits of how even a uniform target's image must be, as a table
// of rows, and the verdicts of an image's figures against them. The figures
// are measured Korvane's way: a verdict helps a person see where they stand,
// and certifies nothing.

#include "Uniformity.h"

#include "base/Problem.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The figure a row limits.
enum class LimitedFigure { NonUniformity, DeltaL, ColourSpread };

// "non-uniformity", "delta-l", "colour-spread": as the table and JSON name them.
const char* limitedFigureName(LimitedFigure figure) noexcept;

// One level of a guideline: the figure it limits and how far.
struct GuidelineLimit {
    std::string guideline; // "FADGI"
    std::string edition;   // "2016"
    std::string level;     // "3 stars"
    std::string source;    // the table or page the limit stands in
    LimitedFigure figure = LimitedFigure::NonUniformity;
    double limit = 0.0;
    bool strict = false; // the figure must lie below the limit; else it may equal it
};

// A figure against one limit. met is empty when the image has no such
// figure (a colour spread that cannot be taken).
struct Verdict {
    GuidelineLimit limit;
    std::optional<double> value;
    std::optional<bool> met;
};

// The rows of a table of limits: lines of seven fields separated by tabs
// (guideline, edition, level, source, figure, limit, strict: "yes" or
// "no"), the first line that is not blank or a comment ("#") the header
// naming them. A line that cannot be read is the problem limits-table
// with its number; limits is then left empty.
Problem parseGuidelines(std::string_view text, std::vector<GuidelineLimit>& limits);

// The table carried in the program, the same as data/uniformity-limits.tsv.
std::string_view builtInGuidelines() noexcept;

// Each row's verdict on figures, in the table's order.
std::vector<Verdict> verdictsOf(const UniformityFigures& figures, const std::vector<GuidelineLimit>& limits);

} // namespace korvane
