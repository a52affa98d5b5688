#include "store/batchwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/held.h"
#include "store/zorvlogger.h"

namespace orv::store {
namespace {

namespace fs = std::filesystem;

class BatchWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orv_bw_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = initLog("test", dir_.string(), systemClock());
        db_ = std::move(Database::initDB((dir_ / "t.db").string(), *log_).value());
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(dir_);
    }
    std::string logText() const {
        std::ifstream in(log_->fname());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void reopen(std::chrono::milliseconds busy) {
        db_.reset();
        db_ = std::move(Database::initDB((dir_ / "t.db").string(), *log_, busy).value());
    }
    std::string count() { return db_->queryDBSingle("flowtj", {"count(id) AS n"}, "1=1", {}).value()->at("n"); }

    fs::path dir_;
    std::unique_ptr<ZorvLogger> log_;
    std::unique_ptr<Database> db_;
};

TEST_F(BatchWriterTest, FlushCommitsEveryQueuedRowInOrder) {
    BatchWriter writer(*db_, "flowtj", *log_, {.maxDelay = std::chrono::hours(1)});
    for (int i = 0; i < 1200; ++i) writer.add({{"contentlen", std::int64_t{i}}});
    writer.flush();
    EXPECT_EQ(count(), "1200");
    auto rows = db_->queryDBRows("flowtj", {"contentlen"}, 0, "1=1 ORDER BY id", {}).value();
    for (int i = 0; i < 1200; ++i) ASSERT_EQ(rows[static_cast<std::size_t>(i)]["contentlen"], std::to_string(i));
}

TEST_F(BatchWriterTest, RowsArriveWithoutFlushAndOnDestruction) {
    {
        BatchWriter writer(*db_, "flowtj", *log_, {.maxDelay = std::chrono::milliseconds(5)});
        writer.add({{"action", std::string("request")}});
        for (int i = 0; i < 400 && count() != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(count(), "1");
        writer.add({{"action", std::string("response")}});
    }
    EXPECT_EQ(count(), "2");
}

TEST_F(BatchWriterTest, ManyWritersLoseNothing) {
    BatchWriter writer(*db_, "flowtj", *log_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) writer.add({{"url", std::string("/x")}});
        });
    for (auto& t : threads) t.join();
    writer.flush();
    EXPECT_EQ(count(), "2000");
}

// Rows of batches that the database refuses (another process holds it) wait and are written
// once it is free, in their order.
TEST_F(BatchWriterTest, RowsOfRefusedBatchesAreWrittenWhenTheDatabaseIsFree) {
    reopen(std::chrono::milliseconds(100));
    testing::HeldFile held((dir_ / "t.db").string());
    BatchWriter writer(*db_, "flowtj", *log_, {.maxDelay = std::chrono::milliseconds(5), .maxRows = 4,
                                               .retryPause = std::chrono::milliseconds(20)});
    for (int i = 0; i < 10; ++i) writer.add({{"contentlen", std::int64_t{i}}});
    EXPECT_FALSE(writer.flush());
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(writer.held(), 10u);
    held.release();
    for (int i = 0; i < 400 && writer.held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto rows = db_->queryDBRows("flowtj", {"contentlen"}, 0, "1=1 ORDER BY id", {}).value();
    ASSERT_EQ(rows.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)]["contentlen"], std::to_string(i));
    EXPECT_EQ(logText().find("dropped"), std::string::npos);
}

// Past the bound the oldest rows go, and one line counts them once rows are written again.
TEST_F(BatchWriterTest, PastTheBoundTheOldestGoAndOneLineCountsThem) {
    std::atomic<bool> refuse{true};
    std::vector<std::int64_t> written;
    std::mutex lock;
    BatchWriter::Commit commit = [&](const std::vector<ColumnMap>& rows, const WaitCap&) {
        if (refuse) return Status::Error("database is locked (5) (SQLITE_BUSY)");
        std::lock_guard hold(lock);
        for (const auto& row : rows) written.push_back(std::get<std::int64_t>(row.at("contentlen")));
        return Status::Ok();
    };
    BatchWriter writer(commit, "flowtj", *log_, {.maxDelay = std::chrono::milliseconds(1), .maxRows = 10,
                                                 .maxHeld = 100, .retryPause = std::chrono::milliseconds(2)});
    // The bound holds from the first refusal on.
    writer.add({{"contentlen", std::int64_t{0}}, {"url", std::string(100, 'u')}});
    EXPECT_FALSE(writer.flush());
    for (int i = 1; i < 250; ++i) {
        writer.add({{"contentlen", std::int64_t{i}}, {"url", std::string(100, 'u')}});
        EXPECT_LE(writer.held(), 100u);
    }
    EXPECT_EQ(writer.held(), 100u);
    refuse = false;
    EXPECT_TRUE(writer.flush());
    std::vector<std::int64_t> newest;
    for (std::int64_t i = 150; i < 250; ++i) newest.push_back(i);
    std::lock_guard hold(lock);
    EXPECT_EQ(written, newest);
    const std::string text = logText();
    EXPECT_NE(text.find("flowtj: 150 rows dropped while the database refused them"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), text.rfind("dropped")) << text;
}

// A writer that is merely behind (each transaction slow, rows coming faster) drops nothing:
// the bound is only for rows that the database refuses.
TEST_F(BatchWriterTest, AWriterBehindTheRowsKeepsThemAll) {
    std::atomic<std::size_t> written{0};
    BatchWriter::Commit commit = [&](const std::vector<ColumnMap>& rows, const WaitCap&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        written += rows.size();
        return Status::Ok();
    };
    BatchWriter writer(commit, "flowtj", *log_, {.maxDelay = std::chrono::milliseconds(1), .maxRows = 10,
                                                 .maxHeld = 100});
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 100; ++i) writer.add({{"contentlen", std::int64_t{i}}, {"url", std::string(100, 'u')}});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(written.load(), 1000u);
    EXPECT_EQ(logText().find("dropped"), std::string::npos) << logText();
}

// Rows of many column sets, one a row that the table refuses alone, in one batch: the others
// are written in their order.
TEST_F(BatchWriterTest, RowsOfMixedColumnsAndARefusedColumnAreWrittenInOrder) {
    BatchWriter writer(*db_, "flowtj", *log_, {.maxDelay = std::chrono::hours(1)});
    for (int i = 0; i < 300; ++i) {
        if (i % 7 == 3)
            writer.add({{"url", std::string("/u")}, {"contentlen", std::int64_t{i}}});
        else if (i == 100)
            writer.add({{"nosuchcolumn", std::string("x")}});
        else
            writer.add({{"contentlen", std::int64_t{i}}});
    }
    EXPECT_TRUE(writer.flush());
    auto rows = db_->queryDBRows("flowtj", {"contentlen", "url"}, 0, "1=1 ORDER BY id", {}).value();
    ASSERT_EQ(rows.size(), 299u);
    std::size_t k = 0;
    for (int i = 0; i < 300; ++i) {
        if (i == 100) continue;
        EXPECT_EQ(rows[k]["contentlen"], std::to_string(i));
        EXPECT_EQ(rows[k].count("url"), i % 7 == 3 ? 1u : 0u);
        ++k;
    }
}

// The stop cuts short the wait for a held database under way and says what was not written.
TEST_F(BatchWriterTest, StopWaitsAtMostItsTimeAndCountsTheRowsNotWritten) {
    testing::HeldFile held((dir_ / "t.db").string());  // the full busy time-out: 5 s
    auto writer = std::make_unique<BatchWriter>(*db_, "flowtj", *log_,
                                                BatchWriterOptions{.maxDelay = std::chrono::milliseconds(1),
                                                                   .maxRows = 10,
                                                                   .stopWithin = std::chrono::milliseconds(300)});
    for (int i = 0; i < 30; ++i) writer->add({{"contentlen", std::int64_t{i}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first batch waits
    const auto start = std::chrono::steady_clock::now();
    writer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const std::string text = logText();
    EXPECT_NE(text.find("flowtj: 30 rows not written at the stop"), std::string::npos) << text;
    held.release();
    EXPECT_EQ(count(), "0");
}

}  // namespace
}  // namespace orv::store
