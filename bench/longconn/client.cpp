// Many phone-like long-connection sessions against one server, each pinging on a fixed beat.
//
// Usage: client HOST PORT SESSIONS SECONDS THREADS RATE USER-AGENT-FORMAT AUTHUSER AUTHKEY
//
// USER-AGENT-FORMAT holds "{}", replaced by the session's number, so every session is its
// own device. Sessions connect at RATE per second. When every one has connected or failed the
// client prints "connected <ok> <failed> <seconds>" and waits for a line on standard input;
// then each session sends {"action":"ping"} once a second (phases spread over the second) for
// SECONDS and times its pong. It prints "pinged" and waits for another line before closing,
// so that the caller can sample the server between the phases; last comes one JSON line of
// figures.

#include <utility>

#define BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// Filled once in main and then read through a const reference by each session coroutine, so it has
// to outlive the worker threads; main joins them before it returns.
struct Options {
    std::string host, port;
    int sessions = 0;
    int seconds = 0;
    int threads = 1;
    int rate = 1000;
    std::string agentFormat, user, key;
};

// One worker thread's io_context and what its sessions measured; touched only on that thread
// until the workers are joined.
struct Worker {
    asio::io_context ioc{1};
    // Serves as a broadcast signal: it cannot expire by itself, and cancel() wakes whichever
    // sessions are waiting at that moment. A session that started waiting after the cancel would
    // sleep on, so main cancels only once the counters show that the sessions have got this far.
    // closeNow works the same way.
    asio::steady_timer go{ioc, Clock::time_point::max()};
    asio::steady_timer closeNow{ioc, Clock::time_point::max()};
    // Set on the worker's thread just before go is cancelled, so a woken session reads the final
    // value without a lock.
    Clock::time_point pingStart{};
    // One entry per pong, in microseconds; 32 bits hold about 71 minutes.
    std::vector<std::uint32_t> latencyUs;
    std::uint64_t pings = 0, pongs = 0, dropped = 0, wrongReplies = 0;
    std::string firstError;
};

// Counters the main thread waits on.
struct Progress {
    // connected and failed together reach the number of sessions. pinged rises only for sessions
    // that connected, so its target is the connected count.
    std::atomic<int> connected{0}, failed{0}, pinged{0}, closed{0};
};

// Replaces the first "{}" only: "a;{};b" with n = 7 gives "a;7;b". A format without the mark comes
// back unchanged, and all sessions then share one agent.
std::string agentOf(const std::string& format, int n) {
    std::string out = format;
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
    return out;
}

// Runs one session from connecting to closing, on its worker's thread throughout. The reference
// parameters are kept in the coroutine frame, so what they name must live until the worker's run()
// returns. Errors arrive in ec rather than as exceptions, and each connection step runs only if ec
// is still clear.
asio::awaitable<void> session(const Options& opt, ssl::context& tls, Worker& w, Progress& progress, int n,
                              Clock::time_point connectAt) {
    auto ex = co_await asio::this_coro::executor;
    ErrorCode ec;
    asio::steady_timer timer(ex);
    timer.expires_at(connectAt);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls);
    // Reads ec by reference, so it must be called before another operation overwrites the code.
    // The worker keeps its first message and ignores later ones.
    auto fail = [&](const char* step) {
        if (w.firstError.empty()) w.firstError = std::string(step) + ": " + ec.message();
    };
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(opt.host, opt.port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        // The deadline counts from this call and covers both the TCP connect and the TLS handshake
        // below.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(60));
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail("connect");
    }
    if (!ec) {
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail("tls");
    }
    if (!ec) {
        // The WebSocket layer has its own timeouts from here on. If the 60-second deadline stayed
        // set, it would cut off sessions during the wait or the pings.
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout none{};
        none.handshake_timeout = std::chrono::seconds(60);
        // A session may sit silent for as long as the caller takes to send the next line, so
        // idling must not close it.
        none.idle_timeout = websocket::stream_base::none();
        none.keep_alive_pings = false;
        ws.set_option(none);
        const std::string agent = agentOf(opt.agentFormat, n);
        // The callback holds agent by reference. That works because it is used while the handshake
        // builds its request, and agent lives until that handshake has been awaited.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, agent);
            req.set("authuser", opt.user);
            req.set("authkey", opt.key);
        }));
        co_await ws.async_handshake(opt.host + ":" + opt.port, "/longconnect",
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) fail("websocket");
    }
    // A failed session must still be counted, or main would wait for it forever. Returning
    // destroys the stream and with it the socket.
    if (ec) {
        progress.failed++;
        co_return;
    }
    // Counting before the wait below loses no wakeup: the cancel is posted to this same thread, so
    // it cannot run until this coroutine has suspended on the timer.
    progress.connected++;

    // The wait ends with an "aborted" code in ec. That is the expected signal, and the next
    // operation overwrites it.
    co_await w.go.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // With 1000 sessions, number 250 starts 250,000 microseconds into each second. The 64-bit cast
    // is needed because n * 1,000,000 overflows a 32-bit int from n = 2148.
    const auto phase = std::chrono::microseconds((static_cast<std::int64_t>(n) * 1'000'000 / opt.sessions) % 1'000'000);
    beast::flat_buffer buffer;
    bool alive = true;
    for (int k = 0; k < opt.seconds && alive; ++k) {
        // Due times are absolute, so a slow pong does not shift the later beats: with a phase of
        // 250 ms, k = 3 is due 3.25 s after pingStart. A beat already past fires at once, and its
        // latency counts from the actual send.
        timer.expires_at(w.pingStart + phase + std::chrono::seconds(k));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const std::string ping = "{\"action\":\"ping\",\"sn\":\"" + std::to_string(n) + "-" + std::to_string(k) + "\"}";
        const auto sent = Clock::now();
        ws.text(true);
        co_await ws.async_write(asio::buffer(ping), asio::redirect_error(asio::use_awaitable, ec));
        // Counted before the error check, so a ping whose write failed still appears in pings but
        // has no pong.
        w.pings++;
        if (ec) {
            fail("write");
            alive = false;
            break;
        }
        // async_read appends to the buffer; without this, the previous reply would stay in front
        // and satisfy the search for "pong".
        buffer.clear();
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            fail("read");
            alive = false;
            break;
        }
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        const std::string reply = beast::buffers_to_string(buffer.data());
        // A reply without "pong" is counted here and also as a pong, with its latency kept.
        if (reply.find("\"pong\"") == std::string::npos) w.wrongReplies++;
        w.pongs++;
        w.latencyUs.push_back(static_cast<std::uint32_t>(took));
    }
    if (!alive) w.dropped++;
    // Dropped sessions count too, so that main's wait for all connected sessions can end.
    progress.pinged++;

    co_await w.closeNow.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (alive) {
        // Limits the closing handshake, so that a silent server cannot hold up the join in main.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    progress.closed++;
}

// User plus system time of the whole process, all threads together; callers use differences
// between two readings.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Polls every 20 ms, so a time taken after it can be up to about that much too long.
void waitFor(const std::atomic<int>& counter, int target) {
    while (counter.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// End of input returns as well, so with standard input closed the phases follow each other without
// a pause.
void waitForLine() {
    std::string line;
    std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::cerr << "usage: client HOST PORT SESSIONS SECONDS THREADS RATE USER-AGENT-FORMAT AUTHUSER AUTHKEY\n";
        return 2;
    }
    Options opt;
    opt.host = argv[1];
    opt.port = argv[2];
    opt.sessions = std::stoi(argv[3]);
    opt.seconds = std::stoi(argv[4]);
    // At least 1, because the thread count and the rate are both used as divisors below.
    opt.threads = std::max(1, std::stoi(argv[5]));
    opt.rate = std::max(1, std::stoi(argv[6]));
    opt.agentFormat = argv[7];
    opt.user = argv[8];
    opt.key = argv[9];

    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);

    // Held by pointer because an io_context cannot be moved and the sessions keep references to
    // their Worker.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < opt.threads; ++t) workers.push_back(std::make_unique<Worker>());
    Progress progress;
    const auto begin = Clock::now();
    for (int n = 0; n < opt.sessions; ++n) {
        Worker& w = *workers[n % opt.threads];
        // At RATE 1000, session 2500 is due 2.5 s after begin.
        const auto at = begin + std::chrono::microseconds(static_cast<std::int64_t>(n) * 1'000'000 / opt.rate);
        // Nothing runs yet: the coroutines are queued before the threads start, which gives run()
        // work to do. It returns once the worker's last session has ended.
        asio::co_spawn(w.ioc, session(opt, tls, w, progress, n, at), asio::detached);
    }
    const double cpuStart = cpuSeconds();
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([ctx = &w->ioc] { ctx->run(); });

    while (progress.connected.load() + progress.failed.load() < opt.sessions)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double connectSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const int connected = progress.connected.load();
    // The flush matters: a caller reading through a pipe must see this line before the program
    // blocks on input.
    std::cout << "connected " << connected << " " << progress.failed.load() << " " << connectSeconds << std::endl;
    waitForLine();

    const double cpuPingStart = cpuSeconds();
    // The lead of 200 ms lets each worker receive the start time before the first ping is due.
    const auto pingStart = Clock::now() + std::chrono::milliseconds(200);
    for (auto& w : workers)
        asio::post(w->ioc, [w = w.get(), pingStart] {
            w->pingStart = pingStart;
            w->go.cancel();
        });
    waitFor(progress.pinged, connected);
    const double pingSeconds = std::chrono::duration<double>(Clock::now() - pingStart).count();
    const double cpuPing = cpuSeconds() - cpuPingStart;
    std::cout << "pinged" << std::endl;
    waitForLine();

    for (auto& w : workers) asio::post(w->ioc, [w = w.get()] { w->closeNow.cancel(); });
    // After the join the Worker fields can be read from this thread without locks.
    for (auto& t : threads) t.join();

    std::vector<std::uint32_t> all;
    std::uint64_t pings = 0, pongs = 0, dropped = 0, wrong = 0;
    std::string error;
    for (auto& w : workers) {
        all.insert(all.end(), w->latencyUs.begin(), w->latencyUs.end());
        pings += w->pings;
        pongs += w->pongs;
        dropped += w->dropped;
        wrong += w->wrongReplies;
        // Takes the message of the lowest-numbered worker that has one, which need not be the
        // earliest in time.
        if (error.empty()) error = w->firstError;
    }
    std::sort(all.begin(), all.end());
    // Picks a sample by rank without interpolating: for 200 samples, p = 0.50 reads all[100]. The
    // min keeps the index inside the list, and an empty list gives 0. The division turns
    // microseconds into milliseconds.
    auto pct = [&](double p) -> double {
        if (all.empty()) return 0;
        std::size_t i = std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())));
        return all[i] / 1000.0;
    };
    // A quote or backslash would break the hand-written JSON string below.
    for (char& c : error)
        if (c == '"' || c == '\\') c = '\'';
    std::printf(
        "{\"connected\":%d,\"failed\":%d,\"connect_seconds\":%.2f,\"pings\":%llu,\"pongs\":%llu,\"dropped\":%llu,"
        "\"wrong_replies\":%llu,\"p50_ms\":%.3f,\"p90_ms\":%.3f,\"p99_ms\":%.3f,\"p999_ms\":%.3f,\"max_ms\":%.3f,"
        "\"ping_seconds\":%.2f,\"client_cpu_ping_s\":%.2f,\"client_cpu_total_s\":%.2f,\"first_error\":\"%s\"}\n",
        connected, progress.failed.load(), connectSeconds, static_cast<unsigned long long>(pings),
        static_cast<unsigned long long>(pongs), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(wrong), pct(0.50), pct(0.90), pct(0.99), pct(0.999),
        all.empty() ? 0.0 : all.back() / 1000.0, pingSeconds, cpuPing, cpuSeconds() - cpuStart, error.c_str());
    return 0;
}
