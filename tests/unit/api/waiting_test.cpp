// Requests that wait (on the folder lock another request holds across its chain) do not hold up
// the other requests of their I/O thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/folders_api.h"
#include "api/userdata.h"
#include "fixture.h"

namespace orv::api {
namespace {

using testing::ApiWorld;

TEST(Waiting, StatusAnswersWhileFolderRequestsWaitForTheFolderLock) {
    ApiWorld w;
    // More folder requests than the blocking pool has threads: waiting ones must hold none.
    constexpr int kFolderRequests = 8;
    std::vector<std::unique_ptr<web::FakeContext>> folders;
    for (int i = 0; i < kFolderRequests; ++i) {
        auto c = w.request("POST", "/createdir", "alice");
        c->setHeader("Content-Type", "application/x-www-form-urlencoded")
            .setBody("parent=Root&dirname=d" + std::to_string(i) + "&secret=0");
        folders.push_back(std::move(c));
    }
    auto status = w.request("POST", "/getstatus", "bob");

    // Another request's chain holds the lock.
    auto held = w.folderLock.hold();
    asio::io_context ioc(1);  // one thread, as each I/O context has
    std::atomic<int> foldersDone{0};
    std::promise<void> statusDone;
    for (auto& c : folders)
        asio::co_spawn(ioc, [&, ctx = c.get()]() -> asio::awaitable<void> {
            co_await CreateDir(*ctx, *w.env);
            ++foldersDone;
        }, asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        co_await GetStatus(*status, *w.env);
        statusDone.set_value();
    }, asio::detached);
    std::thread io([&] { ioc.run(); });

    // A guard against the hang of a parked I/O thread; the passing case does not wait on it.
    const bool answered = statusDone.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const int foldersWhenAnswered = foldersDone;
    held.unlock();
    io.join();

    EXPECT_TRUE(answered) << "the status request waited for the folder lock";
    EXPECT_EQ(foldersWhenAnswered, 0);
    EXPECT_EQ(foldersDone, kFolderRequests);
    EXPECT_NE(status->body().find("\"errCode\":\"0\""), std::string::npos) << status->body();
    for (auto& c : folders) EXPECT_NE(c->body().find("\"errCode\":\"0\""), std::string::npos) << c->body();
    EXPECT_EQ(w.db->queryDBRows("filebox", {"id"}, 0, "ftype = 'dir' AND parent = 'Root' AND title LIKE 'd%'", {})
                  .value()
                  .size(),
              static_cast<std::size_t>(kFolderRequests));
}

}  // namespace
}  // namespace orv::api
