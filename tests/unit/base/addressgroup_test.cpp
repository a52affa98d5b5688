#include "base/addressgroup.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(AddressGroup, IPv6ByItsSlash64AndIPv4AsItIs) {
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"fe80::1", "fe80::/64"},
        {"::1", "::/64"},
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"192.168.1.20", "192.168.1.20"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(addressGroup(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orv
