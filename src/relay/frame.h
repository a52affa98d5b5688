#pragma once
// Relay frames: a 4-byte big-endian length that counts itself, then one JSON object.

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::relay {

// Frames outside 4 bytes .. 16 MiB cannot come from a sane node; they end the session.
inline constexpr std::uint32_t kMinFrame = 4;
inline constexpr std::uint32_t kMaxFrame = 16u << 20;

std::string IntToBytes(std::int64_t value, int width);
std::uint64_t bytesToIntU(std::string_view bytes);
std::string buildMessage(std::string_view payload);

}  // namespace orv::relay
