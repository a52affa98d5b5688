/*
 * Runs each request through a chain of links and then to the handler its method and path name.
 * dispatch starts at index 0, and runFrom gives each link a Next that resumes at the following
 * index, so the request log encloses fault recovery, which encloses the added links, the TLS
 * redirect and route. Code after a link's next() therefore runs in reverse order, which is how the
 * log sees the final status. The links and routes are read without a lock, so use() and handle()
 * belong before the first dispatch. Log and fault lines share one queue, which a single writer at
 * a time empties.
 */
#include "web/engine.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>

#include "base/logtext.h"
#include "web/url.h"

namespace orv::web {
namespace {

// The blank separates the two parts, as in "GET /file"; handle and route must build the key the
// same way for a lookup to succeed.
std::string routeKey(std::string_view method, std::string_view path) {
    std::string key(method);
    key += ' ';
    key += path;
    return key;
}

// Local time as 19 characters, "2024-05-01 13:07:09", well within the buffer. localtime_r fills a
// struct of the caller's, where localtime would share one among threads.
std::string localTimeText(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace

// Order matters: the log comes first so that it also times and records what recovery answers, and
// recovery precedes all links that may throw.
Engine::Engine(EngineOptions options) : options_(std::move(options)) {
    links_.push_back([this](Context& c, Next next) { return requestLog(c, std::move(next)); });
    links_.push_back([this](Context& c, Next next) { return recovery(c, std::move(next)); });
    links_.push_back([this](Context& c, Next next) { return tlsRedirect(c, std::move(next)); });
}

// The constructor has put three links in place, so end() - 1 is the redirect. Adding A and then B
// gives log, recovery, A, B, redirect.
void Engine::use(Middleware middleware) {
    // Before the TLS redirect, which stays last.
    links_.insert(links_.end() - 1, std::move(middleware));
}

// An empty path becomes "/", and "file" becomes "/file". Registering the same method and path
// again replaces the earlier handler.
void Engine::handle(std::string method, std::string path, Handler handler) {
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    routes_[routeKey(method, path)] = std::move(handler);
}

asio::awaitable<void> Engine::dispatch(Context& c) { co_await runFrom(0, c); }

asio::awaitable<void> Engine::runFrom(std::size_t index, Context& c) {
    if (index == links_.size()) {
        co_await route(c);
        co_return;
    }
    // The Next holds c by reference and the engine by pointer, so both must outlive the whole
    // chain. A link that returns without calling it ends the chain there, and no later link or
    // route runs.
    co_await links_[index](c, [this, index, &c]() { return runFrom(index + 1, c); });
}

// Rebuilds the query pair by pair, and only for paths that have masked keys. With key "a" masked
// for /file, "/file?a=xyz&b=1" is logged as "/file?a=***&b=1".
std::string Engine::loggedTarget(const Context& c) const {
    std::string_view path = c.path();
    // route answers "/file/" with a redirect to "/file", and that request carries the same query,
    // so it needs the same masking.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto [first, last] = options_.maskedQueryValues.equal_range(std::string(path));
    if (first == last) return c.target();
    auto [rawPath, rawQuery] = splitTarget(c.target());
    if (rawQuery.empty()) return c.target();
    std::string out(rawPath);
    out += '?';
    bool firstPair = true;
    while (true) {
        std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        std::string_view rawKey = pair.substr(0, pair.find('='));
        // Keys are compared decoded, so "%61=xyz" is masked like "a=xyz"; the output keeps the key
        // as it was sent.
        auto key = unescape(rawKey, true);
        bool masked = false;
        for (auto it = first; it != last; ++it)
            if (key && *key == it->second) masked = true;
        if (!firstPair) out += '&';
        firstPair = false;
        if (masked) {
            out += rawKey;
            out += "=***";
        } else {
            out += pair;
        }
        // Without a further '&', the substr above has already taken the rest of the query as the
        // last pair.
        if (amp == std::string_view::npos) break;
        rawQuery.remove_prefix(amp + 1);
    }
    return out;
}

void Engine::writeLine(std::ostream& out, std::string line) {
    std::vector<std::pair<std::ostream*, std::string>> batch;
    {
        std::lock_guard lock(outputLock_);
        queued_.emplace_back(&out, std::move(line));
        if (writing_) return;  // the writer takes it with its next batch
        writing_ = true;
    }
    for (;;) {
        batch.clear();
        {
            std::lock_guard lock(outputLock_);
            // The check for an empty queue and the reset of writing_ share one lock. Otherwise a
            // line queued between the two would find a writer that is about to leave, and would
            // stay until a later line came.
            if (queued_.empty()) {
                writing_ = false;
                return;
            }
            // Swapping takes all waiting lines at once, so the slow stream writes below happen
            // without the lock.
            batch.swap(queued_);
        }
        try {
            std::ostream* last = nullptr;
            for (auto& [stream, text] : batch) {
                // Flushing before a change of stream keeps the order across streams: a fault line
                // is out before the log line queued after it.
                if (last && last != stream) last->flush();
                text += '\n';
                stream->write(text.data(), static_cast<std::streamsize>(text.size()));
                last = stream;
            }
            if (last) last->flush();
        } catch (...) {
            // A stream that throws fails this writer's request; the next line finds no writer.
            std::lock_guard lock(outputLock_);
            writing_ = false;
            throw;
        }
    }
}

asio::awaitable<void> Engine::requestLog(Context& c, Next next) {
    auto wall = std::chrono::system_clock::now();
    // The steady clock measures the duration because the wall clock can be set while the request
    // runs; wall only supplies the time shown, that of the request's start.
    auto start = std::chrono::steady_clock::now();
    co_await next();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // 1234567 microseconds become "  1234.567ms": the quotient 1234 padded to six places, then the
    // remainder 567 with leading zeros kept.
    char duration[32];
    // The same text as "%10.3f" of the milliseconds, from whole numbers: micros is never
    // negative, and the three decimals of a whole number of microseconds are exact.
    std::snprintf(duration, sizeof duration, "%6lld.%03lldms", static_cast<long long>(micros / 1000),
                  static_cast<long long>(micros % 1000));
    // Put together by appending: a string stream per request costs a locale and allocations.
    std::string line;
    line.reserve(96);
    line += "[web] ";
    {
        // One local time a second: the time zone conversion takes a lock of the C library.
        const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
        std::lock_guard lock(outputLock_);
        // Requests end out of order, so the second may also go back; comparing for inequality
        // renews the text then too. It is copied under the lock because another thread may replace
        // it.
        if (second != timeSecond_) {
            timeText_ = localTimeText(wall);
            timeSecond_ = second;
        }
        line += timeText_;
    }
    line += " | ";
    line += std::to_string(c.replyStatus());
    line += " | ";
    line += duration;
    line += " | ";
    line += c.peerIp();
    line += " | ";
    // The method and target are the peer's texts.
    line += logText(c.method());
    line += ' ';
    line += logText(loggedTarget(c));
    writeLine(options_.log ? *options_.log : std::cout, std::move(line));
}

// The handlers only note the fault; reporting and answering follow once they are left. As the
// exception stops here, requestLog goes on normally and logs the status.
asio::awaitable<void> Engine::recovery(Context& c, Next next) {
    std::string fault;
    bool failed = false;
    try {
        co_await next();
    } catch (const std::exception& e) {
        failed = true;
        fault = e.what();
    } catch (...) {
        failed = true;
        fault = "unknown exception";
    }
    if (!failed) co_return;
    // The decoded path is logged without its query, so values that loggedTarget masks do not show
    // up through this line.
    writeLine(options_.errors ? *options_.errors : std::cerr,
              "[web] fault in " + logText(c.method()) + " " + logText(c.path()) + ": " + fault);
    if (!c.replyBegun()) c.reply(500, "", "");
}

asio::awaitable<void> Engine::tlsRedirect(Context& c, Next next) {
    if (c.overTls()) {
        co_await next();
        co_return;
    }
    // The target is appended as sent, query included, so the client asks for the same thing again
    // over TLS. next is not called, so no handler sees a plain request.
    c.responseHeaders().set("Location", "https://" + options_.tlsRedirectHost + c.target());
    c.reply(301, "", "");
}

asio::awaitable<void> Engine::route(Context& c) {
    const std::string& path = c.path();
    if (auto it = routes_.find(routeKey(c.method(), path)); it != routes_.end()) {
        co_await it->second(c);
        co_return;
    }
    // Only one slash is taken off, and the redirect is given only if the shorter path has a route
    // for this method. With "GET /files" registered, GET "/files/?n=1" is sent to "/files?n=1".
    // The root "/" is left out, as nothing would remain of it.
    if (path.size() > 1 && path.back() == '/') {
        std::string_view trimmed(path.data(), path.size() - 1);
        if (routes_.count(routeKey(c.method(), trimmed))) {
            std::string location(trimmed);
            auto rawQuery = splitTarget(c.target()).second;
            if (!rawQuery.empty()) {
                location += '?';
                location += rawQuery;
            }
            c.responseHeaders().set("Location", location);
            // Clients may turn a redirected POST into a GET after a 301; a 307 makes them repeat
            // the method and body.
            c.reply(c.method() == "GET" ? 301 : 307, "", "");
            co_return;
        }
    }
    c.reply(404, "text/plain", "404 page not found");
}

}  // namespace orv::web
