/*
 * Checks which entries each kind of listing selects, in what order, and how they are turned into a
 * JSON reply. The fixture fills a new database from one fixed table of entries, and the tests
 * compare listings by row id. The rows from listEntries serve as the reference: both the complete
 * reply and the streamed text must equal the JSON made from them. Two further tests take the
 * condition from listingSelection and ask SQLite for its plan, so a change of the condition or of
 * an index that brings back full scans or sorting is caught.
 */
#include "index/listing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "store/zorvlogger.h"

namespace orv::index {
namespace {

namespace fs = std::filesystem;
using store::RowMap;

struct Entry {
    const char* title;
    const char* source;
    const char* ftype;
    const char* parent;
    // Without a value the column is not set at all, which is different from level 0.
    std::optional<std::int64_t> secret;
    std::int64_t delflag;
    std::int64_t livetime;
    const char* creatime;
};

// A small index of ann's, bob's and the share space's entries; ids follow the order here.
const Entry kEntries[] = {
    {"share-root", "share", "dir", "Root", 0, 0, -1, "2024-01-01 00:00:00"},           // 1
    {"a-top", "ann", "doc", "Root", 0, 0, -1, "2024-01-02 00:00:00"},                 // 2
    {"Photos", "ann", "dir", "Root", 0, 0, -1, "2024-01-02 00:00:00"},                // 3
    {"a-photo-secret", "ann", "picture", "Root/Photos", 2, 0, -1, "2024-01-02 00:00:00"},  // 4
    {"a-photos2", "ann", "picture", "Root/Photos2", 0, 0, -1, "2024-01-02 00:00:00"},  // 5
    {"a-deep-pending", "ann", "picture", "Root/Photos/2024", 0, 2, 9, "2024-01-02 00:00:00"},  // 6
    {"a-trash-early", "ann", "doc", "Root", 0, 1, 100, "2024-01-02 00:00:00"},        // 7
    {"a-trash-late", "ann", "doc", "Root/Photos", 0, 1, 200, "2024-01-02 00:00:00"},  // 8
    {"a-purge", "ann", "doc", "Root", 0, 3, -1, "2024-01-02 00:00:00"},               // 9
    {"a-no-level", "ann", "doc", "Root", std::nullopt, 0, -1, "2024-01-02 00:00:00"},  // 10
    {"b-top", "bob", "doc", "Root", 0, 0, -1, "2024-01-02 00:00:00"},                 // 11
    {"b-trash", "bob", "doc", "Root", 0, 1, 300, "2024-01-02 00:00:00"},              // 12
    {"s-copy-secret", "share", "doc", "Root/Share", 2, 0, -1, "2024-05-01 10:00:00"},  // 13
    {"s-purge", "share", "doc", "Root/Share", 0, 3, -1, "2024-05-02 12:00:00"},       // 14
    {"Family", "share", "dir", "Root/Share", 0, 0, -1, "2024-05-03 00:00:00"},        // 15
    {"s-trash\xff", "share", "doc", "Root", 0, 1, 400, "2024-05-04 00:00:00"},        // 16
    {"s-top <&> \"q\" \xc3\xa9\n", "share", "doc", "Root", 0, 0, -1, "2024-05-05 00:00:00"},  // 17
};

class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orv_index_listing_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = store::initLog("test", dir_.string(), clock_);
        db_ = std::move(store::Database::initDB((dir_ / "t.db").string(), *log_).value());
        // The table is new and rows go in one by one, so entry n of the array gets id n. Insert
        // new entries at the end, or the expected ids below shift.
        for (const Entry& e : kEntries) {
            store::ColumnMap row = {{"title", std::string(e.title)},    {"source", std::string(e.source)},
                                    {"ftype", std::string(e.ftype)},    {"parent", std::string(e.parent)},
                                    {"delflag", e.delflag},             {"livetime", e.livetime},
                                    {"creatime", std::string(e.creatime)}, {"owner", std::string(e.source)},
                                    {"fname", std::string(e.ftype == std::string("dir") ? "" : "/st/ab/k.mb")},
                                    {"avatar", std::string(e.ftype == std::string("dir") ? "folder.png" : "k.tb")}};
            // Entry 10 has no level, so its column stays NULL. It is missing from every expected
            // list of ann, even where level 0 is enough for its neighbours.
            if (e.secret) row["secret"] = *e.secret;
            ASSERT_TRUE(db_->insertDB("filebox", row).ok());
        }
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(dir_);
    }

    // Keeps the order of the listing, so comparing with the expected ids checks the sorting as
    // well as the selection.
    std::vector<int> ids(ListingKind kind, const ListingRequest& r) {
        std::vector<int> out;
        for (const auto& row : listEntries(*db_, kind, r).value()) out.push_back(std::stoi(row.at("id")));
        return out;
    }

    ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1716459072))};
    fs::path dir_;
    std::unique_ptr<store::ZorvLogger> log_;
    std::unique_ptr<store::Database> db_;
};

TEST_F(ListingTest, SelectionAndOrderOfEachListing) {
    using K = ListingKind;
    // An example of the rules: for ann, the whole tree at level 0 leaves out 4, her own entry of
    // level 2, but keeps 13, a shared one of the same level. It keeps 9, her own entry with
    // delflag 3, but drops 14, a shared one in that state. The listing of one folder drops 9 too,
    // and kFilesAndSubdirs tests the level of shared entries as well, so 13 is gone there. kTrash
    // orders by livetime from high to low, so 8 with 200 comes before 7 with 100.
    struct Case {
        const char* name;
        K kind;
        ListingRequest request;
        std::vector<int> want;
    } cases[] = {
        {"whole tree, every own state, shared not purged", K::kNasFile, {"ann", "root", 0, ""},
         {1, 2, 3, 5, 6, 7, 8, 9, 13, 15, 16, 17}},
        {"whole tree at level 2", K::kNasFile, {"ann", "root", 2, ""}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 15, 16, 17}},
        {"\"Root\" is a folder, not the whole tree", K::kNasFile, {"ann", "Root", 0, ""}, {1, 2, 3, 7, 9, 13, 15, 16, 17}},
        {"other user", K::kNasFile, {"bob", "root", 0, ""}, {1, 11, 12, 13, 15, 16, 17}},
        {"one folder", K::kNasFileV2, {"ann", "Root", 0, ""}, {1, 2, 3, 7, 16, 17}},
        {"shared entries are not level-tested", K::kNasFileV2, {"ann", "Root/Share", 0, ""}, {13, 15}},
        {"own level test", K::kNasFileV2, {"ann", "Root/Photos", 2, ""}, {4, 8}},
        {"every folder", K::kNasDirs, {"ann", "", 0, ""}, {1, 3, 15}},
        {"below a folder, siblings with the prefix too", K::kFilesAndSubdirs, {"ann", "Root/Photos", 0, ""}, {5, 6, 8}},
        {"below a folder at level 2", K::kFilesAndSubdirs, {"ann", "Root/Photos", 2, ""}, {4, 5, 6, 8}},
        {"shared ones are level-tested here", K::kFilesAndSubdirs, {"ann", "Root/Share", 0, ""}, {15}},
        {"whole tree below Root", K::kFilesAndSubdirs, {"bob", "Root", 0, ""}, {1, 11, 12, 15, 16, 17}},
        {"trash, latest first, own only", K::kTrash, {"ann", "", 0, ""}, {8, 7}},
        {"trash of another user", K::kTrash, {"bob", "", 0, ""}, {12}},
        {"a number is older than every time text", K::kShareLast, {"ann", "", 0, "0"}, {13, 14, 16, 17}},
        {"a time text compares as text", K::kShareLast, {"ann", "", 0, "2024-05-02 00:00:00"}, {14, 16, 17}},
        {"nothing newer", K::kShareLast, {"ann", "", 0, "2099-01-01 00:00:00"}, {}},
    };
    // The case name is printed on a mismatch, as the ids alone do not tell which rule failed.
    for (const auto& c : cases) EXPECT_EQ(ids(c.kind, c.request), c.want) << c.name;

    // Another user's own entries never show up in any listing of ann.
    for (K kind : {K::kNasFile, K::kNasFileV2, K::kNasDirs, K::kFilesAndSubdirs, K::kTrash, K::kShareLast})
        for (const auto& row : listEntries(*db_, kind, {"ann", "Root", 99, "0"}).value()) EXPECT_NE(row.at("source"), "bob");
}

TEST_F(ListingTest, OneFolderListingCutsStoredNamesOfFiles) {
    // Entry 7 gets the awkward values: a stored name that ends in a slash and an empty avatar.
    ASSERT_TRUE(db_->updateDB("filebox", {{"fname", std::string("/st/ab/")}, {"avatar", std::string("")}}, "id = 7", {}).ok());
    ASSERT_TRUE(db_->execDB("UPDATE filebox SET avatar = NULL WHERE id = 16", {}).ok());
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> got;
    for (const auto& row : listEntries(*db_, ListingKind::kNasFileV2, {"ann", "Root", 0, ""}).value()) {
        // Keeps a column that is absent apart from one that holds an empty text, since the two are
        // expected to come out differently.
        auto opt = [&](const char* c) -> std::optional<std::string> {
            return row.count(c) ? std::optional<std::string>(row.at(c)) : std::nullopt;
        };
        got[row.at("id")] = {opt("fname"), opt("avatar")};
    }
    // Files lose the directory part of the stored name, so /st/ab/k.mb becomes k.mb.
    EXPECT_EQ(got["2"], std::make_pair(std::optional<std::string>("k.mb"), std::optional<std::string>("k.tb")));
    // Folders are left alone. Cutting would have turned the empty fname into a dot.
    EXPECT_EQ(got["3"], std::make_pair(std::optional<std::string>(""), std::optional<std::string>("folder.png")));
    // The trailing slash is ignored, so /st/ab/ gives ab, and the empty avatar of a file gives a
    // dot.
    EXPECT_EQ(got["7"], std::make_pair(std::optional<std::string>("ab"), std::optional<std::string>(".")));
    // A NULL avatar stays absent and does not turn into a dot as the empty text does.
    EXPECT_EQ(got["16"].second, std::nullopt);

    // Trailing slashes are dropped before the last part is taken. A path of slashes only gives a
    // single slash, and an empty one gives a dot.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/a/b/c.mb", "c.mb"}, {"c.mb", "c.mb"}, {"a/b//", "b"}, {"", "."}, {"/", "/"}, {"///", "/"}};
    for (const auto& c : cases) EXPECT_EQ(lastPathElement(c.in), c.out) << c.in;
}

TEST_F(ListingTest, ReplyIsTheProgramsJsonOfTheRows) {
    // Level 9 is above every level in the table, so ann's own entry of level 2 is included.
    const ListingRequest all{"ann", "root", 9, ""};
    std::vector<RowMap> rows = listEntries(*db_, ListingKind::kNasFile, all).value();
    ASSERT_FALSE(rows.empty());
    // The time was stored as 2024-01-01 00:00:00; reading the row gives it the T and Z form.
    EXPECT_EQ(rows.front().at("creatime"), "2024-01-01T00:00:00Z");
    EXPECT_EQ(rows.front().count("authusers"), 0u);  // NULL columns are left out
    // The rows include 16 and 17, whose titles hold a byte that is not valid UTF-8, markup signs,
    // quotes and a line break, so the comparison covers how these are written.
    const std::string want = toJsonText(nlohmann::json(rows));
    ListingReply r = listing(*db_, ListingKind::kNasFile, all);
    EXPECT_EQ(r.code, "0");
    EXPECT_EQ(r.message, "sucess");
    EXPECT_EQ(r.files, want);

    // carol has no entries. An empty result is reported as code 1002 with an empty text, not as
    // success with an empty array.
    ListingReply none = listing(*db_, ListingKind::kTrash, {"carol", "", 0, ""});
    EXPECT_EQ(none.code, "1002");
    EXPECT_EQ(none.message, "no file found");
    EXPECT_EQ(none.files, "");
}

TEST_F(ListingTest, EveryListingSearchesAnIndex) {
    // The fixture's connection is closed first; the plans are read over a separate one. TearDown's
    // second reset on the empty pointer does nothing.
    db_.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "t.db").c_str(), &raw), SQLITE_OK);
    using K = ListingKind;
    for (K kind : {K::kNasFile, K::kNasFileV2, K::kNasDirs, K::kFilesAndSubdirs, K::kTrash, K::kShareLast}) {
        // The lower-case root asks kNasFile for the whole tree and the other value for one folder,
        // so both forms of its condition are planned.
        for (const char* parent : {"root", "Root/Photos"}) {
            const Selection s = listingSelection(kind, {"ann", parent, 0, "0"});
            // The condition is planned as listingSelection returns it, with its values left
            // unbound, because only the choice of index matters here.
            const std::string sql = "EXPLAIN QUERY PLAN SELECT * FROM filebox WHERE " + s.where;
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
            std::string plan;
            while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
            sqlite3_finalize(st);
            EXPECT_EQ(plan.find("SCAN"), std::string::npos) << static_cast<int>(kind) << " " << parent << ": " << plan;
            EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
        }
    }
    sqlite3_close(raw);
}

// A folder's listing reads its entries in key order; the whole tree's sorts only keys.
TEST_F(ListingTest, FolderAndTreeListingsSortNoWholeRows) {
    // As above, the plans are read from the file over a connection of their own.
    db_.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "t.db").c_str(), &raw), SQLITE_OK);
    const struct {
        ListingKind kind;
        const char* parent;
    } cases[] = {{ListingKind::kNasFileV2, "Root/Photos"}, {ListingKind::kNasFile, "root"}};
    for (const auto& c : cases) {
        const Selection s = listingSelection(c.kind, {"ann", c.parent, 0, "0"});
        const std::string sql = "EXPLAIN QUERY PLAN SELECT * FROM filebox WHERE " + s.where;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        std::string plan;
        while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
        sqlite3_finalize(st);
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << c.parent << ": " << plan;
        // SQLite reports a TEMP B-TREE when it has to sort rows aside for ORDER BY. Its absence
        // means that the outer query delivers them in order straight from an index.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.parent << ": " << plan;
    }
    sqlite3_close(raw);
}

}  // namespace
// The streamed writer builds its text without going through the JSON library's values, so it has
// to match that path byte for byte: escapes, absent columns and empty results included.
TEST_F(ListingTest, StreamedListingWritesTheSameTextAsTheRows) {
    // Gives one row a NULL column, which must be left out of the streamed text just as it is
    // missing from the row map.
    ASSERT_TRUE(db_->execDB("UPDATE filebox SET avatar = NULL WHERE id = 16", {}).ok());
    // Texts the JSON writer escapes, beside plain ones in the same rows.
    ASSERT_TRUE(db_->execDB("UPDATE filebox SET title = ?, extname = ? WHERE id % 3 = 0",
                            {std::string("q\"<>&\\ \xc3\xa9\n\x01"), std::string("")}).ok());
    using K = ListingKind;
    for (K kind : {K::kNasFile, K::kNasFileV2, K::kNasDirs, K::kFilesAndSubdirs, K::kTrash, K::kShareLast}) {
        // The requests cover the whole tree, a single folder and a user without entries. For carol
        // some kinds, such as the trash, find nothing, and the text must then still be a complete
        // empty array.
        for (const ListingRequest& r : {ListingRequest{"ann", "root", 9, "0"}, ListingRequest{"ann", "Root", 0, "0"},
                                        ListingRequest{"carol", "Nowhere", 0, "2099-01-01 00:00:00"}}) {
            std::vector<RowMap> rows = listEntries(*db_, kind, r).value();
            // The text already present must survive, as the function appends to out and does not
            // replace it.
            std::string out = "head";
            const auto count = appendEntriesJson(*db_, kind, r, out);
            // This tests that a count was returned at all; a count of 0 for an empty listing also
            // passes.
            ASSERT_TRUE(count);
            EXPECT_EQ(*count, rows.size());
            EXPECT_EQ(out, "head" + toJsonText(nlohmann::json(rows))) << static_cast<int>(kind) << " " << r.parent;
        }
    }
}

}  // namespace orv::index
