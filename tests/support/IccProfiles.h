#pragma once

// ICC profiles built byte by byte for the tests of corrections in light: the
// curv and para tags of tone curves, a v2 text description, and a profile of
// any colour space around such tags, laid out as the format asks. Also the
// curves the tests share: sRGB's parameters, an L* table, a table with a flat
// stretch.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvane::fixtures::icc {

using Bytes = std::vector<std::uint8_t>;

// Profiles are big-endian throughout.
inline void put32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(std::uint8_t(v >> shift));
}
inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
inline void putSig(Bytes& b, const char* s) {
    for (int i = 0; i < 4; ++i)
        b.push_back(std::uint8_t(s[i]));
}

// A curv tag: no entries is the identity, one a u8Fixed8 exponent, more a table.
inline Bytes curv(const std::vector<std::uint16_t>& entries) {
    Bytes b;
    putSig(b, "curv");
    put32(b, 0);
    put32(b, std::uint32_t(entries.size()));
    for (const std::uint16_t e : entries)
        put16(b, e);
    return b;
}

// A para tag of a function type with its parameters, each stored as the
// nearest s15Fixed16 number (fixed() gives the value a reader finds).
inline Bytes para(std::uint16_t function, const std::vector<double>& params) {
    Bytes b;
    putSig(b, "para");
    put32(b, 0);
    put16(b, function);
    put16(b, 0);
    for (const double p : params)
        put32(b, std::uint32_t(std::int32_t(std::lround(p * 65536.0))));
    return b;
}

// A parameter as its s15Fixed16 form holds it.
inline double fixed(double v) { return double(std::lround(v * 65536.0)) / 65536.0; }

inline Bytes textDescription(const std::string& text) {
    Bytes b;
    putSig(b, "desc");
    put32(b, 0);
    put32(b, std::uint32_t(text.size() + 1));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    put32(b, 0); // no Unicode text
    put32(b, 0);
    put16(b, 0); // no ScriptCode text
    b.push_back(0);
    b.resize(b.size() + 67, 0);
    return b;
}

// A display profile of the given colour space with these tags, each padded
// to four bytes as the format asks.
inline Bytes profile(const std::vector<std::pair<std::string, Bytes>>& tags, const char* space = "RGB ") {
    Bytes header(128, 0);
    auto set = [&](std::size_t at, const char* s) {
        std::copy(s, s + 4, header.begin() + std::ptrdiff_t(at));
    };
    header[8] = 2;
    header[9] = 0x10;
    set(12, "mntr");
    set(16, space);
    set(20, "XYZ ");
    set(36, "acsp");
    Bytes table;
    put32(table, std::uint32_t(tags.size()));
    Bytes data;
    const std::size_t first = 128 + 4 + 12 * tags.size();
    for (const auto& [name, bytes] : tags) {
        putSig(table, name.c_str());
        put32(table, std::uint32_t(first + data.size()));
        put32(table, std::uint32_t(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.resize((data.size() + 3) / 4 * 4, 0);
    }
    Bytes all = header;
    all.insert(all.end(), table.begin(), table.end());
    all.insert(all.end(), data.begin(), data.end());
    const auto size = std::uint32_t(all.size());
    for (int i = 0; i < 4; ++i)
        all[std::size_t(i)] = std::uint8_t(size >> (24 - 8 * i));
    return all;
}

// An RGB profile whose three channels have their own curves.
inline Bytes rgbProfile(const Bytes& red, const Bytes& green, const Bytes& blue,
                        const std::string& description = "Test profile") {
    return profile({{"desc", textDescription(description)}, {"rTRC", red}, {"gTRC", green}, {"bTRC", blue}});
}

// An RGB profile with one curve for all three channels.
inline Bytes rgbProfile(const Bytes& curve, const std::string& description = "Test profile") {
    return rgbProfile(curve, curve, curve, description);
}

// The L* curve as a 4096-entry table, as eciRGB v2 stores it.
inline std::vector<std::uint16_t> lStarTable() {
    std::vector<std::uint16_t> t(4096);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double l = 100.0 * double(i) / 4095.0;
        const double y = l > 8.0 ? std::pow((l + 16.0) / 116.0, 3.0) : l / 903.2962962;
        t[i] = std::uint16_t(std::lround(y * 65535.0));
    }
    return t;
}

// A table that stays level over two of its six steps.
inline std::vector<std::uint16_t> flatStretchTable() { return {0, 9000, 30000, 30000, 30000, 52000, 65535}; }

// sRGB as a parametric curve of type 3: g, a, b, c, d.
inline const std::vector<double> kSrgb = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};

} // namespace korvane::fixtures::icc
