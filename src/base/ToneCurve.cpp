#include "ToneCurve.h"

#include "Messages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvane {

namespace {

// ICC profiles are big-endian throughout.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           b[at + 3];
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] << 8 | b[at + 1]);
}
double s15Fixed16(std::span<const std::uint8_t> b, std::size_t at) {
    return double(std::int32_t(u32(b, at))) / 65536.0;
}
std::string signature(std::uint32_t sig) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((sig >> shift) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}
constexpr std::uint32_t sig(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// Parameters each function type has: g; g a b; g a b c; g a b c d; g a b c d e f.
constexpr int kParameters[] = {1, 3, 4, 5, 7};

struct Tag {
    std::size_t at = 0, size = 0;
};

std::optional<Tag> findTag(std::span<const std::uint8_t> p, std::uint32_t wanted) {
    const std::uint32_t count = u32(p, 128);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::size_t entry = 132 + 12 * std::size_t(k);
        if (u32(p, entry) == wanted)
            return Tag{u32(p, entry + 4), u32(p, entry + 8)};
    }
    return std::nullopt;
}

// A curve tag's bytes, or the text of what is wrong with them.
std::optional<ToneCurve> readCurve(std::span<const std::uint8_t> b, std::string& wrong) {
    ToneCurve curve;
    if (b.size() < 12) {
        wrong = "is shorter than its header";
        return std::nullopt;
    }
    const std::uint32_t type = u32(b, 0);
    if (type == sig("curv")) {
        const std::uint32_t n = u32(b, 8);
        if ((b.size() - 12) / 2 < n) {
            wrong = "holds fewer entries than it lists";
            return std::nullopt;
        }
        if (n == 0) {
            curve.kind = ToneCurve::Kind::Identity;
        } else if (n == 1) {
            curve.kind = ToneCurve::Kind::Gamma;
            curve.gamma = double(u16(b, 12)) / 256.0;
        } else {
            curve.kind = ToneCurve::Kind::Table;
            curve.table.resize(n);
            for (std::uint32_t i = 0; i < n; ++i)
                curve.table[i] = u16(b, 12 + 2 * std::size_t(i));
        }
        return curve;
    }
    if (type == sig("para")) {
        const int function = u16(b, 8);
        if (function > 4) {
            wrong = "is a parametric curve of type " + std::to_string(function) + ", which has no definition";
            return std::nullopt;
        }
        const int parameters = kParameters[function];
        if (b.size() < 12 + 4 * std::size_t(parameters)) {
            wrong = "holds fewer parameters than its type needs";
            return std::nullopt;
        }
        curve.kind = ToneCurve::Kind::Parametric;
        curve.function = function;
        for (int i = 0; i < parameters; ++i)
            curve.params[std::size_t(i)] = s15Fixed16(b, 12 + 4 * std::size_t(i));
        return curve;
    }
    wrong = "is of type '" + signature(type) + "', neither curv nor para";
    return std::nullopt;
}

// The description: a v2 'desc' (ASCII) or a v4 'mluc' (its first record,
// UTF-16 as UTF-8). Empty when there is none or it cannot be read.
std::string readDescription(std::span<const std::uint8_t> p) {
    const std::optional<Tag> tag = findTag(p, sig("desc"));
    if (!tag || tag->at > p.size() || tag->size > p.size() - tag->at || tag->size < 12)
        return {};
    const std::span<const std::uint8_t> b = p.subspan(tag->at, tag->size);
    std::string text;
    if (u32(b, 0) == sig("desc")) {
        const std::uint32_t n = u32(b, 8);
        for (std::size_t i = 12; i < b.size() && i < 12 + std::size_t(n) && b[i] != 0; ++i)
            text += char(b[i]);
        return text;
    }
    if (u32(b, 0) != sig("mluc") || b.size() < 28 || u32(b, 8) == 0)
        return {};
    const std::size_t length = u32(b, 20), offset = u32(b, 24);
    if (offset > b.size() || length > b.size() - offset)
        return {};
    for (std::size_t i = offset; i + 1 < offset + length; i += 2) {
        const unsigned c = unsigned(b[i]) << 8 | b[i + 1];
        if (c == 0)
            break;
        // Characters outside the basic plane are rare in a description: one
        // '?' each half keeps the text readable.
        if (c < 0x80) {
            text += char(c);
        } else if (c < 0x800) {
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c < 0xE000) {
            text += '?';
        } else {
            text += char(0xE0 | (c >> 12));
            text += char(0x80 | ((c >> 6) & 0x3F));
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// Whether y, between the lights a below it and b above it, is at least as
// near a as b, in the arithmetic nearest() decides it in.
bool nearerBelow(double y, double a, double b) noexcept { return y - a <= b - y; }

// The largest y from a up to b (0 <= a < b) that is at least as near a as b.
// The test holds from a and fails at b, and rounding keeps each difference
// in the order of y, so it changes once: a gallop from the midpoint, which
// lies an ulp or so from the answer, then halving, on the bits of y (for
// doubles of one sign, their order).
double tieThreshold(double a, double b) noexcept {
    const auto valueOf = [](std::uint64_t bits) { return std::bit_cast<double>(bits); };
    const auto holds = [&](std::uint64_t bits) { return nearerBelow(valueOf(bits), a, b); };
    std::uint64_t yes = std::bit_cast<std::uint64_t>(a), no = std::bit_cast<std::uint64_t>(b);
    const std::uint64_t middle = std::clamp(std::bit_cast<std::uint64_t>(a + (b - a) / 2), yes, no);
    if (holds(middle)) {
        yes = middle;
        for (std::uint64_t step = 1; step < no - yes; step *= 2) {
            if (!holds(yes + step)) {
                no = yes + step;
                break;
            }
            yes += step;
        }
    } else {
        no = middle;
        for (std::uint64_t step = 1; step < no - yes; step *= 2) {
            if (holds(no - step)) {
                yes = no - step;
                break;
            }
            no -= step;
        }
    }
    while (no - yes > 1) {
        const std::uint64_t half = yes + (no - yes) / 2;
        (holds(half) ? yes : no) = half;
    }
    return valueOf(yes);
}

} // namespace

double ToneCurve::decode(std::uint32_t v, std::uint32_t top) const noexcept {
    const double x = double(v) / double(top);
    double y = x;
    switch (kind) {
    case Kind::Identity:
        break;
    case Kind::Gamma:
        y = std::pow(x, gamma);
        break;
    case Kind::Table: {
        const double last = double(table.size() - 1);
        const double p = x * last;
        const std::size_t i = std::min(std::size_t(std::floor(p)), table.size() - 2);
        const double low = double(table[i]), high = double(table[i + 1]);
        y = (low + (p - double(i)) * (high - low)) / 65535.0;
        break;
    }
    case Kind::Parametric: {
        const double g = params[0], a = params[1], b = params[2], c = params[3], d = params[4], e = params[5],
                     f = params[6];
        const double power = std::pow(std::max(a * x + b, 0.0), g);
        switch (function) {
        case 0:
            y = std::pow(x, g);
            break;
        case 1:
            y = x >= -b / a ? power : 0.0;
            break;
        case 2:
            y = x >= -b / a ? power + c : c;
            break;
        case 3:
            y = x >= d ? power : c * x;
            break;
        default:
            y = x >= d ? power + e : c * x + f;
            break;
        }
        break;
    }
    }
    // NaN (a crafted profile's 0 / 0) counts as no light.
    if (!(y > 0.0))
        return 0.0;
    return y < 1.0 ? y : 1.0;
}

std::string ToneCurve::describe() const {
    switch (kind) {
    case Kind::Identity:
        return "identity";
    case Kind::Gamma: {
        char text[32];
        std::snprintf(text, sizeof text, "gamma %.3f", gamma);
        return text;
    }
    case Kind::Table:
        return "table of " + std::to_string(table.size()) + " entries";
    case Kind::Parametric:
        return "parametric type " + std::to_string(function);
    }
    return {};
}

std::optional<ProfileCurves> parseProfileCurves(std::span<const std::uint8_t> p, Problem& problem) {
    auto refuse = [&](const std::string& what) -> std::optional<ProfileCurves> {
        problem = {ProblemCode::ProfileUnsupported, msg::profileUnsupported(what)};
        return std::nullopt;
    };
    if (p.size() < 132 || u32(p, 36) != sig("acsp"))
        return refuse("it is not an ICC profile");
    const std::uint32_t count = u32(p, 128);
    if (count > (p.size() - 132) / 12)
        return refuse("its tag table runs past its end");
    const bool grey = u32(p, 16) == sig("GRAY");
    if (u32(p, 16) != sig("RGB ") && !grey)
        return refuse("its colour space is '" + signature(u32(p, 16)) + "', not RGB or GRAY");
    ProfileCurves curves;
    curves.grey = grey;
    const std::uint32_t tags[] = {sig("rTRC"), sig("gTRC"), sig("bTRC")};
    for (std::size_t c = 0; c < 3; ++c) {
        // A grey profile's one curve serves the grey read as three channels.
        if (grey && c > 0) {
            curves.rgb[c] = curves.rgb[0];
            continue;
        }
        const std::uint32_t name = grey ? sig("kTRC") : tags[c];
        const std::optional<Tag> tag = findTag(p, name);
        if (!tag)
            return refuse("it has no " + signature(name) + " curve (a profile of LUTs alone has none)");
        if (tag->at > p.size() || tag->size > p.size() - tag->at)
            return refuse("its " + signature(name) + " lies outside it");
        std::string wrong;
        std::optional<ToneCurve> curve = readCurve(p.subspan(tag->at, tag->size), wrong);
        if (!curve)
            return refuse("its " + signature(name) + " " + wrong);
        curves.rgb[c] = std::move(*curve);
    }
    curves.description = readDescription(p);
    return curves;
}

LightTable::LightTable(const ToneCurve& curve, std::uint32_t top)
    : mTop(top), mLight(std::size_t(top) + 1 + kSteps, std::numeric_limits<double>::infinity()) {
    for (std::uint32_t v = 0; v <= top; ++v)
        mLight[v] = curve.decode(v, top);
    const auto end = mLight.begin() + std::ptrdiff_t(top) + 1;
    // Buckets even in the square root of light: tone curves spread their
    // codes about so, and a bucket then holds a code or two at most.
    mFirstAtLeast.resize(kBuckets + 1);
    for (std::uint32_t k = 0; k <= kBuckets; ++k) {
        const double root = double(k) / double(kBuckets);
        const double level = root * root;
        mFirstAtLeast[k] = std::uint32_t(std::lower_bound(mLight.begin(), end, level) - mLight.begin());
    }
    buildThresholds();
}

void LightTable::buildThresholds() {
    if (firstFall())
        return;
    // The nearest code of a y between two lights is the first code of the
    // lower one up to the threshold, and the first of the upper one past it.
    mThreshold.assign(mLight.size(), std::numeric_limits<double>::infinity());
    for (std::uint32_t code = 0; code <= mTop;) {
        std::uint32_t next = code + 1;
        while (next <= mTop && mLight[next] == mLight[code])
            ++next;
        const double threshold =
            next > mTop ? std::numeric_limits<double>::infinity() : tieThreshold(mLight[code], mLight[next]);
        std::fill(mThreshold.begin() + code, mThreshold.begin() + next, threshold);
        code = next;
    }
    const auto end = mThreshold.begin() + std::ptrdiff_t(mTop) + 1;
    mFirstThreshold.resize(kBuckets + 1);
    std::uint32_t most = 1;
    for (std::uint32_t k = 0; k <= kBuckets; ++k) {
        const double root = double(k) / double(kBuckets);
        const double level = root * root;
        mFirstThreshold[k] =
            std::uint32_t(std::lower_bound(mThreshold.begin(), end, level) - mThreshold.begin());
        if (k > 0)
            most = std::max(most, mFirstThreshold[k] - mFirstThreshold[k - 1]);
    }
    mSteps = std::min(most, kSteps);
    mEnough = most <= kSteps;
}

std::optional<std::uint32_t> LightTable::firstFall() const noexcept {
    for (std::uint32_t v = 0; v < mTop; ++v)
        if (mLight[v + 1] < mLight[v])
            return v;
    return std::nullopt;
}

std::uint32_t LightTable::firstOfStretch(std::uint32_t code) const noexcept {
    return std::uint32_t(std::lower_bound(mLight.begin(), mLight.begin() + code, mLight[code]) -
                         mLight.begin());
}

} // namespace korvane
