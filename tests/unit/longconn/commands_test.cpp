// The file-index and sharing words of the long connection: each reaches its operation, logs
// one row with the command's content, and answers as its row of the dispatch table says.
#include <gtest/gtest.h>

#include "api/fixture.h"
#include "base/json.h"
#include "longconn/session.h"

namespace orv::longconn {
namespace {

using api::testing::ApiWorld;
using nlohmann::json;

// gtest builds a new fixture for each test, so w, clients and env start over every time. Commands
// go straight to handleMessage as alice on phone-1, with no socket in between.
class FileWords : public ::testing::Test {
protected:
    ApiWorld w;
    ClientMap clients;
    // Built from w and clients, so it must stay declared after both: members are initialised in
    // declaration order.
    LongConnEnv env{*w.env, clients};
    api::User alice = [] {
        api::User u;
        u.username = "alice";
        u.uuid = "phone-1";
        u.appVersion = "2.3.0";
        return u;
    }();

    // Adds a filebox row whose source and owner are both the given user, and returns the number
    // insertDB gives, which the tests send as fileid.
    std::int64_t entry(const std::string& source, store::ColumnMap extra = {}) {
        store::ColumnMap cols{{"ftype", std::string("doc")}, {"title", std::string("t")}, {"fsize", std::int64_t{1}},
                              {"avatar", std::string("img.png")}, {"extname", std::string(".x")},
                              {"sfver", std::string("1")}, {"source", source}, {"owner", source},
                              {"parent", std::string("Root")}};
        // Assigning by key lets extra replace a default as well as add a column, such as synced =
        // 1 in the sync test.
        for (auto& [k, v] : extra) cols[k] = v;
        return w.db->insertDB("filebox", cols).value();
    }
    // The dereference needs an answer to be there, so this helper is for messages that get one.
    json reply(const json& message) { return json::parse(*handleMessage(env, alice, message.dump())); }
    std::int64_t logCount() {
        return std::stoll(w.db->queryDBSingle("logger", {"count(*) AS n"}, "1=1", {}).value()->at("n"));
    }
};

TEST_F(FileWords, EveryWordReachesItsOperationAndLogsItsContent) {
    struct Case {
        const char* word;
        json content;  // "fileid" is added with the id of a fresh entry of the caller
        const char* action;
        bool wordAndId;
    };
    // Some words share an operation and differ in the answer: trashfilev2 and trashfilev3 both log
    // TrashFileV2, but for id 7 the first answers 1 and the second the text trashfilev3,7.
    const std::vector<Case> cases = {
        {"synced", json::object(), "DownloadSynced", false},
        {"setsecret", {{"secret", 2.9}}, "SetSecret", false},
        {"changetitle", {{"title", "new"}}, "ChangeTitle", false},
        {"movefile", {{"parent", "Root/B"}}, "MoveFile", false},
        {"trashfile", json::object(), "TrashFile", false},
        {"trashfilev2", json::object(), "TrashFileV2", false},
        {"trashfilev3", json::object(), "TrashFileV2", true},
        {"recoverfile", json::object(), "RecoverFile", false},
        {"recoverfilev2", json::object(), "RecoverFile", true},
        {"deletefilev2", json::object(), "DeleteFileV2", false},
        {"deletefilev3", json::object(), "DeleteFileV2", true},
        {"deletefile", json::object(), "DeleteFile", false},
        {"sharefile", {{"parent", "Root/Docs"}, {"livetime", 1}}, "ShareFile", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // A new entry per word, because the deleting and trashing words change the row they are
        // given.
        const std::int64_t id = entry("alice");
        json content = c.content;
        // Id 5 is sent as 5.9; rounding would aim the operation at entry 6, which does not exist
        // yet.
        content["fileid"] = static_cast<double>(id) + 0.9;  // truncated toward zero
        const json r = reply({{"action", c.word}, {"actionid", 3}, {"content", content}});
        EXPECT_EQ(r["action"], "response");
        EXPECT_EQ(r["actionid"], 3);
        EXPECT_EQ(r["status"], 2);
        // Three shapes of answer: the word-and-id text, a number above the entry's own id for
        // sharefile, and plain 1 for the rest.
        if (c.wordAndId) EXPECT_EQ(r["content"], std::string(c.word) + "," + std::to_string(id));
        else if (std::string(c.word) == "sharefile") EXPECT_GT(r["content"].get<std::int64_t>(), id);
        else EXPECT_EQ(r["content"], 1);
        // The ORDER BY rides along in the condition text, so the single row fetched is the newest
        // one, written by the command just sent.
        const auto log = w.db->queryDBSingle("logger", {}, "1=1 ORDER BY id DESC", {}).value();
        ASSERT_TRUE(log);
        EXPECT_EQ(log->at("action"), c.action);
        EXPECT_EQ(log->at("errcode"), "0");
        // The log keeps the content as sent: fileid stays 5.9 there although the operation worked
        // on entry 5.
        EXPECT_EQ(log->at("content"), toJsonText(content));
        EXPECT_EQ(log->at("username"), "alice");
    }
    // Another user's entry: status 1, and the word-and-id text all the same.
    const std::int64_t bobs = entry("bob");
    EXPECT_EQ(reply({{"action", "trashfilev3"}, {"content", {{"fileid", bobs}}}})["content"],
              "trashfilev3," + std::to_string(bobs));
    EXPECT_EQ(reply({{"action", "deletefile"}, {"content", {{"fileid", bobs}}}})["status"], 1);
    // This word finds its target by parent and title instead of fileid. The rows made by entry()
    // carry exactly Root and t, but with ftype doc, and the answer is still status 1.
    EXPECT_EQ(reply({{"action", "deletedir2"}, {"content", {{"parent", "Root"}, {"title", "t"}}}})["status"], 1);
}

TEST_F(FileWords, MalformedCommandsChangeNothingAndLogNothing) {
    const std::int64_t id = entry("alice");
    const json unknown = {{"action", "response"}, {"actionid", nullptr}, {"content", 0}, {"status", 1}};
    // Each message names a known word but has a field missing or of the wrong type, for example
    // livetime as the text "1" where the good case above sends the number 1.
    const std::vector<json> messages = {
        {{"action", "changetitle"}, {"content", {{"fileid", id}, {"title", 5}}}},
        {{"action", "changetitle"}, {"content", {{"fileid", id}}}},
        {{"action", "movefile"}, {"content", {{"fileid", id}, {"parent", nullptr}}}},
        {{"action", "deletedir2"}, {"content", {{"parent", "Root"}}}},
        {{"action", "deletedir2"}, {"content", {{"parent", "Root"}, {"title", 1}}}},
        {{"action", "sharefile"}, {"content", {{"fileid", id}, {"livetime", 1}}}},
        {{"action", "sharefile"}, {"content", {{"fileid", id}, {"livetime", "1"}, {"parent", "Root"}}}},
        {{"action", "setsecret"}, {"content", {{"fileid", id}}}},
        {{"action", "trashfile"}, {"content", {{"fileid", "1"}}}},
        {{"action", "deletefile"}, {"content", json::array()}},
    };
    // The whole row is kept for comparison, so a command that wrote one good field before refusing
    // a bad one would show up.
    const auto before = w.db->queryDBSingle("filebox", {}, "id = ?", {id}).value();
    for (const auto& m : messages) EXPECT_EQ(reply(m), unknown) << m.dump();
    EXPECT_EQ(logCount(), 0);
    EXPECT_EQ(w.db->queryDBSingle("filebox", {}, "id = ?", {id}).value(), before);
    // Still one row: a refused sharefile must not leave a shared copy behind.
    EXPECT_EQ(std::stoll(w.db->queryDBSingle("filebox", {"count(*) AS n"}, "1=1", {}).value()->at("n")), 1);
}

TEST_F(FileWords, TrashOfASyncedEntryQueuesForEverySyncAppDevice) {
    // The names with quenvast in lower case match, also in the middle of a longer name; orvapp and
    // the capitalised Quenvast do not. Four devices therefore give two queued commands.
    for (const auto& [uuid, app] : std::vector<std::pair<std::string, std::string>>{
             {"s1", "quenvast"}, {"s2", "my-quenvast-app"}, {"p3", "orvapp"}, {"p4", "Quenvast"}})
        w.db->insertDB("devices", {{"username", std::string("alice")}, {"uuid", uuid}, {"appname", app}}).value();
    const std::int64_t id = entry("alice", {{"synced", std::int64_t{1}}});
    EXPECT_EQ(reply({{"action", "trashfilev2"}, {"content", {{"fileid", id}}}})["status"], 2);
    const auto cmds = w.db->queryDBRows("nascmd", {"uuid", "cmd", "status"}, 0, "1=1 ORDER BY uuid", {}).value();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].at("uuid"), "s1");
    EXPECT_EQ(cmds[1].at("uuid"), "s2");
    for (const auto& c : cmds) {
        EXPECT_EQ(c.at("cmd"), json({{"action", "deletsyncfile"}, {"nasid", id}}).dump());
        EXPECT_EQ(c.at("status"), "0");
    }
}

}  // namespace
}  // namespace orv::longconn
