#include "web/portlogins.h"

namespace orv::web {

void PortLogins::loggedIn(std::uint16_t port, std::uint64_t connection) {
    std::lock_guard guard(lock_);
    ports_[port] = connection;
}

void PortLogins::ended(std::uint16_t port, std::uint64_t connection) {
    std::lock_guard guard(lock_);
    // A later connection from the same port may have logged in already.
    if (auto it = ports_.find(port); it != ports_.end() && it->second == connection) ports_.erase(it);
}

bool PortLogins::loggedIn(std::uint16_t port) const {
    std::lock_guard guard(lock_);
    return ports_.count(port) > 0;
}

}  // namespace orv::web
