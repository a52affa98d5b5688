#pragma once
// A pool of io_contexts, one thread each. Work placed on one context stays on its thread, so
// a connection's completions never wake another thread; connections are spread round robin.

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "web/asio.h"
#include "web/fault.h"

#include <boost/asio/executor_work_guard.hpp>

namespace orv::web {

class IoPool {
    // A connection's task may hold objects of another context (the listener's acceptor), so
    // every context drops its pending tasks before any context is destroyed.
    class Context final : public asio::io_context {
    public:
        using asio::io_context::io_context;
        using asio::execution_context::shutdown;
    };

public:
    explicit IoPool(unsigned threads) {
        threads = std::max(1u, threads);
        for (unsigned i = 0; i < threads; ++i) {
            contexts_.push_back(std::make_unique<Context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
    }
    ~IoPool() {
        stop();
        for (auto& c : contexts_) c->shutdown();
    }
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // A fault that escapes a handler is reported and the thread runs its context again, so
    // that its other connections go on.
    void start() {
        for (auto& c : contexts_)
            threads_.emplace_back([ctx = c.get()] {
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (...) {
                        reportFault("I/O thread", std::current_exception());
                    }
                }
            });
    }
    // Ends every context's work and joins the threads.
    void stop() {
        guards_.clear();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // The context of long-lived tasks that are not connections.
    asio::io_context& first() { return *contexts_.front(); }
    asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

private:
    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace orv::web
