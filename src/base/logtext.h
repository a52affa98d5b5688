#pragma once
// Text from outside (a phone, a relay node, the cloud service) as it may stand in a log line,
// and the address by which a peer is counted.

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

// The address a peer is counted by: an IPv6 address by its /64 ("2001:db8:0:1::/64"), since
// one device may be given a whole /64; an IPv4 address (also one mapped into IPv6) as it is.
// Anything else (a text that is no address) comes back unchanged.
std::string addressGroup(std::string_view ip);

}  // namespace orv
