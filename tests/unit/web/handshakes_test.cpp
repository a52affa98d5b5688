#include "web/handshakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orv::web {
namespace {

using namespace std::chrono_literals;

// A gate whose handshakes record their start and their loss of place.
struct Gate {
    explicit Gate(std::size_t places) : gate(places) {}
    HandshakeGate::Id enter(const std::string& ip) {
        const std::string name = ip + "#" + std::to_string(count++);
        HandshakeGate::Actions out;
        const auto id = gate.enter(ip, [this, name] { started.push_back(name); }, [this, name] { closed.push_back(name); },
                                   out, now);
        out.run();
        return id;
    }
    void done(HandshakeGate::Id id, bool ok = true) {
        HandshakeGate::Actions out;
        gate.done(id, ok, out, now);
        out.run();
    }
    void pass(std::chrono::milliseconds ms) {
        now += ms;
        HandshakeGate::Actions out;
        gate.poll(out, now);
        out.run();
    }
    HandshakeGate gate;
    AdmissionClock::time_point now = AdmissionClock::now();
    int count = 0;
    std::vector<std::string> started;
    std::vector<std::string> closed;
};

TEST(HandshakeGate, PlacesAreBoundedAndHeldAtLeastTheMinimum) {
    Gate g(2);
    const auto a = g.enter("10.0.0.2");
    g.enter("10.0.0.3");
    g.enter("10.0.0.4");
    EXPECT_EQ(g.started, (std::vector<std::string>{"10.0.0.2#0", "10.0.0.3#1"}));
    g.done(a);  // at once: its place stays taken for the hold
    EXPECT_EQ(g.started.size(), 2u);
    g.pass(kMinHold);
    EXPECT_EQ(g.started.back(), "10.0.0.4#2");
    EXPECT_EQ(g.gate.running(), 2u);
    EXPECT_TRUE(g.closed.empty());
}

// A flood of ClientHellos from many addresses holds every place; a phone's comes from an
// address that started few lately and is served within one hold, and keeps its place.
TEST(HandshakeGate, AFloodFromManyAddressesCannotKeepAPhoneWaiting) {
    Gate g(4);
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 20; ++i) g.enter("10.0.1." + std::to_string(i));
        g.pass(kMinHold);
    }
    const std::size_t before = g.started.size();
    EXPECT_LE(before, 4u + 50 * 4u);  // at most the places, once a hold
    g.enter("10.0.9.9");
    g.pass(kMinHold);
    EXPECT_EQ(std::count(g.started.begin(), g.started.end(), "10.0.9.9#1000"), 1);
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 20; ++i) g.enter("10.0.1." + std::to_string(i));
        g.pass(kMinHold);
    }
    EXPECT_EQ(std::count(g.closed.begin(), g.closed.end(), "10.0.9.9#1000"), 0);
}

// A handshake whose peer never answers gives its place to a waiting one after the grace; to
// one of its own address, whose clients may be merely slow, only after a longer one.
TEST(HandshakeGate, AStalledHandshakeGivesItsPlaceUp) {
    Gate g(1);
    g.enter("10.0.0.2");
    const auto waiting = g.enter("10.0.0.2");
    g.pass(500ms);
    EXPECT_EQ(g.started.size(), 1u);
    g.pass(kProgressGrace);
    EXPECT_TRUE(g.closed.empty());
    g.pass(kSameAddressGrace);
    EXPECT_EQ(g.closed, (std::vector<std::string>{"10.0.0.2#0"}));
    EXPECT_EQ(g.started.back(), "10.0.0.2#1");
    g.done(waiting);
    g.pass(kMinHold);
    EXPECT_EQ(g.gate.running(), 0u);
    EXPECT_EQ(g.gate.waiting(), 0u);
    g.enter("10.0.0.3");
    g.enter("10.0.0.4");
    g.pass(kProgressGrace + kMinHold);
    EXPECT_EQ(g.closed.back(), "10.0.0.3#2");
}

TEST(HandshakeGate, AConnectionThatEndsWhileWaitingLeavesTheQueue) {
    Gate g(1);
    g.enter("10.0.0.2");
    g.done(g.enter("10.0.0.3"), false);
    EXPECT_EQ(g.gate.waiting(), 0u);
    g.pass(kProgressGrace * 2);
    EXPECT_TRUE(g.closed.empty());
}

TEST(HandshakeGate, PlacesFollowTheCores) {
    EXPECT_EQ(handshakePlaces(1), 8u);
    EXPECT_EQ(handshakePlaces(15), 30u);
}

}  // namespace
}  // namespace orv::web
