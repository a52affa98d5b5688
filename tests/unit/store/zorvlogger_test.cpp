#include "store/zorvlogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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
    log->writeLog("ends in a break\n");
    const fs::path file = dir_ / "bin/logs/orvanelkt_2024-05-23.log";
    EXPECT_EQ(log->fname(), file.string());
    EXPECT_EQ(readFile(file),
              "2024/05/23 23:59:58 Database loaded successfully\n"
              "2024/05/23 23:59:58 ends in a break\n\n");
}

TEST_F(LogTest, RestartOnSameDayAppends) {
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
    clock_.advance(seconds(3));
    log->writeLog("after midnight");
    EXPECT_EQ(log->fname(), (dir_ / "logs/orvanelkt_2024-05-24.log").string());
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-23.log"), "2024/05/23 23:59:58 before midnight\n");
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-24.log"),
              "2024/05/24 00:00:00 earlier\n2024/05/24 00:00:01 after midnight\n");
}

TEST_F(LogTest, FolderThatCannotBeMadeGivesNone) {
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
    std::istringstream in(readFile(log->fname()));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        const std::string text = line.substr(20);
        EXPECT_TRUE(text == a || text == b);
    }
    EXPECT_EQ(lines, 400);
}

std::vector<std::string> linesOf(const fs::path& p) {
    std::istringstream in(readFile(p));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Repeated lines of one kind from one peer: the first few of a window, then one count.
class RepeatTest : public LogTest {
protected:
    std::unique_ptr<ZorvLogger> open(LogLimits limits) { return initLog("orvanelkt", dir_.string(), clock_, limits); }
    std::vector<std::string> lines() { return linesOf(dir_ / "logs/orvanelkt_2024-05-23.log"); }
    ManualClock clock_{at(2024, 5, 23, 10, 0, 0)};
};

TEST_F(RepeatTest, FirstLinesOfAWindowThenOneCount) {
    auto log = open({.linesPerWindow = 2, .window = seconds(60)});
    for (int i = 0; i < 1000; ++i) log->writeLog({"relay frame", "node a:1"}, "Invalid data, discarded.");
    clock_.advance(seconds(59));
    log->writeLog({"relay frame", "node a:1"}, "Invalid data, discarded.");
    log->writeEndedCounts();  // the window is still open
    EXPECT_EQ(lines().size(), 2u);
    clock_.advance(seconds(1));
    log->writeLog({"relay frame", "node a:1"}, "Invalid data, discarded.");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "2024/05/23 10:00:00 Invalid data, discarded.",
                           "2024/05/23 10:00:00 Invalid data, discarded.",
                           "2024/05/23 10:01:00 999 more lines of relay frame from node a:1 not written "
                           "in the 60 s from 10:00:00",
                           "2024/05/23 10:01:00 Invalid data, discarded.",
                       }));
}

TEST_F(RepeatTest, KindsAndPeersAreSummedApart) {
    auto log = open({.linesPerWindow = 1, .window = seconds(10)});
    const LogSource sources[] = {{"relay frame", "node a:1"}, {"relay frame", "node b:1"}, {"relay end", "node a:1"}};
    for (int i = 0; i < 3; ++i)
        for (const auto& from : sources) log->writeLog(from, std::string(from.kind) + " " + std::string(from.peer));
    log->writeLog("plain lines are never summed");
    log->writeLog("plain lines are never summed");
    clock_.advance(seconds(10));
    log->writeEndedCounts();
    auto got = lines();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].substr(20), "relay frame node a:1");
    EXPECT_EQ(got[1].substr(20), "relay frame node b:1");
    EXPECT_EQ(got[2].substr(20), "relay end node a:1");
    std::sort(got.begin() + 5, got.end());
    EXPECT_EQ(got[5], "2024/05/23 10:00:10 2 more lines of relay end from node a:1 not written in the 10 s from 10:00:00");
    EXPECT_EQ(got[6], "2024/05/23 10:00:10 2 more lines of relay frame from node a:1 not written in the 10 s from 10:00:00");
    EXPECT_EQ(got[7], "2024/05/23 10:00:10 2 more lines of relay frame from node b:1 not written in the 10 s from 10:00:00");
}

TEST_F(RepeatTest, PeersPastTheBoundShareOneWindow) {
    auto log = open({.linesPerWindow = 1, .window = seconds(10), .sources = 2});
    for (int peer = 0; peer < 100; ++peer)
        for (int i = 0; i < 3; ++i) log->writeLog({"long connection", "phone " + std::to_string(peer)}, "closed");
    clock_.advance(seconds(10));
    log->writeEndedCounts();
    const auto got = lines();
    // Two peers of their own and one window for the 98 others: 3 first lines and 3 counts.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_NE(std::find(got.begin(), got.end(),
                        "2024/05/23 10:00:10 293 more lines of other kinds or peers not written in the 10 s from 10:00:00"),
              got.end());
}

TEST_F(RepeatTest, ACountStillOpenIsWrittenAtTheEndAndABackwardClockEndsAWindow) {
    {
        auto log = open({.linesPerWindow = 1, .window = seconds(60)});
        for (int i = 0; i < 4; ++i) log->writeLog({"relay frame", "node a:1"}, "x");
        clock_.set(at(2024, 5, 23, 9, 0, 0));
        log->writeLog({"relay frame", "node a:1"}, "x");
        for (int i = 0; i < 2; ++i) log->writeLog({"relay frame", "node a:1"}, "x");
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "2024/05/23 10:00:00 x",
                           "2024/05/23 09:00:00 3 more lines of relay frame from node a:1 not written in the 60 s from 10:00:00",
                           "2024/05/23 09:00:00 x",
                           "2024/05/23 09:00:00 2 more lines of relay frame from node a:1 not written in the 60 s from 09:00:00",
                       }));
}

TEST_F(RepeatTest, TheDaysFileStopsAtItsBoundWithOneLineAndTheNextDayStartsAfresh) {
    const LogLimits limits{.bytesPerDay = 400};
    {
        auto log = open(limits);
        for (int i = 0; i < 100; ++i) log->writeLog("line " + std::to_string(i));
    }
    const auto file = dir_ / "logs/orvanelkt_2024-05-23.log";
    auto got = lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), "2024/05/23 10:00:00 The log of this day is full (400 bytes): further lines of the day are dropped");
    EXPECT_EQ(got[got.size() - 2], "2024/05/23 10:00:00 line " + std::to_string(got.size() - 2));
    EXPECT_LE(fs::file_size(file), 400u);

    // A restart on that day adds nothing, not even a second notice; the next day's file
    // takes lines again.
    const auto full = readFile(file);
    auto log = open(limits);
    log->writeLog("after a restart");
    EXPECT_EQ(readFile(file), full);
    clock_.set(at(2024, 5, 24, 0, 0, 1));
    log->writeLog("next day");
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-24.log"), "2024/05/24 00:00:01 next day\n");
}

}  // namespace
}  // namespace orv::store
