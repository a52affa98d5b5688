#pragma once
// How many tunnels the relay keeps open at once and how fast it takes new ones. A node that
// orders more is refused, with a line in the daily log now and then instead of one per order.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv::relay {

struct TunnelBounds {
    std::size_t maxOpen = 64;           // a tunnel is one phone connection
    std::size_t burst = 64;             // new tunnels taken at once after a quiet spell
    double perSecond = 16;              // new tunnels a second beyond the burst
    std::chrono::seconds logEvery{60};  // at most one refusal line in this time
};

// A tunnel's place: the tunnel counts as open until the last copy of this goes.
using TunnelSlot = std::shared_ptr<const void>;

// Shared by the relay's sessions one after another (tunnels outlive their session, so a new
// session does not start from nothing) and by every tunnel that holds a slot.
class TunnelGate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit TunnelGate(TunnelBounds bounds = {});

    struct Admission {
        TunnelSlot slot;      // empty: refused
        std::string logLine;  // for the daily log; empty: nothing to write
    };
    // A place for one more tunnel at `now`, or a refusal.
    Admission admit(TimePoint now);
    // The refusals that no line has told of yet, as one line; empty when there are none.
    std::string takeSummary();
    std::size_t open() const;

private:
    struct Count {
        mutable std::mutex lock;  // held only to change or read the numbers
        std::size_t open = 0;
    };
    struct Place;
    std::string bounds() const;

    TunnelBounds bounds_;
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
    // Touched under count_->lock as well.
    double tokens_;
    std::optional<TimePoint> refilled_;
    std::optional<TimePoint> lastLine_;
    std::size_t untold_ = 0;
};

}  // namespace orv::relay
