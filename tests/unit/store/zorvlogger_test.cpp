/*
 * Checks a log that starts a new file each day: its folder, file name and line format, appending
 * after a restart, the switch at midnight, and whole lines under two writing threads. The fixture
 * gives each test an empty folder and a clock that moves only when told, so expected dates and
 * times are exact. Each test makes a logger on that clock, writes through it and reads the files
 * back as text.
 */
#include "store/zorvlogger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orv::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

sys_time<milliseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep parallel runs and neighbouring tests out of each
        // other's folder.
        dir_ = fs::temp_directory_path() / ("orv_log_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    ManualClock clock_{at(2024, 5, 23, 23, 59, 58)};
};

TEST_F(LogTest, FileNameFolderAndLineFormat) {
    auto log = initLog("orvanelkt", (dir_ / "bin").string(), clock_);
    ASSERT_TRUE(log);
    log->writeLog("Database loaded successfully");
    // The message's own line break is kept and the usual one still follows, hence the blank line
    // in the expected text.
    log->writeLog("ends in a break\n");
    const fs::path file = dir_ / "bin/logs/orvanelkt_2024-05-23.log";
    EXPECT_EQ(log->fname(), file.string());
    EXPECT_EQ(readFile(file),
              "2024/05/23 23:59:58 Database loaded successfully\n"
              "2024/05/23 23:59:58 ends in a break\n\n");
}

TEST_F(LogTest, RestartOnSameDayAppends) {
    // The logger is a temporary that ends with this statement, so the next line has to open a file
    // that already holds a line.
    initLog("orvanelkt", dir_.string(), clock_)->writeLog("first run");
    initLog("orvanelkt", dir_.string(), clock_)->writeLog("second run");
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-23.log"),
              "2024/05/23 23:59:58 first run\n2024/05/23 23:59:58 second run\n");
}

TEST_F(LogTest, DayChangeSwitchesFileAndNeverEmptiesOne) {
    // A file of the next day already exists (an earlier run that day); it must keep its lines.
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "logs/orvanelkt_2024-05-24.log") << "2024/05/24 00:00:00 earlier\n";

    auto log = initLog("orvanelkt", dir_.string(), clock_);
    log->writeLog("before midnight");
    // 23:59:58 plus 3 seconds is 00:00:01 on the 24th; the open logger must notice the new date at
    // its next write.
    clock_.advance(seconds(3));
    log->writeLog("after midnight");
    EXPECT_EQ(log->fname(), (dir_ / "logs/orvanelkt_2024-05-24.log").string());
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-23.log"), "2024/05/23 23:59:58 before midnight\n");
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-24.log"),
              "2024/05/24 00:00:00 earlier\n2024/05/24 00:00:01 after midnight\n");
}

TEST_F(LogTest, FolderThatCannotBeMadeGivesNone) {
    // A regular file stands where the parent folder should be, so no logs folder can be made
    // beneath it.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(initLog("orvanelkt", (dir_ / "file").string(), clock_));
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    auto log = initLog("orvanelkt", dir_.string(), clock_);
    const std::string a(2000, 'a'), b(2000, 'b');
    std::thread t1([&] { for (int i = 0; i < 200; ++i) log->writeLog(a); });
    std::thread t2([&] { for (int i = 0; i < 200; ++i) log->writeLog(b); });
    t1.join();
    t2.join();
    // The logger is still open here, so the lines must be readable without closing it.
    std::istringstream in(readFile(log->fname()));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // The stamp "2024/05/23 23:59:58 " takes 20 characters; what follows must be one writer's
        // text alone, with nothing of the other mixed in.
        const std::string text = line.substr(20);
        EXPECT_TRUE(text == a || text == b);
    }
    EXPECT_EQ(lines, 400);
}

}  // namespace
}  // namespace orv::store
