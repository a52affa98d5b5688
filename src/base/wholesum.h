#pragma once
// Sums of sizes and lengths that peers declare. They must never fail or overflow (in SQL an
// overflow fails the statement, in C++ it is undefined), so they stop at the 64-bit bounds.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orv {

inline std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A floating sum as SQLite's TOTAL() gives it, in text, as a whole number: exact below 2^53,
// stopped at the 64-bit bounds beyond. None when it is no number or has a fraction.
inline std::optional<std::int64_t> wholeFromTotal(std::string_view text) {
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(d) || d != std::trunc(d))
        return std::nullopt;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace orv
