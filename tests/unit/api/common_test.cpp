/*
 * Checks the helpers that the handlers share, from plain text work up to one whole route. Helpers
 * that need only a request get a FakeContext, while those that need a login proof or the logger
 * table get an ApiWorld, whose machine identifier and clock are fixed so that proofs and times can
 * be compared exactly. Coroutines are run to their end before their results are looked at. Each
 * ApiWorld belongs to one test, so counts of log rows start from zero there, but they add up
 * within the test.
 */
#include "api/common.h"

#include <gtest/gtest.h>

#include "api/userdata.h"
#include "base/base64.h"
#include "base/md5.h"
#include "base/rc4.h"
#include "fixture.h"

namespace orv::api {
namespace {

using testing::ApiWorld;

TEST(Envelope, SortedCompactEscapedAndNullData) {
    EXPECT_EQ(envelopeText("0", "sucess", std::nullopt),
              R"({"data":null,"errCode":"0","errMessage":"sucess"})");
    EXPECT_EQ(envelopeText("1002", "a<b>&c", nlohmann::json{{"z", 1}, {"a", "x<"}}),
              R"({"data":{"a":"x\u003c","z":1},"errCode":"1002","errMessage":"a\u003cb\u003e\u0026c"})");
}

TEST(MapToJsonText, NumbersAndEscapes) {
    // The number 12 is held as the floating value 12.0 after reading, yet must be written as 12
    // again, without a trailing ".0"; 1.5 keeps its fraction.
    const auto parsed = JsonToMap(R"({"b": 12, "a": 1.5, "c": "<&>"})");
    EXPECT_EQ(MapToJson(parsed), R"({"a":1.5,"b":12,"c":"\u003c\u0026\u003e"})");
    EXPECT_TRUE(parsed["b"].is_number_float()) << "JSON numbers decode as floating numbers";
    // Valid JSON that is no object, broken JSON and empty text all end the same way, as an empty
    // object, so the result does not tell a caller which of them it was.
    for (const char* notObject : {"[1,2]", "12", "\"x\"", "{bad", ""})
        EXPECT_EQ(JsonToMap(notObject), nlohmann::json::object()) << notObject;
}

// An empty model is expected both for a refused header and for an accepted one whose model field
// does not decode, so the two columns have to be read together.
struct AgentCase {
    const char* header;
    bool valid;
    const char* model;
};

TEST(ValidUserAgentTable, FieldsAndValidity) {
    const AgentCase cases[] = {
        {"app;dev;1.0;ios;17;Apple;aVBob25l;zh", true, "iPhone"},
        {"app;dev;1.0;ios;17;Apple;not base64!;zh", true, ""},
        {"app;dev;1.0;ios;17;Apple;aVBob25l", false, ""},           // seven fields
        {"app;dev;1.0;ios;17;Apple;aVBob25l;zh;x", false, ""},      // nine fields
        {"app;dev;;ios;17;Apple;aVBob25l;zh", false, ""},           // empty third field
        {"", false, ""},
    };
    for (const auto& c : cases) {
        web::FakeContext ctx("POST", "/getstatus");
        ctx.setHeader("User-Agent", c.header).setPeer("10.0.0.2", 1000);
        const User u = ValidUserAgent(ctx);
        // There is no separate validity flag: a refused header gives a User with an empty
        // appVersion. That is why an empty third field makes the header invalid although it has
        // all eight fields.
        EXPECT_EQ(!u.appVersion.empty(), c.valid) << c.header;
        EXPECT_EQ(u.model, c.model) << c.header;
    }
    web::FakeContext ctx("POST", "/getstatus");
    // Fields are split at the semicolons only, so the blanks before "app" and "dev" stay part of
    // the values. The address is taken from the connection, not from the header.
    ctx.setHeader("User-Agent", " app; dev;1.0;ios;17;Apple;;en").setPeer("10.0.0.2", 1000);
    const User u = ValidUserAgent(ctx);
    EXPECT_EQ(u.appname, " app");
    EXPECT_EQ(u.uuid, " dev");
    EXPECT_EQ(u.clientIP, "10.0.0.2");
}

TEST(RequestIp, PeerOnlyAndLoopbackV6) {
    web::FakeContext direct("POST", "/x");
    // Both forwarding headers are set to other addresses to show that neither replaces the peer's,
    // since a client can write whatever it likes into them.
    direct.setPeer("192.168.1.20", 5000).setHeader("X-Forwarded-For", "10.0.0.5").setHeader("X-Real-IP", "10.0.0.6");
    EXPECT_EQ(GetRequestIP(direct), "192.168.1.20");
    web::FakeContext v6("POST", "/x");
    v6.setPeer("::1", 5000);
    EXPECT_EQ(GetRequestIP(v6), "127.0.0.1");
}

TEST(Login, ProofCaseAndEmpty) {
    ApiWorld w;
    const std::string good = w.proof("alice");
    // Rebuilds the proof from its steps: the MD5 of the machine identifier as hex text is the RC4
    // key, the user name is what gets encrypted, and the result is put in Base64. A proof is thus
    // bound to one name, which is why alice's does not work for bob below.
    EXPECT_EQ(good, base64Encode(rc4(md5Hex(testing::kMachineId), "alice")));
    EXPECT_TRUE(ValidLogin(*w.env, "alice", good));
    std::string flipped = good;
    for (auto& ch : flipped)
        if (std::isalpha(static_cast<unsigned char>(ch))) {
            // Changes the case of the first letter only and then stops. Base64 tells upper from
            // lower case, so this is a different proof. The casts to unsigned char matter because
            // the character functions are undefined for negative values.
            ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
            break;
        }
    EXPECT_FALSE(ValidLogin(*w.env, "alice", flipped));
    // The proof of an empty name is itself empty, as the last check shows, so comparing the two
    // texts would find them equal; the empty login has to be refused on its own account.
    EXPECT_FALSE(ValidLogin(*w.env, "", ""));
    EXPECT_FALSE(ValidLogin(*w.env, "bob", good));
    EXPECT_EQ(w.identity.rc4_encryption(""), "");
}

TEST(RequireParamTest, BodyOnlyNonEmptyAllNames) {
    // Writing to the local result by reference works because runAwaitable returns only when the
    // coroutine has finished. An empty optional means that the parameters were refused.
    auto run = [](web::FakeContext& ctx, std::vector<std::string> names) {
        std::optional<std::map<std::string, std::string>> out;
        web::runAwaitable([&]() -> asio::awaitable<void> { out = co_await RequireParam(ctx, names); });
        return out;
    };
    web::FakeContext good("POST", "/x?c=query");
    // The field a comes twice, and the first value, 1, has to win over the later 3.
    good.setHeader("Content-Type", "application/x-www-form-urlencoded").setBody("a=1&b=two&a=3");
    auto v = run(good, {"a", "b"});
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], "1");
    EXPECT_EQ((*v)["b"], "two");

    web::FakeContext emptyValue("POST", "/x");
    // A field that is present but empty counts as missing, and one such field refuses the whole
    // set although b has a value.
    emptyValue.setHeader("Content-Type", "application/x-www-form-urlencoded").setBody("a=&b=2");
    EXPECT_FALSE(run(emptyValue, {"a", "b"}));

    web::FakeContext queryOnly("POST", "/x?a=1");
    queryOnly.setHeader("Content-Type", "application/x-www-form-urlencoded").setBody("b=2");
    EXPECT_FALSE(run(queryOnly, {"a"}));
}

TEST(UploadForm, KeepsFilePartsOnlyForAValidLogin) {
    ApiWorld w;
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.tb\"\r\n\r\nbytes\r\n--b--\r\n";
    // The headers of a case replace those of a valid request, so the first case needs none, and
    // the last one sends both login headers with empty values.
    const struct {
        const char* name;
        std::map<std::string, std::string> headers;
        bool kept;
    } cases[] = {
        {"valid login", {}, true},
        {"wrong proof", {{"authkey", "d3Jvbmc="}}, false},
        {"no login headers", {{"authuser", ""}, {"authkey", ""}}, false},
    };
    for (const auto& tc : cases) {
        auto ctx = w.request("POST", "/uploadthumnail", "alice", tc.headers);
        ctx->setHeader("Content-Type", "multipart/form-data; boundary=b").setBody(body);
        Status parsed;
        web::runAwaitable([&]() -> asio::awaitable<void> { parsed = co_await parseUploadForm(*ctx, *w.env); });
        // A failed login is no parse error: the status stays ok and the text field k can still be
        // read. Only the file part is dropped, so a handler has to check the login itself.
        ASSERT_TRUE(parsed.ok()) << tc.name;
        EXPECT_EQ(ctx->postFormValue("k"), "v") << tc.name;
        EXPECT_EQ(ctx->formFile("file") != nullptr, tc.kept) << tc.name;
    }
}

TEST(Response, OperationLogRowOnlyForFailures) {
    ApiWorld w;
    User user;
    user.username = "alice";
    user.uuid = "dev-1";
    user.appVersion = "2.3.0";
    web::FakeContext ok("POST", "/x");
    response(ok, *w.env, "0", "sucess", std::nullopt, "GetStatus", user);
    EXPECT_EQ(ok.responseHeader("X-User-Header"), "alice:dev-1");
    EXPECT_EQ(ok.status(), 200);
    EXPECT_TRUE(w.db->queryDBRows("logger", {}, 0, "1=1", {}).value().empty());

    web::FakeContext fail("POST", "/x");
    // Any test of the row count relies on the earlier success having left the table empty. The
    // message keeps its leading blank on the way into the row.
    response(fail, *w.env, "1004", " no file record", std::nullopt, "FileUploadProcess", user);
    auto rows = w.db->queryDBRows("logger", {}, 0, "1=1", {}).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["errmsg"], " no file record");
    EXPECT_EQ(rows[0]["action"], "FileUploadProcess");
    EXPECT_EQ(rows[0]["appversion"], "2.3.0");
    // This is the time the fixture's manual clock is set to, in UTC, so it does not depend on when
    // the test runs.
    EXPECT_EQ(rows[0]["atime"], "2024-05-23T10:00:00Z");
    EXPECT_EQ(rows[0].count("content"), 0u);

    web::FakeContext streamed("GET", "/x");
    // With the code 9999 only the user header is set: no envelope goes into the body, and no row
    // is added, so the count stays at the one from the failure above.
    response(streamed, *w.env, "9999", "a.jpg", std::nullopt, "FileDownload", user);
    EXPECT_EQ(streamed.responseHeader("X-User-Header"), "alice:dev-1");
    EXPECT_EQ(streamed.body(), "");
    EXPECT_EQ(w.db->queryDBRows("logger", {}, 0, "1=1", {}).value().size(), 1u);
}

TEST(GetStatusRoute, HeaderThenLogin) {
    ApiWorld w;
    auto good = w.request("POST", "/getstatus");
    web::runHandler([&](web::Context& c) { return GetStatus(c, *w.env); }, *good);
    EXPECT_EQ(good->body(), R"({"data":null,"errCode":"0","errMessage":"sucess"})");
    EXPECT_EQ(good->responseHeader("X-User-Header"), "alice:dev-1");

    auto wrong = w.request("POST", "/getstatus", "alice", {{"authkey", "AAAA"}});
    web::runHandler([&](web::Context& c) { return GetStatus(c, *w.env); }, *wrong);
    EXPECT_EQ(wrong->body(), R"({"data":null,"errCode":"1003","errMessage":"auth failed"})");

    // The proof is still alice's valid one, so the answer 1000 instead of 0 shows that the client
    // header is checked before the login. The User is then still empty, which leaves just the
    // colon in X-User-Header.
    auto noHeader = w.request("POST", "/getstatus", "alice", {{"User-Agent", "a;b;c"}});
    web::runHandler([&](web::Context& c) { return GetStatus(c, *w.env); }, *noHeader);
    EXPECT_EQ(noHeader->body(), R"({"data":null,"errCode":"1000","errMessage":"Header is invalid"})");
    EXPECT_EQ(noHeader->responseHeader("X-User-Header"), ":");
    // The order is passed along in the condition text, so that the rows come back as they were
    // written: first the 1003, then the 1000. The successful call added none.
    auto rows = w.db->queryDBRows("logger", {"username", "errcode"}, 0, "1=1 ORDER BY id", {}).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["username"], "alice");
    EXPECT_EQ(rows[1]["username"], "") << "pre-login failures carry an empty user name";
}

}  // namespace
}  // namespace orv::api
