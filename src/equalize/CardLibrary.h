#pragma once

// A folder of white cards that a run chooses from for each subject by its
// size and tags: the cards' headers read once at the start, each card
// analyzed when a subject first needs it and kept for the run, a few of them
// held open at once.

#include "CardChoice.h"
#include "Correction.h"
#include "WhiteCard.h"
#include "tiff/BinaryStream.h"
#include "tiff/StripRule.h"
#include "tiff/TiffFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// A card of the folder as its header says, and the file it was: a card
// opened later must still be this file.
struct CardFile {
    std::filesystem::path file; // the folder as given joined with its name
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bits = 0;
    ShotTags tags;
    BinaryStream::Identity identity;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified{};
};

// A file of the folder named as a TIFF whose tags cannot be read.
struct RefusedCard {
    std::filesystem::path file;
    Problem problem;
};

struct CardFolder {
    std::vector<CardFile> cards;      // by name, in byte order
    std::vector<RefusedCard> refused; // likewise
};

// Every regular file directly in folder (links followed, subfolders not
// entered) whose name ends in .tif or .tiff in any case: a card when its
// header and tags can be read, else refused with the reason. Returns the
// folder's problem (not-found, not-regular, cannot-open) when it cannot be
// listed.
Problem listCards(const std::filesystem::path& folder, CardFolder& listing);

// The cards of the folder that share one setting (the same size, Make,
// Model, LensModel, FocalLength and FNumber), as groups of two or more of
// their places in cards, in the order of their first card.
std::vector<std::vector<std::size_t>> sharedSettings(const std::vector<CardFile>& cards);

// The cards a run chooses from. Thread-safe: the workers of a run lend cards
// at once.
class CardLibrary {
public:
    // The correction a card's analysis gives the run (its target, smoothing,
    // reference and light), as --white would correct with it.
    using CorrectionOf = std::function<CorrectionSettings(const WhiteCardReport&)>;

    // At most this many cards are held open at once; another is closed first.
    static constexpr std::size_t kMostOpen = 8;

    CardLibrary(CardFolder folder, StripRule rule, CardOptions options, CorrectionOf correctionOf,
                double maxDistance);

    const CardFolder& folder() const { return mFolder; }
    // Whether the cards correct colour (--colour), which no greyscale subject has.
    bool colour() const { return mOptions.colour; }

    // A card lent for one subject: a stream of its own on the card, its
    // correction, and which card it is.
    struct Lease {
        TiffFile card;
        std::optional<CorrectionSettings> correction;
        std::size_t index = 0;
        double distance = 0.0;
    };

    // The card for a checked subject (its size and tags, read through its
    // open stream): the nearest by chooseCard(), analyzed on its first use.
    // Returns no-card when none lies within the distance allowed,
    // card-refused when the chosen card cannot serve (its message), and
    // card-changed when its file is no longer the one listed; then the
    // lease's index still names the card chosen when there was one. Throws
    // IoError when the subject's tags cannot be read.
    Problem lend(TiffFile& subject, Lease& lease);

private:
    enum class State { Unread, Ready, Refused, Changed };
    struct Card {
        State state = State::Unread;
        Problem problem; // Refused: the card's own
        std::optional<CorrectionSettings> correction;
    };
    struct Held {
        std::size_t index;
        TiffFile file;
    };

    bool sameFile(std::size_t index, const TiffFile& opened) const;
    Problem open(std::size_t index, TiffFile*& held);
    Problem cardProblem(std::size_t index) const;

    CardFolder mFolder;
    std::vector<CardCandidate> mCandidates;
    StripRule mRule;
    CardOptions mOptions;
    CorrectionOf mCorrectionOf;
    double mMaxDistance;
    std::vector<Card> mCards;
    std::list<Held> mHeld; // the most recently used first
    std::mutex mLock;
};

} // namespace korvane
