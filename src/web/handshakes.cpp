#include "web/handshakes.h"

#include <algorithm>
#include <cmath>

namespace orv::web {
namespace {

// Addresses whose handshakes are all over are forgotten once their count has decayed below
// this, or at once while more than kMaxLoads addresses are known.
constexpr double kForgotten = 0.1;
constexpr std::size_t kMaxLoads = 4096;

}  // namespace

std::size_t handshakePlaces(unsigned cores) { return std::max<std::size_t>(8, kHandshakesPerCore * cores); }

void HandshakeGate::Actions::run() {
    for (auto& close : closes) close();
    for (auto& start : starts) start();
    closes.clear();
    starts.clear();
}

double HandshakeGate::loadOf(const std::string& key, TimePoint now) {
    Load& load = loads_[key];
    if (load.starts > 0 && now > load.at) {
        const double halves = std::chrono::duration<double>(now - load.at) /
                              std::chrono::duration<double>(kLoadHalfLife);
        load.starts *= std::exp2(-halves);
    }
    load.at = std::max(load.at, now);
    return load.starts + static_cast<double>(load.entries);
}

void HandshakeGate::begin(Id, Entry& entry, Actions& out, TimePoint now) {
    if (entry.state == State::Waiting) --waiting_;
    entry.state = State::Running;
    entry.since = now;
    ++taken_;
    out.starts.push_back(std::move(entry.start));
}

void HandshakeGate::remove(std::unordered_map<Id, Entry>::iterator it, bool failed, TimePoint now) {
    Entry& entry = it->second;
    if (failed) {
        loadOf(entry.key, now);
        loads_[entry.key].starts += 1;
    }
    if (entry.state == State::Waiting)
        --waiting_;
    else
        --taken_;
    auto load = loads_.find(entry.key);
    if (load != loads_.end()) --load->second.entries;
    entries_.erase(it);
}

HandshakeGate::Id HandshakeGate::enter(const std::string& ip, Action start, Action close, Actions& out,
                                       TimePoint now) {
    std::lock_guard guard(lock_);
    const Id id = next_++;
    Entry& entry = entries_[id];
    entry.key = addressKey(ip);
    entry.since = now;
    entry.start = std::move(start);
    entry.close = std::move(close);
    ++loads_[entry.key].entries;
    ++waiting_;
    if (taken_ < places_ && waiting_ == 1)
        begin(id, entry, out, now);
    else if (taken_ < places_)
        handOut(out, now);
    // Else the next poll looks for a place to take: a flood of ClientHellos costs no scan of
    // the handshakes each.
    return id;
}

void HandshakeGate::done(Id id, bool ok, Actions& out, TimePoint now) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    if (!ok && entry.state != State::Cooling) {
        loadOf(entry.key, now);
        loads_[entry.key].starts += 1;
    }
    if (entry.state == State::Running && now - entry.since < kMinHold) {
        // The place stays taken until the hold is over; the connection no longer needs it.
        entry.state = State::Cooling;
        entry.since += kMinHold;
        entry.start = nullptr;
        entry.close = nullptr;
        return;
    }
    if (entry.state != State::Cooling) remove(it, false, now);
    handOut(out, now);
}

void HandshakeGate::poll(Actions& out, TimePoint now) {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->second.state == State::Cooling && now >= it->second.since) remove(it, false, now);
        it = next;
    }
    handOut(out, now);
    const bool crowded = loads_.size() > kMaxLoads;
    for (auto it = loads_.begin(); it != loads_.end();) {
        if (it->second.entries == 0 && (crowded || loadOf(it->first, now) < kForgotten))
            it = loads_.erase(it);
        else
            ++it;
    }
}

void HandshakeGate::handOut(Actions& out, TimePoint now) {
    while (waiting_ > 0) {
        // The waiting handshake of the address with the lowest load, the oldest.
        auto next = entries_.end();
        double nextLoad = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.state != State::Waiting) continue;
            const double load = loadOf(it->second.key, now);
            if (next == entries_.end() || load < nextLoad ||
                (load == nextLoad && it->second.since < next->second.since)) {
                next = it;
                nextLoad = load;
            }
        }
        if (taken_ >= places_) {
            // A running one that held its place for kMinHold gives it up when it is stalled
            // or its address has a far higher load.
            auto victim = entries_.end();
            bool victimStalled = false;
            double victimLoad = 0;
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                const Entry& e = it->second;
                if (e.state != State::Running || now - e.since < kMinHold) continue;
                // A client of the same address may be merely slow (a busy machine behind
                // one router): it has longer before another of its address takes its place.
                const bool stalled = now - e.since > (e.key == next->second.key ? kSameAddressGrace : kProgressGrace);
                const double load = loadOf(e.key, now);
                if (!stalled && load <= 2 * nextLoad + 1) continue;
                if (victim == entries_.end() || (stalled && !victimStalled) ||
                    (stalled == victimStalled && load > victimLoad)) {
                    victim = it;
                    victimStalled = stalled;
                    victimLoad = load;
                }
            }
            if (victim == entries_.end()) return;
            out.closes.push_back(std::move(victim->second.close));
            remove(victim, true, now);
        }
        begin(next->first, next->second, out, now);
    }
}

std::size_t HandshakeGate::running() const {
    std::lock_guard guard(lock_);
    return taken_;
}

std::size_t HandshakeGate::waiting() const {
    std::lock_guard guard(lock_);
    return waiting_;
}

}  // namespace orv::web
