/*
 * Keeps the table of open connections and decides whether a new one gets a place, if need be by
 * evicting one that has not logged in. Entries hold each connection's standing, while counts per
 * address key and a table-wide anonymous count are kept in step with them under one lock. A
 * connection enters through admit, reports its steps, may become logged in, and leaves by release
 * or eviction.
 */
#include "web/connections.h"

#include <algorithm>

namespace orv::web {

ConnectionCaps connectionCaps(std::uint64_t descriptorLimit) {
    // The floor is at most a quarter of the limit, so a small limit still leaves places. With 1024
    // descriptors and a floor of 256, 768 are spare and the total is 512, unless kMaxConnections
    // is lower.
    const std::uint64_t floor = std::min(kDescriptorFloor, descriptorLimit / 4);
    const std::uint64_t spare = descriptorLimit - floor;
    ConnectionCaps caps;
    caps.total = static_cast<std::size_t>(std::clamp<std::uint64_t>(spare / 3 * 2, 1, kMaxConnections));
    caps.newcomers = std::max<std::size_t>(1, caps.total / kNewcomerShare);
    caps.anonymous = std::min(caps.total, kMaxAnonymous);
    // Room for the connections of other addresses too.
    caps.perAddressAll = std::max<std::size_t>(1, caps.total / 2);
    caps.perAddress = std::min(caps.perAddressAll, kMaxConnectionsPerAddress);
    return caps;
}

ConnectionTable::ConnectionTable(ConnectionCaps caps, std::string uncapped)
    : caps_(caps), uncapped_(std::move(uncapped)) {}

// With a total of 100 and 10 for newcomers, from 90 connections on a new one enters only while
// fewer than 10 are anonymous.
bool ConnectionTable::freePlace() const {
    const std::size_t all = entries_.size();
    if (anonymous_ >= caps_.anonymous || all >= caps_.total) return false;
    // Phones fill the total but for the newcomers' floor.
    return all + caps_.newcomers < caps_.total || anonymous_ < caps_.newcomers;
}

// The share is read from the live count, since the stored one stays 0 and would go stale as
// neighbours come and go.
Standing ConnectionTable::standingOf(const Entry& entry) const {
    Standing s = entry.standing;
    s.share = entry.count->anonymous;
    return s;
}

// Scans the whole table, or one address when key is set; gives end() when all candidates are
// logged in. Ids only grow, so the lower id is the older connection.
ConnectionTable::Entries::iterator ConnectionTable::firstToYield(const std::string* key, TimePoint now) {
    auto best = entries_.end();
    Standing bestStanding;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.loggedIn || (key && it->second.key != *key)) continue;
        const Standing s = standingOf(it->second);
        // Of two that stand alike, the older.
        if (best == entries_.end() || yieldsBefore(s, bestStanding, now) ||
            (!yieldsBefore(bestStanding, s, now) && it->first < best->first)) {
            best = it;
            bestStanding = s;
        }
    }
    return best;
}

void ConnectionTable::erase(Entries::iterator it) {
    Entry& entry = it->second;
    if (!entry.loggedIn) {
        --anonymous_;
        --entry.count->anonymous;
    }
    // The count goes first, because its key is read from the entry that the next line destroys.
    if (--entry.count->all == 0) counts_.erase(entry.key);
    entries_.erase(it);
}

// The closer is moved out before the entry dies and is only handed back, so it never runs under
// lock_.
void ConnectionTable::evict(Entries::iterator it, std::vector<Closer>& evicted) {
    evicted.push_back(std::move(it->second.close));
    erase(it);
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& ip, Closer close, Progress first,
                                                  TimePoint now) {
    // A refusal can still carry closers in evicted: a victim has left the table even if the
    // newcomer then finds no place.
    Admission out;
    const bool uncapped = ip == uncapped_;
    std::string key = addressKey(ip);
    std::lock_guard guard(lock_);
    auto found = counts_.find(key);
    const Count here = found == counts_.end() ? Count{} : found->second;
    if (!uncapped && (here.anonymous >= caps_.perAddress || here.all >= caps_.perAddressAll)) {
        // Only a connection of its own address can make room; of one address, only one that
        // made no progress does.
        auto victim = here.anonymous > 0 ? firstToYield(&key, now) : entries_.end();
        // Both shares are equal here, so evenness never decides: a progressing victim stays, a
        // refused, stalled or silent one goes.
        if (victim == entries_.end() || !yieldsTo(standingOf(victim->second), Standing{first, now, here.anonymous}, now))
            return out;
        evict(victim, out.evicted);
    }
    if (!freePlace()) {
        auto victim = anonymous_ > 0 ? firstToYield(nullptr, now) : entries_.end();
        if (victim == entries_.end()) {
            out.wait = entries_.size() >= caps_.total;
            return out;
        }
        // Looked up again because the eviction above may have erased this address's count.
        found = counts_.find(key);
        const std::size_t share = found == counts_.end() ? 0 : found->second.anonymous;
        // Of one address, the two shares are one.
        const Standing newcomer{first, now, victim->second.key == key ? victim->second.count->anonymous : share + 1};
        // A progressing victim whose address holds 5 places yields to a newcomer that would be its
        // address's third; one holding 3 does not.
        if (!yieldsTo(standingOf(victim->second), newcomer, now)) return out;
        evict(victim, out.evicted);
        if (!freePlace()) return out;  // the newcomers' floor is taken by phones
    }
    const Id id = next_++;
    // The entry keeps a pointer to this count, so it must stay at its address while counts_ grows.
    Count& count = counts_[key];
    ++count.all;
    ++count.anonymous;
    ++anonymous_;
    entries_.emplace(id, Entry{std::move(key), &count, false, Standing{first, now, 0},
                               std::move(close)});
    out.id = id;
    return out;
}

void ConnectionTable::progress(Id id, Progress step, TimePoint now) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.loggedIn) return;
    // A refused login stays on the connection until one passes.
    if (it->second.standing.progress == Progress::Refused) return;
    it->second.standing.progress = step;
    it->second.standing.since = now;
}

// The connection still counts towards its address's total, but firstToYield now skips it, even
// after an earlier failed login.
void ConnectionTable::loggedIn(Id id) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.loggedIn) return;
    it->second.loggedIn = true;
    --anonymous_;
    --it->second.count->anonymous;
}

void ConnectionTable::loginFailed(Id id) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.loggedIn) return;
    it->second.standing.progress = Progress::Refused;
}

// An evicted id is no longer found and ids are not reused, so a late release cannot lower the
// counts twice.
void ConnectionTable::release(Id id) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it != entries_.end()) erase(it);
}

bool ConnectionTable::full() const {
    std::lock_guard guard(lock_);
    // While any anonymous connection remains, admit might still evict it, so the table is not yet
    // full.
    return anonymous_ == 0 && !freePlace();
}

std::size_t ConnectionTable::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace orv::web
