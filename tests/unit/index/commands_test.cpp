/*
 * Runs the index's file commands against a test database and checks the outcome they return, the
 * rows they leave and the stored files they remove. Entries are inserted directly, then a command
 * is called with an id and the name of the calling user. Whose entry it is decides the result: the
 * caller's own and those with source share are within reach, another user's is a miss. The
 * sharecount column has two meanings that many cases rest on: on a user's entry it is the number
 * of copies, on a share copy it is the id of the entry copied.
 */
#include "index/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "index/model.h"
#include "indexdb.h"

namespace orv::index {
namespace {

namespace fs = std::filesystem;
using store::RowMap;
using testing::IndexDb;

// Adds to the database fixture a quick way to insert entries and to name a user's stored files.
class Commands : public IndexDb {
protected:
    // Inserts a live document that never expires and returns its id. Values in extra replace the
    // defaults, so a case can override source alone, and the owner then remains the user passed
    // in.
    std::int64_t file(const std::string& source, store::ColumnMap extra = {}) {
        store::ColumnMap cols{{"ftype", std::string("doc")}, {"title", std::string("t")}, {"source", source},
                              {"owner", source},           {"delflag", kLive},             {"livetime", kNoExpiry},
                              {"sharecount", std::int64_t{0}}};
        for (auto& [k, v] : extra) cols[k] = v;
        return insert(cols);
    }
    // The name is appended as it stands, so a name with dot-dot parts stays unresolved in the
    // path. One of the deletion cases relies on that.
    fs::path userFile(const std::string& user, const std::string& name) const {
        return fs::path(userFolder(root().string(), user)) / name;
    }
};

// The update-by-id commands: what they set, how they log, and the ownership rule.
TEST_F(Commands, UpdateByIdCommandsSetTheirColumnsAndLogEachOutcome) {
    // The lambdas bring commands with different parameters to one signature, so a single loop can
    // check the ownership rule for all of them.
    struct Case {
        const char* name;
        std::function<CommandOutcome(store::Database&, std::int64_t, const std::string&)> run;
        RowMap after;
        const char* success;  // with the count 1
        const char* failure;  // nullptr: a miss is logged "0" with the count 0
        const char* action;
    };
    // Trashing sets the expiry to the current time of the test clock plus kTrashSeconds, and
    // recovering sets it back to -1.
    const std::string expiry = std::to_string(now() + kTrashSeconds);
    const std::vector<Case> cases = {
        {"synced", [](auto& db, auto id, auto& u) { return DownloadSynced(db, id, u); }, {{"synced", "1"}},
         "1 file synced changed", "set synced failed", "DownloadSynced"},
        {"setsecret", [](auto& db, auto id, auto& u) { return SetSecret(db, id, -7, u); }, {{"secret", "-7"}},
         "1 file secret mode changed", "change this file secret mode failed", "SetSecret"},
        {"changetitle", [](auto& db, auto id, auto& u) { return ChangeTitle(db, id, "", u); }, {{"title", ""}},
         "1 file title changed", "change this file title failed", "ChangeTitle"},
        {"movefile", [](auto& db, auto id, auto& u) { return MoveFile(db, "Root/None", id, u); },
         {{"parent", "Root/None"}}, "1 file moved", "Move this file failed", "MoveFile"},
        {"trashfile", [this](auto& db, auto id, auto& u) { return TrashFile(db, clock, id, u); },
         {{"delflag", "1"}, {"livetime", expiry}}, "1 file moved to trash", "Move this file to trash failed",
         "TrashFile"},
        {"recoverfile", [](auto& db, auto id, auto& u) { return RecoverFile(db, id, u); },
         {{"delflag", "0"}, {"livetime", "-1"}}, "1 file recovered", "Recover this file to trash failed",
         "RecoverFile"},
        {"deletefilev2", [](auto& db, auto id, auto& u) { return DeleteFilev2(db, id, u); }, {{"delflag", "3"}},
         "1 file deleted", nullptr, "DeleteFileV2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any state is accepted: a purge-pending or upload-pending entry too.
        const std::int64_t mine = file("alice", {{"delflag", kUploadPending}, {"livetime", std::int64_t{5}}});
        const std::int64_t shared = file("share", {{"delflag", kPurgePending}});
        const std::int64_t theirs = file("bob");
        const RowMap before = row(theirs);

        // A share entry can be changed by a user who does not own it, here alice, with the same
        // outcome as for her own.
        for (std::int64_t id : {mine, shared}) {
            const CommandOutcome out = c.run(*db, id, "alice");
            EXPECT_EQ(out.count, 1);
            EXPECT_EQ(out.code, "0");
            EXPECT_EQ(out.message, c.success);
            EXPECT_EQ(out.action, c.action);
            const RowMap r = row(id);
            for (const auto& [column, value] : c.after) EXPECT_EQ(r.at(column), value) << column;
        }
        // An entry of another user and an id that does not exist give the same answer.
        // DeleteFilev2 is the exception in wording: a miss there has code 0 and the message 0 file
        // deleted, so only the count tells it from a success.
        for (std::int64_t id : {theirs, std::int64_t{987654}}) {
            const CommandOutcome out = c.run(*db, id, "alice");
            EXPECT_EQ(out.count, 0);
            EXPECT_EQ(out.code, c.failure ? "1002" : "0");
            EXPECT_EQ(out.message, c.failure ? c.failure : "0 file deleted");
            EXPECT_EQ(out.action, c.action);
        }
        EXPECT_EQ(row(theirs), before) << "another user's entry is untouched";
    }
}

// Entries refer to their folder by path text. The folder ends up as B in Root/X, in the trash, yet
// the child still names Root/A as its parent, because these commands change the one row they are
// given.
TEST_F(Commands, FolderOperationsLeaveTheEntriesInsideAlone) {
    const std::int64_t folder = file("alice", {{"ftype", std::string("dir")}, {"title", std::string("A")},
                                               {"parent", std::string("Root")}});
    const std::int64_t child = file("alice", {{"parent", std::string("Root/A")}});
    const RowMap before = row(child);
    EXPECT_EQ(ChangeTitle(*db, folder, "B", "alice").count, 1);
    EXPECT_EQ(MoveFile(*db, "Root/X", folder, "alice").count, 1);
    EXPECT_EQ(TrashFile(*db, clock, folder, "alice").count, 1);
    EXPECT_EQ(row(child), before);
}

// The entry has two copies. Trashing it deletes both, sets its own sharecount to 0 and starts its
// expiry. Copies are found by source share together with a sharecount equal to the entry's id, so
// either condition alone must not be enough.
TEST_F(Commands, TrashV2DeletesTheShareCopiesAndNamesTheSyncCommand) {
    const std::int64_t entry = file("alice", {{"sharecount", std::int64_t{2}}, {"synced", std::int64_t{1}}});
    const std::int64_t copy1 = file("share", {{"sharecount", entry}});
    const std::int64_t copy2 = file("share", {{"sharecount", entry}});
    // The first of these rows is a share copy of some other id, and the second has the right
    // number but belongs to alice. Both must survive.
    const std::int64_t other = file("share", {{"sharecount", entry + 100}});
    const std::int64_t alicesFileWithThatCount = file("alice", {{"sharecount", entry}});

    // No device: nothing to queue.
    CommandOutcome out = TrashFileV2(*db, clock, entry, "alice");
    EXPECT_EQ(out.count, 1);
    EXPECT_EQ(out.code, "0");
    EXPECT_EQ(out.message, "1 file moved to trash and 2 share file deleted");
    EXPECT_EQ(out.action, "TrashFileV2");
    EXPECT_FALSE(out.syncCommand);
    EXPECT_EQ(row(entry).at("sharecount"), "0");
    EXPECT_EQ(row(entry).at("delflag"), "1");
    EXPECT_EQ(row(entry).at("livetime"), std::to_string(now() + kTrashSeconds));
    EXPECT_TRUE(row(copy1).empty());
    EXPECT_TRUE(row(copy2).empty());
    EXPECT_FALSE(row(other).empty());
    EXPECT_FALSE(row(alicesFileWithThatCount).empty());

    // From here on alice has a device, and the synced mark of each entry decides whether a command
    // is returned.
    db->insertDB("devices", {{"username", std::string("alice")}, {"uuid", std::string("d")}}).value();
    struct Case {
        store::ColumnMap cols;
        nlohmann::json expected;  // null: nothing to queue
    };
    // A synced file is named by its id and a synced folder by its path, parent and title joined:
    // Root/A and B give Root/A/B. The mark may be stored as the number 1 or the text 1, while 0 or
    // no value returns no command.
    const std::vector<Case> cases = {
        {{{"synced", std::int64_t{1}}}, nullptr},  // filled in below with the id
        {{{"ftype", std::string("dir")}, {"title", std::string("B")}, {"parent", std::string("Root/A")},
          {"synced", std::string("1")}},
         {{"action", "deletsyncdir"}, {"path", "Root/A/B"}}},
        {{{"synced", std::int64_t{0}}}, nullptr},
        {{}, nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::int64_t id = file("alice", cases[i].cols);
        nlohmann::json expected = cases[i].expected;
        // The id exists only after the insert, so this one expectation cannot be written in the
        // table.
        if (i == 0) expected = {{"action", "deletsyncfile"}, {"nasid", id}};
        out = TrashFileV2(*db, clock, id, "alice");
        EXPECT_EQ(out.syncCommand.value_or(nullptr), expected);
    }

    // Another user's entry: a miss, and its copies stay.
    const std::int64_t bobs = file("bob", {{"sharecount", std::int64_t{1}}});
    const std::int64_t bobsCopy = file("share", {{"sharecount", bobs}});
    out = TrashFileV2(*db, clock, bobs, "alice");
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.code, "1002");
    EXPECT_EQ(out.message, "Move this file to trash failed");
    EXPECT_EQ(out.action, "TrashFileV2");
    EXPECT_FALSE(row(bobsCopy).empty());
}

// On a copy, sharecount is the link to its entry and must not be set to 0 as it is for a user's
// own entry. The later deletion follows that link to lower the entry's count from 1 to 0.
TEST_F(Commands, TrashV2OfAShareCopyKeepsItsLink) {
    const std::int64_t entry = file("alice", {{"sharecount", std::int64_t{1}}});
    const std::int64_t copy = file("share", {{"sharecount", entry}});
    EXPECT_EQ(TrashFileV2(*db, clock, copy, "alice").count, 1);
    EXPECT_EQ(row(copy).at("sharecount"), std::to_string(entry));
    EXPECT_EQ(DeleteFile(*db, root().string(), copy, "alice").count, 1);
    EXPECT_EQ(row(entry).at("sharecount"), "0");
}

// Which stored files "deletefile" removes: only what the resolver finds inside the storage
// root, the caller's folder or the share directory, never a file outside.
TEST_F(Commands, DeleteFileRemovesOnlyFilesTheResolverFinds) {
    const fs::path outside = dir / "outside.txt";
    const fs::path fullPath = userFile("alice", "full.mb");
    const fs::path othersFile = userFile("bob", "b.mb");
    // The files in removed must be gone after the command and those in kept must still be there.
    struct Case {
        const char* name;
        store::ColumnMap cols;
        std::vector<fs::path> removed;
        std::vector<fs::path> kept;
    };
    // Both fname and avatar may be a bare name or a full path, and each is resolved by itself: in
    // the second case the caller's file goes while bob's stays. A share entry looks in the share
    // directory, so a file of the same name in alice's folder is left alone. For a folder entry
    // the names are not followed at all.
    const std::vector<Case> cases = {
        {"own bare names",
         {{"fname", std::string("a.mb")}, {"avatar", std::string("a.tb")}},
         {userFile("alice", "a.mb"), userFile("alice", "a.tb")},
         {}},
        {"full paths: the caller's folder, not another user's",
         {{"fname", fullPath.string()}, {"avatar", othersFile.string()}},
         {fullPath},
         {othersFile}},
        {"traversal and outside paths",
         {{"fname", std::string("../../outside.txt")}, {"avatar", outside.string()}},
         {},
         {outside}},
        {"a dot-dot avatar",
         {{"fname", std::string("..")}, {"avatar", userFile("alice", "../../outside.txt").string()}},
         {},
         {outside}},
        {"share directory file",
         {{"source", std::string("share")}, {"fname", std::string("s.mb")}, {"avatar", std::string("s.tb")}},
         {root() / "share" / "s.mb", root() / "share" / "s.tb"},
         {userFile("alice", "s.mb")}},
        {"share directory file may not leave it",
         {{"source", std::string("share")}, {"fname", (root() / "elsewhere2.mb").string()}},
         {},
         {root() / "elsewhere2.mb"}},
        {"folder",
         {{"ftype", std::string("dir")}, {"fname", std::string("d.mb")}, {"avatar", std::string("folder.png")}},
         {},
         {userFile("alice", "d.mb")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is created first, kept files too, so that a file found or missing afterwards
        // is the command's doing.
        for (const auto& p : c.removed) touch(p);
        for (const auto& p : c.kept) touch(p);
        const std::int64_t id = file("alice", c.cols);
        const CommandOutcome out = DeleteFile(*db, root().string(), id, "alice");
        // The entry is deleted and reported as a success even when none of its names led to a file
        // that may be removed.
        EXPECT_EQ(out.count, 1);
        EXPECT_EQ(out.code, "0");
        EXPECT_EQ(out.message, "1 file deleted");
        EXPECT_EQ(out.action, "DeleteFile");
        EXPECT_TRUE(row(id).empty());
        for (const auto& p : c.removed) EXPECT_FALSE(fs::exists(p)) << p;
        for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(p)) << p;
    }
}

// The copy has the same fname as its entry, and that file still serves the entry. Deleting the
// copy therefore lowers the count from 2 to 1 and leaves the file in place.
TEST_F(Commands, DeleteFileOfACopyLowersItsSharedEntryAndMissesAnotherUsersEntry) {
    touch(userFile("alice", "a.mb"));
    const std::int64_t entry = file("alice", {{"fname", std::string("a.mb")}, {"sharecount", std::int64_t{2}}});
    const std::int64_t copy = file("share", {{"fname", std::string("a.mb")}, {"sharecount", entry}});
    EXPECT_EQ(DeleteFile(*db, root().string(), copy, "bob").count, 1);
    EXPECT_EQ(row(entry).at("sharecount"), "1");
    EXPECT_TRUE(fs::exists(userFile("alice", "a.mb"))) << "the copy's names are its shared entry's";

    // For carol the entry belongs to another user and the copy is already gone. Both are misses
    // and touch neither row nor file.
    for (std::int64_t id : {entry, copy}) {
        const CommandOutcome out = DeleteFile(*db, root().string(), id, "carol");
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(out.code, "1002");
        EXPECT_EQ(out.message, "This file not found");
    }
    EXPECT_TRUE(fs::exists(userFile("alice", "a.mb")));
    EXPECT_FALSE(row(entry).empty());
}

// The count must go from 16 to 0 although the deletions overlap. An update lost between reading
// and writing would leave it above 0, so lowering the count has to be one step with the deletion
// of the copy.
TEST_F(Commands, ConcurrentDeletionsOfCopiesAllCount) {
    constexpr int kCopies = 16;
    const std::int64_t entry = file("alice", {{"sharecount", std::int64_t{kCopies}}});
    std::vector<std::int64_t> copies;
    for (int i = 0; i < kCopies; ++i) copies.push_back(file("share", {{"sharecount", entry}}));
    std::vector<std::thread> threads;
    // Each copy is deleted twice at once; only the delete that removed it counts.
    for (int i = 0; i < 2 * kCopies; ++i)
        threads.emplace_back([&, i] { (void)DeleteFile(*db, root().string(), copies[i / 2], "alice"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(row(entry).at("sharecount"), "0");
}

// A folder is matched by type, parent, title and the caller as source, and two equal folders are
// both deleted. Unlike the commands that take an id, this one does not reach share entries.
TEST_F(Commands, DeleteDir2DeletesEveryMatchingFolderOfTheCaller) {
    const store::ColumnMap folder{{"ftype", std::string("dir")}, {"title", std::string("B")},
                                  {"parent", std::string("Root/A")}};
    const std::int64_t one = file("alice", folder), two = file("alice", folder);
    const std::int64_t bobs = file("bob", folder);
    const std::int64_t shared = file("share", folder);
    const std::int64_t notAFolder = file("alice", {{"title", std::string("B")}, {"parent", std::string("Root/A")}});
    // An entry inside the folder is stored as a row of its own with the parent path Root/A/B, and
    // deleting the folder does not delete it.
    const std::int64_t inside = file("alice", {{"parent", std::string("Root/A/B")}});
    CommandOutcome out = DeleteDir2(*db, "Root/A", "B", "alice");
    EXPECT_EQ(out.count, 2);
    EXPECT_EQ(out.code, "0");
    EXPECT_EQ(out.message, "2 dir deleted");
    EXPECT_EQ(out.action, "DeleteDir2");
    EXPECT_TRUE(row(one).empty());
    EXPECT_TRUE(row(two).empty());
    for (std::int64_t id : {bobs, shared, notAFolder, inside}) EXPECT_FALSE(row(id).empty()) << id;
    // The second call finds no folder left, which counts as a miss and not as a success with 0
    // deleted.
    out = DeleteDir2(*db, "Root/A", "B", "alice");
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.code, "1002");
    EXPECT_EQ(out.message, "delete this dir failed");
}

}  // namespace
}  // namespace orv::index
