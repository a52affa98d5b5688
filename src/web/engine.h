#pragma once
// Routing and the middleware chain. Every request, routed or not, passes the request log,
// fault recovery, the links added with use() in their order, and the TLS redirect, and then
// reaches its route (or the 404 / trailing-slash answer).

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "web/context.h"

namespace orv::web {

// Runs the rest of the chain.
using Next = std::function<asio::awaitable<void>()>;
// One link: does its part, calls next() (or not, to answer itself), does more after it.
using Middleware = std::function<asio::awaitable<void>(Context&, Next)>;

struct EngineOptions {
    std::ostream* log = nullptr;     // request log; standard output when null
    std::ostream* errors = nullptr;  // faults; standard error when null
    // Where a request that did not come over TLS is sent.
    std::string tlsRedirectHost = "127.0.0.1:4430";
    // Query values replaced by "***" in the request log, per path: the login proof travels
    // in the query of /file.
    std::multimap<std::string, std::string> maskedQueryValues = {{"/file", "a"}};
};

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Adds a link after the ones added before; all of them run after fault recovery and
    // before the TLS redirect.
    void use(Middleware middleware);
    // Exact, case-sensitive method and path; a path without a leading "/" is joined to the
    // root.
    void handle(std::string method, std::string path, Handler handler);

    asio::awaitable<void> dispatch(Context& c);

    // The target as the request log shows it, with masked query values.
    std::string loggedTarget(const Context& c) const;

private:
    asio::awaitable<void> runFrom(std::size_t index, Context& c);
    asio::awaitable<void> requestLog(Context& c, Next next);
    asio::awaitable<void> recovery(Context& c, Next next);
    asio::awaitable<void> tlsRedirect(Context& c, Next next);
    asio::awaitable<void> route(Context& c);
    // Queues the line; the first writer to find no write in progress writes what is queued
    // (its own line and those that others add meanwhile), so no thread waits on another's
    // write, and lines leave in the order queued.
    void writeLine(std::ostream& out, std::string line);

    EngineOptions options_;
    std::vector<Middleware> links_;
    std::map<std::string, Handler> routes_;  // key: method + " " + path
    std::mutex outputLock_;                  // guards the four below
    std::vector<std::pair<std::ostream*, std::string>> queued_;
    bool writing_ = false;
    std::int64_t timeSecond_ = -1;  // the second that timeText_ shows
    std::string timeText_;
};

}  // namespace orv::web
