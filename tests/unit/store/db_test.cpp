#include "store/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/timetext.h"
#include "store/held.h"
#include "store/zorvlogger.h"

namespace orv::store {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, log and open database. Closing and reopening the same file
// within a test goes through open().
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs from sharing a file, and whatever an earlier
        // run left under that name is removed.
        dir_ = fs::temp_directory_path() / ("orv_db_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = initLog("test", dir_.string(), clock_);
        db_ = open();
    }
    void TearDown() override {
        // Closes the database before the files under it are deleted.
        db_.reset();
        fs::remove_all(dir_);
    }
    std::unique_ptr<Database> open() {
        auto r = Database::initDB((dir_ / "t.db").string(), *log_);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_TRUE(r.ok()) << r.status().message();
        return std::move(r.value());
    }

    // Declared first, so it is destroyed last, after the log that was created with it and the
    // database.
    ManualClock clock_{std::chrono::system_clock::now()};
    fs::path dir_;
    std::unique_ptr<ZorvLogger> log_;
    std::unique_ptr<Database> db_;
};

// SQLite's own tables start with "sqlite_" and are filtered out. The condition is placed as text
// after WHERE, which is why it can also carry ORDER BY; the order makes the comparison with the
// sorted name list stable.
TEST_F(DbTest, CreatesTenTablesAndKeepsRowsOnReopen) {
    auto tables = db_->queryDBRows("sqlite_master", {"name"}, 0,
                                   "type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name", {std::string("table")}).value();
    std::vector<std::string> names;
    for (auto& t : tables) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"accountbox", "config", "devices", "filebox", "flowtj",
                                               "logger", "nascmd", "notebook", "sharedown", "userdata"}));
    ASSERT_TRUE(db_->insertDB("notebook", {{"title", std::string("n")}}).ok());
    // The old handle is closed first; assigning alone would open the file a second time while the
    // first database is still alive.
    db_.reset();
    db_ = open();
    // An empty column list selects all columns. One row shows that opening an existing file
    // neither recreates the table nor empties it.
    EXPECT_EQ(db_->queryDBRows("notebook", {}, 0, "1=1", {}).value().size(), 1u);
}

// Columns left out of the insert take their default, here "0", or stay NULL when they have none,
// and NULL columns do not appear in the row map. Integers come back as text.
TEST_F(DbTest, DefaultsAndSyncedColumn) {
    auto id = db_->insertDB("filebox", {{"title", std::string("a")}, {"synced", std::int64_t{1}}});
    ASSERT_TRUE(id.ok()) << id.status().message();
    auto row = db_->queryDBSingle("filebox", {}, "id = ?", {id.value()}).value();
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["sharecount"], "0");
    EXPECT_EQ((*row)["download"], "0");
    EXPECT_EQ((*row)["synced"], "1");
    EXPECT_EQ(row->count("fname"), 0u) << "NULL columns are absent";
    // An update yields the number of rows it changed.
    auto n = db_->updateDB("filebox", {{"synced", std::int64_t{0}}}, "id = ?", {id.value()});
    EXPECT_EQ(n.value(), 1);
}

// Deleting the highest id is the telling case: by default SQLite gives a new row the highest
// existing id plus one, so z would get y's id again. Stored references to a deleted row must not
// end up pointing at a new one.
TEST_F(DbTest, IdsAreNeverReused) {
    auto a = db_->insertDB("config", {{"name", std::string("x")}});
    auto b = db_->insertDB("config", {{"name", std::string("y")}});
    ASSERT_TRUE(db_->deleteDB("config", "id = ?", {b.value()}).ok());
    auto c = db_->insertDB("config", {{"name", std::string("z")}});
    EXPECT_GT(c.value(), b.value());
    EXPECT_GT(b.value(), a.value());
}

// The text holds a quote, a placeholder and a whole statement. It passes once as a column value
// and once as a condition value, and must be stored and matched as plain data, leaving the table
// in place with its one row.
TEST_F(DbTest, ValuesAreBoundNotSpliced) {
    const std::string tricky = "it's a ? '; DROP TABLE config; --";
    ASSERT_TRUE(db_->insertDB("config", {{"name", tricky}, {"value", std::string("v")}}).ok());
    auto row = db_->queryDBSingle("config", {"value"}, "name = ?", {tricky}).value();
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["value"], "v");
    EXPECT_EQ(db_->queryDBRows("config", {}, 0, "1=1", {}).value().size(), 1u);
}

// Callers tell NULL from empty by whether the key exists: the column left out has no key, while
// the one set to an empty string has a key with an empty value.
TEST_F(DbTest, NullAbsentEmptyPresent) {
    db_->insertDB("filebox", {{"title", std::string("null")}}).value();
    db_->insertDB("filebox", {{"title", std::string("empty")}, {"fname", std::string()}}).value();
    auto nullRow = db_->queryDBSingle("filebox", {}, "title = ?", {std::string("null")}).value();
    auto emptyRow = db_->queryDBSingle("filebox", {}, "title = ?", {std::string("empty")}).value();
    EXPECT_FALSE(nullRow->count("fname"));
    ASSERT_TRUE(emptyRow->count("fname"));
    EXPECT_EQ(emptyRow->at("fname"), "");
}

// Reading a datetime column converts the text to the form with T and Z and drops trailing zeros of
// the fraction, so .340 becomes .34. SQLite compares the stored text instead, so a condition value
// has to be written in the stored form with a blank.
TEST_F(DbTest, DatetimeReadsBackAsRfc3339ButConditionsSeeStoredText) {
    db_->insertDB("filebox", {{"title", std::string("a")}, {"creatime", std::string("2024-05-23 10:11:12")}}).value();
    db_->insertDB("filebox", {{"title", std::string("b")}, {"creatime", std::string("2024-05-23 10:11:12.340")}}).value();
    auto a = db_->queryDBSingle("filebox", {"creatime"}, "title = ?", {std::string("a")}).value();
    auto b = db_->queryDBSingle("filebox", {"creatime"}, "title = ?", {std::string("b")}).value();
    EXPECT_EQ(a->at("creatime"), "2024-05-23T10:11:12Z");
    EXPECT_EQ(b->at("creatime"), "2024-05-23T10:11:12.34Z");
    auto later = db_->queryDBRows("filebox", {"title"}, 0, "creatime > ?", {std::string("2024-05-23 10:00:00")}).value();
    EXPECT_EQ(later.size(), 2u);
    // An expression over the column is not the plain column: it keeps the stored text.
    auto expr = db_->queryDBSingle("filebox", {"max(creatime) AS m"}, "title = ?", {std::string("a")}).value();
    EXPECT_EQ(expr->at("m"), "2024-05-23 10:11:12");
}

// Every datetime text reads back exactly as the general conversion gives it, also the ones
// the quick way for the program's own stored form leaves to it.
TEST_F(DbTest, DatetimeTextsReadBackAsTheGeneralConversionGivesThem) {
    // Covers the plain form, other separators and lengths, the leap day in 2024 and its absence in
    // 2023, fields just out of range such as month 13 or second 60, and letters in the right
    // layout. The expected value comes from the conversion itself, so the test demands agreement
    // and does not fix what a malformed text turns into.
    const char* texts[] = {"2024-05-23 10:11:12", "2024-05-23T10:11:12", "2024-02-28 23:59:59", "2024-02-29 00:00:00",
                           "2023-02-29 10:11:12", "2024-12-31 10:11:12", "2024-13-01 10:11:12", "2024-05-23 24:00:00",
                           "2024-05-23 10:60:00", "2024-05-23 10:11:60", "0000-01-01 00:00:00", "2024-05-23 10:11:12Z",
                           "2024-05-23 10:11:12.000", "2024-05-23 1:11:12", "2024-05-23 10:11", "2024-05-23",
                           "2024-05-23x10:11:12", "2024-5-23 10:11:12", "abcd-ef-gh ij:kl:mn", ""};
    for (const char* text : texts) {
        const auto id = db_->insertDB("filebox", {{"creatime", std::string(text)}}).value();
        const auto row = db_->queryDBSingle("filebox", {"creatime"}, "id = ?", {id}).value();
        ASSERT_TRUE(row) << text;
        EXPECT_EQ(row->at("creatime"), rfc3339FromDatetimeText(text)) << text;
    }
}

// Computed columns are found under their alias: 3 * 1048576 = 3145728. The number after the
// columns is the row limit, where 2 returns two of the three rows and 0 means no limit.
TEST_F(DbTest, AggregatesUnderAliasAndLimits) {
    for (int i = 0; i < 3; ++i) db_->insertDB("filebox", {{"fsize", std::int64_t{1048576}}}).value();
    auto row = db_->queryDBSingle("filebox", {"count(id) AS n", "sum(fsize) AS total"}, "1=1", {}).value();
    EXPECT_EQ(row->at("n"), "3");
    EXPECT_EQ(row->at("total"), "3145728");
    EXPECT_EQ(db_->queryDBRows("filebox", {}, 2, "1=1", {}).value().size(), 2u);
    EXPECT_EQ(db_->queryDBRows("filebox", {}, 0, "1=1", {}).value().size(), 3u);
}

// A JSON number written as 12.0 is floating and true is a boolean; neither is a kind that can be
// stored. The whole insert is refused, including the valid title beside it, and the failed result
// reads as id 0.
TEST_F(DbTest, WritesRefuseUnsupportedKindsAndWriteNothing) {
    const auto json = nlohmann::json::parse(R"({"fsize": 12.0, "ok": true})");
    for (const char* key : {"fsize", "ok"}) {
        auto r = db_->insertDB("filebox", {{"title", std::string("x")}, {"fsize", valueFromJson(json[key])}});
        EXPECT_FALSE(r.ok()) << key;
        EXPECT_EQ(r.value(), 0);
    }
    EXPECT_TRUE(db_->queryDBRows("filebox", {}, 0, "1=1", {}).value().empty());
    // The caller converts explicitly, and the same number is then accepted as an integer.
    auto r = db_->insertDB("filebox", {{"fsize", static_cast<std::int64_t>(json["fsize"].get<double>())}});
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(db_->insertDB("filebox", {}).ok()) << "empty column map";
    EXPECT_FALSE(db_->updateDB("filebox", {}, "1=1", {}).ok());
}

TEST_F(DbTest, ErrorsAndNoMatch) {
    // Matching no row is a success with a count of 0, so callers who need a row to exist must look
    // at the count.
    auto none = db_->updateDB("config", {{"value", std::string("v")}}, "name = ?", {std::string("nothing")});
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(none.value(), 0);

    auto bad = db_->insertDB("config", {{"nosuchcolumn", std::string("v")}});
    EXPECT_FALSE(bad.ok());
    // The text is SQLite's message followed by its result code in parentheses; 1 is the general
    // error.
    EXPECT_EQ(bad.status().message(), "SQL logic error: table config has no column named nosuchcolumn (1)");

    // After a failed read the value is still usable and is empty: no rows, or a null row for the
    // single read.
    EXPECT_TRUE(db_->queryDBRows("config", {"nosuchcolumn"}, 0, "1=1", {}).value().empty());
    EXPECT_FALSE(db_->queryDBSingle("config", {"nosuchcolumn"}, "1=1", {}).value());
}

// A read that fails is an error with no rows, never a result that looks like "nothing there";
// a read that matches nothing is a success with no rows.
TEST_F(DbTest, FailedReadsAreErrorsAndEmptyReadsAreNot) {
    // Each number fits 64 bits, but their sum of 18.4 * 10^18 is beyond the limit of about 9.22 *
    // 10^18. The statement therefore compiles and fails while it runs, which a check at
    // preparation alone would miss.
    for (int i = 0; i < 2; ++i)
        db_->insertDB("filebox", {{"source", std::string("a")}, {"fsize", std::int64_t{9200000000000000000}}}).value();
    struct Case {
        const char* name;
        std::vector<std::string> cols;
        std::string where;
        const char* error;  // the error text, or none for a read that works
    };
    const Case cases[] = {
        {"no such column", {"nosuchcolumn"}, "1=1", "SQL logic error: no such column: nosuchcolumn (1)"},
        {"overflow while stepping", {"SUM(fsize) AS n"}, "1=1 GROUP BY source", "SQL logic error: integer overflow (1)"},
        {"bad condition", {}, "source = = 1", "SQL logic error: near \"=\": syntax error (1)"},
        {"nothing matches", {}, "source = 'b'", nullptr},
    };
    // Every case runs through all three ways of reading, which must agree on the status and
    // deliver no row.
    for (const auto& c : cases) {
        const auto rows = db_->queryDBRows("filebox", c.cols, 0, c.where, {});
        const auto single = db_->queryDBSingle("filebox", c.cols, c.where, {});
        int streamed = 0;
        const Status each = db_->forEachRow("filebox", c.cols, c.where, {}, [&](const RowView&) { ++streamed; });
        EXPECT_TRUE(rows.value().empty() && !single.value() && streamed == 0) << c.name;
        for (const Status& s : {rows.status(), single.status(), each}) {
            if (c.error == nullptr) {
                EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
            } else {
                EXPECT_FALSE(s.ok()) << c.name;
                EXPECT_EQ(s.message(), c.error) << c.name;
            }
        }
    }
    // The same sum as a floating total cannot fail.
    const auto total = db_->queryDBSingle("filebox", {"CAST(TOTAL(fsize) AS INTEGER) AS n"}, "1=1", {});
    ASSERT_TRUE(total.ok()) << total.status().message();
    // The floating total is about 1.84 * 10^19, and SQLite's cast to an integer limits it to the
    // largest 64-bit value.
    EXPECT_EQ(total.value()->at("n"), "9223372036854775807");
}

TEST_F(DbTest, ReadsRunBesideALongReadAndSeeEveryCommittedWrite) {
    // Required for the rest: if statements had to take turns, the blocked read below would hold up
    // the others.
    ASSERT_TRUE(db_->readsSideBySide());
    for (int i = 0; i < 3; ++i) db_->insertDB("config", {{"name", std::string("n")}}).value();

    // A streaming read stops inside its rows while other reads and writes go on.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::thread longRead([&] {
        (void)db_->forEachRow("config", {}, "1=1", {}, [&](const RowView&) {
            // The callback stays in the middle of the result set until released, which keeps the
            // read open. Waiting gives up the mutex, so the main thread can take it and set the
            // flag.
            std::unique_lock lock(m);
            inside = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    });
    {
        std::unique_lock lock(m);
        // The condition also covers a callback that signalled before this wait began.
        cv.wait(lock, [&] { return inside; });
    }
    auto others = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        for (int i = 0; i < 5; ++i) {
            // Each count follows a committed insert, so it must already include that row. The rows
            // named "n" do not match, which gives the plain sequence 1 to 5.
            db_->insertDB("config", {{"name", std::string("w")}}).value();
            seen.push_back(db_->queryDBSingle("config", {"count(*) AS n"}, "name = 'w'", {}).value()->at("n"));
        }
        return seen;
    });
    // Generous: on a database that serves one statement at a time this never ends by itself.
    const bool finished = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
        // Released whether or not the others finished in time, as nothing else ends the long read.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    longRead.join();
    // Checked only after the join: a fatal failure returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    ASSERT_TRUE(finished) << "the reads and writes waited for the long read";
    EXPECT_EQ(others.get(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// Every thread writes and counts under its own name, so after its i-th insert it must find exactly
// i rows, whatever the other threads do. A smaller number means that a read missed a write already
// reported as done.
TEST_F(DbTest, ManyThreadsReadTheirOwnWrites) {
    std::vector<std::thread> threads;
    // Atomic because all the threads may raise it.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&, t] {
            const std::string name = "t" + std::to_string(t);
            for (int i = 1; i <= 40; ++i) {
                db_->insertDB("config", {{"name", name}}).value();
                const auto n = db_->queryDBRows("config", {"id"}, 0, "name = ?", {name});
                if (!n.ok() || n.value().size() != static_cast<std::size_t>(i)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DbTest, ReusedStatementsHoldNoOldSnapshotAndTheCacheStaysBounded) {
    for (int i = 0; i < 2; ++i) db_->insertDB("config", {{"name", std::string("a")}}).value();
    // Stops after the first of two rows: the statement must be reset, or its connection would
    // keep reading the database as it was then.
    ASSERT_TRUE(db_->queryDBSingle("config", {"id"}, "name = 'a'", {}).value());
    db_->insertDB("config", {{"name", std::string("a")}}).value();
    EXPECT_EQ(db_->queryDBRows("config", {"id"}, 0, "name = 'a'", {}).value().size(), 3u);
    EXPECT_TRUE(db_->queryDBSingle("config", {"id"}, "name = 'a'", {}).ok());

    // More distinct statements than the cache keeps, then the first ones again, bound afresh.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 300; ++i) {
            // The number is part of the statement text, so each of the 300 turns needs a statement
            // of its own. Three rows match the name, so turn i yields 3 + i, and a mixed-up
            // statement or binding would show at once.
            const auto r = db_->queryDBSingle("config", {"count(*) + " + std::to_string(i) + " AS n"}, "name = ?",
                                              {std::string("a")});
            ASSERT_TRUE(r.ok()) << r.status().message();
            ASSERT_EQ(r.value()->at("n"), std::to_string(3 + i));
            // Here the text stays the same and only the bound values change. Most ids match no
            // row, which still counts as success, and the name is not touched, so the count above
            // remains 3.
            ASSERT_TRUE(db_->updateDB("config", {{"value", std::to_string(i)}}, "id = ?", {std::int64_t{i}}).ok());
        }
}

// An SQLite in-memory database belongs to the connection that opened it, and a second connection
// would not find its tables. Such a database must report that reads do not run side by side, and
// all three calls must still work through the one connection, streaming included.
TEST(DbInMemory, DatabasesOnlyOneConnectionSeesStillWork) {
    ManualClock clock{std::chrono::system_clock::now()};
    const fs::path dir = fs::temp_directory_path() / ("orv_db_mem_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto log = initLog("test", dir.string(), clock);
    for (const char* name : {":memory:", ""}) {
        auto r = Database::initDB(name, *log);
        ASSERT_TRUE(r.ok()) << name << ": " << r.status().message();
        Database& db = *r.value();
        EXPECT_FALSE(db.readsSideBySide()) << name;
        db.insertDB("config", {{"name", std::string("x")}}).value();
        EXPECT_EQ(db.queryDBRows("config", {}, 0, "1=1", {}).value().size(), 1u) << name;
        int seen = 0;
        EXPECT_TRUE(db.forEachRow("config", {}, "1=1", {}, [&](const RowView&) { ++seen; }).ok());
        EXPECT_EQ(seen, 1) << name;
    }
    fs::remove_all(dir);
}

// With no "savepath" row, getConfig stores the given folder as one and sets the root to it. When
// several rows share the name, the last one counts, so the row with /data/b overrides the first.
TEST_F(DbTest, ConfigSeedsExecutableFolderAndLastRowWins) {
    StorageRoot root;
    getConfig(*db_, root, "/opt/exe");
    EXPECT_EQ(root.get(), "/opt/exe");
    EXPECT_EQ(db_->queryDBRows("config", {}, 0, "name = ?", {std::string("savepath")}).value().size(), 1u);

    db_->insertDB("config", {{"name", std::string("savepath")}, {"value", std::string("/data/b")}}).value();
    getConfig(*db_, root, "/opt/exe");
    EXPECT_EQ(root.get(), "/data/b");

    // Two rows carry this name by now, and the next getConfig has to see the new value.
    updateConfig(*db_, "savepath", "/data/c");
    getConfig(*db_, root, "/opt/exe");
    EXPECT_EQ(root.get(), "/data/c");
    // Updating a name that has no row does not create one.
    updateConfig(*db_, "missing", "x");
    EXPECT_FALSE(db_->queryDBSingle("config", {}, "name = ?", {std::string("missing")}).value());
}

// Unlike a write, a condition does not refuse a floating value: 1.5 is bound as empty text and so
// finds the row whose name is empty. Callers have to convert such values themselves if they mean
// to match them.
TEST_F(DbTest, ConditionValuesOfOtherKindsBindAsEmptyText) {
    db_->insertDB("config", {{"name", std::string("")}, {"value", std::string("e")}}).value();
    auto row = db_->queryDBSingle("config", {"value"}, "name = ?", {1.5}).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at("value"), "e");
}

// One call takes all the rows, and a single status covers them.
TEST_F(DbTest, InsertManyCommitsAllRows) {
    std::vector<ColumnMap> rows;
    for (int i = 0; i < 100; ++i) rows.push_back({{"url", std::string("/u")}, {"contentlen", std::int64_t{i}}});
    ASSERT_TRUE(db_->insertManyDB("flowtj", rows).ok());
    EXPECT_EQ(db_->queryDBSingle("flowtj", {"count(id) AS n"}, "1=1", {}).value()->at("n"), "100");
}

}  // namespace
// Streaming and collecting must give equal rows for the same query. The first row leaves out
// fname, which is NULL, while the second has it empty and carries a byte that is not valid UTF-8
// and must pass through unchanged.
TEST_F(DbTest, StreamedRowsAreTheRowsOfTheQuery) {
    db_->insertDB("filebox", {{"title", std::string("a")}, {"fsize", std::int64_t{-7}},
                              {"creatime", std::string("2024-05-23 10:11:12.340")}}).value();
    db_->insertDB("filebox", {{"title", std::string("b\xff")}, {"fname", std::string()}}).value();
    // No names for all columns, then a selection in which "fsize" occurs twice, then one with a
    // column that is NULL in the first row.
    const std::vector<std::vector<std::string>> selections = {
        {}, {"title", "fsize", "title AS fsize", "creatime"}, {"fname", "id"}};
    for (const auto& cols : selections) {
        std::vector<RowMap> streamed;
        const Status s = db_->forEachRow("filebox", cols, "1=1 ORDER BY id", {}, [&](const RowView& row) {
            streamed.push_back(row.toMap());
            // Lookup by name has to agree with the map, also on which of two columns with the same
            // name is taken.
            for (const auto& [name, value] : streamed.back()) EXPECT_EQ(row.get(name), value);
        });
        EXPECT_TRUE(s.ok());
        EXPECT_EQ(streamed, db_->queryDBRows("filebox", cols, 0, "1=1 ORDER BY id", {}).value());
    }
    RowView::Column probe{"fname", ""};
    // An unknown column gives no value, which differs from a column that holds empty text.
    EXPECT_EQ(RowView({probe}).get("title"), std::nullopt);

    int seen = 0;
    // A statement that cannot be prepared returns an error without calling the callback.
    EXPECT_FALSE(db_->forEachRow("nosuchtable", {}, "1=1", {}, [&](const RowView&) { ++seen; }).ok());
    EXPECT_EQ(seen, 0);
}


namespace {

// Another process holds the file: every write fails with the busy error within one busy
// time-out of its own start, however many wait together and whether it waits for SQLite or
// for the write lock, and a batch fails as a whole after one wait.
class HeldDbTest : public DbTest {
protected:
    static constexpr std::chrono::milliseconds kBusy{400};
    void SetUp() override {
        DbTest::SetUp();
        db_.reset();
        auto r = Database::initDB((dir_ / "t.db").string(), *log_, kBusy);
        ASSERT_TRUE(r.ok());
        db_ = std::move(r.value());
    }
    static double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
};

TEST_F(HeldDbTest, EveryWriteFailsWithinOneBusyTimeoutOfItsStart) {
    testing::HeldFile held((dir_ / "t.db").string());
    ASSERT_TRUE(held.ok());
    const std::vector<std::function<Status()>> writes = {
        [&] { return db_->insertDB("notebook", {{"title", std::string("n")}}).status(); },
        [&] { return db_->updateDB("notebook", {{"title", std::string("m")}}, "1=1", {}).status(); },
        [&] { return db_->deleteDB("notebook", "1=1", {}).status(); },
        [&] { return db_->execDB("UPDATE filebox SET download = download + 1 WHERE id = ?", {std::int64_t{1}}).status(); },
        [&] { return db_->insertManyDB("flowtj", std::vector<ColumnMap>(50, {{"url", std::string("/u")}})); },
    };
    // Eight at once of each kind: queued behind each other, they would take forty waits.
    std::vector<std::future<std::pair<Status, double>>> running;
    for (int round = 0; round < 8; ++round)
        for (const auto& write : writes)
            running.push_back(std::async(std::launch::async, [&write] {
                const auto start = std::chrono::steady_clock::now();
                Status s = write();
                return std::pair(s, seconds(std::chrono::steady_clock::now() - start));
            }));
    for (auto& f : running) {
        const auto [s, took] = f.get();
        EXPECT_EQ(s.message(), "database is locked (5) (SQLITE_BUSY)");
        EXPECT_LT(took, seconds(kBusy) * 1.5 + 0.2);
    }
    held.release();
    EXPECT_EQ(db_->queryDBSingle("flowtj", {"count(id) AS n"}, "1=1", {}).value()->at("n"), "0");
    EXPECT_TRUE(db_->insertDB("notebook", {{"title", std::string("n")}}).ok());
}

TEST_F(HeldDbTest, ABatchWaitsOnceThenFailsWholeAndItsBadRowsAloneAreLeftOut) {
    testing::HeldFile held((dir_ / "t.db").string());
    std::vector<ColumnMap> rows(20, {{"url", std::string("/u")}});
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db_->insertManyDB("flowtj", rows).ok());
    EXPECT_LT(seconds(std::chrono::steady_clock::now() - start), seconds(kBusy) * 1.5 + 0.2);
    // A wait can be cut short while it runs.
    WaitCap cap{std::chrono::steady_clock::time_point::max()};
    std::this_thread::sleep_for(kBusy * 2);  // the database no longer counts as just found held
    start = std::chrono::steady_clock::now();
    auto cut = std::async(std::launch::async, [&] { return db_->insertManyDB("flowtj", rows, &cap); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cap.store(std::chrono::steady_clock::now());
    EXPECT_FALSE(cut.get().ok());
    EXPECT_LT(seconds(std::chrono::steady_clock::now() - start), seconds(kBusy) * 0.75);
    held.release();
    rows[3] = {{"url", 1.5}};
    rows[7] = {{"nosuchcolumn", std::string("x")}};
    EXPECT_TRUE(db_->insertManyDB("flowtj", rows).ok());
    EXPECT_EQ(db_->queryDBSingle("flowtj", {"count(id) AS n"}, "1=1", {}).value()->at("n"), "18");
}

// Writes that a reply must not wait for: with the file held (and a busy time-out that no
// test outlasts) they return at once, and are written in their order once it is free, a
// later one behind them.
TEST_F(HeldDbTest, WritesSoonWaitForNothingAndAreWrittenInOrderOnceTheDatabaseIsFree) {
    db_.reset();
    db_ = std::move(Database::initDB((dir_ / "t.db").string(), *log_, std::chrono::hours(1)).value());
    ASSERT_TRUE(db_->insertDB("filebox", {{"title", std::string("f")}}).ok());
    testing::HeldFile held((dir_ / "t.db").string());
    ASSERT_TRUE(held.ok());
    const std::string bump = "UPDATE filebox SET download = download + 1 WHERE title = ?";
    EXPECT_TRUE(db_->insertSoonDB("logger", {{"action", std::string("a")}}).ok());
    EXPECT_TRUE(db_->writeSoonDB(bump, {std::string("f")}).ok());
    EXPECT_TRUE(db_->insertSoonDB("logger", {{"action", std::string("b")}, {"errcode", std::string("1002")}}).ok());
    EXPECT_FALSE(db_->writeSoonDB(bump, {1.5}).ok());  // a value that no write takes
    held.release();
    EXPECT_TRUE(db_->insertSoonDB("logger", {{"action", std::string("c")}}).ok());
    auto actions = [&] {
        std::string out;
        for (const auto& row : db_->queryDBRows("logger", {"action"}, 0, "1=1 ORDER BY id", {}).value())
            out += row.at("action");
        return out;
    };
    for (int i = 0; i < 1000 && actions() != "abc"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(actions(), "abc");
    EXPECT_EQ(db_->queryDBSingle("filebox", {"download"}, "title = ?", {std::string("f")}).value()->at("download"), "1");
}

}  // namespace

}  // namespace orv::store
