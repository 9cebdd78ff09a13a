#include "WhiteCard.h"

#include "base/Kernels.h"
#include "base/Messages.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

#include <cmath>
#include <new>

namespace korvane {

std::string OpenWhiteCard(TiffFile& card, StripRule rule) {
    if (card.OpenTIFF())
        return card.errstr;
    if (rule == StripRule::Strips) {
        std::string problem = card.StripsProblem();
        if (!problem.empty())
            card.close();
        return problem;
    }
    if (!card.InOneStrip()) {
        card.close();
        return msg::kWhiteNotOneStrip;
    }
    std::string problem = card.StripProblem();
    if (!problem.empty())
        card.close();
    return problem;
}

double WhiteCardReport::target(double amount) const noexcept { return targetLevel(max, min, amount); }

std::string WhiteCardReport::levelText(double level) const {
    const std::string whole = std::to_string(std::int64_t(level));
    if (bits != 16)
        return whole;
    return whole + " (" + std::to_string(std::int64_t(std::round(level / 257.0))) + ")";
}

WhiteCardAnalysis AnalyzeWhiteCard(TiffFile& card, StripRule rule, const RowProgress& progress) {
    std::error_code ec;
    if (!std::filesystem::exists(card.fi, ec))
        return {msg::kFileGone, {}};
    if (!std::filesystem::is_regular_file(card.fi, ec))
        return {msg::kCardNotAFile, {}};
    try {
        if (std::string problem = OpenWhiteCard(card, rule); !problem.empty())
            return {problem, {}};
        if (card.ImageWidth == 0 || card.ImageHeight == 0) {
            card.close();
            return {msg::kCardWithoutPixels, {}};
        }
        card.FindMaxLuminanceDisk(progress);
    } catch (const IoError& e) {
        card.close();
        return {e.what(), {}};
    } catch (const std::bad_alloc&) {
        card.close();
        return {msg::kCardNoMemory, {}};
    }
    return {{},
            {card.ImageWidth, card.ImageHeight, card.BitsPerSample, card.MaxLuminance, card.MinLuminance,
             card.pxmax, card.pymax}};
}

} // namespace korvane
