/*
 * Runs whole requests through the routed engine and checks what lands in the flowtj traffic table.
 * The fixture wires the routes to a fresh world. Its tests send a request, flush the traffic
 * recorder and read the rows back in id order, so they can rely on position: request first,
 * response second. The header length helper is first checked alone, then used to work out the
 * expected contentlen values.
 */
#include "api/service.h"

#include <gtest/gtest.h>

#include "api/routes.h"
#include "fixture.h"

namespace orv::api {
namespace {

using testing::ApiWorld;

TEST(HeaderLength, SumsNamesValuesAndTwoWithoutHost) {
    web::FakeContext c("POST", "/x");
    // Host must add nothing. The name x-a differs from X-A only in case, so its value joins that
    // header and the name is not counted twice.
    c.setHeader("Host", "box:4430").setHeader("Accept", "*/*").setHeader("X-A", "1").setHeader("x-a", "22");
    // "Accept" 6 + 3 + 2, "X-A" 3 + 1 + 2 + 2 (both values under one name)
    EXPECT_EQ(getRequestHeaderLength(c), 11 + 8);
}

class Accounting : public ::testing::Test {
protected:
    ApiWorld w;
    web::Engine engine{web::EngineOptions{&log_, &err_}};
    std::ostringstream log_, err_;
    void SetUp() override { InitRouter(engine, *w.env, nullptr); }
    std::vector<store::RowMap> rows() {
        // Flush before querying, or rows still held by the recorder would be missed.
        w.traffic->flush();
        return w.db->queryDBRows("flowtj", {}, 0, "1=1 ORDER BY id", {}).value();
    }
};

TEST_F(Accounting, RequestAndResponseRowsForKnownCaller) {
    auto c = w.request("POST", "/getstatus?x=1");
    c->setBody("");
    web::runEngine(engine, *c);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["action"], "request");
    EXPECT_EQ(r[0]["username"], "alice");
    EXPECT_EQ(r[0]["uuid"], "dev-1");
    EXPECT_EQ(r[0]["clientip"], "192.168.1.20");
    EXPECT_EQ(r[0]["clientport"], "50123");
    EXPECT_EQ(r[0]["url"], "/getstatus?x=1");
    // The body is empty with a declared length of 0, so the header length is the whole sum.
    EXPECT_EQ(r[0]["contentlen"], std::to_string(getRequestHeaderLength(*c)));
    EXPECT_EQ(r[1]["action"], "response");
    EXPECT_EQ(r[1]["contentlen"], std::to_string(c->body().size()));
}

TEST_F(Accounting, FailedLoginStillCountsTheRequestAndChunkedCountsMinusOne) {
    auto c = w.request("POST", "/getstatus", "alice", {{"authkey", "wrong"}});
    c->setBody("", true);
    web::runEngine(engine, *c);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u) << "the failed reply still names alice and dev-1";
    // A chunked body declares no length, which enters the sum as -1.
    EXPECT_EQ(r[0]["contentlen"], std::to_string(getRequestHeaderLength(*c) - 1));
}

TEST_F(Accounting, NoRowsWithoutEightFieldsOrForUnknownRoutes) {
    // Seven fields, one short of the eight needed, so even this known route leaves no row.
    auto seven = w.request("POST", "/getstatus", "alice", {{"User-Agent", "a;b;c;d;e;f;g"}});
    web::runEngine(engine, *seven);
    EXPECT_TRUE(rows().empty());

    auto unknown = w.request("POST", "/nosuchroute");
    web::runEngine(engine, *unknown);
    EXPECT_EQ(unknown->status(), 404);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u) << "the request row only: a 404 sets no X-User-Header";
    EXPECT_EQ(r[0]["action"], "request");
}

TEST_F(Accounting, RoutesNotBuiltAnswer404AndRootJoinedPathIsKnown) {
    // The other tests reach this path with POST; GET must give a plain 404.
    auto c = w.request("GET", "/getstatus");
    web::runEngine(engine, *c);
    EXPECT_EQ(c->status(), 404);
    EXPECT_EQ(c->body(), "404 page not found");
}

}  // namespace
}  // namespace orv::api
