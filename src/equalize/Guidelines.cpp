#include "Guidelines.h"

#include "base/Messages.h"

#include <array>
#include <charconv>
#include <cmath>

namespace korvane {

namespace {

constexpr std::array<const char*, 7> kColumns = {"guideline", "edition", "level", "source",
                                                 "figure",    "limit",   "strict"};
constexpr std::array<LimitedFigure, 3> kFigures = {LimitedFigure::NonUniformity, LimitedFigure::DeltaL,
                                                   LimitedFigure::ColourSpread};

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

bool blankOrComment(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

// Why a row's fields are not a limit, or an empty string.
std::string readRow(const std::vector<std::string_view>& fields, GuidelineLimit& limit) {
    if (fields.size() != kColumns.size())
        return msg::limitsFields(fields.size(), kColumns.size());
    if (fields[0].empty())
        return msg::kLimitsNoGuideline;
    limit.guideline = fields[0];
    limit.edition = fields[1];
    limit.level = fields[2];
    limit.source = fields[3];
    bool known = false;
    for (const LimitedFigure figure : kFigures)
        if (fields[4] == limitedFigureName(figure)) {
            limit.figure = figure;
            known = true;
        }
    if (!known)
        return msg::limitsField("figure", std::string(fields[4]), "non-uniformity, delta-l or colour-spread");
    const std::string_view number = fields[5];
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), limit.limit);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(limit.limit) || limit.limit < 0)
        return msg::limitsField("limit", std::string(number), "a number of 0 or more");
    if (fields[6] != "yes" && fields[6] != "no")
        return msg::limitsField("strict", std::string(fields[6]), "yes or no");
    limit.strict = fields[6] == "yes";
    return {};
}

} // namespace

const char* limitedFigureName(LimitedFigure figure) noexcept {
    switch (figure) {
    case LimitedFigure::NonUniformity:
        return "non-uniformity";
    case LimitedFigure::DeltaL:
        return "delta-l";
    case LimitedFigure::ColourSpread:
        break;
    }
    return "colour-spread";
}

Problem parseGuidelines(std::string_view text, std::vector<GuidelineLimit>& limits) {
    limits.clear();
    std::vector<GuidelineLimit> rows;
    bool header = false;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (blankOrComment(line))
            continue;
        const std::vector<std::string_view> fields = fieldsOf(line);
        if (!header) {
            bool same = fields.size() == kColumns.size();
            for (std::size_t k = 0; same && k < fields.size(); ++k)
                same = fields[k] == kColumns[k];
            if (!same)
                return {ProblemCode::LimitsTable, msg::guidelinesLine(number, msg::kLimitsHeader)};
            header = true;
            continue;
        }
        GuidelineLimit limit;
        if (const std::string reason = readRow(fields, limit); !reason.empty())
            return {ProblemCode::LimitsTable, msg::guidelinesLine(number, reason)};
        rows.push_back(std::move(limit));
    }
    if (!header)
        return {ProblemCode::LimitsTable, msg::guidelinesLine(number, msg::kLimitsNoHeader)};
    limits = std::move(rows);
    return {};
}

std::vector<Verdict> verdictsOf(const UniformityFigures& figures, const std::vector<GuidelineLimit>& limits) {
    std::vector<Verdict> verdicts;
    for (const GuidelineLimit& limit : limits) {
        Verdict verdict{limit, {}, {}};
        switch (limit.figure) {
        case LimitedFigure::NonUniformity:
            verdict.value = figures.nonUniformity;
            break;
        case LimitedFigure::DeltaL:
            verdict.value = figures.deltaL;
            break;
        case LimitedFigure::ColourSpread:
            verdict.value = figures.colourSpread;
            break;
        }
        if (verdict.value)
            verdict.met = limit.strict ? *verdict.value < limit.limit : *verdict.value <= limit.limit;
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

} // namespace korvane
