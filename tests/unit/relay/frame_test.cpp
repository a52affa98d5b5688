/*
 * Pins down the relay's wire format, a four-byte big-endian length in front of each message, and
 * the splitting of host and port texts.
 */
#include "relay/frame.h"

#include <gtest/gtest.h>

#include "relay/tunnel.h"

namespace orv::relay {
namespace {

// Ten bytes of text give a length of 14, which is 0x0e; an empty message still counts 4.
TEST(Frame, LengthCountsItsOwnFourBytes) {
    EXPECT_EQ(buildMessage(""), std::string("\0\0\0\x04", 4));
    const std::string ten = buildMessage("0123456789");
    EXPECT_EQ(ten.size(), 14u);
    EXPECT_EQ(ten.substr(0, 4), std::string("\0\0\0\x0e", 4));
    EXPECT_EQ(buildMessage(R"({"a":1})"), std::string("\0\0\0\x0b", 4) + R"({"a":1})");
    EXPECT_EQ(bytesToIntU(std::string("\0\0\x20\0", 4)), 8192u);
    EXPECT_EQ(bytesToIntU("\xff\xff\xff\xff"), 4294967295u);
    EXPECT_EQ(IntToBytes(0x01020304, 4), "\x01\x02\x03\x04");
}

TEST(HostPort, LastColonSplitsAndBracketsGo) {
    std::string h, p;
    ASSERT_TRUE(splitHostPort("127.0.0.1:4430", h, p));
    EXPECT_EQ(h, "127.0.0.1");
    EXPECT_EQ(p, "4430");
    ASSERT_TRUE(splitHostPort("[::1]:8001", h, p));
    EXPECT_EQ(h, "::1");
    EXPECT_FALSE(splitHostPort("nohost", h, p));
    // An empty port is refused, just like a missing colon.
    EXPECT_FALSE(splitHostPort("host:", h, p));
}

}  // namespace
}  // namespace orv::relay
