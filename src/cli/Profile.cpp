// The options of a correction in light, which analyze and equalize share.

#include "Commands.h"

#include "base/Messages.h"
#include "tiff/BinaryStream.h"
#include "tiff/IoError.h"
#include "tiff/Paths.h"

#include <filesystem>

namespace korvane::cli {

namespace {
// Profiles are a few kilobytes, a large one with its LUTs a few megabytes: a
// file past this is no profile, and is not read into memory.
constexpr std::uint64_t kMostProfileBytes = 64u << 20;
} // namespace

void addLightOptions(CLI::App& command, LightOptions& options, const char* linearHelp) {
    CLI::Option* linear = once(command.add_flag("--linear", options.linear, linearHelp));
    once(command
             .add_option("--profile", options.profile,
                         "With --linear: the ICC profile to assume for files that embed none (an embedded "
                         "profile always wins)")
             ->option_text("FILE.icc")
             ->needs(linear));
}

Problem assumedProfile(const LightOptions& options, std::shared_ptr<const ProfileCurves>& assumed) {
    assumed.reset();
    if (options.profile.empty())
        return {};
    std::vector<std::uint8_t> bytes;
    std::error_code ec;
    const std::filesystem::path file = utf8ToPath(options.profile);
    if (!std::filesystem::exists(file, ec))
        return {ProblemCode::NotFound, msg::kFileGone};
    // A folder is told as such before it is opened: Windows refuses to open one at all.
    if (!std::filesystem::is_regular_file(file, ec))
        return {ProblemCode::NotRegular, msg::kNotRegular};
    try {
        BinaryStream stream(file, BinaryStream::Mode::Read);
        if (!stream.isRegularFile())
            return {ProblemCode::NotRegular, msg::kNotRegular};
        if (stream.size() > kMostProfileBytes)
            return {ProblemCode::ProfileUnsupported,
                    msg::profileUnsupported("it is larger than any profile")};
        bytes.resize(std::size_t(stream.size()));
        stream.readExact(bytes);
    } catch (const IoError& e) {
        return problemOf(e, ProblemCode::CannotOpen, msg::kCannotOpen);
    }
    Problem problem;
    std::optional<ProfileCurves> curves = parseProfileCurves(bytes, problem);
    if (!curves)
        return problem;
    assumed = std::make_shared<const ProfileCurves>(std::move(*curves));
    return {};
}

} // namespace korvane::cli
