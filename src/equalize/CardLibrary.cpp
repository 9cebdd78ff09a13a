#include "CardLibrary.h"

#include "base/Messages.h"
#include "tiff/FileOps.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <tuple>

namespace korvane {

namespace {

bool namedAsTiff(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == ".tif" || extension == ".tiff";
}

std::string nameBytes(const std::filesystem::path& file) { return file.filename().string(); }

std::optional<std::filesystem::file_time_type> modifiedOf(const std::filesystem::path& file) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec)
        return std::nullopt;
    return time;
}

// A card's header as the choice needs it, or why it cannot be read.
Problem readCard(const std::filesystem::path& file, CardFile& card) {
    TiffFile tiff;
    tiff.fi = file;
    try {
        if (tiff.OpenHeader())
            return tiff.refusal();
        card.file = file;
        card.width = tiff.ImageWidth;
        card.height = tiff.ImageHeight;
        card.bits = tiff.BitsPerSample;
        card.tags = tiff.shotTags();
        card.identity = tiff.identity();
    } catch (const IoError& e) {
        return problemOf(e);
    }
    std::error_code ec;
    card.size = std::filesystem::file_size(file, ec);
    const std::optional<std::filesystem::file_time_type> modified = modifiedOf(file);
    if (ec || !modified)
        return {ProblemCode::CannotOpen, msg::kFileGone};
    card.modified = *modified;
    return {};
}

// The value of a tag as a message shows it: the text, or "none".
std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; }

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

} // namespace

Problem listCards(const std::filesystem::path& folder, CardFolder& listing) {
    listing = {};
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec))
        return {ProblemCode::NotFound, msg::kFileGone};
    if (!std::filesystem::is_directory(folder, ec))
        return {ProblemCode::NotRegular, msg::kCardNotAFile};
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return {ProblemCode::CannotOpen, ec.message()};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return {ProblemCode::ReadFailed, ec.message()};
        const std::filesystem::path file = folder / it->path().filename();
        std::error_code kind;
        if (namedAsTiff(file) && std::filesystem::is_regular_file(file, kind))
            files.push_back(file);
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return nameBytes(a) < nameBytes(b); });
    for (const std::filesystem::path& file : files) {
        CardFile card;
        if (Problem problem = readCard(file, card))
            listing.refused.push_back({file, std::move(problem)});
        else
            listing.cards.push_back(std::move(card));
    }
    return {};
}

std::vector<std::vector<std::size_t>> sharedSettings(const std::vector<CardFile>& cards) {
    auto key = [](const CardFile& c) {
        return std::tie(c.width, c.height, c.tags.make, c.tags.model, c.tags.lensModel, c.tags.focalLength,
                        c.tags.fNumber);
    };
    std::vector<std::vector<std::size_t>> groups;
    std::vector<bool> grouped(cards.size(), false);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (grouped[i])
            continue;
        std::vector<std::size_t> group{i};
        for (std::size_t j = i + 1; j < cards.size(); ++j)
            if (!grouped[j] && key(cards[j]) == key(cards[i])) {
                group.push_back(j);
                grouped[j] = true;
            }
        if (group.size() > 1)
            groups.push_back(std::move(group));
    }
    return groups;
}

CardLibrary::CardLibrary(CardFolder folder, StripRule rule, CardOptions options, CorrectionOf correctionOf,
                         double maxDistance)
    : mFolder(std::move(folder)), mRule(rule), mOptions(std::move(options)),
      mCorrectionOf(std::move(correctionOf)), mMaxDistance(maxDistance), mCards(mFolder.cards.size()) {
    for (const CardFile& card : mFolder.cards)
        mCandidates.push_back({nameBytes(card.file), {card.width, card.height, card.tags}});
}

bool CardLibrary::sameFile(std::size_t index, const TiffFile& opened) const {
    const CardFile& card = mFolder.cards[index];
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(card.file, ec);
    return opened.isOpen() && opened.identity() == card.identity && !ec && size == card.size &&
           modifiedOf(card.file) == card.modified;
}

Problem CardLibrary::cardProblem(std::size_t index) const {
    const std::string name = pathToUtf8(mFolder.cards[index].file);
    const Card& card = mCards[index];
    if (card.state == State::Changed)
        return {ProblemCode::CardChanged, msg::cardChanged(name)};
    return {ProblemCode::CardRefused, msg::cardRefused(name, card.problem.message)};
}

// The card held open, opened (and on its first use analyzed) when it is not.
Problem CardLibrary::open(std::size_t index, TiffFile*& held) {
    for (auto it = mHeld.begin(); it != mHeld.end(); ++it)
        if (it->index == index) {
            mHeld.splice(mHeld.begin(), mHeld, it);
            held = &mHeld.front().file;
            return {};
        }
    Card& card = mCards[index];
    TiffFile file;
    file.fi = mFolder.cards[index].file;
    Problem refusal;
    if (card.state == State::Unread) {
        WhiteCardAnalysis analysis = AnalyzeWhiteCard(file, mRule, {}, mOptions);
        refusal = analysis.refusal;
        if (!refusal)
            card.correction = mCorrectionOf(analysis.report);
    } else {
        refusal = OpenChecked(file, mRule);
    }
    // A card refused as it is now may have been replaced meanwhile: that
    // is said as such.
    const bool same = refusal ? identityOf(file.fi) == mFolder.cards[index].identity &&
                                    modifiedOf(file.fi) == mFolder.cards[index].modified
                              : sameFile(index, file);
    if (!same) {
        card.state = State::Changed;
        return cardProblem(index);
    }
    if (refusal) {
        card.state = State::Refused;
        card.problem = std::move(refusal);
        return cardProblem(index);
    }
    card.state = State::Ready;
    if (mHeld.size() == kMostOpen)
        mHeld.pop_back();
    mHeld.push_front({index, std::move(file)});
    held = &mHeld.front().file;
    return {};
}

Problem CardLibrary::lend(TiffFile& subject, Lease& lease) {
    const ShotSetting setting{subject.ImageWidth, subject.ImageHeight, subject.shotTags()};
    const CardChoice choice = chooseCard(setting, mCandidates, mMaxDistance);
    if (!choice.chosen) {
        if (!choice.nearest)
            return {ProblemCode::NoCard, msg::kNoCardAtAll};
        const CardFile& nearest = mFolder.cards[*choice.nearest];
        std::string cardValue, subjectValue;
        const char* why = "distance";
        switch (choice.why) {
        case PassedOver::Size:
            why = "size";
            cardValue = sizeText(nearest.width, nearest.height);
            subjectValue = sizeText(setting.width, setting.height);
            break;
        case PassedOver::Make:
            why = "make";
            cardValue = shown(nearest.tags.make);
            subjectValue = shown(setting.tags.make);
            break;
        case PassedOver::Model:
            why = "model";
            cardValue = shown(nearest.tags.model);
            subjectValue = shown(setting.tags.model);
            break;
        case PassedOver::Lens:
            why = "lens";
            cardValue = shown(nearest.tags.lensModel);
            subjectValue = shown(setting.tags.lensModel);
            break;
        case PassedOver::None:
        case PassedOver::Distance:
            break;
        }
        return {ProblemCode::NoCard, msg::noCard(mMaxDistance, pathToUtf8(nearest.file),
                                                 choice.nearestDistance, why, cardValue, subjectValue)};
    }
    lease.index = *choice.chosen;
    lease.distance = choice.distance;
    const std::lock_guard<std::mutex> hold(mLock);
    if (mCards[lease.index].state == State::Refused || mCards[lease.index].state == State::Changed)
        return cardProblem(lease.index);
    TiffFile* held = nullptr;
    if (Problem problem = open(lease.index, held))
        return problem;
    try {
        lease.card = held->share();
    } catch (const IoError& e) {
        return problemOf(e);
    }
    lease.correction = mCards[lease.index].correction;
    return {};
}

} // namespace korvane
