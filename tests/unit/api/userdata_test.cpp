/*
 * Drives the removal, storage and device-record code of the API against a throwaway ApiWorld and
 * judges it by the JSON reply, the database rows and the files left on disk. A route test builds
 * its request with form, hands it to run, which carries the coroutine handler to its end, and
 * reads the parsed body. Worlds are built anew for each case, so rows and files planted for one
 * case cannot alter the result of another. UpdateDeviceData is called directly, without a request.
 */
#include "api/userdata.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "fixture.h"
#include "index/model.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiWorld;

// The parsed body is the only result handed back, so a handler that leaves text other than JSON
// makes parse throw and fails the calling test.
nlohmann::json run(ApiWorld& w, asio::awaitable<void> (*handler)(web::Context&, ApiEnv&), web::FakeContext& c) {
    web::runHandler([&](web::Context& ctx) { return handler(ctx, *w.env); }, c);
    return nlohmann::json::parse(c.body());
}

// The request is made as alice; the extra headers go in when it is created, which lets a case
// replace her login with a bad one.
std::unique_ptr<web::FakeContext> form(ApiWorld& w, const std::string& body,
                                       const std::map<std::string, std::string>& headers = {}) {
    auto c = w.request("POST", "/x", "alice", headers);
    c->setHeader("Content-Type", "application/x-www-form-urlencoded").setBody(body);
    return c;
}

TEST(GetUserDataRoute, EmptyTableGivesNullAndTheStorageFigures) {
    ApiWorld w;
    auto c = form(w, "");
    // The whole reply is compared, so an empty table must give null and not an empty array, and
    // the message must match letter for letter.
    EXPECT_EQ(run(w, &GetUserData, *c),
              nlohmann::json::parse(R"({"data":{"filedata":null,"totaldisk":0,"usedisk":0},"errCode":"0","errMessage":"sucess"})"));
}

// Bob is inserted first, so id order differs from name order here. Alice's row leaves out tsize
// and lasttime, and the expected object has no such keys: unset columns are dropped, not sent as
// null. The request is alice's, yet bob's row comes back too.
TEST(GetUserDataRoute, EveryUsersRowsAsTextInIdOrder) {
    ApiWorld w;
    w.db->insertDB("userdata", {{"username", "bob"}, {"contenttype", "doc"}, {"tnumber", std::int64_t{2}},
                                {"tsize", std::int64_t{30}}, {"lasttime", std::int64_t{1716458400000}}}).value();
    w.db->insertDB("userdata", {{"username", "alice"}, {"contenttype", "video"}, {"tnumber", std::int64_t{1}}}).value();
    w.relayState.setSpaceSize(1'000'000'000'000);
    w.relayState.setTotalfilelen(30);
    auto c = form(w, "");
    const auto data = run(w, &GetUserData, *c)["data"];
    EXPECT_EQ(data["filedata"], nlohmann::json::parse(
        R"([{"contenttype":"doc","lasttime":"1716458400000","tnumber":"2","tsize":"30","username":"bob"},
            {"contenttype":"video","tnumber":"1","username":"alice"}])"));
    EXPECT_EQ(data["totaldisk"], 1'000'000'000'000);
    EXPECT_EQ(data["usedisk"], 30);
}

// Percent-encodes each byte that is not alphanumeric, so "../alice" becomes "%2E%2E%2Falice". The
// unsigned type matters: isalnum is undefined for negative values other than EOF, and a negative
// char would print as more than two hex digits. The buffer holds the percent sign, two digits and
// the terminating null.
std::string escape(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch)) {
            out += static_cast<char>(ch);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", ch);
            out += buf;
        }
    }
    return out;
}

struct CheckCase {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    const char* code;
};

TEST(RemovalRoutes, HeaderLoginThenParameterAndNothingRemovedOnFailure) {
    const CheckCase cases[] = {
        {"bad header", {{"User-Agent", "a;b"}}, "delusername=alice", "1000"},
        {"bad login", {{"authkey", "wrong"}}, "delusername=alice", "1003"},
        {"no name", {}, "other=1", "1001"},
        {"empty name", {}, "delusername=", "1001"},
    };
    // Both handlers must give the same codes for the same faults.
    for (auto handler : {&UnDevBind, &DeleteUserFiles}) {
        for (const auto& c : cases) {
            ApiWorld w;
            const fs::path file = fs::path(index::userFolder(w.root().string(), "alice")) / "a.mb";
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "x";
            // The row and the file are both in place before the call, so a handler that removed
            // either one ahead of its checks would be caught below.
            w.db->insertDB("filebox", {{"ftype", "doc"}, {"fname", "a.mb"}, {"source", "alice"}, {"owner", "alice"}}).value();
            auto ctx = form(w, c.body, c.headers);
            EXPECT_EQ(run(w, handler, *ctx)["errCode"], c.code) << c.name;
            EXPECT_TRUE(fs::exists(file)) << c.name;
            EXPECT_EQ(w.db->queryDBRows("filebox", {}, 0, "1=1", {}).value().size(), 1u) << c.name;
        }
    }
}

TEST(DeleteUserFilesRoute, NamesThatLookLikePathsStayInsideTheirOwnFolder) {
    for (const char* name : {"..", ".", "a/../b", "/", "all", "../alice"}) {
        ApiWorld w;
        const std::string root = w.root().string();
        // These neighbours are what a name used as a raw path could reach: another user's folder,
        // the share folder, the storage root itself and the directory around it.
        std::vector<fs::path> keep = {fs::path(index::userFolder(root, "alice")) / "a.mb",
                                      fs::path(index::shareDir(root)) / "s.mb", w.root() / "top.txt",
                                      w.dir / "beside.txt"};
        for (const auto& p : keep) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        const fs::path own = fs::path(index::userFolder(root, name)) / "f.mb";
        fs::create_directories(own.parent_path());
        std::ofstream(own) << "x";
        auto c = form(w, "delusername=" + escape(name));
        EXPECT_EQ(run(w, &DeleteUserFiles, *c)["errCode"], "0") << name;
        // The whole folder has to go, not just the file in it, while the neighbours stay.
        EXPECT_FALSE(fs::exists(own.parent_path())) << name;
        for (const auto& p : keep) EXPECT_TRUE(fs::exists(p)) << name << " " << p;
    }
}

TEST(UpdateDeviceDataRecord, FirstAdmissionInsertsLaterOnesRefreshFourColumns) {
    ApiWorld w;
    User first{"alice", "dev-1", "android", "Google", "Pixel 8", "14", "2.3.0", "192.168.1.20", "en", "orvapp"};
    ASSERT_TRUE(UpdateDeviceData(*w.env, first));
    // The clock moves 90 seconds so that the refreshed lasttime, 10:01:30, can be told from the
    // first one.
    w.clock.advance(std::chrono::seconds(90));
    User second = first;
    second.brand = "Other";
    second.os = "ios";
    second.lang = "zh";
    second.model = "Changed";
    second.osversion = "15";
    second.appVersion = "2.4.0";
    second.appname = "quenvast";
    second.clientIP = "127.0.0.1";
    ASSERT_TRUE(UpdateDeviceData(*w.env, second));
    // Only the user name differs from the first record, so the device id alone must not match an
    // existing row.
    User otherUser = first;
    otherUser.username = "bob";
    ASSERT_TRUE(UpdateDeviceData(*w.env, otherUser));

    const auto rows = w.db->queryDBRows("devices", {}, 0, "1=1 ORDER BY id", {}).value();
    ASSERT_EQ(rows.size(), 2u) << "one record per user name and device id";
    // Only appname, appversion, clientip and lasttime take the second call's values. The changed
    // os, osversion, brand, model and lang are ignored, and comparing the full row proves it.
    const store::RowMap expected = {{"id", "1"},           {"username", "alice"},     {"uuid", "dev-1"},
                                    {"os", "android"},     {"osversion", "14"},       {"brand", "Google"},
                                    {"model", "Pixel 8"},  {"appname", "quenvast"},   {"appversion", "2.4.0"},
                                    {"clientip", "127.0.0.1"}, {"lang", "en"},        {"lasttime", "2024-05-23T10:01:30Z"}};
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(rows[1].at("username"), "bob");
}

}  // namespace
}  // namespace orv::api
