// What the receiver and the maintenance do when the disk is full or uploads were broken off.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "api/rcvfile.h"
#include "api/workjob.h"
#include "web/testing.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;

TEST(DiskFaults, ReceiveIntoAFullDiskFails) {
    // Writes to /dev/full fail with "no space left", as on a full storage root. The large body
    // fills several windows, which go to the disk on the pool when there is one.
    web::BlockingPool pool(2);
    for (web::BlockingPool* writer : {static_cast<web::BlockingPool*>(nullptr), &pool}) {
        for (std::size_t size : {std::size_t{50000}, 3 * kRcvWindowSize}) {
            const std::string body = "--b0\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" +
                                     std::string(size, 'x') + "\r\n--b0--\r\n";
            web::FakeContext ctx("POST", "/uploadfile");
            ctx.setBody(body).setReadPiece(1000);
            RcvOutcome out{"unset", std::nullopt};
            web::runAwaitable([&]() -> asio::awaitable<void> {
                out = co_await RcvFile("b0", ctx, "/dev/full", ctx.contentLength(), writer);
            });
            EXPECT_EQ(out.path, "") << size << (writer ? " on the pool" : "");
            EXPECT_FALSE(out.error.has_value());
        }
    }
}

TEST(DiskFaults, OnlyStaleTransferFilesOfUserFoldersGo) {
    const fs::path root = fs::temp_directory_path() / ("orv_stale_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string key = "0123456789abcdef0123456789abcdef";
    const fs::path user = root / "fedcba9876543210fedcba9876543210";
    fs::create_directories(user);
    fs::create_directories(root / "notauser");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    struct Case {
        fs::path path;
        bool stale;
        bool goes;
    } cases[] = {
        {user / (key + ".tmp"), true, true},
        {user / ("1" + key.substr(1) + ".tmp"), false, false},  // still arriving
        {user / (key + ".mb"), true, false},                    // a stored file
        {user / "holiday.tmp", true, false},                    // not a name this program makes
        {root / "notauser" / (key + ".tmp"), true, false},      // not a user folder
    };
    for (const auto& c : cases) {
        std::ofstream(c.path) << "bytes";
        if (c.stale) fs::last_write_time(c.path, old);
    }
    EXPECT_EQ(removeStaleTransfers(root.string(), std::chrono::hours(24)), 1u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.goes) << c.path;
    fs::remove_all(root);
}

}  // namespace
}  // namespace orv::api
