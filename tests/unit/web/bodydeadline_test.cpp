#include <gtest/gtest.h>

#include "web/bodydeadline.h"

namespace orv::web {
namespace {

using namespace std::chrono_literals;

TEST(BodyDeadlineTest, OnlyAWaitForThePeerThatPassesTheLimitIsCancelled) {
    asio::io_context io;
    int cancelled = 0;
    {
        // Waits that end in time, and time spent between waits, never count.
        BodyDeadline deadline(io.get_executor(), 20ms, [&] { ++cancelled; });
        for (int i = 0; i < 3; ++i) {
            deadline.waitBegins();
            deadline.waitEnds();
            io.run_for(30ms);
            io.restart();
        }
        EXPECT_EQ(cancelled, 0);
        EXPECT_FALSE(deadline.expired());
        // A wait that lasts: cancelled once, when its limit has passed.
        deadline.waitBegins();
        while (cancelled == 0) io.run_one();
        EXPECT_TRUE(deadline.expired());
        deadline.waitEnds();
        // Bytes after all: the next wait starts afresh.
        deadline.waitBegins();
        EXPECT_FALSE(deadline.expired());
        deadline.waitEnds();
    }
    // Gone with a wait armed: its completion touches nothing.
    {
        BodyDeadline deadline(io.get_executor(), 1h, [&] { ++cancelled; });
        deadline.waitBegins();
    }
    io.restart();
    io.run();
    EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace orv::web
