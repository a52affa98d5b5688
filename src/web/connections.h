#pragma once
// The bound on HTTPS connections, in all and per peer address. A connection counts as a
// phone's once one of its requests has passed the login check; until then it may be closed to
// make room for a new one, so that connections that never log in cannot take the descriptors
// that phones need.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv::web {

struct ConnectionCaps {
    std::size_t total = 0;
    std::size_t perAddress = 0;
    // Of the total, connections that never logged in.
    std::size_t anonymous = std::numeric_limits<std::size_t>::max();
};

// Caps derived from the process's limit on open descriptors. kDescriptorFloor (a quarter of a
// smaller limit) stay for the database, the log, the I/O threads, the relay with its tunnels
// and the cloud client; of the rest, each connection has three: its socket and the two files
// that one request may hold open at once (a spilled upload and its destination), so that work
// under way never meets the limit. Idle connections hold about 80 KiB each, most of it the TLS
// stream's buffers: kMaxAnonymous bounds what connections that never logged in can hold that
// way, and kMaxConnections what phones can.
inline constexpr std::uint64_t kDescriptorFloor = 256;
inline constexpr std::size_t kMaxConnections = 16384;
inline constexpr std::size_t kMaxAnonymous = 2048;
inline constexpr std::size_t kMaxConnectionsPerAddress = 256;
ConnectionCaps connectionCaps(std::uint64_t descriptorLimit);

// Thread-safe; each call holds the table's lock only for its own bookkeeping.
class ConnectionTable {
public:
    using Id = std::uint64_t;  // 0 is never a connection's
    using Closer = std::function<void()>;

    // `uncapped` is an address that only the total cap applies to: the local side of the relay
    // tunnels, which the relay bounds itself.
    ConnectionTable(ConnectionCaps caps, std::string uncapped);

    struct Admission {
        Id id = 0;  // 0: refused, the caller closes the new connection
        // Of the connections closed to make room; the caller calls them, outside any lock.
        std::vector<Closer> evicted;
    };
    // Takes a new connection from `address`. At the cap of its address the oldest connection
    // of that address that never logged in makes room, at the total cap or the cap of those
    // that never logged in the oldest of all such; when there is none, the new one is refused. `close` ends the connection, from any thread.
    Admission admit(const std::string& address, Closer close);
    // One of the connection's requests passed the login check.
    void loggedIn(Id id);
    // The connection has ended (also after it was evicted).
    void release(Id id);
    // At the total cap with every connection logged in: a new one would only be refused, so
    // accepting waits.
    bool full() const;
    std::size_t size() const;

private:
    struct Entry {
        std::string address;
        bool loggedIn = false;
        Closer close;
    };
    void forgetAnonymous(Id id, const std::string& address);
    void erase(std::unordered_map<Id, Entry>::iterator it);
    // Removes the oldest connection in `candidates` that never logged in and gives its closer;
    // false when there is none.
    bool evictOldest(const std::set<Id>& candidates, std::vector<Closer>& evicted);

    const ConnectionCaps caps_;
    const std::string uncapped_;
    mutable std::mutex lock_;
    Id next_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::map<std::string, std::size_t> perAddress_;
    // Connections that never logged in, oldest first: all, and by address.
    std::set<Id> anonymous_;
    std::map<std::string, std::set<Id>> anonymousOf_;
};

}  // namespace orv::web
