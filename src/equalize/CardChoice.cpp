#include "CardChoice.h"

#include <cmath>
#include <limits>

namespace korvane {

namespace {

// The weighted term of one value: 0 when the subject lacks it, 8 when the
// card does.
double term(const std::optional<double>& subject, const std::optional<double>& card, double weight) {
    if (!subject)
        return 0.0;
    if (!card)
        return 8.0;
    return weight * std::abs(std::log2(*card / *subject));
}

PassedOver qualification(const ShotSetting& subject, const ShotSetting& card) {
    if (card.width != subject.width || card.height != subject.height)
        return PassedOver::Size;
    auto differs = [](const std::optional<std::string>& s, const std::optional<std::string>& c) {
        return s && (!c || *c != *s);
    };
    if (differs(subject.tags.make, card.tags.make))
        return PassedOver::Make;
    if (differs(subject.tags.model, card.tags.model))
        return PassedOver::Model;
    if (differs(subject.tags.lensModel, card.tags.lensModel))
        return PassedOver::Lens;
    return PassedOver::None;
}

// days since 0000-03-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil, shifted to stay non-negative).
std::int64_t daysOf(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

struct Ranked {
    std::size_t index;
    double distance;
    double timeApart; // seconds; infinite for a card without a time
};

// a comes before b.
bool before(const Ranked& a, const Ranked& b, std::span<const CardCandidate> cards) {
    if (std::abs(a.distance - b.distance) > kDistanceTolerance)
        return a.distance < b.distance;
    if (a.timeApart != b.timeApart)
        return a.timeApart < b.timeApart;
    return cards[a.index].name < cards[b.index].name;
}

} // namespace

double settingDistance(const ShotTags& subject, const ShotTags& card) {
    return term(subject.focalLength, card.focalLength, 1.0) + term(subject.fNumber, card.fNumber, 4.0);
}

std::optional<std::int64_t> exifSeconds(const std::string& text) {
    // "YYYY:MM:DD HH:MM:SS"
    if (text.size() < 19)
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2);
    const auto h = number(11, 2), mi = number(14, 2), s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
        *mi > 59 || *s > 60)
        return std::nullopt;
    return ((daysOf(*y, *mo, *d) * 24 + *h) * 60 + *mi) * 60 + *s;
}

CardChoice chooseCard(const ShotSetting& subject, std::span<const CardCandidate> cards, double maxDistance) {
    const std::optional<std::int64_t> subjectTime =
        subject.tags.dateTime ? exifSeconds(*subject.tags.dateTime) : std::nullopt;
    const double farthest = std::numeric_limits<double>::infinity();
    std::optional<Ranked> best, nearest;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const ShotSetting& card = cards[i].setting;
        double timeApart = 0.0;
        if (subjectTime) {
            const std::optional<std::int64_t> cardTime =
                card.tags.dateTime ? exifSeconds(*card.tags.dateTime) : std::nullopt;
            timeApart = cardTime ? std::abs(double(*cardTime - *subjectTime)) : farthest;
        }
        const Ranked ranked{i, settingDistance(subject.tags, card.tags), timeApart};
        if (!nearest || before(ranked, *nearest, cards))
            nearest = ranked;
        if (qualification(subject, card) == PassedOver::None && (!best || before(ranked, *best, cards)))
            best = ranked;
    }
    CardChoice choice;
    if (best && best->distance <= maxDistance + kDistanceTolerance) {
        choice.chosen = best->index;
        choice.distance = best->distance;
        return choice;
    }
    if (nearest) {
        choice.nearest = nearest->index;
        choice.nearestDistance = nearest->distance;
        choice.why = qualification(subject, cards[nearest->index].setting);
        if (choice.why == PassedOver::None)
            choice.why = PassedOver::Distance;
    }
    return choice;
}

} // namespace korvane
