#include "relay/tunnelgate.h"

#include <algorithm>

namespace orv::relay {

// Gives its place back when the tunnel's last holder lets go.
struct TunnelGate::Place {
    explicit Place(std::shared_ptr<Count> c) : count(std::move(c)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::shared_ptr<Count> count;
    ~Place() {
        std::lock_guard guard(count->lock);
        --count->open;
    }
};

TunnelGate::TunnelGate(TunnelBounds bounds) : bounds_(bounds), tokens_(static_cast<double>(bounds.burst)) {}

std::string TunnelGate::bounds() const {
    return "at most " + std::to_string(bounds_.maxOpen) + " tunnels at once and " +
           std::to_string(static_cast<long long>(bounds_.perSecond)) + " a second";
}

TunnelGate::Admission TunnelGate::admit(TimePoint now) {
    std::lock_guard guard(count_->lock);
    if (refilled_) {
        const std::chrono::duration<double> elapsed = now - *refilled_;
        if (elapsed.count() > 0)
            tokens_ = std::min(static_cast<double>(bounds_.burst), tokens_ + elapsed.count() * bounds_.perSecond);
    }
    refilled_ = std::max(now, refilled_.value_or(now));
    if (count_->open < bounds_.maxOpen && tokens_ >= 1.0) {
        tokens_ -= 1.0;
        ++count_->open;
        return {std::make_shared<Place>(count_), {}};
    }
    if (lastLine_ && now - *lastLine_ < bounds_.logEvery) {
        ++untold_;
        return {};
    }
    std::string line = "createtunnel refused: " + std::to_string(count_->open) + " tunnels open, " + bounds();
    if (untold_ > 0) line += "; " + std::to_string(untold_) + " more refused since the last such line";
    untold_ = 0;
    lastLine_ = now;
    return {nullptr, std::move(line)};
}

std::string TunnelGate::takeSummary() {
    std::lock_guard guard(count_->lock);
    if (untold_ == 0) return {};
    std::string line = "createtunnel refused " + std::to_string(untold_) + " more times, " + bounds();
    untold_ = 0;
    return line;
}

std::size_t TunnelGate::open() const {
    std::lock_guard guard(count_->lock);
    return count_->open;
}

}  // namespace orv::relay
