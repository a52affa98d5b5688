#pragma once
// URL decoding and query strings, the way browsers and phone HTTP stacks encode them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::web {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and "+" as a blank when plusIsSpace). nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace);

// Splits "k=v&k2=v2" into decoded pairs in order. A pair with a bad escape or a ";" is
// dropped (the rest are kept); the result tells whether anything was dropped.
bool parseQuery(std::string_view query, QueryValues& out);

// First value of key, or nullopt.
std::optional<std::string> findValue(const QueryValues& values, std::string_view key);

// Splits a request target into its path part and its raw query (without "?").
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

}  // namespace orv::web
