#include "relay/tunnelgate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

namespace orv::relay {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;

const TunnelGate::TimePoint t0 = TunnelGate::TimePoint() + 1000s;

// The local ports whose HTTPS connection passed a login, as the web server reports them.
struct Logins {
    std::set<std::uint16_t> ports;
    LoginCheck check() {
        return [this](std::uint16_t port) { return ports.count(port) > 0; };
    }
};

// Takes places until one is refused, each for a phone's tunnel; returns how many were given.
std::size_t takeAll(TunnelGate& gate, Logins& logins, TunnelGate::TimePoint now, std::vector<TunnelSlot>& held) {
    for (std::size_t n = 0;; ++n) {
        auto a = gate.admit(now);
        if (!a.slot) return n;
        const auto port = static_cast<std::uint16_t>(10000 + held.size());
        EXPECT_TRUE(a.slot->bind(port, [] {}));
        logins.ports.insert(port);
        held.push_back(std::move(a.slot));
    }
}

TEST(TunnelGate, BoundsOpenTunnelsAndTheRateOfNewOnes) {
    const struct {
        const char* name;
        TunnelBounds bounds;
        bool releaseBetween;  // the tunnels close again before the next round
        // Places given at t0, t0 + 250 ms and t0 + 10 s.
        std::size_t atStart, quarterSecondLater, tenSecondsLater;
    } cases[] = {
        // The open bound holds however long one waits, until tunnels close.
        {"open bound", {.maxOpen = 5, .burst = 10, .perSecond = 100}, false, 5, 0, 0},
        // Closed tunnels give their place back, but new ones still come at the rate.
        {"rate", {.maxOpen = 100, .burst = 4, .perSecond = 8}, true, 4, 2, 4},
        {"defaults", {}, false, 64, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logins logins;
        TunnelGate gate(c.bounds, logins.check());
        std::vector<TunnelSlot> held;
        EXPECT_EQ(takeAll(gate, logins, t0, held), c.atStart);
        EXPECT_EQ(gate.open(), c.atStart);
        if (c.releaseBetween) held.clear();
        EXPECT_EQ(takeAll(gate, logins, t0 + 250ms, held), c.quarterSecondLater);
        if (c.releaseBetween) held.clear();
        EXPECT_EQ(takeAll(gate, logins, t0 + 10s, held), c.tenSecondsLater);
        EXPECT_EQ(gate.open(), held.size());
        held.clear();
        EXPECT_EQ(gate.open(), 0u);
    }
}

TEST(TunnelGate, ASlotHeldTwiceCountsOnceAndOutlivesTheGate) {
    TunnelSlot kept;
    Logins logins{{1}};
    {
        TunnelGate gate({.maxOpen = 1, .burst = 5, .perSecond = 1}, logins.check());
        kept = gate.admit(t0).slot;
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->bind(1, [] {}));
        TunnelSlot copy = kept;  // both directions of a tunnel hold it
        EXPECT_FALSE(gate.admit(t0).slot);
        copy.reset();
        EXPECT_FALSE(gate.admit(t0).slot);
        kept.reset();
        EXPECT_TRUE(gate.admit(t0).slot);
        kept = gate.admit(t0).slot;
    }
    kept.reset();  // the gate is gone: nothing to give back to, nothing touched
}

TEST(TunnelGate, RefusalsAreToldOnceAMinuteAndSummedUp) {
    Logins logins{{1}};
    TunnelGate gate({.maxOpen = 1, .burst = 1, .perSecond = 1, .logEvery = 60s}, logins.check());
    TunnelSlot held = gate.admit(t0).slot;
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->bind(1, [] {}));
    EXPECT_THAT(gate.takeSummary(), IsEmpty());

    auto first = gate.admit(t0);
    EXPECT_FALSE(first.slot);
    EXPECT_THAT(first.logLine, HasSubstr("createtunnel refused: 1 tunnels open, at most 1 tunnels at once"));
    for (int i = 0; i < 1000; ++i) {
        auto a = gate.admit(t0 + 59s);
        EXPECT_FALSE(a.slot);
        EXPECT_THAT(a.logLine, IsEmpty());
    }
    auto later = gate.admit(t0 + 60s);
    EXPECT_FALSE(later.slot);
    EXPECT_THAT(later.logLine, HasSubstr("; 1000 more refused since the last such line"));

    gate.admit(t0 + 61s);
    gate.admit(t0 + 62s);
    EXPECT_THAT(gate.takeSummary(), HasSubstr("createtunnel refused 2 more times"));
    EXPECT_THAT(gate.takeSummary(), IsEmpty());
}

TEST(TunnelGate, AtTheBoundAStrangersTunnelMakesRoomLeastActiveFirst) {
    struct Tunnel {
        int opened;              // seconds after t0
        std::optional<int> active;  // when it last moved bytes
        enum { stranger, phone, connecting } who;
    };
    const struct {
        const char* name;
        std::vector<Tunnel> tunnels;
        std::optional<std::size_t> displaced;  // none: the new one is refused
    } cases[] = {
        {"the stranger idle longest", {{0, 5, Tunnel::stranger}, {1, {}, Tunnel::stranger}, {2, {}, Tunnel::phone}}, 1},
        {"the oldest of equally idle ones", {{3, {}, Tunnel::stranger}, {1, {}, Tunnel::stranger}, {2, {}, Tunnel::stranger}}, 1},
        {"never a phone's, however idle", {{0, {}, Tunnel::phone}, {1, {}, Tunnel::phone}, {2, 9, Tunnel::stranger}}, 2},
        {"one still connecting is a stranger's", {{0, {}, Tunnel::phone}, {1, {}, Tunnel::phone}, {5, {}, Tunnel::connecting}}, 2},
        {"all phones': refused", {{0, {}, Tunnel::phone}, {1, {}, Tunnel::phone}, {2, {}, Tunnel::phone}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logins logins;
        TunnelGate gate({.maxOpen = 3, .burst = 10, .perSecond = 1}, logins.check());
        std::vector<TunnelSlot> held;
        std::vector<int> closed(c.tunnels.size(), 0);
        for (std::size_t i = 0; i < c.tunnels.size(); ++i) {
            const Tunnel& t = c.tunnels[i];
            TunnelSlot slot = gate.admit(t0 + std::chrono::seconds(t.opened)).slot;
            ASSERT_TRUE(slot);
            const auto port = static_cast<std::uint16_t>(100 + i);
            if (t.who != Tunnel::connecting) {
                ASSERT_TRUE(slot->bind(port, [&closed, i] { ++closed[i]; }));
            }
            if (t.who == Tunnel::phone) logins.ports.insert(port);
            if (t.active) slot->touch(t0 + std::chrono::seconds(*t.active));
            held.push_back(std::move(slot));
        }
        auto next = gate.admit(t0 + 10s);
        EXPECT_EQ(next.slot != nullptr, c.displaced.has_value());
        EXPECT_EQ(gate.open(), 3u);
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(closed[i], c.displaced == i && c.tunnels[i].who != Tunnel::connecting ? 1 : 0) << "tunnel " << i;
        if (!c.displaced) continue;
        // The displaced tunnel's place is the new one's: its own end gives nothing back, and
        // one still connecting learns that it is to close.
        const std::size_t d = *c.displaced;
        if (c.tunnels[d].who == Tunnel::connecting) {
            EXPECT_FALSE(held[d]->bind(200, [] {}));
        }
        held[d].reset();
        EXPECT_EQ(gate.open(), 3u);
        next.slot.reset();
        EXPECT_EQ(gate.open(), 2u);
    }
}

TEST(TunnelGate, StrangersMakeRoomOnlyAtTheRate) {
    TunnelGate gate({.maxOpen = 2, .burst = 3, .perSecond = 1});
    std::vector<TunnelSlot> held;
    for (int i = 0; i < 3; ++i) {
        auto a = gate.admit(t0);
        ASSERT_TRUE(a.slot) << i;  // two places, then one that takes the first one's
        held.push_back(std::move(a.slot));
    }
    EXPECT_FALSE(gate.admit(t0 + 500ms).slot);
    const auto later = gate.admit(t0 + 1s);
    EXPECT_TRUE(later.slot);
    EXPECT_EQ(gate.open(), 2u);
}

}  // namespace
}  // namespace orv::relay
