#include "relay/tunnelgate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace orv::relay {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;

const TunnelGate::TimePoint t0 = TunnelGate::TimePoint() + 1000s;

// Takes places until one is refused; returns how many were given.
std::size_t takeAll(TunnelGate& gate, TunnelGate::TimePoint now, std::vector<TunnelSlot>& held) {
    for (std::size_t n = 0;; ++n) {
        auto a = gate.admit(now);
        if (!a.slot) return n;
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
        TunnelGate gate(c.bounds);
        std::vector<TunnelSlot> held;
        EXPECT_EQ(takeAll(gate, t0, held), c.atStart);
        EXPECT_EQ(gate.open(), c.atStart);
        if (c.releaseBetween) held.clear();
        EXPECT_EQ(takeAll(gate, t0 + 250ms, held), c.quarterSecondLater);
        if (c.releaseBetween) held.clear();
        EXPECT_EQ(takeAll(gate, t0 + 10s, held), c.tenSecondsLater);
        EXPECT_EQ(gate.open(), held.size());
        held.clear();
        EXPECT_EQ(gate.open(), 0u);
    }
}

TEST(TunnelGate, ASlotHeldTwiceCountsOnceAndOutlivesTheGate) {
    TunnelSlot kept;
    {
        TunnelGate gate({.maxOpen = 1, .burst = 5, .perSecond = 1});
        kept = gate.admit(t0).slot;
        ASSERT_TRUE(kept);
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
    TunnelGate gate({.maxOpen = 1, .burst = 1, .perSecond = 1, .logEvery = 60s});
    TunnelSlot held = gate.admit(t0).slot;
    ASSERT_TRUE(held);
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

}  // namespace
}  // namespace orv::relay
