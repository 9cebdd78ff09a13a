#include "Equalize.h"

namespace korvane {

std::string OpenWhiteCard(TiffFile& card) {
    if (card.OpenTIFF())
        return card.errstr;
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
