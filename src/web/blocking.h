#pragma once
// The one pool for work that may wait: database statements, the disk, and locks that another
// request holds across such work. A thread of the I/O pool never waits itself; it hands the
// work over with `co_await pool.run(...)` and serves its other connections meanwhile. The work
// runs on a pool thread and the coroutine resumes on its own executor with the result, or with
// the exception that the work threw.
//
// A lane runs its work one item at a time, for work that would otherwise queue on one lock:
// items waiting their turn hold no thread, so they cannot use up the pool.

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "web/asio.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orv::web {

class BlockingPool {
public:
    using Executor = asio::thread_pool::executor_type;

    class Lane {
    public:
        explicit Lane(BlockingPool& pool) : strand_(asio::make_strand(pool.pool_.get_executor())) {}
        Lane(const Lane&) = delete;
        Lane& operator=(const Lane&) = delete;

    private:
        friend class BlockingPool;
        asio::strand<Executor> strand_;
    };

    // The threads mostly wait (on the database's lock, the disk, the busy time-out of a
    // database that another process holds), so there are more of them than cores: twice the
    // cores, at least 4.
    static unsigned defaultThreads() { return std::max(4u, 2 * std::thread::hardware_concurrency()); }

    explicit BlockingPool(unsigned threads = defaultThreads()) : pool_(std::max(1u, threads)) {}
    ~BlockingPool() { stop(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs work() on a pool thread; gives its result or throws its exception, back on the
    // caller's executor. Whatever work() refers to stays alive: the caller is suspended.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> run(F work) {
        return runOn(pool_.get_executor(), std::move(work));
    }
    // The same, one item at a time in the order they came to the lane.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> run(Lane& lane, F work) {
        return runOn(lane.strand_, std::move(work));
    }

    // Lets the work under way finish, drops what has not started and joins the threads. The
    // callers of dropped work never resume; their coroutines are destroyed with the pool, so
    // it must go before the I/O contexts they belong to.
    void stop() {
        pool_.stop();
        pool_.join();
    }

private:
    template <typename Ex, typename F>
    static asio::awaitable<std::invoke_result_t<F&>> runOn(Ex ex, F work) {
        using R = std::invoke_result_t<F&>;
        using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::optional<Stored> result;
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&](auto handler) {
                // The caller's context keeps running while the work is away.
                auto home = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                asio::post(ex, [&, handler = std::move(handler), home = std::move(home)]() mutable {
                    std::exception_ptr error;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            work();
                            result.emplace(true);
                        } else {
                            result.emplace(work());
                        }
                    } catch (...) {
                        error = std::current_exception();
                    }
                    asio::post(home, [handler = std::move(handler), error]() mutable { handler(error); });
                });
            },
            asio::use_awaitable);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }

    asio::thread_pool pool_;
};

using BlockingLane = BlockingPool::Lane;

}  // namespace orv::web
