/*
 * Runs the folder operations against a real SQLite file in a temporary directory and checks the
 * filebox rows they leave behind. They are single creation, seeding of the share root, and the
 * chains that walk a path and make its folders. The fixture gives each test a fresh database; a
 * test acts through create, trash or a direct call and reads rows back as text maps through
 * folders or all. The calls of a test share one clock with a set time, so creation times compare
 * exactly, and one FolderLock, which the threaded test contends for. The query plan tests close
 * the database handle first and reopen the file through the plain SQLite API.
 */
#include "index/folders.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "index/model.h"
#include "store/zorvlogger.h"

namespace orv::index {
namespace {

namespace fs = std::filesystem;
using store::RowMap;

// The logger is made from clock_ and the database from *log_. Members are destroyed in reverse
// order of declaration, so keep clock_, log_ and db_ in this order.
class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep the directories of tests running at the same time apart.
        dir_ = fs::temp_directory_path() / ("orv_index_folders_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an aborted run could carry the same name.
        // Its old rows would upset the tests that count rows or expect id 1.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = store::initLog("test", dir_.string(), clock_);
        auto r = store::Database::initDB((dir_ / "t.db").string(), *log_);
        ASSERT_TRUE(r.ok()) << r.status().message();
        db_ = std::move(r.value());
    }
    void TearDown() override {
        // The handle goes before the directory, so the database file is not removed under an open
        // connection.
        db_.reset();
        fs::remove_all(dir_);
    }

    // Matches by title alone, whatever the parent, user or delflag, so duplicates and trashed rows
    // show up too. Ordering by id puts the oldest row at index 0.
    std::vector<RowMap> folders(const std::string& title) {
        return db_->queryDBRows("filebox", {}, 0, "ftype = 'dir' AND title = ? ORDER BY id", {title});
    }
    // The condition 1=1 is there only so that ORDER BY has a condition to follow.
    std::vector<RowMap> all() { return db_->queryDBRows("filebox", {}, 0, "1=1 ORDER BY id", {}); }

    // The device id is derived from the user, so ann gets dev-ann. Fields not set here, such as
    // authusers, keep the defaults of the request.
    Reply create(const std::string& parent, const std::string& name, const std::string& user = "ann",
                 const std::string& secret = "0") {
        CreateDirRequest req;
        req.parent = parent;
        req.dirname = name;
        req.secret = secret;
        req.username = user;
        req.devid = "dev-" + user;
        return CreateDir(*db_, lock_, clock_, req);
    }
    // Puts a row in the trash by hand: delflag 1 marks it, and livetime 5 is a value that a
    // restore visibly replaces. Row values are text, so the id is converted back to a number for
    // the query.
    void trash(const RowMap& row) {
        ASSERT_TRUE(db_->updateDB("filebox", {{"delflag", std::int64_t{1}}, {"livetime", std::int64_t{5}}},
                                  "id = ?", {std::stoll(row.at("id"))})
                        .ok());
    }

    // 2024-05-23 10:11:12.340 UTC
    ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(1716459072340))};
    fs::path dir_;
    std::unique_ptr<store::ZorvLogger> log_;
    std::unique_ptr<store::Database> db_;
    FolderLock lock_;
};

TEST_F(FoldersTest, ShareRootSeededOnce) {
    createShareDir(*db_, clock_);
    createShareDir(*db_, clock_);
    const auto rows = all();
    ASSERT_EQ(rows.size(), 1u);
    // The map is compared whole, so a column missing here, such as devid, must be absent from the
    // row as well. The clock stands at 10:11:12.340 and creatime drops the fraction.
    const RowMap expected{
        {"id", "1"}, {"ftype", "dir"}, {"title", "Share"}, {"fname", ""}, {"fsize", "0"}, {"fkey", ""},
        {"fiv", ""}, {"avatar", "sharefolder.png"}, {"extname", ".dir"}, {"creatime", "2024-05-23T10:11:12Z"},
        {"secret", "0"}, {"source", "share"}, {"livetime", "-1"}, {"parent", "Root"}, {"delflag", "0"},
        {"sfver", "1.0"}, {"owner", "share"}, {"sharecount", "0"}, {"download", "0"},
    };
    EXPECT_EQ(rows[0], expected);
}

TEST_F(FoldersTest, ShareRootNotAddedBesideAnyShareUnderRoot) {
    // A trashed folder of a user titled Share under Root also counts.
    ASSERT_TRUE(create("Root", "Share").code == "0");
    trash(folders("Share")[0]);
    createShareDir(*db_, clock_);
    EXPECT_EQ(all().size(), 1u);
}

TEST_F(FoldersTest, CreateDirInOwnTree) {
    const Reply r = create("Root/Trips", "2024");
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(r.message, "sucess");
    const auto rows = folders("2024");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(r.data);
    // The id is written as a JSON number without quotes, so row 1 would give {"lastid":1}.
    EXPECT_EQ(r.data->dump(), R"({"lastid":)" + rows[0].at("id") + "}");
    const RowMap expected{
        {"id", rows[0].at("id")}, {"ftype", "dir"}, {"title", "2024"}, {"fname", ""}, {"fsize", "0"},
        {"fkey", ""}, {"fiv", ""}, {"avatar", "folder.png"}, {"extname", ".dir"},
        {"creatime", "2024-05-23T10:11:12Z"}, {"secret", "0"}, {"source", "ann"}, {"livetime", "-1"},
        {"parent", "Root/Trips"}, {"delflag", "0"}, {"sfver", "1.0"}, {"owner", "ann"}, {"sharecount", "0"},
        {"devid", "dev-ann"}, {"download", "0"},
    };
    EXPECT_EQ(rows[0], expected);
    // No chain: the parent's folders are not made.
    EXPECT_EQ(all().size(), 1u);
}

// The parent path alone decides between share space and the user's own tree. Root/Share counts by
// itself or followed by a slash, as does the Chinese form of the path. Root/Sharing merely begins
// with the same letters, and /Root/Share has a leading slash, so both stay with ann.
TEST_F(FoldersTest, CreateDirSpaceByParent) {
    struct Case {
        const char* parent;
        const char* source;
        const char* avatar;
    } cases[] = {
        {"Root/Share", "share", "sharefolder.png"},
        {"Root/Share/Family/Photos", "share", "sharefolder.png"},
        {"根目录/公共空间/家", "share", "sharefolder.png"},
        {"Root/Sharing", "ann", "folder.png"},
        {"/Root/Share", "ann", "folder.png"},
        {"Root", "ann", "folder.png"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name for each case lets folders(name) find exactly the row of that case.
        const std::string name = "d" + std::to_string(n++);
        ASSERT_EQ(create(c.parent, name).code, "0") << c.parent;
        const auto rows = folders(name);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("source"), c.source) << c.parent;
        EXPECT_EQ(rows[0].at("avatar"), c.avatar) << c.parent;
        // The owner stays the caller even in the share space; only source and avatar change.
        EXPECT_EQ(rows[0].at("owner"), "ann");
        EXPECT_EQ(rows[0].at("parent"), c.parent);
    }
}

TEST_F(FoldersTest, CreateDirExistsAndPerUserTrees) {
    ASSERT_EQ(create("Root/A", "x").code, "0");
    // A duplicate is judged by parent, title and source together. The second x of ann hits the
    // first, while bob's x has another source and passes. Under Root/Share both users get the
    // source share, so bob's team collides with ann's.
    const Reply again = create("Root/A", "x");
    EXPECT_EQ(again.code, "1004");
    EXPECT_EQ(again.message, "dir is existed");
    EXPECT_FALSE(again.data);
    // Another user's tree gets its own folder of that name.
    EXPECT_EQ(create("Root/A", "x", "bob").code, "0");
    // The share space is one for all.
    ASSERT_EQ(create("Root/Share", "team", "ann").code, "0");
    EXPECT_EQ(create("Root/Share", "team", "bob").code, "1004");
    // Beside the share root, Share under Root is the caller's own folder.
    createShareDir(*db_, clock_);
    // The seeded root has the source share and this folder has the source ann, so they do not
    // collide and two rows titled Share remain.
    EXPECT_EQ(create("Root", "Share").code, "0");
    EXPECT_EQ(folders("x").size(), 2u);
    EXPECT_EQ(folders("team").size(), 1u);
    EXPECT_EQ(folders("Share").size(), 2u);
}

TEST_F(FoldersTest, CreateDirStatesOfAnExistingFolder) {
    ASSERT_EQ(create("Root", "p", "ann", "2").code, "0");
    const RowMap before = folders("p")[0];
    // Only delflag 1 lets an existing folder be restored. With 0, 2 or 3 the name counts as taken
    // and the reply is 1004.
    for (const char* state : {"0", "2", "3"}) {
        ASSERT_TRUE(db_->updateDB("filebox", {{"delflag", std::int64_t{std::stoll(state)}}}, "id = ?",
                                  {std::stoll(before.at("id"))})
                        .ok());
        EXPECT_EQ(create("Root", "p").code, "1004") << state;
    }
    trash(before);
    // The fields are, in order, parent, dirname, secret, authusers, sfver, username and devid.
    // Level, version and device differ from the stored row on purpose, to show that a restore
    // ignores them.
    CreateDirRequest req{"Root", "p", "9", "", "2.0", "ann", "other-device"};
    const Reply r = CreateDir(*db_, lock_, clock_, req);
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(r.data->dump(), R"({"lastid":)" + before.at("id") + "}");
    const auto rows = folders("p");
    ASSERT_EQ(rows.size(), 1u);
    // A restore reuses the row and its id. Only delflag goes from 1 to 0 and livetime from 5 to
    // -1; the level stays 2 although the request asks for 9.
    RowMap expected = before;
    expected["delflag"] = "0";
    expected["livetime"] = "-1";
    EXPECT_EQ(rows[0], expected);  // level, version and device stay as they were

    trash(rows[0]);
    // Unlike the level, a non-empty authusers list is written on a restore.
    req.authusers = "bob,cid";
    ASSERT_EQ(CreateDir(*db_, lock_, clock_, req).code, "0");
    EXPECT_EQ(folders("p")[0].at("authusers"), "bob,cid");
}

TEST_F(FoldersTest, CreateDirOptionalValues) {
    // A level that is not a number falls back to 0, an empty version becomes 1.0, and an empty
    // authusers leaves the column out of the row altogether.
    CreateDirRequest req{"Root/Share", "a", "abc", "", "", "ann", "d1"};
    ASSERT_EQ(CreateDir(*db_, lock_, clock_, req).code, "0");
    auto row = folders("a")[0];
    EXPECT_EQ(row.at("secret"), "0");
    EXPECT_EQ(row.at("sfver"), "1.0");
    EXPECT_EQ(row.count("authusers"), 0u);

    // A negative level is stored as given, with no clamping to 0.
    req = {"Root/Share", "b", "-3", "bob", "7.1", "ann", "d1"};
    ASSERT_EQ(CreateDir(*db_, lock_, clock_, req).code, "0");
    row = folders("b")[0];
    EXPECT_EQ(row.at("secret"), "-3");
    EXPECT_EQ(row.at("sfver"), "7.1");
    EXPECT_EQ(row.at("authusers"), "bob");
}

TEST_F(FoldersTest, CreateDirInsertFailureGivesDatabaseError) {
    // The trigger aborts inserts only, so the lookup before the insert still works and the failure
    // comes from the insert itself. The reply must carry the trigger's own text.
    ASSERT_TRUE(db_->execDB("CREATE TRIGGER nope BEFORE INSERT ON filebox BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                            {})
                    .ok());
    const Reply r = create("Root", "x");
    EXPECT_EQ(r.code, "1002");
    EXPECT_NE(r.message.find("disk says no"), std::string::npos) << r.message;
    EXPECT_FALSE(r.data);
}

TEST_F(FoldersTest, UploadChainMakesRestoresAndReuses) {
    // B under Root/A exists in another user's tree, A under Root is in the trash.
    ASSERT_EQ(create("Root", "A", "bob").code, "0");
    trash(folders("A")[0]);
    ASSERT_EQ(create("Root/A", "B", "bob").code, "0");
    // The chain takes one part after another: A is restored from the trash, B is reused as it is,
    // and only C is inserted. Unlike CreateDir it finds folders of other users, so bob's A and B
    // serve ann's upload.
    uploadFolderChain(*db_, lock_, clock_, "Root/A/B/C", 4, "ann");

    const auto a = folders("A");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].at("delflag"), "0");
    EXPECT_EQ(a[0].at("livetime"), "-1");
    // Restoring does not hand the folder over: A still belongs to bob's tree.
    EXPECT_EQ(a[0].at("source"), "bob");
    EXPECT_EQ(folders("B").size(), 1u);
    const auto c = folders("C");
    ASSERT_EQ(c.size(), 1u);
    // Only the new folder takes the level 4 and the user of the upload. There is no devid, as this
    // chain is not given a device.
    const RowMap expected{
        {"id", c[0].at("id")}, {"ftype", "dir"}, {"title", "C"}, {"fname", ""}, {"fsize", "0"}, {"fkey", ""},
        {"fiv", ""}, {"avatar", "folder.png"}, {"extname", ".dir"}, {"creatime", "2024-05-23T10:11:12Z"},
        {"secret", "4"}, {"source", "ann"}, {"livetime", "-1"}, {"parent", "Root/A/B"}, {"delflag", "0"},
        {"sfver", "1.0"}, {"owner", "ann"}, {"sharecount", "0"}, {"download", "0"},
    };
    EXPECT_EQ(c[0], expected);
    EXPECT_EQ(all().size(), 3u);
}

TEST_F(FoldersTest, ChainPathsWithoutFoldersOrWithEmptyParts) {
    // The first part of a path is the root and never becomes a row, so Root alone and the empty
    // path make nothing.
    uploadFolderChain(*db_, lock_, clock_, "Root", 0, "ann");
    uploadFolderChain(*db_, lock_, clock_, "", 0, "ann");
    EXPECT_TRUE(all().empty());
    // The trailing slash yields a last part that is empty, and it is made like the others: a
    // folder with an empty title under Root/A.
    ASSERT_TRUE(checkUploadDir(*db_, lock_, clock_, "Root/A/", 1, "ann", "d1", 1).ok());
    const auto rows = all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("title"), "A");
    EXPECT_EQ(rows[0].at("parent"), "Root");
    EXPECT_EQ(rows[1].at("title"), "");
    EXPECT_EQ(rows[1].at("parent"), "Root/A");
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("devid"), "d1");
        EXPECT_EQ(row.at("synced"), "1");
        EXPECT_EQ(row.at("secret"), "1");
        EXPECT_EQ(row.count("authusers"), 0u);
    }
}

TEST_F(FoldersTest, CheckUploadDirStopsAtFirstFailedInsert) {
    // Only the insert of B fails, which sets the two chains apart. checkUploadDir returns the
    // error and keeps the A it has already made, whereas uploadFolderChain skips B and still makes
    // C with the parent Root/A/B.
    ASSERT_TRUE(db_->execDB("CREATE TRIGGER nope BEFORE INSERT ON filebox WHEN NEW.title = 'B' "
                            "BEGIN SELECT RAISE(ABORT, 'no B'); END",
                            {})
                    .ok());
    const Status s = checkUploadDir(*db_, lock_, clock_, "Root/A/B/C", 0, "ann", "d1", 0);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("no B"), std::string::npos);
    ASSERT_EQ(all().size(), 1u);  // A stays, C is never made
    // The single-request chain goes on past the failure.
    uploadFolderChain(*db_, lock_, clock_, "Root/A/B/C", 0, "ann");
    EXPECT_EQ(folders("C").size(), 1u);
}

TEST_F(FoldersTest, ShareChainFolders) {
    ASSERT_EQ(create("Root/Share", "Team", "bob").code, "0");
    trash(folders("Team")[0]);
    // This chain meets each case once: Share is missing and made, Team is in the trash and
    // restored, Photos is new. The time passed in becomes the livetime of Team and of Photos,
    // where the other restores set -1.
    shareFolderChain(*db_, lock_, clock_, "Root/Share/Team/Photos", "ann", 1716500000, "bob,ann");
    const auto share = folders("Share");
    ASSERT_EQ(share.size(), 1u);  // made by the chain, as no share root was seeded here
    EXPECT_EQ(share[0].at("source"), "share");
    const auto team = folders("Team");
    EXPECT_EQ(team[0].at("delflag"), "0");
    EXPECT_EQ(team[0].at("livetime"), "1716500000");
    const auto photos = folders("Photos");
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].at("source"), "share");
    EXPECT_EQ(photos[0].at("owner"), "ann");
    EXPECT_EQ(photos[0].at("avatar"), "sharefolder.png");
    EXPECT_EQ(photos[0].at("secret"), "0");
    EXPECT_EQ(photos[0].at("livetime"), "1716500000");
    EXPECT_EQ(photos[0].at("authusers"), "bob,ann");
    EXPECT_EQ(photos[0].count("devid"), 0u);
}

TEST_F(FoldersTest, ChainRefusesAPathBeyondItsBounds) {
    std::string deep = "Root";
    // The loop adds p1 to p64, so with Root the path has 65 parts.
    for (int i = 1; i < 65; ++i) deep += "/p" + std::to_string(i);
    EXPECT_FALSE(checkUploadDir(*db_, lock_, clock_, deep, 0, "ann", "d1", 0).ok());
    uploadFolderChain(*db_, lock_, clock_, deep, 0, "ann");
    // Only three parts, so depth cannot be what refuses this one; the text is 11 + 4096 = 4107
    // characters long.
    shareFolderChain(*db_, lock_, clock_, "Root/Share/" + std::string(4096, 's'), "ann", -1, "");
    // No row at all means that the bounds are checked before the first insert, not on reaching the
    // part that is too much.
    EXPECT_TRUE(all().empty());
    // One part fewer is made whole.
    ASSERT_TRUE(checkUploadDir(*db_, lock_, clock_, deep.substr(0, deep.rfind('/')), 0, "ann", "d1", 0).ok());
    // Cutting at the last slash leaves 64 parts. Root gets no row, so 63 folders are made.
    EXPECT_EQ(all().size(), 63u);
}

// The plan SQLite picks for a statement on the test database, one line per step.
std::string queryPlan(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string plan;
    if (sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) == SQLITE_OK) {
        // Column 3 of an EXPLAIN QUERY PLAN row holds the readable detail of the step. The
        // statement itself is not run, so its placeholders can stay unbound.
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
    } else {
        plan = sqlite3_errmsg(raw);
    }
    // After a failed prepare st is still null, which sqlite3_finalize accepts and ignores.
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return plan;
}

TEST_F(FoldersTest, FolderLookupsSearchAnIndex) {
    // Enough rows that a scan would be a real choice.
    for (int i = 0; i < 200; ++i) uploadFolderChain(*db_, lock_, clock_, "Root/a" + std::to_string(i), 0, "ann");
    // Closes the program's connection so that queryPlan reads the finished file through its own.
    db_.reset();
    for (const char* where : {kChainFolderWhere, kCreateDirWhere}) {
        const std::string plan = queryPlan(dir_ / "t.db", std::string("SELECT id, delflag FROM filebox WHERE ") + where);
        EXPECT_NE(plan.find("INDEX filebox_parent_title_ftype"), std::string::npos) << where << ": " << plan;
        // SQLite writes SEARCH for a step that seeks by key and SCAN for one that walks through
        // everything, so a single SCAN fails the test.
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << where << ": " << plan;
    }
}

TEST_F(FoldersTest, IndexIsAddedToADatabaseMadeWithoutIt) {
    db_.reset();
    const fs::path old = dir_ / "old.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &raw), SQLITE_OK);
    // The table is made by hand with a few columns and no index, so the index seen in the plan
    // later can only come from initDB.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE filebox (id integer PRIMARY KEY autoincrement, ftype TEXT, title TEXT, "
                                "parent TEXT, source TEXT, delflag tinyint)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    auto opened = store::Database::initDB(old.string(), *log_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    opened.value().reset();
    const std::string plan = queryPlan(old, std::string("SELECT id FROM filebox WHERE ") + kChainFolderWhere);
    EXPECT_NE(plan.find("INDEX filebox_parent_title_ftype"), std::string::npos) << plan;
}

// Looking up a folder and inserting it must act as one step. Otherwise two threads could both find
// nothing and both insert, leaving two rows with one name.
TEST_F(FoldersTest, ConcurrentCreationsLeaveOneFolderEach) {
    constexpr int kThreads = 4;
    constexpr int kFolders = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads already run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFolders; ++i) {
                const std::string n = std::to_string(i);
                // Even threads use one chain as ann, odd ones the other as bob, on the same paths.
                // Both chains have to respect the same lock and find each other's folders.
                if (t % 2 == 0) {
                    uploadFolderChain(*db_, lock_, clock_, "Root/c" + n + "/d" + n, 0, "ann");
                } else {
                    (void)checkUploadDir(*db_, lock_, clock_, "Root/c" + n + "/d" + n, 0, "bob", "x", 0);
                }
                (void)create("Root/Share", "s" + n, t % 2 ? "ann" : "bob");
            }
        });
    }
    for (auto& th : threads) th.join();
    // Four threads ask for each name, yet one row may remain. Of the four create calls for an s
    // folder three are expected to be refused, which is why the replies are dropped above.
    for (int i = 0; i < kFolders; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(folders("c" + n).size(), 1u) << n;
        EXPECT_EQ(folders("d" + n).size(), 1u) << n;
        EXPECT_EQ(folders("s" + n).size(), 1u) << n;
    }
}

}  // namespace
}  // namespace orv::index
