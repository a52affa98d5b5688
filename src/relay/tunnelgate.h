#pragma once
// How many tunnels the relay keeps open at once and how fast it takes new ones. A node that
// orders more is refused, with a line in the daily log now and then instead of one per order.
//
// When every place is taken, a tunnel whose HTTPS connection has not passed a login (a
// stranger's) makes room for the new one: the one that moved no byte for the longest time,
// the oldest among equals. A tunnel that carries a logged-in connection is never displaced;
// when all of them do, the new one is refused.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace orv::relay {

struct TunnelBounds {
    std::size_t maxOpen = 64;           // a tunnel is one phone connection
    std::size_t burst = 64;             // new tunnels taken at once after a quiet spell
    double perSecond = 16;              // new tunnels a second beyond the burst
    std::chrono::seconds logEvery{60};  // at most one refusal line in this time
};

// Whether the HTTPS connection that a tunnel made from this local port has passed a login.
using LoginCheck = std::function<bool(std::uint16_t localPort)>;

// A tunnel's place: the tunnel counts as open until the last copy of its slot goes, or until
// the gate gives the place to a newer tunnel, which closes this one.
class TunnelPlace {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Shared;
    TunnelPlace(std::shared_ptr<Shared> shared, TimePoint opened);
    ~TunnelPlace();
    TunnelPlace(const TunnelPlace&) = delete;
    TunnelPlace& operator=(const TunnelPlace&) = delete;

    // The tunnel is connected, its local side from `localPort`; `close` ends it from any
    // thread. False when the place has already gone to a newer tunnel: the caller closes it.
    bool bind(std::uint16_t localPort, std::function<void()> close);
    // Bytes went through at `now`. Called by the copies, without a lock.
    void touch(TimePoint now) { lastActive_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }

private:
    friend class TunnelGate;
    std::shared_ptr<Shared> shared_;
    const TimePoint opened_;
    std::atomic<TimePoint::rep> lastActive_;
    // Under shared_->lock:
    std::uint16_t localPort_ = 0;  // 0: not connected yet
    std::function<void()> close_;
    bool displaced_ = false;
};
using TunnelSlot = std::shared_ptr<TunnelPlace>;

// Shared by the relay's sessions one after another (tunnels outlive their session, so a new
// session does not start from nothing) and by every tunnel that holds a slot.
class TunnelGate {
public:
    using TimePoint = TunnelPlace::TimePoint;

    // Without loggedIn, every tunnel counts as a stranger's.
    explicit TunnelGate(TunnelBounds bounds = {}, LoginCheck loggedIn = {});

    struct Admission {
        TunnelSlot slot;      // empty: refused
        std::string logLine;  // for the daily log; empty: nothing to write
    };
    // A place for one more tunnel at `now`, or a refusal. A stranger's tunnel that makes
    // room is closed (through its close function) before this returns.
    Admission admit(TimePoint now);
    // The refusals that no line has told of yet, as one line; empty when there are none.
    std::string takeSummary();
    std::size_t open() const;

private:
    std::string bounds() const;
    // Under the lock: the stranger's tunnel that makes room, or null.
    TunnelPlace* chooseDisplaced() const;

    TunnelBounds bounds_;
    LoginCheck loggedIn_;
    std::shared_ptr<TunnelPlace::Shared> shared_;
    // Touched under shared_->lock as well.
    double tokens_;
    std::optional<TimePoint> refilled_;
    std::optional<TimePoint> lastLine_;
    std::size_t untold_ = 0;
};

// What the gate and its places share; it outlives the gate while a place is held.
struct TunnelPlace::Shared {
    mutable std::mutex lock;  // held only to change or read the bookkeeping
    std::size_t open = 0;
    std::set<TunnelPlace*> places;  // open and not displaced
};

}  // namespace orv::relay
