/*
 * Drives the note and account words of the long connection, partly as messages through
 * handleMessage and partly by calling SyncNote and SyncAccount directly, then reads the tables and
 * the log back. A push is matched to a stored record by owner and tags together: a match updates
 * the row, no match inserts one, and missing or empty tags are made from the clock. The log row
 * tells which of the two happened, so the tests lean on it as much as on the data. Deletes go by
 * the same pair of owner and tags.
 */
#include "longconn/notes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/fixture.h"
#include "longconn/session.h"

namespace orv::longconn {
namespace {

using api::testing::ApiWorld;
using nlohmann::json;
using store::RowMap;

class Notes : public ::testing::Test {
protected:
    ApiWorld w;
    ClientMap clients;
    LongConnEnv env{*w.env, clients};
    // Calling user() here is fine because it is static and touches no member.
    api::User alice = user("alice");

    static api::User user(const std::string& name) {
        api::User u;
        u.username = name;
        u.uuid = "phone-1";
        u.appVersion = "2.3.0";
        return u;
    }
    // A complete note push without tags. The fractions are deliberate: noteid 4.9 and modifytime
    // 200.7 have to come back as 4 and 200.
    static json note(json extra = json::object()) {
        json c = {{"noteid", 4.9}, {"createtime", 100}, {"modifytime", 200.7}, {"secret", 1},
                  {"title", "T"},  {"sfver", "1"},      {"content", "body"}};
        // update() adds or replaces keys but cannot take one away, so tests that need a missing
        // field erase it afterwards.
        c.update(extra);
        return c;
    }
    // The two times differ, 300 and 400, so the synctime in an answer shows which of them was
    // used.
    static json account(json extra = json::object()) {
        json c = {{"accountid", 8}, {"createtime", 300}, {"modifytime", 400}, {"secret", 0}, {"title", "bank"},
                  {"sfver", "1"},   {"username", "me"},  {"password", "enc"}, {"url", "u"}, {"bz", "remark"}};
        c.update(extra);
        return c;
    }
    json reply(const json& message) { return json::parse(*handleMessage(env, alice, message.dump())); }
    // Ordered by id, so an index into the result follows the order of insertion.
    std::vector<RowMap> table(const std::string& name) {
        return w.db->queryDBRows(name, {}, 0, "1=1 ORDER BY id", {}).value();
    }
    std::vector<RowMap> logs() { return w.db->queryDBRows("logger", {}, 0, "1=1 ORDER BY id", {}).value(); }
};

TEST_F(Notes, FirstPushGetsServerTagsAndLaterPushesUpdateByTags) {
    const json r = reply({{"action", "syncnote"}, {"actionid", "a1"}, {"content", note()}});
    const std::string tags = r["content"]["tags"];
    // The answer's action is sysncnote, not the syncnote that was sent, and the whole object is
    // compared, so an extra or missing key fails too. synctime 200 comes from modifytime, not from
    // createtime 100.
    EXPECT_EQ(r, (json{{"action", "sysncnote"},
                       {"actionid", "a1"},
                       {"content", {{"noteid", 4}, {"tags", tags}, {"synctime", 200}}},
                       {"status", 2}}));
    EXPECT_EQ(tags, "1716458400000") << "the current millisecond, 13 digits";

    // An empty tags text counts as none, and tags made in the same millisecond still differ.
    const SyncResult second = SyncNote(*w.env, note({{"tags", ""}}), alice);
    // Both pushes fall in the same millisecond of the test clock, so the second takes the next
    // number: 1716458400000, then 1716458400001.
    EXPECT_EQ(second.tags, "1716458400001");

    // A null content is treated like one left out, while the new title is written.
    EXPECT_EQ(SyncNote(*w.env, note({{"tags", tags}, {"title", "T2"}, {"content", nullptr}}), alice).tags, tags);
    auto rows = table("notebook");
    // Two rows from the two pushes without tags; the third push found its record and added none.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("title"), "T2");
    EXPECT_EQ(rows[0].at("content"), "body") << "a field left out keeps its stored value";
    EXPECT_EQ(rows[0].at("owner"), "alice");
    EXPECT_EQ(rows[0].at("modifytime"), "200");

    // The same tags under another user name are another record.
    EXPECT_EQ(SyncNote(*w.env, note({{"tags", tags}}), user("bob")).tags, tags);
    // Two rows of alice's and one of bob's.
    EXPECT_EQ(table("notebook").size(), 3u);

    const auto l = logs();
    // One log row per push, in order: insert, insert, update, insert.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].at("action"), "SyncNote");
    EXPECT_EQ(l[0].at("errcode"), "0");
    EXPECT_EQ(l[0].at("errmsg"), "sucess");
    // A json object dumps its keys in sorted order, which makes this text comparison stable.
    EXPECT_EQ(l[0].at("content"), json({{"action", "insert"}, {"owner", "alice"}, {"tags", tags}}).dump());
    EXPECT_EQ(json::parse(l[2].at("content"))["action"], "update");
    EXPECT_EQ(json::parse(l[3].at("content"))["action"], "insert");
}

TEST_F(Notes, AccountPushesKeepOrLeaveOutThePasswordAndAnswerTheCreateTime) {
    const json r = reply({{"action", "syncaccount"}, {"content", account({{"tags", "t1"}})}});
    // An account push answers createtime, 300, where a note push answers modifytime.
    EXPECT_EQ(r, (json{{"action", "sysncaccount"},
                       {"actionid", nullptr},
                       {"content", {{"accountid", 8}, {"tags", "t1"}, {"synctime", 300}}},
                       {"status", 2}}));
    // The same push without a password is sent twice: under t1 it meets the stored row and must
    // leave enc in place, under t2 it creates a row.
    json withoutPassword = account({{"tags", "t1"}, {"url", "u2"}});
    withoutPassword.erase("password");
    EXPECT_EQ(SyncAccount(*w.env, withoutPassword, alice).tags, "t1");
    withoutPassword["tags"] = "t2";
    EXPECT_EQ(SyncAccount(*w.env, withoutPassword, alice).tags, "t2");
    const auto rows = table("accountbox");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("password"), "enc");
    EXPECT_EQ(rows[0].at("url"), "u2");
    // The key is absent from the row map, so the new row holds no password, not even an empty one.
    EXPECT_EQ(rows[1].count("password"), 0u);
}

// Pushes that are refused write nothing and log nothing; pushes whose write fails are logged
// and answered status 1, so the phone does not take them for stored.
TEST_F(Notes, RefusedAndFailedPushes) {
    struct Case {
        const char* name;
        json content;
        // False when the push is refused before the write is tried, true when the write itself
        // fails.
        bool logged;
    };
    json noTitle = note({{"tags", "x"}});
    noTitle.erase("title");
    // This copy has neither sfver nor tags, so the push takes the path where the server makes the
    // tags.
    json noSfverNewTags = note();
    noSfverNewTags.erase("sfver");
    json noModifytime = note();
    noModifytime.erase("modifytime");
    const std::vector<Case> cases = {
        {"content not an object", json::array({1}), false},
        {"number missing", noModifytime, false},
        {"number as text", note({{"secret", "1"}}), false},
        {"tags not text", note({{"tags", 5}}), false},
        {"title missing", noTitle, true},
        {"title null", note({{"title", nullptr}}), true},
        {"sfver missing, server tags", noSfverNewTags, true},
        {"content holds a number", note({{"content", 5}}), true},
        {"title holds an object", note({{"title", {{"a", 1}}}}), true},
    };
    // Both kinds of failure give this same answer; only the log tells them apart.
    const json unknown = {{"action", "response"}, {"actionid", nullptr}, {"content", 0}, {"status", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows from case to case, so each case is measured against the count just before
        // it.
        const std::size_t logsBefore = logs().size();
        EXPECT_EQ(reply({{"action", "syncnote"}, {"content", c.content}}), unknown);
        EXPECT_TRUE(table("notebook").empty());
        const auto l = logs();
        ASSERT_EQ(l.size(), logsBefore + (c.logged ? 1 : 0));
        if (c.logged) {
            EXPECT_EQ(l.back().at("errcode"), "1002");
            EXPECT_EQ(l.back().at("errmsg"), "database erro");
            // Successful pushes log whether they were an insert or an update; a failed one has no
            // such key.
            EXPECT_FALSE(json::parse(l.back().at("content")).contains("action"));
        }
    }
}

// Sixteen threads push the same new tags at once. If looking for the record and inserting it were
// not one step, two threads could both find nothing and both insert.
TEST_F(Notes, TwoDevicesPushingOneNewRecordLeaveOneRow) {
    constexpr int kPushes = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < kPushes; ++i)
        threads.emplace_back([&] { EXPECT_EQ(SyncNote(*w.env, note({{"tags", "same"}}), alice).tags, "same"); });
    // The threads hold references to w and alice, so they must be joined before the test reads
    // results or returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(table("notebook").size(), 1u);
    int inserts = 0;
    // The comparison adds 1 or 0, so the sum is the number of pushes that inserted.
    for (const auto& l : logs()) inserts += json::parse(l.at("content"))["action"] == "insert";
    EXPECT_EQ(inserts, 1);
}

TEST_F(Notes, DeletesTakeOneRowOfTheCallersTags) {
    // Written straight to the table, because two rows with the same owner and tags are not what
    // pushes leave behind.
    for (const char* owner : {"alice", "alice", "bob"})
        w.db->insertDB("notebook", {{"tags", std::string("t")}, {"owner", std::string(owner)}}).value();
    w.db->insertDB("accountbox", {{"tags", std::string("t")}, {"owner", std::string("bob")}}).value();
    struct Case {
        json message;
        json reply;
        bool logged;
    };
    // Just content and status of the expected reply are compared. The last case finds a row with
    // the right tags, but it is bob's.
    const std::vector<Case> cases = {
        {{{"action", "delnote"}, {"actionid", 1}, {"content", {{"tags", "t"}}}}, {{"content", 1}, {"status", 2}}, true},
        {{{"action", "delnote"}, {"content", {{"tags", "none"}}}}, {{"content", 0}, {"status", 1}}, false},
        {{{"action", "delnote"}, {"content", {{"tags", 5}}}}, {{"content", 0}, {"status", 1}}, false},
        {{{"action", "delnote"}, {"content", json::object()}}, {{"content", 0}, {"status", 1}}, false},
        {{{"action", "delaccount"}, {"content", {{"tags", "t"}}}}, {{"content", 0}, {"status", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.dump());
        const std::size_t before = logs().size();
        const json r = reply(c.message);
        EXPECT_EQ(r["content"], c.reply["content"]);
        EXPECT_EQ(r["status"], c.reply["status"]);
        EXPECT_EQ(logs().size(), before + (c.logged ? 1 : 0));
    }
    const auto notes = table("notebook");
    // Three rows less one: alice's second row with the same tags stays, and so does bob's.
    ASSERT_EQ(notes.size(), 2u) << "one row per delete";
    const auto l = logs();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].at("action"), "DeleteNote");
    EXPECT_EQ(l[0].at("content"), R"({"owner":"alice","tags":"t"})");
    EXPECT_EQ(table("accountbox").size(), 1u) << "another user's record stays";
}

}  // namespace
}  // namespace orv::longconn
