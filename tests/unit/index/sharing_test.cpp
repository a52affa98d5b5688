/*
 * Exercises three ways of changing the share space against a test database: FileShare, which puts
 * a copy of a file under a share folder, ShareFile, which also takes folders and other targets,
 * and UpdateAuthUsers, which rewrites who may use share folders. Each test starts from the rows
 * made in SetUp, calls one of these and then reads the rows back. The sharecount column has two
 * meanings that most checks rest on: on an original it counts its shares, on a file copy it holds
 * the id of the original.
 */
#include "index/sharing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "index/model.h"
#include "indexdb.h"

namespace orv::index {
namespace {

using store::RowMap;
using testing::IndexDb;

// Gives each test a share folder "Team" open to u1 and u2 and a file of alice's, plus short
// helpers for adding folders, sharing and looking up rows.
class Sharing : public IndexDb {
protected:
    void SetUp() override {
        // The base must be set up first, since everything after it writes through db.
        IndexDb::SetUp();
        createShareDir(*db, clock);
        // The authusers value matters: folders made below Team are expected to take over "u1,u2",
        // and a target without such a folder is refused with 1007.
        team = folder("Team", kSharePath, "share", {{"authusers", std::string("u1,u2")}});
        // Holds values that a copy must not take over: secret 3 has to become 0, while synced and
        // devid have to be absent from the copy.
        doc = insert({{"ftype", std::string("doc")}, {"title", std::string("report")},
                      {"fname", std::string("a.mb")}, {"fsize", std::int64_t{12}}, {"fkey", std::string("k")},
                      {"fiv", std::string("v")}, {"avatar", std::string("a.tb")}, {"extname", std::string(".pdf")},
                      {"sfver", std::string("2")}, {"source", std::string("alice")}, {"owner", std::string("alice")},
                      {"secret", std::int64_t{3}}, {"delflag", kLive}, {"sharecount", std::int64_t{0}},
                      {"synced", std::int64_t{1}}, {"devid", std::string("d1")}});
    }
    // Inserts one folder row and returns its id. The parent is only text, so a folder can be
    // placed below a path that has no row of its own, and tests use this to leave gaps in a chain.
    std::int64_t folder(const std::string& title, const std::string& parent, const std::string& source,
                        store::ColumnMap extra = {}) {
        store::ColumnMap cols{{"ftype", std::string("dir")}, {"title", title},       {"parent", parent},
                              {"source", source},            {"owner", source},      {"fname", std::string()},
                              {"fsize", std::int64_t{0}},    {"fkey", std::string()}, {"fiv", std::string()},
                              {"avatar", std::string("folder.png")}, {"extname", std::string(".dir")},
                              {"sfver", std::string("1.0")}, {"delflag", kLive},     {"sharecount", std::int64_t{0}}};
        // Assignment replaces a default of the same name, so passing delflag kInTrash overrides
        // kLive, while a new name such as livetime is added.
        for (auto& [k, v] : extra) cols[k] = v;
        return insert(cols);
    }
    // The id and the day count go in as text, so a test can also pass a day count that is no
    // number.
    Reply share(const std::string& parent, std::int64_t id, const std::string& days = "7",
                const std::string& user = "alice") {
        return FileShare(*db, lock, clock, {parent, std::to_string(id), days, user});
    }
    // Doesn't look at delflag, so a folder in the trash is found as well.
    std::optional<RowMap> dirAt(const std::string& title, const std::string& parent) {
        return db->queryDBSingle("filebox", {}, "ftype = 'dir' AND title = ? AND parent = ?", {title, parent});
    }

    std::int64_t team = 0, doc = 0;
};

// A refusal must leave the number of rows as it was and return no data. An entry of another user
// gets the same answer as an unknown id, so the reply doesn't reveal that it exists.
TEST_F(Sharing, FileShareRefusalsInTheirOrder) {
    const std::int64_t bobs = insert({{"ftype", std::string("doc")}, {"source", std::string("bob")}});
    // The entry's NULL fkey is put into the insert, which fails with the database's text.
    const std::int64_t noKey = insert({{"ftype", std::string("doc")}, {"title", std::string("n")},
                                       {"fname", std::string("n.mb")}, {"fsize", std::int64_t{1}},
                                       {"fiv", std::string("v")}, {"avatar", std::string("n.tb")},
                                       {"extname", std::string(".x")}, {"sfver", std::string("1")},
                                       {"source", std::string("alice")}});
    struct Case {
        std::string parent;
        std::int64_t id;
        const char* code;
        const char* message;  // nullptr: any text
    };
    const std::vector<Case> cases = {
        {"Root/Share/Team", 99999, "1006", "not find the file"},
        {"Root/Share/Team", bobs, "1006", "not find the file"},
        {"Root/Share", doc, "1005", "share path is error"},
        {"Root/Share/Nobody", doc, "1007", "not find path authusers"},
        {"Root/Share/Team", noKey, "1002", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent + " " + std::to_string(c.id));
        const std::int64_t before = rows();
        const Reply r = share(c.parent, c.id);
        EXPECT_EQ(r.code, c.code);
        // A null message marks the case whose text comes from the database, so only its presence
        // is checked.
        if (c.message) EXPECT_EQ(r.message, c.message);
        else EXPECT_FALSE(r.message.empty());
        EXPECT_FALSE(r.data);
        EXPECT_EQ(rows(), before);
    }
    EXPECT_EQ(row(noKey).at("sharecount"), "0") << "a failed share counts nothing";
}

// The target has one folder in each state: Team is live, Photos is in the trash, 2024 has no row
// and Old waits to be purged. One share has to restore the second, create the third and leave the
// flag of the fourth alone.
TEST_F(Sharing, FileShareMakesTheChainRestoresTrashAndCopiesTheEntry) {
    const std::int64_t photos = folder("Photos", "Root/Share/Team", "share",
                                       {{"delflag", kInTrash}, {"livetime", std::int64_t{5}}});
    const std::int64_t pending = folder("Old", "Root/Share/Team/Photos/2024", "share", {{"delflag", kPurgePending}});
    const Reply r = share("Root/Share/Team/Photos/2024/Old", doc, "7");
    ASSERT_EQ(r.code, "0") << r.message;
    EXPECT_EQ(r.message, "sucess");
    const std::int64_t expiry = now() + 7 * kDaySeconds;

    EXPECT_EQ(row(photos).at("delflag"), "0");
    // Restoring also replaces the old livetime of 5 with the expiry of this share.
    EXPECT_EQ(row(photos).at("livetime"), std::to_string(expiry));
    EXPECT_EQ(row(pending).at("delflag"), "3") << "only a trashed folder is restored";
    const auto made = dirAt("2024", "Root/Share/Team/Photos");
    ASSERT_TRUE(made);
    // The list comes from Team, as Photos, the direct parent, was inserted without one.
    EXPECT_EQ(made->at("authusers"), "u1,u2");
    EXPECT_EQ(made->at("owner"), "alice");
    EXPECT_EQ(made->at("source"), "share");
    EXPECT_EQ(made->at("avatar"), "sharefolder.png");
    EXPECT_EQ(made->at("livetime"), std::to_string(expiry));
    // Folders are stamped in whole seconds, whereas the file copy below carries hundredths from
    // the same clock.
    EXPECT_EQ(made->at("creatime"), "2024-05-23T10:11:12Z");

    const std::int64_t id = r.data->at("lastid").get<std::int64_t>();
    // Comparing the whole object also catches extra fields in the reply.
    EXPECT_EQ(*r.data, (nlohmann::json{{"lastid", id}, {"fname", "a.mb"}, {"avatar", "a.tb"}}));
    const RowMap copy = row(id);
    for (const char* column : {"ftype", "title", "fname", "fsize", "fkey", "fiv", "avatar", "extname", "sfver"})
        EXPECT_EQ(copy.at(column), row(doc).at(column)) << column;
    EXPECT_EQ(copy.at("source"), "share");
    EXPECT_EQ(copy.at("owner"), "alice");
    EXPECT_EQ(copy.at("parent"), "Root/Share/Team/Photos/2024/Old");
    // On the copy this is the id of doc, not a number of shares. The count goes up on doc itself,
    // as the last check shows.
    EXPECT_EQ(copy.at("sharecount"), std::to_string(doc));
    EXPECT_EQ(copy.at("secret"), "0");
    EXPECT_EQ(copy.at("download"), "0");
    EXPECT_EQ(copy.at("creatime"), "2024-05-23T10:11:12.34Z");
    // A NULL column is missing from the row map, so a count of 0 means that nothing was stored.
    for (const char* column : {"authusers", "devid", "synced"}) EXPECT_EQ(copy.count(column), 0u) << column;
    EXPECT_EQ(row(doc).at("sharecount"), "1");
}

// Text that is no number acts like 0, and -1 is stored unchanged instead of being turned into a
// time. All four shares go to the same folder, so repeated shares of one file are accepted and
// each is counted.
TEST_F(Sharing, ExpiryFromTheDayCount) {
    for (const auto& [days, expected] : std::vector<std::pair<std::string, std::int64_t>>{
             {"7", now() + 604800}, {"0", 0}, {"-1", -1}, {"abc", 0}}) {
        const Reply r = share("Root/Share/Team", doc, days);
        ASSERT_EQ(r.code, "0") << days;
        EXPECT_EQ(row(r.data->at("lastid").get<std::int64_t>()).at("livetime"), std::to_string(expected)) << days;
    }
    EXPECT_EQ(row(doc).at("sharecount"), "4");
}

// Every thread reaches the same counter and the same missing folder. If reading and raising the
// count were not one protected step, two threads could both read 3 and both write 4, and the total
// would end below 16. An unprotected check for the folder could likewise insert it twice.
TEST_F(Sharing, ConcurrentSharesOfOneEntryAllCount) {
    constexpr int kShares = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < kShares; ++i)
        threads.emplace_back([&] { EXPECT_EQ(share("Root/Share/Team/New", doc).code, "0"); });
    // All threads must be finished before the counts are read, and destroying a thread that is
    // still joinable would end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(row(doc).at("sharecount"), std::to_string(kShares));
    EXPECT_EQ(rows("ftype = 'dir' AND title = 'New'"), 1) << "the chain folder is made once";
}

// Outside the share space ShareFile needs no authusers and makes no folders: the target is stored
// as plain text in the copy.
TEST_F(Sharing, ShareFileOfAFileGoesAnywhere) {
    // Has no fname, fkey or fiv. FileShare fails on a NULL fkey, whereas ShareFile passes the gaps
    // on to the copy.
    const std::int64_t sparse = insert({{"ftype", std::string("doc")}, {"title", std::string("s")},
                                        {"fsize", std::int64_t{1}}, {"avatar", std::string("img.png")},
                                        {"extname", std::string(".x")}, {"sfver", std::string("1")},
                                        {"source", std::string("alice")}});
    for (std::int64_t id : {doc, sparse}) {
        const CommandOutcome out = ShareFile(*db, lock, clock, "Root/Docs", id, 0, "alice");
        // On success count is the id of the new row, which the checks below use to read it. A
        // refusal returns 0.
        ASSERT_GE(out.count, 1) << out.message;
        EXPECT_EQ(out.code, "0");
        EXPECT_EQ(out.message, "id=" + std::to_string(out.count) + " file create");
        EXPECT_EQ(out.action, "ShareFile");
        const RowMap copy = row(out.count);
        EXPECT_EQ(copy.at("parent"), "Root/Docs");
        EXPECT_EQ(copy.at("sharecount"), std::to_string(id));
        EXPECT_EQ(copy.at("avatar"), row(id).at("avatar"));
        EXPECT_EQ(copy.count("authusers"), 0u);
        // Absent names stay absent in the copy.
        for (const char* column : {"fname", "fkey", "fiv"}) EXPECT_EQ(copy.count(column), row(id).count(column));
        EXPECT_EQ(row(id).at("sharecount"), "1");
    }
    EXPECT_FALSE(dirAt("Docs", "Root")) << "no folder chain";
}

TEST_F(Sharing, ShareFileOfAFolderMakesOneShareFolder) {
    const std::int64_t trips = folder("Trips", "Root", "alice");
    // Gives Trips some content, so that the check for "Inside" further down can show that it stays
    // behind.
    folder("Inside", "Root/Trips", "alice");
    const CommandOutcome out = ShareFile(*db, lock, clock, "Root/Share/Team", trips, -1, "alice");
    ASSERT_GE(out.count, 1) << out.message;
    const RowMap made = row(out.count);
    // Unlike a file copy, the new folder keeps no link to its source, and the source's own count
    // isn't raised either.
    EXPECT_EQ(made.at("sharecount"), "0");
    EXPECT_EQ(made.at("authusers"), "u1,u2");
    EXPECT_EQ(made.at("avatar"), "sharefolder.png");
    EXPECT_EQ(made.at("livetime"), "-1");
    EXPECT_EQ(row(trips).at("sharecount"), "0");
    EXPECT_FALSE(dirAt("Inside", "Root/Share/Team/Trips")) << "contents are not copied";

    struct Case {
        std::string parent;
        std::int64_t id;
        const char* code;
        const char* message;
    };
    const std::int64_t bobs = folder("B", "Root", "bob");
    // The first case repeats the share made above and is refused because Trips now exists there.
    // The codes differ from FileShare's: here 1006 means that the target exists, and a missing
    // entry gives 1004.
    const std::vector<Case> cases = {
        {"Root/Share/Team", trips, "1006", "dstpath is exist"},
        {"Root/Share", trips, "1005", "share path is error"},
        {"Root/Share/Nobody", trips, "1007", "not find path authusers"},
        {"Root/Share/Team", bobs, "1004", "not find the file"},
        {"Root/Share/Team", 99999, "1004", "not find the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::int64_t before = rows();
        const CommandOutcome r = ShareFile(*db, lock, clock, c.parent, c.id, 1, "alice");
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(rows(), before);
    }
}

// The copy and Team both have source "share". What sets them apart is sharecount, which is
// positive on the copy and 0 on Team, and only the copy is refused.
TEST_F(Sharing, AShareCopyIsNotSharedAgainByEitherRoute) {
    const Reply first = share("Root/Share/Team", doc);
    ASSERT_EQ(first.code, "0") << first.message;
    const std::int64_t copy = first.data->at("lastid").get<std::int64_t>();
    // Another user may work on a copy of the share space, but not share it on.
    for (const std::string user : {"alice", "bob"}) {
        SCOPED_TRACE(user);
        const std::int64_t before = rows();
        const Reply r = share("Root/Share/Team", copy, "7", user);
        EXPECT_EQ(r.code, "1006");
        EXPECT_EQ(r.message, "not find the file");
        EXPECT_FALSE(r.data);
        const CommandOutcome out = ShareFile(*db, lock, clock, "Root/Docs", copy, 0, user);
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(out.code, "1004");
        EXPECT_EQ(out.message, "not find the file");
        EXPECT_EQ(rows(), before);
        // Counting a share on a copy would damage its link: with doc at id 5, the copy's 5 would
        // become 6 and point to another entry.
        EXPECT_EQ(row(copy).at("sharecount"), std::to_string(doc)) << "the copy's link is unchanged";
        EXPECT_EQ(row(doc).at("sharecount"), "1");
    }
    // A folder of the share space that is no copy is shared as before.
    const CommandOutcome out = ShareFile(*db, lock, clock, "Root/Share/Team/Sub", team, 0, "bob");
    EXPECT_GE(out.count, 1) << out.message;
}

// The call changes the entry with the given id if it belongs to the user, and also the share
// folders whose parent starts with the given path. The match ignores part borders, so
// "Root/Share/Team" reaches folders in "Root/Share/Teamwork" too.
TEST_F(Sharing, UpdateAuthUsersSetsTheEntryAndShareFoldersByCharacterPrefix) {
    const std::int64_t inTeam = folder("X", "Root/Share/Team", "share");
    const std::int64_t inTeamwork = folder("Y", "Root/Share/Teamwork", "share");
    const std::int64_t elsewhere = folder("Z", "Root/Share/Other", "share");
    // This folder and the file after it lie under the matching path but must stay untouched, one
    // because its source is alice, the other because it is no folder.
    const std::int64_t privateDir = folder("P", "Root/Share/Team", "alice");
    const std::int64_t shareFile = insert({{"ftype", std::string("doc")}, {"parent", std::string("Root/Share/Team")},
                                           {"source", std::string("share")}});
    // "Root/Share/团队" has 13 characters but 17 bytes in UTF-8. This parent has exactly 17
    // characters, so cutting it by the byte count would compare all of it, "/sub" included, and
    // find no match.
    const std::int64_t wide = folder("W", "Root/Share/团队/sub", "share");

    Reply r = UpdateAuthUsers(*db, {std::to_string(team), "", "Root/Share/Team", "alice"});
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(r.message, "sucess");
    EXPECT_FALSE(r.data);
    // An empty user list is stored as the word "none", not as empty text or NULL.
    for (std::int64_t id : {team, inTeam, inTeamwork}) EXPECT_EQ(row(id).at("authusers"), "none") << id;
    for (std::int64_t id : {elsewhere, privateDir, shareFile}) EXPECT_EQ(row(id).count("authusers"), 0u) << id;

    // The prefix counts characters: three of them, nine bytes.
    r = UpdateAuthUsers(*db, {std::to_string(doc), "u9", "Root/Share/团队", "alice"});
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(row(wide).at("authusers"), "u9");
    EXPECT_EQ(row(doc).at("authusers"), "u9");

    // Another user's entry and an unknown id are no error and change nothing.
    const std::int64_t bobs = folder("B", "Root", "bob");
    // Code "0" therefore doesn't prove that a row was changed.
    for (const std::string& id : {std::to_string(bobs), std::string("99999"), std::string("x")})
        EXPECT_EQ(UpdateAuthUsers(*db, {id, "u3", "", "alice"}).code, "0");
    EXPECT_EQ(row(bobs).count("authusers"), 0u);
}

}  // namespace
}  // namespace orv::index
