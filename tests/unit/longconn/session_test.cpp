#include "longconn/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <stdexcept>

#include "api/fixture.h"
#include "longconn/cmdqueue.h"

namespace orv::longconn {
namespace {

using api::testing::ApiWorld;
using nlohmann::json;

// A WebSocket whose incoming messages a test scripts; the end of the script is a closed peer.
class ScriptedSocket final : public web::WebSocket {
public:
    explicit ScriptedSocket(std::deque<std::string> in) : in_(std::move(in)) {}
    asio::awaitable<Result<std::string>> read() override {
        // An error from read() is what ends runSession, so every script stops by itself and a test
        // cannot wait for more input.
        if (in_.empty()) co_return Status::Error("websocket: close 1000 bye");
        std::string m = std::move(in_.front());
        in_.pop_front();
        co_return m;
    }
    asio::awaitable<Status> write(std::string_view text) override {
        // Copied into a string, because the view need not outlive the call.
        out.emplace_back(text);
        co_return Status::Ok();
    }
    asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
        closeCode = code;
        closeReason = std::move(reason);
        co_return;
    }
    std::vector<std::string> out;
    // Stays 0 until close() is called, so a test can tell that the session did close.
    std::uint16_t closeCode = 0;
    std::string closeReason;

private:
    std::deque<std::string> in_;
};

class Session : public ::testing::Test {
protected:
    ApiWorld w;
    ClientMap clients;
    LongConnEnv env{*w.env, clients};
    api::User user = [] {
        api::User u;
        u.username = "alice";
        u.uuid = "phone-1";
        u.appVersion = "2.3.0";
        u.clientIP = "192.168.1.20";
        return u;
    }();

    // A message without an answer gives a null json here; tests that care about the difference
    // call handleMessage themselves.
    json reply(const std::string& message) {
        auto r = handleMessage(env, user, message);
        return r ? json::parse(*r) : json();
    }
    // Sets just the columns that the share count tests tell rows apart by.
    void addFile(const std::string& source, const std::string& ftype, const std::string& creatime) {
        w.db->insertDB("filebox", {{"source", source}, {"ftype", ftype}, {"creatime", creatime}}).value();
    }
};

TEST_F(Session, PongCarriesStatisticsVersionAndSn) {
    w.db->insertDB("userdata", {{"username", std::string("alice")}, {"contenttype", std::string("picture")},
                                {"tnumber", std::int64_t{3}}, {"tsize", std::int64_t{300}}}).value();
    w.db->insertDB("userdata", {{"username", std::string("share")}, {"contenttype", std::string("doc")},
                                {"tnumber", std::int64_t{2}}, {"tsize", std::int64_t{20}}}).value();
    // The size is a text that is not a whole number; it adds 0 to the sum, which is why the
    // expected tsize of others is 0 and not 12.
    w.db->insertDB("userdata", {{"username", std::string("bob")}, {"contenttype", std::string("doc")},
                                {"tnumber", std::int64_t{5}}, {"tsize", std::string("12.5")}}).value();
    // The pong returns sn as its content and drops the actionid.
    const auto p = reply(R"({"action":"ping","sn":{"k":1},"actionid":9})");
    EXPECT_EQ(p["action"], "pong");
    EXPECT_EQ(p["content"], json({{"k", 1}}));
    EXPECT_FALSE(p.contains("actionid"));
    EXPECT_FALSE(p.contains("sharecount"));
    EXPECT_EQ(p["buildnumber"], 137);
    EXPECT_EQ(p["version"], "1.0.28");
    EXPECT_EQ(p["time"], "2024-05-23 10:00:00");
    // The caller's own rows come back as stored, with numbers as texts. The share row and the
    // remaining users are given as numbers, with contenttype replaced by share and others, so
    // bob's name does not reach alice.
    EXPECT_EQ(p["filedata"], json::parse(R"([
        {"contenttype":"picture","tnumber":"3","tsize":"300","username":"alice"},
        {"contenttype":"share","tnumber":2,"tsize":20,"username":"share"},
        {"contenttype":"others","tnumber":5,"tsize":0,"username":"others"}])"));
    // Without sn the content key is still there, holding null.
    EXPECT_TRUE(reply(R"({"action":"ping"})")["content"].is_null());
}

// With the limit at 10:00 the 09:00 picture is too old, the dir is not counted and alice's file is
// not the share's, which leaves one. Without a usable limit both share pictures count.
TEST_F(Session, LastCheckShareCountsNewShareFiles) {
    addFile("share", "picture", "2024-05-23 09:00:00");
    addFile("share", "picture", "2024-05-23 11:00:00");
    addFile("share", "dir", "2024-05-23 11:00:00");
    addFile("alice", "picture", "2024-05-23 11:00:00");
    EXPECT_EQ(reply(R"({"action":"ping","lastcheckshare":"2024-05-23 10:00:00"})")["sharecount"], 1);
    EXPECT_EQ(reply(R"({"action":"ping","lastcheckshare":0})")["sharecount"], 2) << "not text: counts all";
    EXPECT_EQ(reply(R"({"action":"ping","lastcheckshare":"0"})")["sharecount"], 2) << "a number text";
    // Null works like a ping without the field: no count at all.
    EXPECT_FALSE(reply(R"({"action":"ping","lastcheckshare":null})").contains("sharecount"));
}

TEST_F(Session, UnknownAndMalformedMessagesAnswerStatusOne) {
    const json unknown = json::parse(R"({"action":"response","actionid":null,"content":0,"status":1})");
    for (const char* m : {"not json", "[1,2]", R"({"action":5})", R"({"action":"Ping","actionid":null})",
                          R"({"action":"deletedir"})", R"({"action":"deletedir","content":{"fileid":"1"}})",
                          R"({"action":"deletedir","content":[1]})"})
        EXPECT_EQ(reply(m), unknown) << m;
    // An unknown word still gets its actionid back, so the sender can match the answer.
    EXPECT_EQ(reply(R"({"action":"nosuchword","actionid":"x7"})")["actionid"], "x7");
    // Twenty thousand nested arrays are well-formed JSON; they must get the ordinary answer and
    // not exhaust the stack.
    std::string deep(20000, '[');
    EXPECT_EQ(reply(deep + std::string(20000, ']')), unknown);
}

TEST_F(Session, DeleteDirRoundsHalfEvenAndKeepsOtherUsersRows) {
    for (const char* source : {"alice", "alice", "alice", "alice", "bob"})
        w.db->insertDB("filebox", {{"source", std::string(source)}}).value();
    EXPECT_EQ(reply(R"({"action":"deletedir","actionid":1,"content":{"fileid":2.5}})"),
              json::parse(R"({"action":"response","actionid":1,"content":1,"status":2})"));
    EXPECT_FALSE(w.db->queryDBSingle("filebox", {}, "id = 2", {}).value());
    EXPECT_EQ(reply(R"({"action":"deletedir","content":{"fileid":3.5}})")["content"], 1);
    EXPECT_FALSE(w.db->queryDBSingle("filebox", {}, "id = 4", {}).value());
    EXPECT_EQ(reply(R"({"action":"deletedir","content":{"fileid":5}})"),
              json::parse(R"({"action":"response","actionid":null,"content":0,"status":1})"));
    EXPECT_TRUE(w.db->queryDBSingle("filebox", {}, "id = 5", {}).value());
    auto logs = w.db->queryDBRows("logger", {"errcode", "errmsg", "action", "content"}, 0, "1=1 ORDER BY id", {}).value();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0]["content"], R"({"fileid":2.5})");
    EXPECT_EQ(logs[2]["errcode"], "1002");
    EXPECT_EQ(logs[2]["errmsg"], "failed");
}

TEST_F(Session, QueuedCommandsOncePerPingAndAckDeletesOwnOnly) {
    for (const char* app : {"quenvastsync", "other", "QUENVAST"})
        w.db->insertDB("devices", {{"username", std::string("alice")}, {"uuid", std::string(app) + "-dev"},
                                   {"appname", std::string(app)}}).value();
    api::User syncDev = user;
    syncDev.uuid = "quenvastsync-dev";
    insertCmd(*w.env, {{"action", "deletsyncfile"}, {"nasid", 7}}, user);
    insertCmd(*w.env, {{"action", "deletsyncdir"}, {"path", "Root/a"}}, user);
    EXPECT_EQ(w.db->queryDBRows("nascmd", {}, 0, "1=1", {}).value().size(), 2u) << "one sync-app device only";

    auto first = handleMessage(env, syncDev, R"({"action":"ping"})");
    const json cmd1 = json::parse(json::parse(*first)["cmd"].get<std::string>());
    EXPECT_EQ(cmd1, json::parse(R"({"action":"deletsyncfile","cmdid":1,"nasid":7})"));
    const json p2 = json::parse(*handleMessage(env, syncDev, R"({"action":"ping"})"));
    EXPECT_EQ(json::parse(p2["cmd"].get<std::string>())["cmdid"], 2);
    EXPECT_FALSE(json::parse(*handleMessage(env, syncDev, R"({"action":"ping"})")).contains("cmd"));

    EXPECT_FALSE(handleMessage(env, user, R"({"action":"nascmdack","content":{"cmdid":1}})")) << "no reply";
    EXPECT_EQ(w.db->queryDBRows("nascmd", {}, 0, "1=1", {}).value().size(), 2u) << "another device's ack deletes nothing";
    EXPECT_FALSE(handleMessage(env, syncDev, R"({"action":"nascmdack","content":{"cmdid":1.9}})"));
    EXPECT_FALSE(handleMessage(env, syncDev, R"({"action":"nascmdack","content":{"cmdid":"2"}})"));
    EXPECT_EQ(w.db->queryDBRows("nascmd", {"id"}, 0, "1=1", {}).value().size(), 1u);
}

TEST_F(Session, EndOfSessionRemovesOnlyItsOwnEntryAndCloses1011) {
    // Two entries for one device, as when a phone connects again before its former session has
    // ended. The late end of the older session must not drop the newer entry.
    auto older = NewClient("phone-1", "m", "android", "14", "2.3.0", "10.0.0.1");
    auto newer = NewClient("phone-1", "m", "android", "14", "2.3.0", "10.0.0.2");
    clients.put(older);
    clients.put(newer);
    // The second message is not JSON; it is answered with status 1 and the session goes on until
    // the script runs out.
    ScriptedSocket ws({R"({"action":"ping","actionid":1})", "garbage"});
    web::runAwaitable([&]() -> asio::awaitable<void> { co_await runSession(env, ws, user, older); });
    ASSERT_EQ(ws.out.size(), 2u);
    EXPECT_EQ(json::parse(ws.out[1])["status"], 1);
    EXPECT_EQ(ws.closeCode, 1011);
    EXPECT_EQ(ws.closeReason, "Unexpected closure");
    ASSERT_EQ(clients.snapshot().size(), 1u);
    EXPECT_EQ(clients.snapshot()[0], newer);
    // With an empty script the first read fails, so this session does nothing but end and remove
    // its own entry.
    ScriptedSocket ws2({});
    web::runAwaitable([&]() -> asio::awaitable<void> { co_await runSession(env, ws2, user, newer); });
    EXPECT_TRUE(clients.snapshot().empty());
}

TEST_F(Session, EndsOfPhonesOfOneIPv6Slash64AreCountedAsOnePeer) {
    // Ten addresses of one /64 (one device may hold them all), then one of another /64.
    for (const std::string ip : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:a::3", "2001:db8:1:2::4",
                                 "2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7", "2001:db8:1:2:ffff::8",
                                 "2001:db8:1:2::9", "2001:db8:1:2::10", "2001:db8:1:3::1"}) {
        user.clientIP = ip;
        auto me = NewClient("phone-1", "m", "android", "14", "2.3.0", ip);
        ScriptedSocket ws({});
        web::runAwaitable([&]() -> asio::awaitable<void> { co_await runSession(env, ws, user, me); });
    }
    std::ifstream in(w.logger->fname());
    std::size_t ends = 0;
    for (std::string line; std::getline(in, line);) ends += line.ends_with(" websocket: close 1000 bye");
    EXPECT_EQ(ends, 5u + 1u) << "the first lines of the one /64, and the other /64's";
}

// A clock that fails: every pong reads the time, so a ping's handling throws.
class BrokenClock final : public Clock {
public:
    TimePoint now() const override { throw std::runtime_error("clock out of order"); }
};

TEST_F(Session, FaultInAMessageClosesThatSessionOnly) {
    BrokenClock broken;
    api::ApiEnv& e = *w.env;
    api::ApiEnv brokenApi{e.settings, broken,       e.db,      e.FILESAVEPATH, e.logger,   e.identity,
                          e.relayState, e.timeKeys, e.traffic, e.folderLock,   e.pathLocks, e.blocking, e.folderLane};
    LongConnEnv brokenEnv{brokenApi, clients};
    auto faulty = NewClient("phone-1", "m", "android", "14", "2.3.0", "10.0.0.1");
    auto healthy = NewClient("phone-2", "m", "android", "14", "2.3.0", "10.0.0.2");
    clients.put(faulty);
    clients.put(healthy);

    ScriptedSocket ws({R"({"action":"ping","actionid":1})", R"({"action":"nosuchword"})"});
    ::testing::internal::CaptureStderr();
    web::runAwaitable([&]() -> asio::awaitable<void> { co_await runSession(brokenEnv, ws, user, faulty); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("device phone-1"), std::string::npos) << err;
    EXPECT_NE(err.find("clock out of order"), std::string::npos) << err;
    EXPECT_TRUE(ws.out.empty()) << "nothing after the fault is read or answered";
    EXPECT_EQ(ws.closeCode, 1011);
    ASSERT_EQ(clients.snapshot().size(), 1u);
    EXPECT_EQ(clients.snapshot()[0], healthy);

    // Another phone's session goes on and is answered.
    api::User other = user;
    other.uuid = "phone-2";
    ScriptedSocket ws2({R"({"action":"ping","actionid":2})"});
    web::runAwaitable([&]() -> asio::awaitable<void> { co_await runSession(env, ws2, other, healthy); });
    ASSERT_EQ(ws2.out.size(), 1u);
    EXPECT_EQ(json::parse(ws2.out[0])["action"], "pong");
}

TEST_F(Session, AdmissionChecksHeaderAndLoginFirst) {
    auto bad = w.request("GET", "/longconnect", "alice", {{"authkey", "nope"}});
    web::runAwaitable([&]() -> asio::awaitable<void> { co_await LongConnect(*bad, env); });
    EXPECT_EQ(bad->body(), R"({"data":null,"errCode":"1003","errMessage":"auth failed"})");
    auto good = w.request("GET", "/longconnect");
    web::runAwaitable([&]() -> asio::awaitable<void> { co_await LongConnect(*good, env); });
    // The in-memory context cannot upgrade: the entry put at admission is gone again.
    EXPECT_TRUE(clients.snapshot().empty());
    EXPECT_EQ(w.db->queryDBRows("devices", {}, 0, "username = 'alice'", {}).value().size(), 1u);
}

}  // namespace
}  // namespace orv::longconn
