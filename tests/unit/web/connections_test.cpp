#include "web/connections.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orv::web {
namespace {

TEST(ConnectionCaps, FollowTheDescriptorLimit) {
    struct Case {
        std::uint64_t limit;
        std::size_t total;
        std::size_t perAddress;
        std::size_t anonymous;
    };
    const Case cases[] = {
        {1024, 256, 128, 256},
        {256, 64, 32, 64},
        {20000, 6581, kMaxConnectionsPerAddress, kMaxAnonymous},
        {std::numeric_limits<std::uint64_t>::max(), kMaxConnections, kMaxConnectionsPerAddress, kMaxAnonymous},
    };
    for (const Case& c : cases) {
        const ConnectionCaps caps = connectionCaps(c.limit);
        EXPECT_EQ(caps.total, c.total) << c.limit;
        EXPECT_EQ(caps.perAddress, c.perAddress) << c.limit;
        EXPECT_EQ(caps.anonymous, c.anonymous) << c.limit;
    }
}

// A table whose closers record which connection they end.
struct Table {
    explicit Table(ConnectionCaps caps) : table(caps, "127.0.0.1") {}
    ConnectionTable::Id admit(const std::string& address) {
        const std::size_t index = names.size();
        names.push_back(address + "#" + std::to_string(index));
        auto admission = table.admit(address, [this, index] { closed.push_back(names[index]); });
        for (auto& close : admission.evicted) close();
        return admission.id;
    }
    ConnectionTable table;
    std::vector<std::string> names;
    std::vector<std::string> closed;
};

TEST(ConnectionTable, AtTheAddressCapTheOldestThatNeverLoggedInMakesRoom) {
    Table t({.total = 10, .perAddress = 3});
    const auto a0 = t.admit("10.0.0.2");
    t.admit("10.0.0.3");
    t.admit("10.0.0.2");
    t.admit("10.0.0.2");
    t.table.loggedIn(a0);
    EXPECT_TRUE(t.closed.empty());
    EXPECT_NE(t.admit("10.0.0.2"), 0u);  // the phone's a0 stays, the oldest other goes
    EXPECT_NE(t.admit("10.0.0.2"), 0u);
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.2#2", "10.0.0.2#3"}));
    EXPECT_EQ(t.table.size(), 4u);
}

TEST(ConnectionTable, RefusesANewOneWhenAllInTheWayAreLoggedIn) {
    Table t({.total = 3, .perAddress = 2});
    t.table.loggedIn(t.admit("10.0.0.2"));
    t.table.loggedIn(t.admit("10.0.0.2"));
    EXPECT_EQ(t.admit("10.0.0.2"), 0u);  // its address is full of phones
    EXPECT_FALSE(t.table.full());
    t.table.loggedIn(t.admit("10.0.0.3"));
    EXPECT_TRUE(t.table.full());
    EXPECT_EQ(t.admit("10.0.0.4"), 0u);
    EXPECT_TRUE(t.closed.empty());
    EXPECT_EQ(t.table.size(), 3u);
}

TEST(ConnectionTable, AtTheTotalCapTheOldestOfAllThatNeverLoggedInMakesRoom) {
    Table t({.total = 3, .perAddress = 3});
    t.table.loggedIn(t.admit("10.0.0.2"));
    t.admit("10.0.0.3");
    t.admit("10.0.0.4");
    EXPECT_NE(t.admit("10.0.0.5"), 0u);
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.3#1"}));
    EXPECT_EQ(t.table.size(), 3u);
}

TEST(ConnectionTable, StrangersHaveACapOfTheirOwnAndPhonesTheRest) {
    Table t({.total = 5, .perAddress = 5, .anonymous = 2});
    t.table.loggedIn(t.admit("10.0.0.2"));
    t.admit("10.0.0.3");
    t.admit("10.0.0.4");
    EXPECT_NE(t.admit("10.0.0.5"), 0u);  // a third stranger: the oldest stranger goes
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.3#1"}));
    t.table.loggedIn(t.admit("10.0.0.2"));  // the stranger before it goes; this one logs in
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.3#1", "10.0.0.4#2"}));
    EXPECT_EQ(t.table.size(), 3u);  // two phones and one stranger
    EXPECT_NE(t.admit("10.0.0.6"), 0u);
    EXPECT_EQ(t.table.size(), 4u);
}

TEST(ConnectionTable, TheTunnelAddressMeetsOnlyTheTotalCap) {
    Table t({.total = 4, .perAddress = 1});
    for (int i = 0; i < 4; ++i) EXPECT_NE(t.admit("127.0.0.1"), 0u);
    EXPECT_TRUE(t.closed.empty());
    EXPECT_NE(t.admit("127.0.0.1"), 0u);
    EXPECT_EQ(t.closed, (std::vector<std::string>{"127.0.0.1#0"}));
}

TEST(ConnectionTable, AnEvictedOrEndedConnectionFreesItsPlaceOnce) {
    Table t({.total = 2, .perAddress = 2});
    const auto a = t.admit("10.0.0.2");
    const auto b = t.admit("10.0.0.2");
    t.admit("10.0.0.2");  // evicts a
    t.table.release(a);   // its session ends later
    t.table.release(b);
    EXPECT_EQ(t.table.size(), 1u);
    t.table.loggedIn(b);  // gone: changes nothing
    EXPECT_NE(t.admit("10.0.0.2"), 0u);
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.2#0"}));
}

}  // namespace
}  // namespace orv::web
