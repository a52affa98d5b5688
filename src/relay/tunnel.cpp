#include "relay/tunnel.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <array>
#include <memory>
#include <optional>

#include "base/logtext.h"

namespace orv::relay {

namespace {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kDialTimeout = 10s;
constexpr std::size_t kCopyBuffer = 64 * 1024;

// A plain TCP connection with a time-out on resolving and connecting.
asio::awaitable<std::optional<tcp::socket>> dial(const std::string& addr) {
    auto ex = co_await asio::this_coro::executor;
    std::string host, port;
    if (!splitHostPort(addr, host, port)) co_return std::nullopt;
    tcp::socket socket(ex);
    asio::steady_timer deadline(ex, kDialTimeout);
    bool timedOut = false;
    deadline.async_wait([&](ErrorCode ec) {
        if (ec) return;
        timedOut = true;
        ErrorCode ignored;
        socket.close(ignored);
    });
    ErrorCode ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timedOut) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec || timedOut) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true), ec);
    setKeepAlive(socket);
    co_return std::optional<tcp::socket>(std::move(socket));
}

struct Pair {
    tcp::socket local;
    tcp::socket node;
    TunnelSlot slot;  // the tunnel's place, given back when both copies are done
    // The node side first, then the local side; a second close does nothing.
    void closeBoth() {
        ErrorCode ignored;
        node.shutdown(tcp::socket::shutdown_both, ignored);
        node.close(ignored);
        local.shutdown(tcp::socket::shutdown_both, ignored);
        local.close(ignored);
    }
};

asio::awaitable<void> copy(std::shared_ptr<Pair> pair, Pump pump, tcp::socket& from, tcp::socket& to) {
    co_await pump(from, to, pair->slot.get());
    pair->closeBoth();
}

void touch(TunnelPlace* place) {
    if (place) place->touch(std::chrono::steady_clock::now());
}

#ifdef __linux__
// The pipe between the two sockets of one direction; the kernel holds at most this much of
// the tunnel's bytes in it.
constexpr int kPipeBytes = 256 * 1024;

struct Pipe {
    int read = -1;
    int write = -1;
    std::size_t capacity = 64 * 1024;  // Linux's default
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        read = fds[0];
        write = fds[1];
        if (const int got = ::fcntl(write, F_SETPIPE_SZ, kPipeBytes); got > 0) capacity = static_cast<std::size_t>(got);
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Hands the bytes still in the pipe to the destination through a buffer: for a destination
// that takes no splice.
asio::awaitable<bool> emptyPipeByCopy(Pipe& pipe, std::size_t left, tcp::socket& to, TunnelPlace* place) {
    std::array<char, kCopyBuffer> buf;
    while (left > 0) {
        const ssize_t n = ::read(pipe.read, buf.data(), std::min(left, buf.size()));
        if (n <= 0) co_return false;
        ErrorCode ec;
        co_await asio::async_write(to, asio::buffer(buf.data(), static_cast<std::size_t>(n)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        touch(place);
        left -= static_cast<std::size_t>(n);
    }
    co_return true;
}
#endif

}  // namespace

asio::awaitable<void> bufferedCopy(tcp::socket& from, tcp::socket& to, TunnelPlace* place) {
    std::array<char, kCopyBuffer> buf;  // fixed: a tunnel's memory does not grow with traffic
    ErrorCode ec;
    for (;;) {
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        touch(place);
    }
}

asio::awaitable<void> copyStream(tcp::socket& from, tcp::socket& to, TunnelPlace* place) {
#ifdef __linux__
    ErrorCode ec;
    // Most tunnels wait for their first bytes a while, and some never get any.
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Pipe pipe;
    if (pipe.read >= 0) from.native_non_blocking(true, ec);
    if (pipe.read >= 0 && !ec) to.native_non_blocking(true, ec);
    if (pipe.read < 0 || ec) {
        co_await bufferedCopy(from, to, place);
        co_return;
    }
    // Each round moves what the source has (up to the pipe's capacity) into the pipe and all
    // of it on to the destination, like one read and one whole write of the buffered copy.
    // The handles are taken afresh each time: the other direction may have closed both.
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.write, nullptr, pipe.capacity, kFlags);
        if (in == 0) co_return;  // the end of the source's stream
        if (in < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                continue;
            }
            // A source that takes no splice; the pipe is empty here.
            if (errno == EINVAL) co_await bufferedCopy(from, to, place);
            co_return;
        }
        auto left = static_cast<std::size_t>(in);
        while (left > 0) {
            const ssize_t out = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, left, kFlags);
            if (out > 0) {
                left -= static_cast<std::size_t>(out);
                touch(place);
            } else if (out < 0 && errno == EINTR) {
                continue;
            } else if (out < 0 && errno == EAGAIN) {
                co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            } else if (out < 0 && errno == EINVAL) {
                if (co_await emptyPipeByCopy(pipe, left, to, place)) co_await bufferedCopy(from, to, place);
                co_return;
            } else {
                co_return;
            }
        }
    }
#else
    co_await bufferedCopy(from, to, place);
#endif
}

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

asio::awaitable<void> tcpProxy(std::string localAddr, std::string nodeAddr, store::ZorvLogger& log, Pump pump,
                               TunnelSlot slot) {
    // The node orders tunnels at will: their failures are summed up per node host. The host
    // is the cloud service's text.
    std::string host, port;
    const std::string peer = "node " + logText(splitHostPort(nodeAddr, host, port) ? host : nodeAddr);
    auto local = co_await dial(localAddr);
    if (!local)
        log.writeLog({"tunnel to local", peer, store::LogPool::relayNode}, "Failed to connect to local " + localAddr);
    auto node = co_await dial(nodeAddr);
    if (!node)
        log.writeLog({"tunnel to node", peer, store::LogPool::relayNode},
                     "Failed to establish transport tunnel " + logText(nodeAddr));
    if (!local || !node) {
        ErrorCode ignored;
        if (local) local->close(ignored);
        if (node) node->close(ignored);
        co_return;
    }
    ErrorCode ec;
    const std::uint16_t localPort = local->local_endpoint(ec).port();
    auto pair = std::make_shared<Pair>(Pair{std::move(*local), std::move(*node), std::move(slot)});
    auto ex = co_await asio::this_coro::executor;
    // The gate may give the place to a newer tunnel: the close comes to this tunnel's strand.
    // (A weak hold: the pair holds the place, which holds this.)
    const auto closeFromGate = [weak = std::weak_ptr<Pair>(pair), ex] {
        asio::post(ex, [weak] {
            if (auto p = weak.lock()) p->closeBoth();
        });
    };
    if (pair->slot && !pair->slot->bind(ec ? 0 : localPort, closeFromGate)) {
        pair->closeBoth();
        co_return;
    }
    const std::string what = "relay tunnel " + logText(nodeAddr) + " to " + localAddr;
    const auto closeOnFault = [pair] { pair->closeBoth(); };
    asio::co_spawn(ex, copy(pair, pump, pair->node, pair->local), containFault(what + ", copy to local", closeOnFault));
    asio::co_spawn(ex, copy(pair, pump, pair->local, pair->node), containFault(what + ", copy to node", closeOnFault));
}

void openTunnel(asio::io_context& ioc, std::string localAddr, std::string nodeAddr, store::ZorvLogger& log,
                Pump pump, TunnelSlot slot) {
    // A fault while opening leaves nothing to close: the sides are the task's own and go
    // with it.
    std::string what = "relay tunnel " + logText(nodeAddr) + " to " + localAddr + ", opening";
    asio::co_spawn(asio::make_strand(ioc),
                   tcpProxy(std::move(localAddr), std::move(nodeAddr), log, std::move(pump), std::move(slot)),
                   containFault(std::move(what), [] {}));
}

}  // namespace orv::relay
