/*
 * Checks the maintenance job: pruning old log files, purging the entries marked with delflag 3
 * along with their files, and recounting the statistics per user and type. The tests plant rows
 * and real files in an ApiWorld, run a whole pass or a single step, and then look at the database,
 * the disk and the log. Within a pass the purge comes before the recount, and some expected
 * figures depend on that order. Times come from the world's clock except for file ages, which are
 * set against the file system's clock.
 */
#include "api/workjob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "index/model.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiWorld;

// The temporary stream is closed at the end of its statement, before the time is set. A write
// still pending at that point would make the file look new again.
void touch(const fs::path& p, int ageSeconds = 0) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
}

// Paths are relative to dir, and folders are skipped, so an emptied subfolder does not show up in
// a comparison.
std::set<std::string> filesUnder(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

struct PruneCase {
    const char* name;
    std::vector<std::pair<const char*, int>> files;  // path below the folder, age in minutes
    std::set<std::string> deleted;
};

// In the third case seven files lie at three depths. The oldest, old/b with 9 minutes, goes, and
// the two folders do not use up places among the six.
TEST(RemoveOldFiles, KeepsTheSixNewestAnywhereBelowTheFolder) {
    const PruneCase cases[] = {
        {"eight files",
         {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}},
         {"g", "h"}},
        {"six files", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}}, {}},
        {"subfolders count their files, never themselves",
         {{"a", 1}, {"old/b", 9}, {"c", 3}, {"old/deeper/d", 4}, {"e", 5}, {"f", 6}, {"g", 2}},
         {"old/b"}},
    };
    for (const auto& c : cases) {
        // The process id keeps parallel runs apart. Clearing the folder first removes what an
        // aborted run may have left, which would otherwise count among the newest files.
        const fs::path dir = fs::temp_directory_path() / ("orv_prune_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        std::set<std::string> all;
        for (const auto& [name, age] : c.files) {
            touch(dir / name, age * 60);
            all.insert(name);
        }
        std::ostringstream out;
        EXPECT_TRUE(removeOldFiles(dir.string(), 6, out).ok()) << c.name;
        std::set<std::string> expected;
        std::string lines;
        for (const auto& n : all) {
            if (c.deleted.count(n)) lines += "Deleting file: " + (dir / n).string() + "\n";
            else expected.insert(n);
        }
        EXPECT_EQ(filesUnder(dir), expected) << c.name;
        // Equal length together with finding every expected line shows that nothing else was
        // printed, without fixing the order of the deletions.
        EXPECT_EQ(out.str().size(), lines.size()) << c.name;
        for (const auto& n : c.deleted)
            EXPECT_NE(out.str().find("Deleting file: " + (dir / n).string() + "\n"), std::string::npos) << c.name;
        fs::remove_all(dir);
    }
}

TEST(RemoveOldFiles, MissingFolderIsAnErrorAndDeletesNothing) {
    std::ostringstream out;
    EXPECT_FALSE(removeOldFiles("/nonexistent/orv/logs", 6, out).ok());
    EXPECT_EQ(out.str(), "");
}

// A world with the loop's parts and helpers to plant entries and files.
class Maintenance : public ::testing::Test {
protected:
    ApiWorld w;
    std::ostringstream out;
    // Built from w, so w has to be declared first. The folder does not exist until a test puts a
    // file into it.
    fs::path logs = w.dir / "prunelogs";

    // The job prints into the fixture's stream through a plain pointer. A test can pass its own
    // remover to make deletions fail; the default one deletes for real.
    std::unique_ptr<WorkJob> job(FileRemover remover = removeResolvedFile) {
        WorkJobOptions o;
        o.logFolder = logs.string();
        o.out = &out;
        o.remover = std::move(remover);
        return std::make_unique<WorkJob>(*w.db, w.storageRoot, w.clock, *w.logger, std::move(o));
    }
    // Starts from a live video of alice's in Root without a file, then lets the given columns
    // replace or extend those defaults. Numbers are given as int64 to match the column value type.
    std::int64_t entry(store::ColumnMap cols) {
        store::ColumnMap row = {{"ftype", "video"}, {"title", "t"}, {"fname", ""}, {"fsize", std::int64_t{0}},
                                {"avatar", ""},     {"source", "alice"}, {"owner", "alice"},
                                {"delflag", std::int64_t{0}}, {"parent", "Root"}};
        for (auto& [k, v] : cols) row[k] = v;
        return w.db->insertDB("filebox", row).value();
    }
    // Creates the file on disk and returns its full path, which serves both as a stored name and
    // for checking later whether it is still there.
    fs::path userFile(const std::string& user, const std::string& name) {
        fs::path p = fs::path(index::userFolder(w.root().string(), user)) / name;
        touch(p);
        return p;
    }
    fs::path shareFile(const std::string& name) {
        fs::path p = fs::path(index::shareDir(w.root().string())) / name;
        touch(p);
        return p;
    }
    bool exists(std::int64_t id) { return w.db->queryDBSingle("filebox", {"id"}, "id = ?", {id}).value().has_value(); }
    std::string column(std::int64_t id, const std::string& col) {
        auto r = w.db->queryDBSingle("filebox", {col}, "id = ?", {id}).value();
        return r ? index::rowText(*r, col) : "<gone>";
    }
    // "tnumber/tsize" of a statistics row, or "none".
    std::string stats(const std::string& user, const std::string& type) {
        auto r = w.db->queryDBSingle("userdata", {"tnumber", "tsize"}, "username = ? AND contenttype = ?", {user, type}).value();
        return r ? (*r)["tnumber"] + "/" + (*r)["tsize"] : "none";
    }
};

// The limit is exclusive: 120 does nothing and 121 prunes. The counter is still 120 after the
// first pass, so pass itself does not advance it. Of f0 to f7 the two oldest, f6 and f7, go.
TEST_F(Maintenance, PassCounterAboveLimitPrunesAndResets) {
    for (int i = 0; i < 8; ++i) touch(logs / ("f" + std::to_string(i)), i * 60);
    auto j = job();
    j->setPassCounter(120);
    j->pass();
    EXPECT_EQ(filesUnder(logs).size(), 8u) << "120 passes are not yet above the limit";
    EXPECT_EQ(j->passCounter(), 120);
    j->setPassCounter(121);
    j->pass();
    EXPECT_EQ(filesUnder(logs), (std::set<std::string>{"f0", "f1", "f2", "f3", "f4", "f5"}));
    EXPECT_EQ(j->passCounter(), 0);
    fs::remove_all(logs);
    j->setPassCounter(121);
    j->pass();  // a missing log folder changes nothing else
    EXPECT_EQ(j->passCounter(), 0);
}

// Entries count whatever their delflag, so the two doc rows of 10 and 20 give 2/30. The name
// o'neil? holds a quote and a question mark, either of which would break a query that had it
// pasted in as text.
TEST_F(Maintenance, RecountCountsEveryStateOfTheSixTypesPerSource) {
    entry({{"ftype", "doc"}, {"fsize", std::int64_t{10}}});
    entry({{"ftype", "doc"}, {"fsize", std::int64_t{20}}, {"delflag", std::int64_t{1}}});
    entry({{"ftype", "video"}, {"fsize", std::int64_t{5}}, {"delflag", std::int64_t{2}}});
    entry({{"ftype", "other"}, {"fsize", std::int64_t{99}}});
    entry({{"ftype", "dir"}});
    entry({{"ftype", "doc"}, {"source", "share"}, {"fsize", std::int64_t{7}}});
    entry({{"ftype", "note"}, {"source", "o'neil?"}, {"owner", "o'neil?"}, {"fsize", std::int64_t{3}}});
    const auto noSize = entry({{"ftype", "account"}, {"source", "bob"}});
    // entry fills in a size of 0 by default, so the null has to be set afterwards. Such an entry
    // adds 1 to the count and nothing to the size.
    w.db->execDB("UPDATE filebox SET fsize = NULL WHERE id = ?", {noSize}).value();
    w.db->execDB("INSERT INTO filebox (ftype, fsize) VALUES ('doc', 1)", {}).value();  // no source

    ASSERT_TRUE(UserDataStatics(*w.db, w.clock).ok());
    EXPECT_EQ(stats("alice", "doc"), "2/30");
    EXPECT_EQ(stats("alice", "video"), "1/5");
    EXPECT_EQ(stats("o'neil?", "note"), "1/3");
    EXPECT_EQ(stats("bob", "account"), "1/0");
    const auto rows = w.db->queryDBRows("userdata", {}, 0, "1=1", {}).value();
    EXPECT_EQ(rows.size(), 4u) << "no rows for share, folders, other types or entries without a source";

    // A video gone another way: with none left the row keeps its values, with one left it follows.
    w.db->deleteDB("filebox", "ftype = 'video'", {}).value();
    w.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(UserDataStatics(*w.db, w.clock).ok());
    // A recount writes only the user and type pairs it still finds entries for, so the last
    // figures of a type that has run empty stay as they were.
    EXPECT_EQ(stats("alice", "video"), "1/5");
    entry({{"ftype", "doc"}, {"fsize", std::int64_t{1}}});
    ASSERT_TRUE(UserDataStatics(*w.db, w.clock).ok());
    EXPECT_EQ(stats("alice", "doc"), "3/31");
    EXPECT_EQ(w.db->queryDBSingle("userdata", {"lasttime"}, "contenttype = 'doc'", {}).value()->at("lasttime"),
              std::to_string(unixMillis(w.clock.now())));
}

// The figures are set and not added up: the second call gives 2/20 and not 3/30. The size is
// passed before the count.
TEST_F(Maintenance, UpdateUserStaticsWritesTheFirstRowOrInserts) {
    EXPECT_TRUE(UpdateUserStatics(*w.db, "alice", "doc", 10, 1, 5));
    EXPECT_TRUE(UpdateUserStatics(*w.db, "alice", "doc", 20, 2, 6));
    EXPECT_EQ(stats("alice", "doc"), "2/20");
    EXPECT_EQ(w.db->queryDBRows("userdata", {}, 0, "1=1", {}).value().size(), 1u);
}

TEST_F(Maintenance, PurgeRemovesEachKindAsItsStoredNamesAllow) {
    const std::string root = w.root().string();
    const fs::path outside = w.dir / "outside.txt";
    touch(outside);
    // A real file under the name of a stock icon. The entry further down that has video.png as its
    // avatar must not take it along.
    const fs::path aliceIcon = userFile("alice", "video.png");

    const auto video = entry({{"ftype", "video"}, {"fsize", std::int64_t{100}}, {"fname", "v.mb"}, {"avatar", "v.tb"}});
    const auto videoFile = userFile("alice", "v.mb"), videoThumb = userFile("alice", "v.tb");
    const auto fullPath = entry({{"ftype", "doc"}, {"fname", userFile("alice", "p.mb").string()},
                                 {"avatar", userFile("alice", "p.tb").string()}, {"delflag", std::int64_t{3}}});
    // An original holds the number of its copies in sharecount, but a copy holds the id of its
    // original there. Purging the copy lowers the original's 2 to 1 and leaves the file, which the
    // original still uses.
    const auto shared = entry({{"ftype", "picture"}, {"fname", "s.mb"}, {"avatar", "s.tb"}, {"sharecount", std::int64_t{2}}});
    const auto sharedFile = userFile("alice", "s.mb");
    const auto copy = entry({{"ftype", "picture"}, {"fname", "s.mb"}, {"avatar", "s.tb"}, {"source", "share"},
                             {"sharecount", shared}, {"delflag", std::int64_t{3}}});
    const auto inShare = entry({{"ftype", "doc"}, {"source", "share"}, {"fname", shareFile("d.mb").string()},
                                {"avatar", shareFile("d.tb").string()}, {"delflag", std::int64_t{3}}});
    // A share entry may remove files in the share folder only. This one points into alice's
    // folder, so its row goes and the file stays.
    const auto shareToUser = entry({{"ftype", "doc"}, {"source", "share"}, {"fname", userFile("alice", "u.mb").string()},
                                    {"delflag", std::int64_t{3}}});
    // Both names lead out of the storage root, one directly and one through "..". The row is
    // purged without touching the file.
    const auto escapes = entry({{"ftype", "doc"}, {"fname", outside.string()},
                                {"avatar", root + "/../outside.txt"}, {"delflag", std::int64_t{3}}});
    const auto folder = entry({{"ftype", "dir"}, {"avatar", "folder.png"}, {"delflag", std::int64_t{3}}});
    // No i.mb is created, so this also shows that a file already gone does not hold its entry
    // back.
    const auto icon = entry({{"ftype", "video"}, {"fname", "i.mb"}, {"avatar", "video.png"}, {"delflag", std::int64_t{3}}});
    const auto live = entry({{"ftype", "video"}, {"fname", "l.mb"}});
    const auto liveFile = userFile("alice", "l.mb");

    auto j = job();
    j->pass();
    // The count of 2 is the 100-byte video and the live one of size 0. With the recount ahead of
    // the purge it would be 3.
    EXPECT_EQ(stats("alice", "video"), "2/100") << "the purge-pending icon entry went before the first recount";
    w.db->updateDB("filebox", {{"delflag", std::int64_t{3}}}, "id = ?", {video}).value();
    j->pass();

    for (auto id : {video, fullPath, copy, inShare, shareToUser, escapes, folder, icon}) EXPECT_FALSE(exists(id)) << id;
    EXPECT_TRUE(exists(live));
    EXPECT_EQ(stats("alice", "video"), "1/0") << "the purge and the recount both follow";
    EXPECT_EQ(column(shared, "sharecount"), "1");
    for (const auto& gone : {videoFile, videoThumb, fs::path(index::shareDir(root)) / "d.mb",
                             fs::path(index::shareDir(root)) / "d.tb",
                             fs::path(index::userFolder(root, "alice")) / "p.mb"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& kept : {sharedFile, outside, aliceIcon, liveFile,
                             fs::path(index::userFolder(root, "alice")) / "u.mb"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(Maintenance, FileThatCannotBeRemovedKeepsItsRowAndCounters) {
    const auto id = entry({{"ftype", "video"}, {"fsize", std::int64_t{8}}, {"fname", "v.mb"}, {"delflag", std::int64_t{3}}});
    const auto file = userFile("alice", "v.mb");
    // purge makes no recount, so the figures it is to count off must be planted.
    ASSERT_TRUE(UpdateUserStatics(*w.db, "alice", "video", 8, 1, 0));
    auto failing = job([](const std::string&) { return Status::Error("Permission denied"); });
    failing->purge();
    EXPECT_TRUE(exists(id));
    EXPECT_EQ(column(id, "delflag"), "3");
    failing->purge();
    EXPECT_EQ(stats("alice", "video"), "1/8") << "a retried row is never counted off twice";
    // With a remover that works, the same row is purged at last and counted off once: 1 - 1 and 8
    // - 8.
    job()->purge();
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(stats("alice", "video"), "0/0");
}

TEST_F(Maintenance, FailingDatabaseIsLoggedOnceAndTheNextPassRecovers) {
    entry({{"ftype", "doc"}, {"fsize", std::int64_t{4}}});
    w.db->execDB("DROP TABLE userdata", {}).value();
    auto j = job();
    j->pass();
    j->pass();
    std::ifstream in(w.logger->fname());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t lines = 0;
    // Moving p one past each hit keeps find from returning the same place for ever. Two failed
    // passes must give one line.
    for (std::size_t p = 0; (p = text.find("maintenance statistics failed", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 1u);
    w.db->execDB("CREATE TABLE userdata (id integer PRIMARY KEY autoincrement, username TEXT, contenttype TEXT, "
                 "tnumber int, tsize bigint, lasttime bigint)", {}).value();
    j->pass();
    EXPECT_EQ(stats("alice", "doc"), "1/4");
}

TEST_F(Maintenance, SizesBeyondTheIntegerRangeStopAtItsBoundAndEveryUserIsCounted) {
    // Two declared sizes whose sum passes 2^63 made the recount's read fail for everyone.
    entry({{"ftype", "doc"}, {"fsize", std::int64_t{9200000000000000000}}});
    // Each size fits into 64 bits, but the sum of 18.4e18 does not and is held at
    // 9223372036854775807. Bob's 1/5 shows that alice's sum does not spoil the others.
    entry({{"ftype", "doc"}, {"fsize", std::int64_t{9200000000000000000}}});
    entry({{"ftype", "doc"}, {"source", "bob"}, {"owner", "bob"}, {"fsize", std::int64_t{5}}});
    entry({{"ftype", "video"}, {"fsize", std::int64_t{9007199254740991}}});  // 2^53 - 1 stays exact
    entry({{"ftype", "video"}, {"fsize", std::int64_t{-9200000000000000000}}});
    entry({{"ftype", "video"}, {"fsize", std::int64_t{-9200000000000000000}}});
    ASSERT_TRUE(UserDataStatics(*w.db, w.clock).ok());
    EXPECT_EQ(stats("alice", "doc"), "2/9223372036854775807");
    EXPECT_EQ(stats("alice", "video"), "3/9007199254740991") << "a negative size counts as 0";
    EXPECT_EQ(stats("bob", "doc"), "1/5");

    // Counting a purged entry off such a figure cannot overflow either.
    const auto huge = entry({{"ftype", "doc"}, {"source", "bob"}, {"owner", "bob"},
                             {"fsize", std::int64_t{-9200000000000000000}}, {"delflag", std::int64_t{3}}});
    ASSERT_TRUE(UserDataStatics(*w.db, w.clock).ok());
    // Subtracting the purged entry's negative size from this maximum would overflow. It counts as
    // 0, so only the number falls, from 2 to 1.
    ASSERT_TRUE(UpdateUserStatics(*w.db, "bob", "doc", std::numeric_limits<std::int64_t>::max(), 2, 0));
    job()->purge();
    EXPECT_FALSE(exists(huge));
    EXPECT_EQ(stats("bob", "doc"), "1/9223372036854775807");
}

TEST_F(Maintenance, FailedPurgeReadIsLoggedAndPurgesNothing) {
    const auto id = entry({{"ftype", "doc"}, {"fname", "v.mb"}, {"delflag", std::int64_t{3}}});
    const auto file = userFile("alice", "v.mb");
    // Renaming a column that the purge reads makes its query fail while the entry itself stays
    // readable for the checks below.
    w.db->execDB("ALTER TABLE filebox RENAME COLUMN sharecount TO gone", {}).value();
    job()->purge();
    std::ifstream in(w.logger->fname());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("maintenance purge failed: SQL logic error: no such column: sharecount"), std::string::npos)
        << text;
    EXPECT_TRUE(exists(id));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(Maintenance, LoopPassesAtOnceAndStopWakesItsSleep) {
    const auto id = entry({{"ftype", "doc"}, {"delflag", std::int64_t{3}}});
    WorkJobOptions o;
    o.logFolder = logs.string();
    // An hour's sleep means that the entry can only vanish in time if the first pass runs before
    // any sleep, and that stop has to interrupt the sleep.
    o.sleep = std::chrono::hours(1);
    WorkJob j(*w.db, w.storageRoot, w.clock, *w.logger, std::move(o));
    j.start();
    while (exists(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    j.stop();  // returns without waiting out the hour
    // A second stop must be harmless.
    j.stop();
    // The entry was purged before it was ever counted, and counting it off does not create a
    // statistics row.
    EXPECT_EQ(stats("alice", "doc"), "none");
}

}  // namespace
}  // namespace orv::api
