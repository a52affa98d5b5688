#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "web/engine.h"
#include "web/testing.h"

namespace orv::web {
namespace {

Handler answer(std::string text) {
    return [text](Context& c) -> asio::awaitable<void> {
        c.reply(200, "text/plain", text);
        co_return;
    };
}

// An empty body or location is a demand, not a wildcard: the test compares both fields for every
// row.
struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string location;
};

// A case is shown as the request it sends, not as the bytes of its strings.
void PrintTo(const RouteCase& rc, std::ostream* os) { *os << rc.method << ' ' << rc.target; }

// Names a case by its method and target, every character a test name cannot hold as '_'.
std::string caseName(const ::testing::TestParamInfo<RouteCase>& info) {
    std::string name = info.param.method + info.param.target;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

class RouterTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTest, AnswersByExactMethodAndPath) {
    std::ostringstream log, errors;
    Engine engine(EngineOptions{&log, &errors});
    engine.handle("GET", "/file", answer("file"));
    engine.handle("POST", "/uploadfile", answer("upload"));
    // Registered without a leading slash on purpose; the table expects it under /checksharelast
    // and a 404 for the bare name.
    engine.handle("POST", "checksharelast", answer("share"));
    engine.handle("GET", "/", answer("root"));

    const RouteCase& rc = GetParam();
    FakeContext c(rc.method, rc.target);
    runEngine(engine, c);
    EXPECT_EQ(c.status(), rc.status);
    EXPECT_EQ(c.body(), rc.body);
    EXPECT_EQ(c.responseHeader("Location"), rc.location);
    if (rc.status == 404) {
        EXPECT_EQ(c.responseHeader("Content-Type"), "text/plain");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterTest,
    ::testing::Values(
        RouteCase{"GET", "/file", 200, "file", ""},
        RouteCase{"GET", "/file?a=1&b=2", 200, "file", ""},
        RouteCase{"POST", "/checksharelast", 200, "share", ""},  // joined to the root
        RouteCase{"POST", "checksharelast", 404, "404 page not found", ""},
        RouteCase{"GET", "/", 200, "root", ""},
        RouteCase{"GET", "/uploadfile", 404, "404 page not found", ""},  // wrong method
        RouteCase{"GET", "/File", 404, "404 page not found", ""},        // case-sensitive
        RouteCase{"GET", "/fil", 404, "404 page not found", ""},
        RouteCase{"GET", "/file/x", 404, "404 page not found", ""},
        RouteCase{"GET", "/file//", 404, "404 page not found", ""},
        RouteCase{"GET", "/file/", 301, "", "/file"},
        RouteCase{"GET", "/file/?a=x%2By&b=", 301, "", "/file?a=x%2By&b="},  // query kept as sent
        RouteCase{"POST", "/uploadfile/?x=1", 307, "", "/uploadfile?x=1"},
        RouteCase{"POST", "/checksharelast/", 307, "", "/checksharelast"},
        RouteCase{"POST", "/file/", 404, "404 page not found", ""},  // the GET route does not count
        RouteCase{"GET", "/fi%6Ce", 200, "file", ""}),               // paths compare decoded
    caseName);

}  // namespace
}  // namespace orv::web
