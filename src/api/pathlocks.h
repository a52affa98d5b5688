#pragma once
// One writer at a time per stored file: two data requests that append to the same file take
// turns instead of interleaving their bytes. Handlers are coroutines, so a request that finds
// the file taken waits on a timer rather than blocking its thread.

#include <mutex>
#include <set>
#include <string>

#include "web/asio.h"

namespace orv::api {

class PathLocks {
public:
    // Held while it lives; movable, so a handler can keep it across suspensions.
    class Guard {
    public:
        Guard() = default;
        Guard(PathLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        PathLocks* owner_ = nullptr;
        std::string key_;
    };

    PathLocks() = default;
    PathLocks(const PathLocks&) = delete;
    PathLocks& operator=(const PathLocks&) = delete;

    // Waits until no other guard holds `key`, then holds it.
    asio::awaitable<Guard> lock(std::string key);
    bool held(const std::string& key) const;

private:
    bool tryLock(const std::string& key);
    void unlock(const std::string& key);

    mutable std::mutex mutex_;
    std::set<std::string> held_;
};

}  // namespace orv::api
