#pragma once
// Which connection that has not passed a login makes room for a new one. Phones (connections
// that passed a login) are never chosen. Among the others the choice goes by progress first:
// a connection that got the login failure, then one that has made no step for a while, then
// one that has sent no byte yet; one that is handshaking or sending its first request at a
// phone's pace gives way only to a newcomer whose address holds clearly fewer places, so that
// a flood from many addresses cannot push a phone's new connection out before it is read.

#include <chrono>
#include <cstddef>
#include <string>

namespace orv::web {

using AdmissionClock = std::chrono::steady_clock;

// How far a connection that has not passed a login has come.
enum class Progress {
    Connected,    // accepted, no byte yet
    Waiting,      // its ClientHello came; it waits for a handshake place (on us, never stalled)
    Handshaking,  // the TLS handshake runs
    Idle,         // TLS done, waiting for a request
    Requesting,   // a request of it is being read or served
    Refused,      // a request of it failed the login check
};

// A phone makes its next step within a few round trips, even over a slow link; a connection
// that makes none for this long is taken for a stranger's.
inline constexpr auto kProgressGrace = std::chrono::seconds(1);

// A client sends its first bytes (the ClientHello) right after the TCP handshake: one that has
// sent none this long after it was accepted is silent.
inline constexpr auto kFirstByteGrace = std::chrono::milliseconds(50);

// A peer address as the caps count it: IPv6 by its /64, which one host may use whole.
std::string addressKey(const std::string& ip);

struct Standing {
    Progress progress = Progress::Connected;
    AdmissionClock::time_point since;  // of its last step
    std::size_t share = 0;  // places its address holds without a login, its own included
};

// Whether `a` makes room before `b`.
bool yieldsBefore(const Standing& a, const Standing& b, AdmissionClock::time_point now);
// Whether `victim` makes room for `newcomer` (its share counting itself).
bool yieldsTo(const Standing& victim, const Standing& newcomer, AdmissionClock::time_point now);

}  // namespace orv::web
