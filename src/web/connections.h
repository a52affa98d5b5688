#pragma once
// The bound on HTTPS connections, in all and per peer address. A connection counts as a
// phone's once one of its requests has passed the login check; until then it may be closed to
// make room for a new one (web/admission.h says which), so that connections that never log in
// cannot take the descriptors that phones need.

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/admission.h"

namespace orv::web {

struct ConnectionCaps {
    std::size_t total = 0;
    // Of the total, places that connections without a login always find while phones hold no
    // more than the rest.
    std::size_t newcomers = 0;
    // Of the total, connections that never logged in.
    std::size_t anonymous = std::numeric_limits<std::size_t>::max();
    // Connections of one address (web/admission.h's addressKey) that never logged in.
    std::size_t perAddress = 0;
    // Connections of one address in all: phones behind one router may use this many.
    std::size_t perAddressAll = std::numeric_limits<std::size_t>::max();
};

// Caps derived from the process's limit on open descriptors. kDescriptorFloor (a quarter of a
// smaller limit) stay for the database, the log, the I/O threads, the relay with its tunnels
// and the cloud client. An idle connection holds one descriptor, its socket; a request may
// hold two files more (a spilled upload and its destination) while it runs, so of the rest a
// third stays for the files of requests under way and two thirds are places for connections.
// Idle connections hold about 80 KiB each, most of it the TLS stream's buffers: kMaxAnonymous
// bounds what connections that never logged in can hold that way, and kMaxConnections what
// phones can.
inline constexpr std::uint64_t kDescriptorFloor = 256;
inline constexpr std::size_t kMaxConnections = 16384;
inline constexpr std::size_t kMaxAnonymous = 2048;
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
inline constexpr std::size_t kNewcomerShare = 16;  // the floor is 1/16 of the total
ConnectionCaps connectionCaps(std::uint64_t descriptorLimit);

// Thread-safe; each call holds the table's lock only for its own bookkeeping.
class ConnectionTable {
public:
    using Id = std::uint64_t;  // 0 is never a connection's
    using Closer = std::function<void()>;
    using TimePoint = AdmissionClock::time_point;

    // `uncapped` is an address that only the total caps apply to: the local side of the relay
    // tunnels, which the relay bounds itself.
    ConnectionTable(ConnectionCaps caps, std::string uncapped);

    struct Admission {
        Id id = 0;  // 0: refused, the caller closes the new connection (unless `wait`)
        // Refused only because phones hold every place: the caller keeps the new connection
        // and asks again once one has ended.
        bool wait = false;
        // Of the connections closed to make room; the caller calls them, outside any lock.
        std::vector<Closer> evicted;
    };
    // Takes a new connection from `ip`. At a cap, the connection without a login that yields
    // first (web/admission.h) makes room when it yields to the newcomer; else the new one is
    // refused. `close` ends the connection, from any thread; `first` is how far it has come
    // (bytes already sent: Waiting).
    Admission admit(const std::string& ip, Closer close, Progress first = Progress::Connected,
                    TimePoint now = AdmissionClock::now());
    // The connection made a step (ignored once it has passed a login).
    void progress(Id id, Progress step, TimePoint now = AdmissionClock::now());
    // One of the connection's requests passed the login check.
    void loggedIn(Id id);
    // One of the connection's requests failed the login check (it stays a phone's once it
    // passed one).
    void loginFailed(Id id);
    // The connection has ended (also after it was evicted).
    void release(Id id);
    // Phones hold every place: a new one would only wait, so accepting waits.
    bool full() const;
    std::size_t size() const;

private:
    struct Count {
        std::size_t all = 0;
        std::size_t anonymous = 0;
    };
    struct Entry {
        std::string key;
        Count* count = nullptr;  // of its address, in counts_
        bool loggedIn = false;
        Standing standing;
        Closer close;
    };
    using Entries = std::unordered_map<Id, Entry>;
    bool freePlace() const;
    Standing standingOf(const Entry& entry) const;
    // The connection without a login that yields first, of one address or of all.
    Entries::iterator firstToYield(const std::string* key, TimePoint now);
    void evict(Entries::iterator it, std::vector<Closer>& evicted);
    void erase(Entries::iterator it);

    const ConnectionCaps caps_;
    const std::string uncapped_;
    mutable std::mutex lock_;
    Id next_ = 1;
    Entries entries_;
    std::unordered_map<std::string, Count> counts_;
    std::size_t anonymous_ = 0;
};

}  // namespace orv::web
