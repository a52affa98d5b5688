#pragma once
// JSON texts as the program writes and reads them.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Compact text, object members in ascending key order, no line break at the end. "<", ">" and
// "&" inside texts are written as \u003c, \u003e and \u0026; invalid UTF-8 becomes U+FFFD.
// Floating numbers take their shortest round-trip form, whole ones without a fraction (12),
// in exponent form below 1e-6 and from 1e21 on (1e+21, 1e-7). Gives "" when the value cannot
// be encoded (a NaN or infinity, binary data).
std::string toJsonText(const nlohmann::json& value);

// Arrays and objects nested deeper than this are malformed input: every text from outside
// (forms, headers, WebSocket messages, relay frames, cloud replies) is read by
// parseJsonObject, so no later walk over a parsed value goes deeper than this either.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The JSON object that the text holds, with every number as a floating number; an empty
// object for anything else (invalid JSON, another kind of value, a number out of range,
// nesting deeper than kMaxJsonDepth). The parse holds its open levels in a vector of its
// own, so no input deepens the call stack.
nlohmann::json parseJsonObject(std::string_view text);

// A JSON number as a whole number for ids, times and levels: truncated toward zero, and held
// to the 64-bit range (a number beyond it becomes the nearest end, so it matches no row).
std::int64_t truncateToInt64(double value);
// The same, rounding to the nearest whole number with halves going to the even neighbour.
std::int64_t roundHalfEvenToInt64(double value);

}  // namespace orv
