#include "web/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orv::web {
namespace {

// Runs the coroutines on one single-threaded context, as an I/O thread runs its connections,
// and gives the context's thread id.
std::thread::id runOnOneThread(std::vector<std::function<asio::awaitable<void>()>> tasks) {
    asio::io_context ioc(1);
    for (auto& task : tasks) asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::thread::id id;
    std::thread t([&] {
        id = std::this_thread::get_id();
        ioc.run();
    });
    t.join();
    return id;
}

TEST(BlockingPool, GivesTheResultAndResumesOnTheCallersThread) {
    BlockingPool pool(2);
    std::thread::id before, inside, after;
    std::unique_ptr<int> got;  // a result that can only move
    bool ranVoid = false;
    const auto home = runOnOneThread({[&]() -> asio::awaitable<void> {
        before = std::this_thread::get_id();
        got = co_await pool.run([&] {
            inside = std::this_thread::get_id();
            return std::make_unique<int>(42);
        });
        co_await pool.run([&] { ranVoid = true; });
        after = std::this_thread::get_id();
    }});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
    EXPECT_TRUE(ranVoid);
    EXPECT_EQ(before, home);
    EXPECT_EQ(after, home);
    EXPECT_NE(inside, home);
}

TEST(BlockingPool, ExceptionOfTheWorkReachesTheAwaitingCoroutine) {
    BlockingPool pool(1);
    std::string caught;
    std::thread::id where;
    const auto home = runOnOneThread({[&]() -> asio::awaitable<void> {
        try {
            (void)co_await pool.run([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
            where = std::this_thread::get_id();
        }
    }});
    EXPECT_EQ(caught, "disk gone");
    EXPECT_EQ(where, home);
}

// The context goes on serving while one of its coroutines waits for work that cannot finish
// until another coroutine of the same context has run: were the wait on the context's own
// thread, this would never end.
TEST(BlockingPool, TheCallersContextServesOthersWhileTheWorkWaits) {
    BlockingPool pool(1);
    std::promise<void> release;
    auto released = release.get_future();
    bool waiterDone = false;
    bool otherRan = false;
    runOnOneThread({
        [&]() -> asio::awaitable<void> {
            co_await pool.run([&] {
                // A guard against a hang of a broken pool; the passing case never waits long.
                if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                    throw std::runtime_error("the other coroutine never ran");
            });
            waiterDone = true;
        },
        [&]() -> asio::awaitable<void> {
            otherRan = true;
            release.set_value();
            co_return;
        },
    });
    EXPECT_TRUE(otherRan);
    EXPECT_TRUE(waiterDone);
}

// A lane runs its items one at a time in the order they came, while the rest of the pool
// stays free for other work.
TEST(BlockingPool, LaneRunsOneItemAtATimeInOrderAndLeavesThePoolFree) {
    BlockingPool pool(4);
    BlockingLane lane(pool);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::vector<int> order;
    bool freeWorkRan = false;
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back([&, i]() -> asio::awaitable<void> {
            co_await pool.run(lane, [&, i] {
                const int now = ++inside;
                mostInside = std::max(mostInside.load(), now);
                // The first item holds the lane until work outside it has run.
                if (i == 0 && released.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                    throw std::runtime_error("work outside the lane never ran");
                order.push_back(i);
                --inside;
            });
        });
    }
    tasks.push_back([&]() -> asio::awaitable<void> {
        co_await pool.run([&] { freeWorkRan = true; });
        release.set_value();
    });
    runOnOneThread(std::move(tasks));
    EXPECT_TRUE(freeWorkRan);
    EXPECT_EQ(mostInside.load(), 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace orv::web
