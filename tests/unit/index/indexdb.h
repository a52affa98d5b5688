/*
 * Gives derived tests a fresh database, logger, clock and folder lock, with short helpers to
 * insert, read and count filebox rows and to make files. SetUp builds the directories first, then
 * the logger, then the database that uses it; TearDown closes the database before deleting the
 * directory.
 */
#pragma once
// A database and storage root in a temporary folder for tests of the index operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "index/folders.h"
#include "store/db.h"
#include "store/zorvlogger.h"

namespace orv::index::testing {

class IndexDb : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("orv_index_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        // root() lies inside dir, so this creates dir as well, which the logger and the database
        // need next.
        std::filesystem::create_directories(root());
        log = store::initLog("test", dir.string(), clock);
        auto r = store::Database::initDB((dir / "t.db").string(), *log);
        ASSERT_TRUE(r.ok()) << r.status().message();
        db = std::move(r.value());
    }
    void TearDown() override {
        db.reset();
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path root() const { return dir / "storage"; }
    std::int64_t insert(const store::ColumnMap& cols) { return db->insertDB("filebox", cols).value(); }
    // An id without a row gives an empty map, so a test can check for a deleted row with empty().
    store::RowMap row(std::int64_t id) { return db->queryDBSingle("filebox", {}, "id = ?", {id}).value().value_or(store::RowMap{}); }
    // The condition becomes part of the SQL text and no values are bound, so literals must be
    // written into it.
    std::int64_t rows(const std::string& where = "1=1") {
        return std::stoll(db->queryDBSingle("filebox", {"count(*) AS n"}, where, {}).value()->at("n"));
    }
    // An existing file is truncated and ends up holding the single byte x.
    static void touch(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // Whole seconds, with the fraction dropped: 1716459072.340 gives 1716459072.
    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    }

    // 2024-05-23 10:11:12.340 UTC
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1716459072340))};
    std::filesystem::path dir;
    std::unique_ptr<store::ZorvLogger> log;
    std::unique_ptr<store::Database> db;
    FolderLock lock;
};

}  // namespace orv::index::testing
