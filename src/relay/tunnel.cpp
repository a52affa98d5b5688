#include "relay/tunnel.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <array>
#include <memory>
#include <optional>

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
    co_await pump(from, to);
    pair->closeBoth();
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
asio::awaitable<bool> emptyPipeByCopy(Pipe& pipe, std::size_t left, tcp::socket& to) {
    std::array<char, kCopyBuffer> buf;
    while (left > 0) {
        const ssize_t n = ::read(pipe.read, buf.data(), std::min(left, buf.size()));
        if (n <= 0) co_return false;
        ErrorCode ec;
        co_await asio::async_write(to, asio::buffer(buf.data(), static_cast<std::size_t>(n)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        left -= static_cast<std::size_t>(n);
    }
    co_return true;
}
#endif

}  // namespace

asio::awaitable<void> bufferedCopy(tcp::socket& from, tcp::socket& to) {
    std::array<char, kCopyBuffer> buf;  // fixed: a tunnel's memory does not grow with traffic
    ErrorCode ec;
    for (;;) {
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> copyStream(tcp::socket& from, tcp::socket& to) {
#ifdef __linux__
    ErrorCode ec;
    // Most tunnels wait for their first bytes a while, and some never get any.
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Pipe pipe;
    if (pipe.read >= 0) from.native_non_blocking(true, ec);
    if (pipe.read >= 0 && !ec) to.native_non_blocking(true, ec);
    if (pipe.read < 0 || ec) {
        co_await bufferedCopy(from, to);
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
            if (errno == EINVAL) co_await bufferedCopy(from, to);
            co_return;
        }
        auto left = static_cast<std::size_t>(in);
        while (left > 0) {
            const ssize_t out = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, left, kFlags);
            if (out > 0) {
                left -= static_cast<std::size_t>(out);
            } else if (out < 0 && errno == EINTR) {
                continue;
            } else if (out < 0 && errno == EAGAIN) {
                co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
            } else if (out < 0 && errno == EINVAL) {
                if (co_await emptyPipeByCopy(pipe, left, to)) co_await bufferedCopy(from, to);
                co_return;
            } else {
                co_return;
            }
        }
    }
#else
    co_await bufferedCopy(from, to);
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
    auto local = co_await dial(localAddr);
    if (!local) log.writeLog("Failed to connect to local " + localAddr);
    auto node = co_await dial(nodeAddr);
    if (!node) log.writeLog("Failed to establish transport tunnel " + nodeAddr);
    if (!local || !node) {
        ErrorCode ignored;
        if (local) local->close(ignored);
        if (node) node->close(ignored);
        co_return;
    }
    auto pair = std::make_shared<Pair>(Pair{std::move(*local), std::move(*node), std::move(slot)});
    auto ex = co_await asio::this_coro::executor;
    const auto closeOnFault = [pair] { pair->closeBoth(); };
    asio::co_spawn(ex, copy(pair, pump, pair->node, pair->local),
                   containFault("relay tunnel " + nodeAddr + " to " + localAddr + ", copy to local", closeOnFault));
    asio::co_spawn(ex, copy(pair, pump, pair->local, pair->node),
                   containFault("relay tunnel " + nodeAddr + " to " + localAddr + ", copy to node", closeOnFault));
}

void openTunnel(asio::io_context& ioc, std::string localAddr, std::string nodeAddr, store::ZorvLogger& log,
                Pump pump, TunnelSlot slot) {
    // A fault while opening leaves nothing to close: the sides are the task's own and go
    // with it.
    std::string what = "relay tunnel " + nodeAddr + " to " + localAddr + ", opening";
    asio::co_spawn(asio::make_strand(ioc),
                   tcpProxy(std::move(localAddr), std::move(nodeAddr), log, std::move(pump), std::move(slot)),
                   containFault(std::move(what), [] {}));
}

}  // namespace orv::relay
