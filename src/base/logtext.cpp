#include "base/logtext.h"

#include <algorithm>
#include <cstdint>

namespace orv {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t sequenceLength(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong form
        if (b0 == 0xED) hi = 0x9F;  // no surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (!continuation(static_cast<unsigned char>(s[i]))) return 0;
    return n;
}

bool isControl(std::string_view seq) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 1) return b0 < 0x20 || b0 == 0x7F;
    if (seq.size() == 2) return b0 == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;  // C1
    // U+2028 and U+2029 break lines in some viewers.
    return seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9";
}

}  // namespace

std::string logText(std::string_view outside, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(outside.size(), maxBytes) + 32);
    std::size_t at = 0;
    while (at < outside.size()) {
        const std::string_view rest = outside.substr(at);
        std::size_t n = sequenceLength(rest);
        const bool replaced = n == 0 || isControl(rest.substr(0, n));
        if (n == 0) n = 1;  // a stray byte goes as one '?'
        const std::size_t produced = replaced ? 1 : n;
        if (out.size() + produced > maxBytes) break;
        if (replaced)
            out += '?';
        else
            out.append(rest.substr(0, n));
        at += n;
    }
    if (at < outside.size()) out += " ...(" + std::to_string(outside.size() - at) + " bytes cut)";
    return out;
}

}  // namespace orv
