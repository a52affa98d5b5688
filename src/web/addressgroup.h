#pragma once
// Peers counted together: one IPv4 address, or one IPv6 /64 (the block that one subscriber or
// one phone is given, and from which it can take any number of addresses).

#include <string>
#include <string_view>

namespace orv::web {

// The group of a peer's address as text: an IPv4 address (also one mapped into IPv6) as it
// is, an IPv6 address as its /64 prefix ("2001:db8:1:2::/64"); anything that is no address
// stays as it was given.
std::string addressGroup(std::string_view ip);

}  // namespace orv::web
