/*
 * Takes request targets and query strings apart and decodes their percent escapes. Splitting comes
 * before decoding, so an escaped "&" or "=" stays part of its key or value. splitTarget returns
 * views into the caller's text, still escaped, while parseQuery appends decoded copies that
 * findValue scans in order.
 */
#include "web/url.h"

namespace orv::web {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be inside the text: "%41" passes at i = 0 (2 < 3), "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, a "/". Zero bytes and bytes above 127 come through as
            // well.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool parseQuery(std::string_view query, QueryValues& out) {
    bool complete = true;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Without another "&" the pair took everything, and the emptied query ends the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // A ";" used to be a second separator; treating it as one or as data both surprise
        // somebody, so such a pair is refused.
        if (pair.find(';') != std::string_view::npos) {
            complete = false;
            continue;
        }
        // Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty
        // value.
        std::size_t eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto key = unescape(rawKey, true);
        auto value = unescape(rawValue, true);
        if (!key || !value) {
            complete = false;
            continue;
        }
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return complete;
}

std::optional<std::string> findValue(const QueryValues& values, std::string_view key) {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return std::nullopt;
}

std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace orv::web
