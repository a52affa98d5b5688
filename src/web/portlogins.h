#pragma once
// The connections of one peer address that have passed a login, by their peer port. The
// relay's tunnels reach the service from 127.0.0.1, each from a port of its own: the relay
// asks this to tell a phone's tunnel from a stranger's. Thread-safe; an entry lasts as long
// as its connection.

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace orv::web {

class PortLogins {
public:
    // `connection` tells connections that used one port one after another apart.
    void loggedIn(std::uint16_t port, std::uint64_t connection);
    void ended(std::uint16_t port, std::uint64_t connection);
    bool loggedIn(std::uint16_t port) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::uint16_t, std::uint64_t> ports_;  // at most one per port
};

}  // namespace orv::web
