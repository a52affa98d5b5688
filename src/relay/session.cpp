#include "relay/session.h"

#include <openssl/ssl.h>

#include <iostream>

#include "base/json.h"
#include "base/logtext.h"
#include "base/md5.h"
#include "platform/sysinfo.h"
#include "relay/frame.h"
#include "relay/tunnel.h"

namespace orv::relay {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using TlsStream = asio::ssl::stream<tcp::socket>;
using ErrorCode = boost::system::error_code;

constexpr auto kProbeTimeout = 3s;
constexpr auto kControlTimeout = 10s;
constexpr auto kHeartbeat = 5s;
constexpr std::int64_t kAckLimitSeconds = 20;
constexpr std::size_t kReadPiece = 8192;
constexpr std::int64_t kNoProbeYet = 50000;  // ms: anything slower is never chosen

std::int64_t nowSeconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

std::int64_t wallMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

void say(const std::string& line) { std::cout << line << std::endl; }

// Runs f on the pool and comes back to the caller's executor. Two hops rather than a
// coroutine lambda spawned on the pool: with g++ 12 that lambda's by-value captures were
// destroyed twice (a hook that captures a text crashed the program).
template <typename F>
asio::awaitable<std::invoke_result_t<F>> offload(asio::thread_pool& pool, F f) {
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(pool.get_executor(), asio::use_awaitable);
    auto result = f();
    co_await asio::post(home, asio::use_awaitable);
    co_return result;
}

// TLS to host:port with certificate and host name verification, under one time-out for
// resolving, connecting and the handshake.
asio::awaitable<std::unique_ptr<TlsStream>> dialTls(asio::ssl::context& tls, const std::string& host,
                                                    const std::string& port,
                                                    std::chrono::steady_clock::duration timeout,
                                                    ErrorCode& ec) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_unique<TlsStream>(ex, tls);
    asio::steady_timer deadline(ex, timeout);
    bool timedOut = false;
    deadline.async_wait([&](ErrorCode e) {
        if (e) return;
        timedOut = true;
        ErrorCode ignored;
        stream->lowest_layer().close(ignored);
    });
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timedOut)
        co_await asio::async_connect(stream->lowest_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timedOut) {
        setKeepAlive(stream->lowest_layer());
        SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
        stream->set_verify_callback(asio::ssl::host_name_verification(host));
        co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline.cancel();
    if (timedOut) ec = asio::error::timed_out;
    if (ec) co_return nullptr;
    co_return stream;
}

// One session's connection and signals; every task of the session runs on its strand.
struct Session {
    Session(asio::any_io_executor ex, std::unique_ptr<TlsStream> s)
        : stream(std::move(s)), endSignal(ex), heartticker(ex) {
        endSignal.expires_at(asio::steady_timer::time_point::max());
    }
    void raiseEnd() {
        if (ended) return;
        ended = true;
        endSignal.cancel();
    }
    // Fails the read or write under way; a second close does nothing.
    void closeStream() {
        ErrorCode ignored;
        stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        stream->lowest_layer().close(ignored);
    }
    std::unique_ptr<TlsStream> stream;
    asio::steady_timer endSignal;  // Dch: the first raising ends the session
    asio::steady_timer heartticker;
    bool ended = false;
    bool heartbeatStarted = false;
    std::string cutBuf;  // bytes of frames not complete yet
};

// Closes the control connection unless the scope is left within the time: a node that does
// not answer the login, or does not take a frame, within it is as good as gone, and the read
// or write under way then fails, which ends the session. Timer and flag are shared with the
// timer's handler, which may run after the scope is left.
class Deadline {
public:
    Deadline(asio::any_io_executor ex, std::shared_ptr<Session> s, std::chrono::steady_clock::duration d)
        : timer_(std::make_shared<asio::steady_timer>(ex, d)) {
        timer_->async_wait([s = std::move(s), done = done_, timer = timer_](ErrorCode e) {
            if (!e && !*done) s->closeStream();
        });
    }
    ~Deadline() {
        *done_ = true;
        timer_->cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
    std::shared_ptr<asio::steady_timer> timer_;
};

// The node as "host:port", from the cloud service's texts.
std::string nodeText(const RelayEnv& env) {
    return logText(env.state.serverhost()) + ":" + logText(env.state.serverport());
}

// What a task of the session serves, for its fault report.
std::string sessionTask(const RelayEnv& env, const char* task) {
    return "relay session with node " + nodeText(env) + ", " + task;
}

// A node can make the program repeat any of its lines; the log sums them up per node, apart
// from the phones' lines, within the node's byte budget.
void logFromNode(RelayEnv& env, std::string_view kind, std::string_view content) {
    env.logger.writeLog({kind, "node " + nodeText(env), store::LogPool::relayNode}, content);
}

// The refused tunnels that no line has told of yet.
void logUntoldRefusals(RelayEnv& env) {
    const std::string refused = env.tunnelGate->takeSummary();
    if (!refused.empty()) logFromNode(env, "relay tunnel refused", refused);
}

// The port of a "createtunnel": 1 to 65535 in decimal digits; nothing else is dialled.
std::optional<std::string> tunnelPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return std::to_string(value);
}

bool isLoggedAction(const nlohmann::json& msg) { return msg.is_object() && msg.contains("action") && msg["action"].is_string(); }

// Frame writer: the frame goes out only while the session is connected, within the time of
// the control connection's dial.
asio::awaitable<void> WHandler(RelayEnv& env, std::shared_ptr<Session> s, const std::string& payload) {
    if (env.state.connectStatus() != "connected") co_return;
    const std::string frame = buildMessage(payload);
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, s, kControlTimeout);
    ErrorCode ec;
    co_await asio::async_write(*s->stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
}

std::string pingPayload(const nlohmann::json& status) {
    return toJsonText({{"content", status}, {"type", "ping"}});
}

std::string loginPayload(const std::string& autime, const nlohmann::json& status, const std::string& usertoken,
                         const std::string& usertag) {
    return toJsonText({{"autime", autime},
                       {"svrinfo", toJsonText(status)},
                       {"type", "login"},
                       {"userkey", md5Hex(usertoken + "|" + autime)},
                       {"usertag", usertag}});
}

nlohmann::json devStatus(const std::optional<platform::CpuTimes>& before,
                         const std::optional<platform::CpuTimes>& after, const cloud::RelaySnapshot& snap) {
    return nlohmann::json{{"connects", platform::tcpConnectionCount()},
                          {"cpupercent", before && after ? platform::cpuPercent(*before, *after) : 0.0},
                          {"inerip", snap.inerip},
                          {"totaldisk", snap.spaceSize},
                          {"totalmem", platform::totalMemory()},
                          {"usedisk", snap.totalfilelen},
                          {"usedmem", platform::usedMemory()}};
}

// Heartbeat: every 5 s a ping with a fresh status record, until the node stops acknowledging.
asio::awaitable<void> Work(RelayEnv& env, std::shared_ptr<Session> s) {
    s->heartbeatStarted = true;
    for (;;) {
        s->heartticker.expires_after(kHeartbeat);
        ErrorCode ec;
        co_await s->heartticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (s->ended || env.state.connectStatus() != "connected") co_return;
        if (nowSeconds(env.clock) - env.state.htrcvtime() > kAckLimitSeconds) {
            s->raiseEnd();
            co_return;
        }
        nlohmann::json status = co_await getDevStatus(env);
        if (s->ended) co_return;
        // Built apart from the co_await: g++ 12 mishandles braced lists inside one.
        const std::string ping = pingPayload(status);
        co_await WHandler(env, s, ping);
    }
}

// One frame of the node's after the login; false when it ends the session.
bool handleNodeFrame(RelayEnv& env, std::string_view payload) {
    const nlohmann::json msg = parseJsonObject(payload);
    if (!isLoggedAction(msg)) {
        logFromNode(env, "relay frame", "Invalid data, discarded.");
        return true;
    }
    const std::string action = msg["action"].get<std::string>();
    if (action == "jsonerr") {
        logFromNode(env, "relay frame", "Invalid data, discarded.");
    } else if (action == "msgrcvd") {
        env.state.setHtrcvtime(nowSeconds(env.clock));
    } else if (action == "createtunnel") {
        const auto content = msg.contains("content") ? msg["content"] : nlohmann::json();
        const std::string text = content.is_string() ? content.get<std::string>() : std::string();
        const auto first = text.find(':');
        // A port that is not one is dropped before it takes a place or a dial.
        const auto port = first == std::string::npos
                              ? std::nullopt
                              : tunnelPort(std::string_view(text).substr(first + 1, text.find(':', first + 1) - first - 1));
        if (!port) {
            logFromNode(env, "relay frame", "Invalid data, discarded.");
            return true;
        }
        const std::string nodeAddr = env.state.serverhost() + ":" + *port;
        auto admission = env.tunnelGate->admit(std::chrono::steady_clock::now());
        if (!admission.logLine.empty()) logFromNode(env, "relay tunnel refused", admission.logLine);
        if (!admission.slot) return true;
        if (env.openTunnel) {
            env.openTunnel(nodeAddr, std::move(admission.slot));
        } else {
            // Each tunnel gets a strand of its own and outlives this session.
            asio::io_context& ioc = env.tunnelContext ? env.tunnelContext() : env.ioc;
            openTunnel(ioc, env.localService, nodeAddr, env.logger, copyStream, std::move(admission.slot));
        }
    } else {
        logFromNode(env, "relay command", "Wrong command.");
        return false;
    }
    return true;
}

// Frame reader: reassembles frames from reads of up to 8192 bytes.
asio::awaitable<void> RHandler(RelayEnv& env, std::shared_ptr<Session> s) {
    std::array<char, kReadPiece> piece;
    for (;;) {
        ErrorCode ec;
        std::size_t n = co_await s->stream->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The end of the stream and any other failed read end the session: no
            // acknowledgement can arrive on a broken connection anyway.
            s->raiseEnd();
            co_return;
        }
        if (!takeNodeBytes(env, s->cutBuf, std::string_view(piece.data(), n))) {
            s->raiseEnd();
            co_return;
        }
        if (s->ended || env.state.connectStatus() == "closed") co_return;
    }
}

// Login step: the login frame, then exactly one whole reply frame in one read, both within
// the time of the control connection's dial; a node that stays silent fails the read.
asio::awaitable<void> Handler(RelayEnv& env, std::shared_ptr<Session> s, std::string usertoken, std::string usertag) {
    const std::string autime = std::to_string(nowSeconds(env.clock));
    nlohmann::json status = co_await getDevStatus(env);
    const std::string login = loginPayload(autime, status, usertoken, usertag);
    ErrorCode ec;
    const std::string frame = buildMessage(login);
    std::array<char, kReadPiece> reply;
    std::size_t n = 0;
    auto ex = co_await asio::this_coro::executor;
    {
        Deadline deadline(ex, s, kControlTimeout);
        co_await asio::async_write(*s->stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            n = co_await s->stream->async_read_some(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
        s->raiseEnd();
        co_return;
    }
    if (!loginAccepted(env, std::string_view(reply.data(), n))) {
        s->raiseEnd();
        co_return;
    }
    env.state.setConnectStatus("connected");
    logFromNode(env, "relay logon", "Connected to node successfully");
    asio::co_spawn(ex, RHandler(env, s), containFault(sessionTask(env, "frame reader"), [s] { s->raiseEnd(); }));
    asio::co_spawn(ex, Work(env, s), containFault(sessionTask(env, "heartbeat"), [s] { s->raiseEnd(); }));
}

}  // namespace

bool takeNodeBytes(RelayEnv& env, std::string& pending, std::string_view bytes) {
    pending.append(bytes);
    // Handled frames leave the buffer together at the end: one read may hold a thousand.
    std::size_t at = 0;
    bool goOn = true;
    while (pending.size() - at >= 4) {
        const std::uint64_t length = bytesToIntU(std::string_view(pending).substr(at, 4));
        if (length < kMinFrame || length > kMaxFrame) {
            logFromNode(env, "relay frame", "Invalid data, discarded.");
            goOn = false;
            break;
        }
        if (pending.size() - at < length) break;  // leftLen bytes still missing
        const std::string_view payload = std::string_view(pending).substr(at + 4, length - 4);
        at += length;
        goOn = handleNodeFrame(env, payload);
        if (!goOn || env.state.connectStatus() == "closed") break;
    }
    pending.erase(0, at);
    if (pending.empty()) pending.shrink_to_fit();
    return goOn;
}

bool loginAccepted(RelayEnv& env, std::string_view got) {
    if (got.size() < 4 || bytesToIntU(got.substr(0, 4)) != got.size()) {
        logFromNode(env, "relay login", "Invalid data, discarded.");
        return false;
    }
    const nlohmann::json msg = parseJsonObject(got.substr(4));
    if (!isLoggedAction(msg)) {
        logFromNode(env, "relay login", "Invalid data, discarded.");
        return false;
    }
    if (msg["action"] != "logon") {
        logFromNode(env, "relay login", "Node authentication failed");
        return false;
    }
    return true;
}

asio::awaitable<nlohmann::json> getDevStatus(RelayEnv& env) {
    const auto before = platform::cpuTimes();
    asio::steady_timer sample(co_await asio::this_coro::executor, 1s);
    ErrorCode ec;
    co_await sample.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto after = platform::cpuTimes();
    nlohmann::json status = devStatus(before, after, env.state.snapshot());
    co_return status;
}

RelayService::RelayService(RelayEnv env) : env_(std::move(env)), tls_(asio::ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    if (!env_.settings.caFile.empty()) {
        ErrorCode ec;
        tls_.load_verify_file(env_.settings.caFile, ec);
    }
    tls_.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
}

RelayService::~RelayService() {
    blocking_.join();
    logUntoldRefusals(env_);
}

void RelayService::connectServer() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    env_.state.setConnectStatus("connecting");
    asio::co_spawn(asio::make_strand(env_.ioc), run(), [this](std::exception_ptr fault) {
        if (fault) reportFault(sessionTask(env_, "session owner"), fault);
        env_.state.setConnectStatus("closed");
        running_ = false;
    });
}

asio::awaitable<void> RelayService::run() {
    // Device token: the identity file's, or a first-run registration.
    // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
    std::string token;
    if (env_.identity.checkSN())
        token = env_.identity.GetToken();
    else
        token = co_await offload(blocking_, env_.registerDev);
    env_.state.setUsertoken(token);

    const nlohmann::json nodes = co_await offload(blocking_, env_.getProxy);
    if (!nodes.is_array() || nodes.empty()) {
        say("no node to use");
        co_return;
    }

    std::int64_t best = kNoProbeYet;
    for (const auto& node : nodes) {
        if (!node.is_object() || !node.contains("hostname") || !node["hostname"].is_string() ||
            !node.contains("port") || !node["port"].is_string())
            continue;
        const std::string host = node["hostname"].get<std::string>();
        const std::string port = node["port"].get<std::string>();
        const std::int64_t start = wallMillis();
        ErrorCode ec;
        auto probe = co_await dialTls(tls_, host, port, kProbeTimeout, ec);
        if (!probe) continue;
        ErrorCode ignored;
        probe->lowest_layer().close(ignored);
        const std::int64_t elapsed = wallMillis() - start;
        say(logText(host) + " " + std::to_string(elapsed));
        if (elapsed < best) {
            env_.state.setNode(host, port);
            best = elapsed;
        }
    }
    const std::string host = env_.state.serverhost();
    const std::string port = env_.state.serverport();
    say("node is " + logText(host));
    const std::string usertag = env_.state.devicename();
    env_.state.setUsertag(usertag);
    logFromNode(env_, "relay start", "strat to connect node...");
    env_.state.startSession(nowSeconds(env_.clock));

    ErrorCode ec;
    auto stream = co_await dialTls(tls_, host, port, kControlTimeout, ec);
    if (!stream) {
        logFromNode(env_, "relay dial", "connect server failed " + ec.message());
        co_return;
    }
    // The local address as "ip:port" ("[v6]:port"), up to its first ":".
    ErrorCode lec;
    const auto local = stream->lowest_layer().local_endpoint(lec);
    const std::string ip = lec ? std::string() : local.address().to_string();
    env_.state.setInerip(local.address().is_v6() ? "[" + ip.substr(0, ip.find(':')) : ip);

    auto ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(ex, std::move(stream));
    // However the owner ends, a fault included, the session's other tasks end with it.
    struct Teardown {
        Session& s;
        ~Teardown() {
            s.raiseEnd();
            s.heartticker.cancel();
            s.closeStream();
        }
    } teardown{*session};
    asio::co_spawn(ex, Handler(env_, session, token, usertag),
                   containFault(sessionTask(env_, "login step"), [session] { session->raiseEnd(); }));
    // The login step runs only once this wait is pending: all of the session is on one strand.
    co_await session->endSignal.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    logUntoldRefusals(env_);
    logFromNode(env_, "relay end", "The node has closed the connection");
    env_.state.setConnectStatus("closed");
    say("disconnected");
    // The heartbeat ticker stops and the control connection closes with `teardown`.
}

}  // namespace orv::relay
