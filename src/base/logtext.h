#pragma once
// Text from outside (a phone, a relay node, the cloud service) as it may stand in a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::size_t kLogTextBytes = 256;

// At most maxBytes of the text, cut at a character's boundary and followed by
// " ...(N bytes cut)" when anything was cut; every control character (C0, DEL, C1, the line
// and paragraph separators) and every byte that is no UTF-8 replaced by '?'. Such a text
// can neither break a line nor move a terminal's cursor, and one peer's text costs a line at
// most maxBytes and the note.
std::string logText(std::string_view outside, std::size_t maxBytes = kLogTextBytes);

}  // namespace orv
