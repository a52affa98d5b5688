#include "web/connections.h"

#include <algorithm>

namespace orv::web {

ConnectionCaps connectionCaps(std::uint64_t descriptorLimit) {
    const std::uint64_t floor = std::min(kDescriptorFloor, descriptorLimit / 4);
    const std::uint64_t spare = descriptorLimit - floor;
    ConnectionCaps caps;
    caps.total = static_cast<std::size_t>(std::clamp<std::uint64_t>(spare / 3, 1, kMaxConnections));
    caps.anonymous = std::min(caps.total, kMaxAnonymous);
    // Room for the connections of other addresses too.
    caps.perAddress = std::clamp<std::size_t>(caps.total / 2, 1, kMaxConnectionsPerAddress);
    return caps;
}

ConnectionTable::ConnectionTable(ConnectionCaps caps, std::string uncapped)
    : caps_(caps), uncapped_(std::move(uncapped)) {}

void ConnectionTable::forgetAnonymous(Id id, const std::string& address) {
    anonymous_.erase(id);
    auto of = anonymousOf_.find(address);
    if (of == anonymousOf_.end()) return;
    of->second.erase(id);
    if (of->second.empty()) anonymousOf_.erase(of);
}

void ConnectionTable::erase(std::unordered_map<Id, Entry>::iterator it) {
    const std::string& address = it->second.address;
    if (!it->second.loggedIn) forgetAnonymous(it->first, address);
    auto count = perAddress_.find(address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    entries_.erase(it);
}

bool ConnectionTable::evictOldest(const std::set<Id>& candidates, std::vector<Closer>& evicted) {
    if (candidates.empty()) return false;
    auto it = entries_.find(*candidates.begin());
    evicted.push_back(std::move(it->second.close));
    erase(it);  // may destroy `candidates` itself
    return true;
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& address, Closer close) {
    Admission out;
    std::lock_guard guard(lock_);
    if (address != uncapped_) {
        auto count = perAddress_.find(address);
        if (count != perAddress_.end() && count->second >= caps_.perAddress) {
            auto of = anonymousOf_.find(address);
            if (of == anonymousOf_.end() || !evictOldest(of->second, out.evicted)) return out;
        }
    }
    if (anonymous_.size() >= caps_.anonymous) evictOldest(anonymous_, out.evicted);
    if (entries_.size() >= caps_.total && !evictOldest(anonymous_, out.evicted)) return out;
    const Id id = next_++;
    entries_.emplace(id, Entry{address, false, std::move(close)});
    ++perAddress_[address];
    anonymous_.insert(id);
    anonymousOf_[address].insert(id);
    out.id = id;
    return out;
}

void ConnectionTable::loggedIn(Id id) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.loggedIn) return;
    forgetAnonymous(id, it->second.address);
    it->second.loggedIn = true;
}

void ConnectionTable::release(Id id) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it != entries_.end()) erase(it);
}

bool ConnectionTable::full() const {
    std::lock_guard guard(lock_);
    return entries_.size() >= caps_.total && anonymous_.empty();
}

std::size_t ConnectionTable::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace orv::web
