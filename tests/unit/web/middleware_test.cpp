/*
 * Drives an engine's chain of links with fake contexts instead of sockets and checks link order,
 * fault recovery, the redirect to TLS and the request log. A test builds its own engine over two
 * string streams, registers links and handlers, and runs requests with runEngine. It then reads
 * the reply from the context and the reports from the streams. Both streams keep growing over a
 * test, so a later search also covers the earlier requests.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>

#include "web/engine.h"
#include "web/testing.h"

namespace orv::web {
namespace {

// The engine is given the addresses of the two streams, so they are declared before it: they are
// built first and destroyed last.
struct Fixture {
    std::ostringstream log, errors;
    Engine engine{EngineOptions{&log, &errors}};
};

TEST(MiddlewareTest, LinksRunInRegistrationOrderAroundTheHandler) {
    Fixture f;
    std::vector<std::string> trace;
    // The name is copied into the link because this parameter is gone when a request runs; trace
    // is shared by reference and outlives the runs.
    auto link = [&trace](std::string name) {
        return [&trace, name](Context&, Next next) -> asio::awaitable<void> {
            trace.push_back(name + ">");
            co_await next();
            trace.push_back("<" + name);
        };
    };
    f.engine.use(link("a"));
    f.engine.use(link("b"));
    f.engine.handle("GET", "/x", [&trace](Context& c) -> asio::awaitable<void> {
        trace.push_back("handler");
        c.reply(200, "text/plain", "ok");
        co_return;
    });
    FakeContext c("GET", "/x");
    runEngine(f.engine, c);
    // The part before next() runs from the outermost link inwards, the part after it in reverse,
    // so b closes before a.
    EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "handler", "<b", "<a"}));

    // Unrouted requests pass the same links.
    trace.clear();
    FakeContext missing("GET", "/nothing");
    runEngine(f.engine, missing);
    EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "<b", "<a"}));
    EXPECT_EQ(missing.status(), 404);
}

TEST(MiddlewareTest, FaultBecomesEmpty500AndIsReported) {
    Fixture f;
    // Starts at 0 so that the check below shows whether the statement after next() stored a
    // status.
    int seenStatusAfter = 0;
    f.engine.use([&](Context& c, Next next) -> asio::awaitable<void> {
        co_await next();  // the fault does not pass through user links
        seenStatusAfter = c.replyStatus();
    });
    f.engine.handle("POST", "/boom", [](Context&) -> asio::awaitable<void> {
        throw std::runtime_error("null value");
        // Cannot be reached, but its presence makes the lambda a coroutine; without it the throw
        // would happen in the call itself, not while the result is awaited.
        co_return;
    });
    FakeContext c("POST", "/boom?authkey=zz");
    runEngine(f.engine, c);
    EXPECT_EQ(c.status(), 500);
    EXPECT_EQ(c.body(), "");
    EXPECT_FALSE(c.responseHeaders().has("Content-Type"));
    EXPECT_EQ(seenStatusAfter, 0) << "the fault skips the rest of the links inside recovery";
    EXPECT_NE(f.errors.str().find("null value"), std::string::npos);
    EXPECT_NE(f.errors.str().find("POST /boom"), std::string::npos);
    EXPECT_NE(f.log.str().find("| 500 |"), std::string::npos);

    // The engine keeps serving.
    FakeContext next("GET", "/other");
    runEngine(f.engine, next);
    EXPECT_EQ(next.status(), 404);
}

TEST(MiddlewareTest, FaultAfterTheReplyBeganKeepsTheReply) {
    Fixture f;
    f.engine.handle("GET", "/late", [](Context& c) -> asio::awaitable<void> {
        // With a reply already made, recovery must not turn the 200 into an empty 500; the fault
        // shows up in the error stream alone.
        c.reply(200, "application/json", "{\"code\":\"0000\"}");
        throw std::runtime_error("late fault");
        co_return;
    });
    FakeContext c("GET", "/late");
    runEngine(f.engine, c);
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.body(), "{\"code\":\"0000\"}");
    EXPECT_NE(f.errors.str().find("late fault"), std::string::npos);
}

TEST(MiddlewareTest, PlainRequestIsRedirectedToTlsAndGoesNoFurther) {
    Fixture f;
    bool reached = false;
    bool userLinkRan = false;
    f.engine.use([&](Context&, Next next) -> asio::awaitable<void> {
        userLinkRan = true;
        co_await next();
    });
    f.engine.handle("GET", "/file", [&](Context& c) -> asio::awaitable<void> {
        reached = true;
        c.reply(200, "", "");
        co_return;
    });
    FakeContext c("GET", "/file?a=1&b=%20");
    c.setTls(false);
    runEngine(f.engine, c);
    EXPECT_EQ(c.status(), 301);
    // The query is carried over as sent: %20 stays encoded and the order of parameters is kept.
    EXPECT_EQ(c.responseHeader("Location"), "https://127.0.0.1:4430/file?a=1&b=%20");
    EXPECT_EQ(c.responseHeaders().all().size(), 1u);
    // The user link runs although the handler does not, so the redirect takes effect further in
    // than the user links.
    EXPECT_TRUE(userLinkRan);
    EXPECT_FALSE(reached);
}

TEST(MiddlewareTest, RequestLogLineMasksTheLoginProof) {
    Fixture f;
    f.engine.handle("GET", "/file", [](Context& c) -> asio::awaitable<void> {
        c.reply(200, "", "");
        co_return;
    });
    f.engine.handle("GET", "/fdown", [](Context& c) -> asio::awaitable<void> {
        c.reply(200, "", "");
        co_return;
    });
    // The parameter a comes twice, once with an escaped byte, so masking just the first, or just
    // plain characters, would fail the checks below.
    FakeContext c("GET", "/file?u=bob&a=SECRET%2B&x=1&a=AGAIN");
    c.setPeer("192.168.1.20", 4242).setHeader("authkey", "KEYVALUE");
    runEngine(f.engine, c);
    std::string line = f.log.str();
    EXPECT_NE(line.find("| 200 |"), std::string::npos);
    EXPECT_NE(line.find("192.168.1.20"), std::string::npos);
    EXPECT_NE(line.find("GET /file?u=bob&a=***&x=1&a=***"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos);
    EXPECT_EQ(line.find("AGAIN"), std::string::npos);
    EXPECT_EQ(line.find("KEYVALUE"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // The whole layout: local time, status, the milliseconds with three decimals right-aligned
    // in ten characters, peer, method and the masked target.
    std::smatch parts;
    // The match holds iterators into line, so line must stay alive and unchanged while parts is
    // read.
    ASSERT_TRUE(std::regex_match(line, parts,
                                 std::regex(R"(\[web\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| 200 \| ( *\d+\.\d{3})ms \| )"
                                            R"(192\.168\.1\.20 \| GET /file\?u=bob&a=\*\*\*&x=1&a=\*\*\*\n)")))
        << line;
    // A time of 0.123 has five characters and so gets five spaces in front.
    EXPECT_EQ(parts[1].length(), 10) << line;

    FakeContext slash("GET", "/file/?a=SECRET");
    runEngine(f.engine, slash);
    EXPECT_EQ(f.log.str().find("SECRET"), std::string::npos);

    // On another path the same parameter stays readable: masking depends on the path as well as
    // the name.
    FakeContext other("GET", "/fdown?a=visible");
    runEngine(f.engine, other);
    EXPECT_NE(f.log.str().find("/fdown?a=visible"), std::string::npos);
}

}  // namespace
}  // namespace orv::web
