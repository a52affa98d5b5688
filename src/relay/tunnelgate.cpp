#include "relay/tunnelgate.h"

#include <algorithm>
#include <tuple>

namespace orv::relay {

TunnelPlace::TunnelPlace(std::shared_ptr<Shared> shared, TimePoint opened)
    : shared_(std::move(shared)), opened_(opened), lastActive_(opened.time_since_epoch().count()) {}

TunnelPlace::~TunnelPlace() {
    std::lock_guard guard(shared_->lock);
    if (displaced_) return;  // its place went to another tunnel already
    shared_->places.erase(this);
    --shared_->open;
}

bool TunnelPlace::bind(std::uint16_t localPort, std::function<void()> close) {
    std::lock_guard guard(shared_->lock);
    if (displaced_) return false;
    localPort_ = localPort;
    close_ = std::move(close);
    return true;
}

TunnelGate::TunnelGate(TunnelBounds bounds, LoginCheck loggedIn)
    : bounds_(bounds),
      loggedIn_(std::move(loggedIn)),
      shared_(std::make_shared<TunnelPlace::Shared>()),
      tokens_(static_cast<double>(bounds.burst)) {}

std::string TunnelGate::bounds() const {
    return "at most " + std::to_string(bounds_.maxOpen) + " tunnels at once and " +
           std::to_string(static_cast<long long>(bounds_.perSecond)) + " a second";
}

TunnelPlace* TunnelGate::chooseDisplaced() const {
    TunnelPlace* chosen = nullptr;
    auto key = [](const TunnelPlace* p) {
        return std::make_tuple(p->lastActive_.load(std::memory_order_relaxed), p->opened_);
    };
    for (TunnelPlace* p : shared_->places) {
        // One still connecting has made no connection that could have logged in.
        if (p->localPort_ != 0 && loggedIn_ && loggedIn_(p->localPort_)) continue;
        if (chosen == nullptr || key(p) < key(chosen)) chosen = p;
    }
    return chosen;
}

TunnelGate::Admission TunnelGate::admit(TimePoint now) {
    std::function<void()> closeDisplaced;
    Admission admission;
    {
        std::lock_guard guard(shared_->lock);
        if (refilled_) {
            const std::chrono::duration<double> elapsed = now - *refilled_;
            if (elapsed.count() > 0)
                tokens_ = std::min(static_cast<double>(bounds_.burst), tokens_ + elapsed.count() * bounds_.perSecond);
        }
        refilled_ = std::max(now, refilled_.value_or(now));
        TunnelPlace* displaced = nullptr;
        if (tokens_ >= 1.0 && shared_->open >= bounds_.maxOpen) displaced = chooseDisplaced();
        if (displaced != nullptr) {
            displaced->displaced_ = true;
            shared_->places.erase(displaced);
            --shared_->open;
            closeDisplaced = std::move(displaced->close_);
        }
        if (shared_->open < bounds_.maxOpen && tokens_ >= 1.0) {
            tokens_ -= 1.0;
            ++shared_->open;
            admission.slot = std::make_shared<TunnelPlace>(shared_, now);
            shared_->places.insert(admission.slot.get());
        } else if (lastLine_ && now - *lastLine_ < bounds_.logEvery) {
            ++untold_;
        } else {
            admission.logLine = "createtunnel refused: " + std::to_string(shared_->open) + " tunnels open, " + bounds();
            if (untold_ > 0) admission.logLine += "; " + std::to_string(untold_) + " more refused since the last such line";
            untold_ = 0;
            lastLine_ = now;
        }
    }
    // Outside the lock: it only hands the close to the tunnel's own thread.
    if (closeDisplaced) closeDisplaced();
    return admission;
}

std::string TunnelGate::takeSummary() {
    std::lock_guard guard(shared_->lock);
    if (untold_ == 0) return {};
    std::string line = "createtunnel refused " + std::to_string(untold_) + " more times, " + bounds();
    untold_ = 0;
    return line;
}

std::size_t TunnelGate::open() const {
    std::lock_guard guard(shared_->lock);
    return shared_->open;
}

}  // namespace orv::relay
