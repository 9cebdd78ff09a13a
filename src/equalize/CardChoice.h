#pragma once

// Which white card of a folder suits a subject, from their sizes and tags
// alone: a pure function over plain values, so that the same folder and
// subject always give the same card.

#include "tiff/TiffFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvane {

// What the choice knows of a shot, subject or card.
struct ShotSetting {
    std::int64_t width = 0;
    std::int64_t height = 0;
    ShotTags tags;
};

// A card of the folder: its file name's bytes (the last tie-break) and its setting.
struct CardCandidate {
    std::string name;
    ShotSetting setting;
};

// Why a card was passed over, in the order it is judged.
enum class PassedOver {
    None,    // it qualifies and lies within the distance allowed
    Size,    // another width or height
    Make,    // the subject has a Make, the card another or none
    Model,   // likewise its Model
    Lens,    // likewise its LensModel
    Distance // it qualifies, but lies farther than the distance allowed
};

// Distances within this of each other are equal.
inline constexpr double kDistanceTolerance = 1e-9;

// How far a card's setting lies from a subject's, in stops:
// |log2(f_card / f_subject)| + 2 |2 log2(N_card / N_subject)|, the aperture
// weighing twice. A term the subject lacks is 0 for every card; one the
// subject has and the card lacks is 8.
double settingDistance(const ShotTags& subject, const ShotTags& card);

// A date and time of Exif's "YYYY:MM:DD HH:MM:SS" in seconds since
// 0000-03-01, or nullopt for a text of another form.
std::optional<std::int64_t> exifSeconds(const std::string& text);

struct CardChoice {
    // The card chosen: the nearest qualifying card within maxDistance, ties
    // to the one taken nearest in time (a card without a time the farthest;
    // when the subject has none, all equally far), then to the name in byte
    // order.
    std::optional<std::size_t> chosen;
    double distance = 0.0; // the chosen card's
    // Without one: the nearest card by the same order, qualifying or not,
    // why it was passed over, and its distance. None when there are no cards.
    std::optional<std::size_t> nearest;
    PassedOver why = PassedOver::None;
    double nearestDistance = 0.0;
};

CardChoice chooseCard(const ShotSetting& subject, std::span<const CardCandidate> cards, double maxDistance);

} // namespace korvane
