#include "api/pathlocks.h"

#include <chrono>

namespace orv::api {

namespace {
// Two writers of one file at once is rare; a short poll keeps the waiting side simple and
// leaves nothing queued behind when the service stops.
constexpr std::chrono::milliseconds kRetry{10};
}  // namespace

PathLocks::Guard& PathLocks::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        key_ = std::move(other.key_);
        other.owner_ = nullptr;
    }
    return *this;
}

void PathLocks::Guard::release() {
    if (owner_) owner_->unlock(key_);
    owner_ = nullptr;
}

bool PathLocks::tryLock(const std::string& key) {
    std::lock_guard lock(mutex_);
    return held_.insert(key).second;
}

bool PathLocks::held(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return held_.count(key) != 0;
}

void PathLocks::unlock(const std::string& key) {
    std::lock_guard lock(mutex_);
    held_.erase(key);
}

asio::awaitable<PathLocks::Guard> PathLocks::lock(std::string key) {
    while (!tryLock(key)) {
        asio::steady_timer timer(co_await asio::this_coro::executor, kRetry);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Guard(this, std::move(key));
}

}  // namespace orv::api
