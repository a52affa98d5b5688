#include "web/connections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

namespace orv::web {
namespace {

TEST(ConnectionCaps, FollowTheDescriptorLimit) {
    struct Case {
        std::uint64_t limit;
        std::size_t total;
        std::size_t newcomers;
        std::size_t anonymous;
        std::size_t perAddress;
        std::size_t perAddressAll;
    };
    const Case cases[] = {
        {1024, 512, 32, 512, 256, 256},
        {256, 128, 8, 128, 64, 64},
        // 10,000 idle long connections fit.
        {20000, 13162, 822, kMaxAnonymous, kMaxConnectionsPerAddress, 6581},
        {65536, kMaxConnections, 1024, kMaxAnonymous, kMaxConnectionsPerAddress, 8192},
        {std::numeric_limits<std::uint64_t>::max(), kMaxConnections, 1024, kMaxAnonymous, kMaxConnectionsPerAddress,
         8192},
    };
    for (const Case& c : cases) {
        const ConnectionCaps caps = connectionCaps(c.limit);
        EXPECT_EQ(caps.total, c.total) << c.limit;
        EXPECT_EQ(caps.newcomers, c.newcomers) << c.limit;
        EXPECT_EQ(caps.anonymous, c.anonymous) << c.limit;
        EXPECT_EQ(caps.perAddress, c.perAddress) << c.limit;
        EXPECT_EQ(caps.perAddressAll, c.perAddressAll) << c.limit;
    }
}

// A table whose closers record which connection they end.
// A table whose closers record which connection they end, on a clock of the test's own.
struct Table {
    explicit Table(ConnectionCaps caps) : table(caps, "127.0.0.1") {}
    ConnectionTable::Id admit(const std::string& address) {
        now += gap;
        const std::size_t index = names.size();
        names.push_back(address + "#" + std::to_string(index));
        auto admission = table.admit(address, [this, index] { closed.push_back(names[index]); },
                                     Progress::Connected, now);
        for (auto& close : admission.evicted) close();
        waited = admission.wait;
        return admission.id;
    }
    void step(ConnectionTable::Id id, Progress progress) { table.progress(id, progress, now); }
    void pass(std::chrono::milliseconds ms) { now += ms; }
    ConnectionTable table;
    AdmissionClock::time_point now = AdmissionClock::now();
    std::vector<std::string> names;
    std::vector<std::string> closed;
    bool waited = false;
    // Between two admissions: by default, long enough for the earlier one to count as silent.
    std::chrono::milliseconds gap{300};
};

// The per-address cap counts connections that never logged in only.
TEST(ConnectionTable, AtTheAddressCapTheOldestThatNeverLoggedInMakesRoom) {
    Table t({.total = 10, .perAddress = 3});
    const auto a0 = t.admit("10.0.0.2");
    t.admit("10.0.0.3");
    t.admit("10.0.0.2");
    t.admit("10.0.0.2");
    t.table.loggedIn(a0);
    EXPECT_TRUE(t.closed.empty());
    EXPECT_NE(t.admit("10.0.0.2"), 0u);  // the phone's a0 does not count
    EXPECT_TRUE(t.closed.empty());
    EXPECT_NE(t.admit("10.0.0.2"), 0u);  // the oldest stranger goes
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.2#2"}));
    EXPECT_EQ(t.table.size(), 5u);
}

TEST(ConnectionTable, RefusesANewOneWhenAllInTheWayAreLoggedIn) {
    Table t({.total = 3, .perAddress = 2, .perAddressAll = 2});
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
    Table t({.total = 5, .anonymous = 2, .perAddress = 5});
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

using namespace std::chrono_literals;

TEST(Admission, WhoMakesRoomForANewcomer) {
    const auto now = AdmissionClock::now();
    struct Case {
        Progress progress;
        std::chrono::milliseconds sinceStep;
        std::size_t share;          // the victim's address
        std::size_t newcomerShare;  // before the newcomer
        bool yields;
    };
    const Case cases[] = {
        {Progress::Refused, 0ms, 1, 5, true},         // got the login failure
        {Progress::Connected, 500ms, 1, 0, true},     // no byte yet
        {Progress::Connected, 500ms, 1, 5, false},    // but its address holds fewer
        {Progress::Connected, 20ms, 1, 0, false},     // its ClientHello may be on its way
        {Progress::Handshaking, 2000ms, 1, 5, true},  // stalled in the handshake
        {Progress::Idle, 2000ms, 1, 5, true},         // TLS done long ago, no request
        {Progress::Handshaking, 200ms, 1, 0, false},  // a phone's pace
        {Progress::Idle, 200ms, 1, 0, false},
        {Progress::Waiting, 5000ms, 1, 0, false},  // waits for us, not for its peer
        {Progress::Requesting, 5000ms, 1, 0, false},
        {Progress::Handshaking, 200ms, 3, 1, true},  // its address holds clearly more
        {Progress::Requesting, 200ms, 3, 0, true},
    };
    for (const Case& c : cases) {
        const Standing victim{c.progress, now - c.sinceStep, c.share};
        const Standing newcomer{Progress::Connected, now, c.newcomerShare + 1};
        EXPECT_EQ(yieldsTo(victim, newcomer, now), c.yields)
            << static_cast<int>(c.progress) << " " << c.sinceStep.count() << " " << c.share;
    }
}

TEST(Admission, TheOrderInWhichConnectionsMakeRoom) {
    const auto now = AdmissionClock::now();
    // First to last.
    const Standing order[] = {
        {Progress::Refused, now, 1},
        {Progress::Idle, now - 3s, 2},  // stalled, of the address with more places
        {Progress::Idle, now - 3s, 1},
        {Progress::Connected, now - 800ms, 1},
        {Progress::Connected, now - 100ms, 1},
        {Progress::Handshaking, now - 100ms, 1},
        {Progress::Requesting, now - 3s, 4},
        {Progress::Requesting, now - 100ms, 1},
    };
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_TRUE(yieldsBefore(order[i], order[i + 1], now)) << i;
        EXPECT_FALSE(yieldsBefore(order[i + 1], order[i], now)) << i;
    }
}

TEST(Admission, AddressKeysGroupIpv6By64) {
    const std::pair<std::string, std::string> cases[] = {
        {"10.0.0.2", "10.0.0.2"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"fe80::1", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [ip, key] : cases) EXPECT_EQ(addressKey(ip), key) << ip;
}

// A flood of bare connects from many addresses, at a table of strangers only: a phone's new
// connection that makes its steps at a 0.2-s round trip stays until it passes its login.
TEST(ConnectionTable, APhonesNewConnectionOutlastsAFloodFromManyAddresses) {
    Table t({.total = 64, .newcomers = 4, .anonymous = 64, .perAddress = 32});
    t.gap = 0ms;
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) {
            t.admit("10.0.1." + std::to_string(i % 20));
            t.pass(1ms);
        }
    };
    flood(200);
    const auto phone = t.admit("10.0.9.9");
    ASSERT_NE(phone, 0u);
    flood(5);
    t.step(phone, Progress::Waiting);
    t.step(phone, Progress::Handshaking);
    flood(200);
    t.step(phone, Progress::Idle);
    flood(200);
    t.step(phone, Progress::Requesting);
    flood(400);
    t.table.loggedIn(phone);
    EXPECT_EQ(std::count(t.closed.begin(), t.closed.end(), "10.0.9.9#200"), 0);
}

// Among strangers, the ones that got the login failure go first, then those that made no
// step within the grace, then those with no byte.
TEST(ConnectionTable, ConnectionsMakeRoomByProgressNotByAge) {
    Table t({.total = 4, .anonymous = 4, .perAddress = 4});
    t.gap = 0ms;
    const auto refused = t.admit("10.0.0.2");
    const auto stalled = t.admit("10.0.0.3");
    const auto silent = t.admit("10.0.0.4");
    const auto handshaking = t.admit("10.0.0.5");
    t.step(refused, Progress::Idle);
    t.table.loginFailed(refused);
    t.step(stalled, Progress::Idle);
    t.pass(1500ms);
    t.step(silent, Progress::Connected);  // within the grace again
    t.step(handshaking, Progress::Handshaking);
    t.step(refused, Progress::Requesting);  // a failed login stays on the connection
    t.pass(300ms);
    for (int i = 0; i < 3; ++i) t.step(t.admit("10.0.0.1" + std::to_string(i)), Progress::Waiting);
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.2#0", "10.0.0.3#1", "10.0.0.4#2"}));
    // Handshakes at a phone's pace stay; a newcomer of an address as small is refused.
    EXPECT_EQ(t.admit("10.0.0.20"), 0u);
    EXPECT_FALSE(t.waited);
    EXPECT_EQ(t.closed.size(), 3u);
}

// All places but one held by phones, and a trickle of bare connects: a new phone takes the
// place and keeps it against the next ones; once phones hold every place, the next one waits
// instead of being closed.
TEST(ConnectionTable, TheLastPlaceGoesToTheOneThatMakesProgress) {
    Table t({.total = 8, .anonymous = 8, .perAddress = 8});
    for (int i = 0; i < 7; ++i) t.table.loggedIn(t.admit("10.0.0.2"));
    EXPECT_NE(t.admit("10.0.1.1"), 0u);
    const auto phone = t.admit("10.0.9.9");  // the bare connect before it goes
    ASSERT_NE(phone, 0u);
    t.step(phone, Progress::Waiting);
    for (int i = 0; i < 20; ++i) {
        t.pass(10ms);
        EXPECT_EQ(t.admit("10.0.1." + std::to_string(i)), 0u);
    }
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.1.1#7"}));
    t.table.loggedIn(phone);
    EXPECT_TRUE(t.table.full());
    EXPECT_EQ(t.admit("10.0.1.1"), 0u);
    EXPECT_TRUE(t.waited);
}

// While phones hold no more than the total less the newcomers' floor, strangers find the
// floor's places.
TEST(ConnectionTable, NewcomersKeepAFloorOfPlaces) {
    Table t({.total = 10, .newcomers = 3, .anonymous = 10, .perAddress = 10});
    for (int i = 0; i < 7; ++i) t.table.loggedIn(t.admit("10.0.0.2"));
    for (int i = 0; i < 3; ++i) EXPECT_NE(t.admit("10.0.1." + std::to_string(i)), 0u);
    EXPECT_TRUE(t.closed.empty());
    EXPECT_FALSE(t.table.full());
}

// Phones behind one address may use half the total; the per-address cap bounds strangers.
TEST(ConnectionTable, PhonesBehindOneAddressUseHalfTheTotal) {
    Table t({.total = 40, .anonymous = 40, .perAddress = 4, .perAddressAll = 20});
    for (int i = 0; i < 20; ++i) {
        const auto id = t.admit("10.0.0.2");
        ASSERT_NE(id, 0u) << i;
        t.table.loggedIn(id);
    }
    EXPECT_EQ(t.admit("10.0.0.2"), 0u);  // half the total
    for (int i = 0; i < 4; ++i) EXPECT_NE(t.admit("10.0.0.3"), 0u);
    t.admit("10.0.0.3");  // the oldest stranger of that address makes room
    EXPECT_EQ(t.closed, (std::vector<std::string>{"10.0.0.3#21"}));
}

// One /64 is one address for the caps.
TEST(ConnectionTable, AnIpv6PrefixMeetsOneAddressCap) {
    Table t({.total = 10, .anonymous = 10, .perAddress = 2});
    t.admit("2001:db8::1");
    t.admit("2001:db8::2");
    t.admit("2001:db8::3");
    EXPECT_EQ(t.closed, (std::vector<std::string>{"2001:db8::1#0"}));
}

}  // namespace
}  // namespace orv::web
