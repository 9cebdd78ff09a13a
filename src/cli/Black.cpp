// The options of a black taken away (analyze, equalize and check) and of a
// largest gain (equalize and check).

#include "Commands.h"
#include "Reporter.h"

#include "base/Messages.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"
#include "tiff/StripRule.h"

#include <cctype>
#include <filesystem>

namespace korvane::cli {

namespace {

// A help text as it stands alone, or after check's "With --white: ", as the
// other options that need a card read there.
std::string helpText(const CLI::Option* needs, std::string text) {
    if (needs)
        return "With " + needs->get_name() + ": " + text;
    text.front() = char(std::toupper(static_cast<unsigned char>(text.front())));
    return text;
}

} // namespace

void addBlackOptions(CLI::App& command, BlackOptions& options, bool gain, CLI::Option* needs) {
    // The commands that correct take a largest gain; analyze, which corrects
    // nothing, reports the card after the black instead.
    const bool corrects = gain;
    CLI::Option* black = once(
        command
            .add_option_function<std::uint32_t>(
                "--black", [&options](std::uint32_t level) { options.level = level; },
                helpText(needs, corrects ? "take this black level, in the files' own codes, away from every "
                                           "sample of the card and of each image before the correction, and "
                                           "add it back after: a sensor's offset or the lights' flare. 0 to "
                                           "65535 (255 for an 8-bit card), default none"
                                         : "also report the card's figures once this black level, in its own "
                                           "codes, is taken away from every sample, as equalize --black "
                                           "corrects with them. 0 to 65535 (255 for an 8-bit card), default "
                                           "none"))
            ->option_text("LEVEL")
            ->check(wholeNumber(0, 65535)));
    CLI::Option* dark =
        once(command
                 .add_option(
                     "--dark", options.dark,
                     helpText(needs, corrects ? "take the black of each pixel and channel from this dark "
                                                "frame (the lens capped, the same exposure), RGB or "
                                                "greyscale, of the card's size and depth, in place of "
                                                "--black"
                                              : "also report the card's figures once the black of each "
                                                "pixel and channel is taken from this dark frame (the lens "
                                                "capped, the same exposure), RGB or greyscale, of the card's "
                                                "size and depth, as equalize --dark corrects with them; in "
                                                "place of --black"))
                 ->option_text("DARK.tif")
                 ->excludes(black));
    if (needs) {
        black->needs(needs);
        dark->needs(needs);
    }
    if (!gain)
        return;
    CLI::Option* most = once(addGain(
                                 command, "--max-gain", [&options](double g) { options.maxGain = g; },
                                 helpText(needs, "lift no sample by more than GAIN; where the card asks for "
                                                 "more (a corner near black), the sample is lifted by GAIN "
                                                 "and stays darker, and the report says how many. 1 or "
                                                 "more, default none"))
                                 ->option_text("GAIN"));
    if (needs)
        most->needs(needs);
}

Problem blackOf(const BlackOptions& options, std::shared_ptr<const BlackLevel>& black) {
    black.reset();
    if (options.level) {
        black = std::make_shared<const BlackLevel>(BlackLevel{*options.level, {}});
        return {};
    }
    if (options.dark.empty())
        return {};
    auto dark = std::make_shared<TiffFile>();
    dark->fi = utf8ToPath(options.dark);
    std::error_code ec;
    if (!std::filesystem::exists(dark->fi, ec))
        return {ProblemCode::NotFound, msg::kFileGone};
    if (!std::filesystem::is_regular_file(dark->fi, ec))
        return {ProblemCode::NotRegular, msg::kNotRegular};
    if (Problem problem = OpenChecked(*dark, StripRule::Strips)) {
        // A frame of other pixels than RGB or greyscale, with or without
        // alpha (a palette, another depth or count of samples), cannot give
        // an image its black.
        if (problem.code == ProblemCode::NotRgb || problem.code == ProblemCode::Layout)
            problem.code = ProblemCode::DarkMismatch;
        return problem;
    }
    black = std::make_shared<const BlackLevel>(BlackLevel{0, std::move(dark)});
    return {};
}

bool cardInputs(const LightOptions& light, const BlackOptions& black, CardOptions& card, Reporter& reporter) {
    if (Problem problem = assumedProfile(light, card.assumed)) {
        reporter.fileError(light.profile, problem);
        return false;
    }
    if (Problem problem = blackOf(black, card.black)) {
        reporter.fileError(black.dark, problem);
        return false;
    }
    return true;
}

std::string blackUsageProblem(const BlackOptions& options, const std::string& card,
                              const std::vector<std::string>& images) {
    if (!options.level)
        return {};
    std::optional<std::int64_t> cardBits;
    const auto depthOf = [](const std::string& name) -> std::optional<std::int64_t> {
        TiffFile image;
        image.fi = utf8ToPath(name);
        try {
            if (image.OpenHeader())
                return std::nullopt;
        } catch (const IoError&) {
            return std::nullopt;
        }
        return image.BitsPerSample;
    };
    if (!card.empty()) {
        cardBits = depthOf(card);
        const std::uint32_t top = cardBits == 8 ? 255u : 65535u;
        if (cardBits && *options.level > top)
            return msg::blackAboveTop(*options.level, top);
    }
    for (const std::string& name : images) {
        const std::optional<std::int64_t> bits = depthOf(name);
        if (!bits)
            continue;
        // Without a card named, the first subject's depth is the one all must share.
        if (!cardBits)
            cardBits = bits;
        if (*bits != *cardBits)
            return msg::blackDepths(*cardBits, printable(name), *bits);
    }
    return {};
}

} // namespace korvane::cli
