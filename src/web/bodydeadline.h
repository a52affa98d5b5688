#pragma once
// The time-out of a request body: while the server waits for the peer's next bytes of a body,
// a wait of `limit` without any ends it. One timer per request, armed once per `limit` however
// many reads there are, and only once the server has had to wait for the peer at all.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "web/asio.h"

namespace orv::web {

class BodyDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // `cancel` ends the read under way, so that it completes with an error; it runs on the
    // executor, which must be the one of the reads.
    BodyDeadline(asio::any_io_executor executor, std::chrono::milliseconds limit, std::function<void()> cancel)
        : executor_(std::move(executor)), limit_(limit), cancel_(std::move(cancel)) {}
    BodyDeadline(const BodyDeadline&) = delete;
    BodyDeadline& operator=(const BodyDeadline&) = delete;
    ~BodyDeadline() {
        // A completion already queued finds the object gone and touches nothing.
        if (gone_) *gone_ = true;
        if (timer_) timer_->cancel();
    }

    // Around each read of the peer.
    void waitBegins() {
        waiting_ = true;
        expired_ = false;
        since_ = Clock::now();
        if (!armed_) arm(since_ + limit_);
    }
    void waitEnds() { waiting_ = false; }
    // The peer let a wait pass its limit; that read was cancelled.
    bool expired() const { return expired_; }

private:
    void arm(Clock::time_point at) {
        if (!timer_) {
            timer_.emplace(executor_);
            gone_ = std::make_shared<bool>(false);
        }
        armed_ = true;
        timer_->expires_at(at);
        timer_->async_wait([this, gone = gone_](const boost::system::error_code& ec) {
            if (*gone) return;
            armed_ = false;
            if (!ec && waiting_) due();
        });
    }

    void due() {
        const Clock::time_point end = since_ + limit_;
        if (Clock::now() < end) return arm(end);
        expired_ = true;
        cancel_();
    }

    asio::any_io_executor executor_;
    const std::chrono::milliseconds limit_;
    std::function<void()> cancel_;
    std::optional<asio::steady_timer> timer_;
    std::shared_ptr<bool> gone_;
    Clock::time_point since_{};
    bool waiting_ = false;
    bool armed_ = false;
    bool expired_ = false;
};

}  // namespace orv::web
