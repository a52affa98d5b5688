/*
 * Tests a writer that queues rows and commits them to one table in batches, by counting what has
 * reached the database. Rows may arrive through an explicit flush, through the interval or through
 * the writer's destruction, and the tests cover each way, as well as several threads adding at
 * once.
 */
#include "store/batchwriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/zorvlogger.h"

namespace orv::store {
namespace {

namespace fs = std::filesystem;

class BatchWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; leftovers of an earlier run are
        // removed first.
        dir_ = fs::temp_directory_path() / ("orv_bw_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = initLog("test", dir_.string(), systemClock());
        db_ = std::move(Database::initDB((dir_ / "t.db").string(), *log_).value());
    }
    void TearDown() override {
        // The database is closed before its folder is deleted.
        db_.reset();
        fs::remove_all(dir_);
    }
    // Returns text, as column values are read back as strings.
    std::string count() { return db_->queryDBSingle("flowtj", {"count(id) AS n"}, "1=1", {}).value()->at("n"); }

    fs::path dir_;
    std::unique_ptr<ZorvLogger> log_;
    std::unique_ptr<Database> db_;
};

TEST_F(BatchWriterTest, FlushCommitsEveryQueuedRowInOrder) {
    // With an hour's interval the timer cannot help: 1200 rows are two batches of 500 and a rest
    // of 200 that flush has to commit.
    BatchWriter writer(*db_, "flowtj", std::chrono::hours(1), 500);
    for (int i = 0; i < 1200; ++i) writer.add({{"contentlen", std::int64_t{i}}});
    writer.flush();
    EXPECT_EQ(count(), "1200");
    auto rows = db_->queryDBRows("flowtj", {"contentlen"}, 0, "1=1 ORDER BY id", {}).value();
    for (int i = 0; i < 1200; ++i) ASSERT_EQ(rows[static_cast<std::size_t>(i)]["contentlen"], std::to_string(i));
}

TEST_F(BatchWriterTest, RowsArriveWithoutFlushAndOnDestruction) {
    {
        BatchWriter writer(*db_, "flowtj", std::chrono::milliseconds(5), 500);
        writer.add({{"action", std::string("request")}});
        // Polls for about two seconds at least before giving up, and stops as soon as the row is
        // there.
        for (int i = 0; i < 400 && count() != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(count(), "1");
        // Nothing waits for this row; leaving the block destroys the writer, which must commit it.
        writer.add({{"action", std::string("response")}});
    }
    EXPECT_EQ(count(), "2");
}

TEST_F(BatchWriterTest, ManyWritersLoseNothing) {
    BatchWriter writer(*db_, "flowtj");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) writer.add({{"url", std::string("/x")}});
        });
    for (auto& t : threads) t.join();
    writer.flush();
    // 8 threads with 250 rows each.
    EXPECT_EQ(count(), "2000");
}

}  // namespace
}  // namespace orv::store
