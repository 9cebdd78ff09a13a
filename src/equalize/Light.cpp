#include "Light.h"

#include "base/Messages.h"

#include <algorithm>
#include <cmath>

namespace korvane {

Problem lightOf(const TiffFile& file, const std::shared_ptr<const ProfileCurves>& assumed, FileLight& light) {
    const std::vector<std::uint8_t> embedded = file.iccProfile();
    ProfileCurves parsed;
    const ProfileCurves* curves = assumed.get();
    // A profile the file points to but does not hold is no profile to assume another for.
    if (embedded.empty() && file.hasIccProfile())
        return {ProblemCode::ProfileUnsupported, msg::profileUnsupported("it lies outside the file")};
    if (!embedded.empty()) {
        Problem problem;
        std::optional<ProfileCurves> own = parseProfileCurves(embedded, problem);
        if (!own)
            return problem;
        parsed = std::move(*own);
        curves = &parsed;
    }
    if (!curves)
        return {ProblemCode::NoProfile, msg::kNoProfile};
    // A grey image's light is its profile's one curve; an RGB image's three.
    if (file.Grey && !curves->grey)
        return {ProblemCode::ProfileUnsupported, msg::profileUnsupported(msg::kRgbProfileOnGrey)};
    if (!file.Grey && curves->grey)
        return {ProblemCode::ProfileUnsupported, msg::profileUnsupported(msg::kGreyProfileOnRgb)};
    const auto top = std::uint32_t(file.sixteenBit() ? 65535 : 255);
    static constexpr const char* kNames[] = {"rTRC", "gTRC", "bTRC"};
    light = {};
    light.description = curves->description;
    light.grey = curves->grey;
    for (std::size_t c = 0; c < 3; ++c) {
        light.kinds[c] = curves->rgb[c].describe();
        // Channels of one curve share its tables, which then stay in the
        // processor's cache.
        const std::size_t same = std::size_t(
            std::find(curves->rgb.begin(), curves->rgb.begin() + std::ptrdiff_t(c), curves->rgb[c]) -
            curves->rgb.begin());
        if (same < c) {
            light.tables[c] = light.tables[same];
            light.fixed[c] = light.fixed[same];
            continue;
        }
        auto table = std::make_shared<LightTable>(curves->rgb[c], top);
        if (const std::optional<std::uint32_t> fall = table->firstFall())
            return {ProblemCode::ProfileUnsupported,
                    msg::curveFalls(curves->grey ? "kTRC" : kNames[c], *fall)};
        auto fixed = std::make_shared<std::vector<std::int64_t>>(std::size_t(top) + 1);
        for (std::uint32_t v = 0; v <= top; ++v)
            (*fixed)[v] = std::llround(table->light(v) * kLightScale);
        light.tables[c] = std::move(table);
        light.fixed[c] = std::move(fixed);
    }
    return {};
}

} // namespace korvane
