#pragma once
// The bound on TLS handshakes in progress. A handshake costs the server a key exchange and a
// signature, its sender next to nothing (a replayed ClientHello), so the places are few and a
// place is held at least kMinHold from its start: that bounds the rate of handshakes, and with
// it the cores they take. Places go to the address (web/admission.h's addressKey) with the
// lowest load: its handshakes waiting or running, and those that failed lately (a phone's
// succeed), so that a flood from many addresses cannot keep a phone waiting; a handshake that
// waits on its peer beyond kProgressGrace, or whose address has a far higher load than a
// waiting one's, gives its place up (and counts as failed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/admission.h"

namespace orv::web {

inline constexpr auto kMinHold = std::chrono::milliseconds(20);
// A stalled handshake gives its place to one of its own address only after this long.
inline constexpr auto kSameAddressGrace = std::chrono::seconds(10);
// A failed handshake counts half as much in its address's load after this long.
inline constexpr auto kLoadHalfLife = std::chrono::seconds(10);
// Places per core of the machine.
inline constexpr std::size_t kHandshakesPerCore = 2;
std::size_t handshakePlaces(unsigned cores);

// Thread-safe; the caller runs what a call gives outside any lock.
class HandshakeGate {
public:
    using Id = std::uint64_t;
    using Action = std::function<void()>;
    using TimePoint = AdmissionClock::time_point;
    struct Actions {
        std::vector<Action> starts;  // begin these handshakes: they have a place
        std::vector<Action> closes;  // end these connections: their handshake lost its place
        void run();
    };

    explicit HandshakeGate(std::size_t places) : places_(places) {}

    // A handshake from `ip` asks for a place; `start` runs once it has one (maybe among `out`
    // at once), `close` if it loses it. The id goes to done().
    Id enter(const std::string& ip, Action start, Action close, Actions& out, TimePoint now = AdmissionClock::now());
    // The handshake ended (`ok`: it succeeded), or its connection did, waiting or not. Its
    // place is free again kMinHold after its start.
    void done(Id id, bool ok, Actions& out, TimePoint now = AdmissionClock::now());
    // Frees the places whose hold is over and hands them out; called every few milliseconds.
    void poll(Actions& out, TimePoint now = AdmissionClock::now());

    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct Load {
        double starts = 0;  // decayed count of failed handshakes
        TimePoint at;
        std::size_t entries = 0;
    };
    enum class State { Waiting, Running, Cooling };
    struct Entry {
        std::string key;
        State state = State::Waiting;
        TimePoint since;  // entered, started, or (cooling) free again
        Action start;
        Action close;
    };
    double loadOf(const std::string& key, TimePoint now);
    void begin(Id id, Entry& entry, Actions& out, TimePoint now);
    void remove(std::unordered_map<Id, Entry>::iterator it, bool failed, TimePoint now);
    void handOut(Actions& out, TimePoint now);

    const std::size_t places_;
    mutable std::mutex lock_;
    Id next_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, Load> loads_;
    std::size_t taken_ = 0;  // running and cooling
    std::size_t waiting_ = 0;
};

}  // namespace orv::web
