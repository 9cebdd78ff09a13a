#include "WhiteCard.h"

#include "base/Messages.h"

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

} // namespace korvane
