/*
 * Runs the logger that initLog makes against real files in a temporary folder, and compares what
 * those files hold with exact text. Time comes from a clock the tests move by hand, so stamps, day
 * changes and window ends fall where a test puts them. LogTest covers plain lines, the dated file
 * names and writes from two threads; RepeatTest adds limits and covers lines given with a kind and
 * a peer, which may be held back and summed in a count. A held count appears when a later write or
 * writeEndedCounts() finds its window ended, or when the logger is destroyed, so the order of
 * clock moves, writes and reads matters.
 */
#include "store/zorvlogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace orv::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The parts are taken as UTC with no zone conversion. The expected stamps repeat the same hours,
// so these tests don't depend on the machine's time zone.
sys_time<milliseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("orv_log_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed skips TearDown, and a later process can get the same id. Old log
        // lines would then be appended to and break the exact comparisons.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // A logger local to a test body is destroyed before this runs, so whatever it writes at its
    // end still finds the folder.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    // Two seconds before midnight, so a small advance crosses into the next day.
    ManualClock clock_{at(2024, 5, 23, 23, 59, 58)};
};

TEST_F(LogTest, FileNameFolderAndLineFormat) {
    // SetUp makes dir_ but not bin, so initLog has to make both bin and the logs folder in it.
    auto log = initLog("orvanelkt", (dir_ / "bin").string(), clock_);
    ASSERT_TRUE(log);
    log->writeLog("Database loaded successfully");
    // A plain line keeps its own break and still gets the logger's, hence the empty line expected
    // below. Lines with a source are treated differently: their breaks are replaced.
    log->writeLog("ends in a break\n");
    const fs::path file = dir_ / "bin/logs/orvanelkt_2024-05-23.log";
    EXPECT_EQ(log->fname(), file.string());
    EXPECT_EQ(readFile(file),
              "2024/05/23 23:59:58 Database loaded successfully\n"
              "2024/05/23 23:59:58 ends in a break\n\n");
}

TEST_F(LogTest, RestartOnSameDayAppends) {
    // The logger is a temporary that is destroyed at the end of the statement, so the next line
    // really opens an existing file again, as a restart would.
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
    // 23:59:58 plus 3 s is 00:00:01 of the 24th. The switch shows after the next write, which is
    // why fname() is checked only then.
    clock_.advance(seconds(3));
    log->writeLog("after midnight");
    EXPECT_EQ(log->fname(), (dir_ / "logs/orvanelkt_2024-05-24.log").string());
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-23.log"), "2024/05/23 23:59:58 before midnight\n");
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-24.log"),
              "2024/05/24 00:00:00 earlier\n2024/05/24 00:00:01 after midnight\n");
}

TEST_F(LogTest, FolderThatCannotBeMadeGivesNone) {
    // A regular file stands where the parent folder should be, so logs can't be created under it
    // and initLog must return an empty pointer.
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(initLog("orvanelkt", (dir_ / "file").string(), clock_));
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    auto log = initLog("orvanelkt", dir_.string(), clock_);
    // Long lines of a single letter make a mix visible: a line holding both letters, or a piece of
    // one, equals neither string.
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
        // The stamp "2024/05/23 23:59:58 " is 20 characters: 10 for the date, 8 for the time and
        // two spaces. Other tests cut at 20 for the same reason.
        const std::string text = line.substr(20);
        EXPECT_TRUE(text == a || text == b);
    }
    // Two threads of 200 writes each. Equal plain lines are not summed, so all 400 must be there.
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
    // Often called while the logger is still open, so a written line must already be in the file.
    // The name is fixed to the 23rd; tests that reach the 24th read that file themselves.
    std::vector<std::string> lines() { return linesOf(dir_ / "logs/orvanelkt_2024-05-23.log"); }
    // Hides the clock_ of LogTest; open() and the tests below use this one. It starts far from
    // midnight, so advancing by a few windows stays in one file.
    ManualClock clock_{at(2024, 5, 23, 10, 0, 0)};
};

TEST_F(RepeatTest, FirstLinesOfAWindowThenOneCount) {
    auto log = open({.linesPerWindow = 2, .window = seconds(60)});
    // 2 of these 1000 are written and 998 held back; the one at 59 s makes 999, the number
    // expected in the count.
    for (int i = 0; i < 1000; ++i) log->writeLog({"relay frame", "node a:1"}, "Invalid data, discarded.");
    clock_.advance(seconds(59));
    log->writeLog({"relay frame", "node a:1"}, "Invalid data, discarded.");
    log->writeEndedCounts();  // the window is still open
    EXPECT_EQ(lines().size(), 2u);
    clock_.advance(seconds(1));
    // Exactly 60 s after the window began it has ended, so this write first puts out the old count
    // and then opens a new window with its own line.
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
    // The first round writes one line for each source, and the next two rounds are held back: 2
    // for each. With the two plain lines and three counts that makes 8.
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
    // Only the three counts are sorted, as the test doesn't fix the order in which ended windows
    // are put out. The five lines before them must stay in the order written.
    std::sort(got.begin() + 5, got.end());
    EXPECT_EQ(got[5], "2024/05/23 10:00:10 2 more lines of relay end from node a:1 not written in the 10 s from 10:00:00");
    EXPECT_EQ(got[6], "2024/05/23 10:00:10 2 more lines of relay frame from node a:1 not written in the 10 s from 10:00:00");
    EXPECT_EQ(got[7], "2024/05/23 10:00:10 2 more lines of relay frame from node b:1 not written in the 10 s from 10:00:00");
}

TEST_F(RepeatTest, PeersPastTheBoundAreCountedByKind) {
    auto log = open({.linesPerWindow = 1, .window = seconds(10), .sources = 2});
    // Phones 0 and 1 take the two places for sources. The other 98 send 98 * 3 = 294 lines under
    // one shared entry, which writes 1 and counts 293.
    for (int peer = 0; peer < 100; ++peer)
        for (int i = 0; i < 3; ++i) log->writeLog({"long connection", "phone " + std::to_string(peer)}, "closed");
    // No place is left for these peers, so all ten share an entry for their kind: 1 written, 9
    // counted.
    for (int peer = 0; peer < 10; ++peer) log->writeLog({"websocket upgrade", "phone " + std::to_string(peer)}, "failed");
    clock_.advance(seconds(10));
    log->writeEndedCounts();
    auto got = lines();
    // Two peers of their own, then each kind's further peers together: 4 first lines, 4 counts.
    ASSERT_EQ(got.size(), 8u);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[2], "2024/05/23 10:00:00 closed");
    EXPECT_EQ(got[3], "2024/05/23 10:00:00 failed");
    EXPECT_EQ(got[5], "2024/05/23 10:00:10 2 more lines of long connection from phone 1 not written in the 10 s from 10:00:00");
    EXPECT_EQ(got[6], "2024/05/23 10:00:10 293 more lines of long connection from other peers not written in the 10 s from 10:00:00");
    EXPECT_EQ(got[7], "2024/05/23 10:00:10 9 more lines of websocket upgrade from other peers not written in the 10 s from 10:00:00");
}

TEST_F(RepeatTest, ManyPhonesNeverFoldTheRelayNodesOrTheCloudServicesLines) {
    // 1,100 phones, each with its own address, use up the phones' counted pairs; the relay
    // session's lines that follow still have counts of their own.
    auto log = open({});
    // Dividing and taking the rest by 250 gives each phone a different address, so none of them
    // shares a pair with another.
    for (int peer = 0; peer < 1100; ++peer)
        log->writeLog({"long connection", "phone 127.0." + std::to_string(peer / 250) + "." + std::to_string(peer % 250)},
                      "websocket: end of stream");
    const std::string node = "node 127.0.0.1:9000";
    const LogSource relay[] = {{"relay end", node, LogPool::relayNode},
                               {"relay reconnect", "cloud service", LogPool::cloud},
                               {"relay start", node, LogPool::relayNode},
                               {"relay logon", node, LogPool::relayNode}};
    for (const auto& from : relay) log->writeLog(from, std::string(from.kind) + " line");
    const auto got = lines();
    // 1024 phones get a pair and write their line. The remaining 76 share one entry, which writes
    // its first 5 lines; the 4 relay lines follow, starting at index 1029.
    ASSERT_EQ(got.size(), 1024u + 5u + 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[1029 + i].substr(20), std::string(relay[i].kind) + " line");
}

TEST_F(RepeatTest, ARelayNodeAddsAtMostItsBudgetToAWindow) {
    const LogLimits limits{.window = seconds(60), .nodeBytesPerWindow = 4096};
    auto log = open(limits);
    // Lines of many kinds and nodes: each pair within its own first lines, together far past
    // the budget. Three windows of it.
    std::uint64_t sent = 0;
    for (int window = 0; window < 3; ++window) {
        // 40 kinds of 8 lines make 320 a window. One takes 171 bytes with stamp and break, so
        // about 23 fill the 4096 bytes, and the counts must fit in them too.
        for (int kind = 0; kind < 40; ++kind)
            for (int i = 0; i < 8; ++i, ++sent)
                log->writeLog({"kind " + std::to_string(kind), "node " + std::to_string(window), LogPool::relayNode},
                              std::string(150, 'x'));
        clock_.advance(seconds(60));
    }
    log->writeEndedCounts();
    // Destroying the logger puts out counts it still holds; reading earlier could make the sum
    // below fall short of sent.
    log.reset();
    std::map<std::string, std::uint64_t> bytesOf;  // by the minute of the line
    std::uint64_t written = 0, counted = 0;
    const std::regex count(R"((\d+) more lines of .* not written)");
    for (const auto& line : lines()) {
        // The first 16 characters run up to the minute, which equals one 60-s window here. The
        // added 1 is the break that getline removed.
        bytesOf[line.substr(0, 16)] += line.size() + 1;
        std::smatch m;
        if (std::regex_search(line, m, count))
            counted += std::stoull(m[1]);
        else
            ++written;
    }
    EXPECT_EQ(written + counted, sent) << "every line is written or counted";
    EXPECT_GT(written, 20u);
    // Three minutes of writing, and 10:03, when the last window's counts are put out.
    ASSERT_EQ(bytesOf.size(), 4u);
    for (const auto& [minute, bytes] : bytesOf) EXPECT_LE(bytes, 4096u) << minute;
    EXPECT_NE(readFile(dir_ / "logs/orvanelkt_2024-05-23.log").find("more lines of the relay node not written in the 60 s"),
              std::string::npos);
}

TEST_F(RepeatTest, ALineThatAPeerCausesIsOneBoundedLine) {
    auto log = open({});
    // Left as they are, the break and the stamp after it would look like a separate entry of the
    // log. Each break character becomes a question mark, so it stays one line.
    log->writeLog({"relay frame", "node a:1", LogPool::relayNode}, "80\n2024/05/23 10:00:00 forged\r");
    log->writeLog({"long connection", "phone 1"}, std::string(5000, 'y'));
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "2024/05/23 10:00:00 80?2024/05/23 10:00:00 forged?");
    // 5000 bytes less the 3976 cut leaves 1024 of the text; the note about the cut comes on top of
    // that.
    EXPECT_EQ(got[1], "2024/05/23 10:00:00 " + std::string(kSourcedLineBytes, 'y') + " ...(3976 bytes cut)");
}

TEST_F(RepeatTest, ACountStillOpenIsWrittenAtTheEndAndABackwardClockEndsAWindow) {
    {
        auto log = open({.linesPerWindow = 1, .window = seconds(60)});
        for (int i = 0; i < 4; ++i) log->writeLog({"relay frame", "node a:1"}, "x");
        // An hour back, not forward: the open window is ended and its 3 held lines are counted
        // with the new stamp but the old start. The write then opens a window at 09:00:00, whose 2
        // held lines are counted when the logger goes out of scope.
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
    // Line numbers start at 0 like the indexes, so the entry before the notice carrying its own
    // index shows that no line was skipped before the file filled up.
    EXPECT_EQ(got[got.size() - 2], "2024/05/23 10:00:00 line " + std::to_string(got.size() - 2));
    // The notice is inside the bound as well. With stamp and break it takes 98 bytes, so lines
    // have to stop while that much room is left.
    EXPECT_LE(fs::file_size(file), 400u);

    // A restart on that day adds nothing, not even a second notice; the next day's file
    // takes lines again.
    const auto full = readFile(file);
    auto log = open(limits);
    log->writeLog("after a restart");
    EXPECT_EQ(readFile(file), full);
    // The same logger goes on after the day changes, so being full must belong to the day's file
    // and not to the logger.
    clock_.set(at(2024, 5, 24, 0, 0, 1));
    log->writeLog("next day");
    EXPECT_EQ(readFile(dir_ / "logs/orvanelkt_2024-05-24.log"), "2024/05/24 00:00:01 next day\n");
}

TEST_F(RepeatTest, ALineThatCrossesTheDaysBoundFillsTheFileBeforeTheDayIsFull) {
    const fs::path file = dir_ / "logs/orvanelkt_2024-05-23.log";
    const struct {
        const char* name;
        std::size_t bound;
        std::size_t line;  // bytes of the crossing line
    } cases[] = {
        {"a whole day's worth in one line", 16u << 20, 16u << 20},
        {"a line just too long for the room left", 4096, 4000},
        {"a line far past a small bound", 4096, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger of the case before is already destroyed. Its full file would otherwise be
        // found again, and this case's lines dropped.
        fs::remove_all(dir_ / "logs");
        auto log = open({.bytesPerDay = c.bound});
        log->writeLog("first");
        log->writeLog(std::string(c.line, 'p'));
        log->writeLog("after the day is full");
        const auto got = lines();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], "2024/05/23 10:00:00 first");
        // 20 characters of stamp and ten of the text: the crossing line keeps its beginning and
        // loses its end.
        EXPECT_EQ(got[1].substr(0, 30), "2024/05/23 10:00:00 pppppppppp");
        EXPECT_TRUE(got[1].ends_with(" bytes cut)")) << got[1].substr(got[1].size() - 40);
        EXPECT_EQ(got[2], "2024/05/23 10:00:00 The log of this day is full (" + std::to_string(c.bound) +
                              " bytes): further lines of the day are dropped");
        EXPECT_LE(fs::file_size(file), c.bound);
        // Dropping the crossing line whole would also stay under the bound, but would leave the
        // file almost empty; this lower limit rules that out.
        EXPECT_GE(fs::file_size(file), c.bound - 128) << "the file reaches the bound before the day is full";
    }
}

}  // namespace
}  // namespace orv::store
