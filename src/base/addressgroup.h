#pragma once
// Peers counted together: one IPv4 address, or one IPv6 /64 (the block that one subscriber or
// one phone is given, and from which it can take any number of addresses).

#include <string>
#include <string_view>

namespace orv {

// The address a peer is counted by: an IPv6 address by its /64 ("2001:db8:0:1::/64"), since
// one device may be given a whole /64; an IPv4 address (also one mapped into IPv6) as it is.
// Anything else (a text that is no address) comes back unchanged.
std::string addressGroup(std::string_view ip);

}  // namespace orv
