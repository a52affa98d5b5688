#include "relay/tunnel.h"

#include <array>
#include <memory>
#include <optional>

namespace orv::relay {

namespace {

using tcp = asio::ip::tcp;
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
    deadline.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        timedOut = true;
        boost::system::error_code ignored;
        socket.close(ignored);
    });
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timedOut) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec || timedOut) co_return std::nullopt;
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::optional<tcp::socket>(std::move(socket));
}

struct Pair {
    tcp::socket local;
    tcp::socket node;
    // The node side first, then the local side; a second close does nothing.
    void closeBoth() {
        boost::system::error_code ignored;
        node.shutdown(tcp::socket::shutdown_both, ignored);
        node.close(ignored);
        local.shutdown(tcp::socket::shutdown_both, ignored);
        local.close(ignored);
    }
};

asio::awaitable<void> copy(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to) {
    std::array<char, kCopyBuffer> buf;  // fixed: a tunnel's memory does not grow with traffic
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    pair->closeBoth();
}

}  // namespace

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

asio::awaitable<void> tcpProxy(std::string localAddr, std::string nodeAddr, store::ZorvLogger& log) {
    auto local = co_await dial(localAddr);
    if (!local) log.writeLog("Failed to connect to local " + localAddr);
    auto node = co_await dial(nodeAddr);
    if (!node) log.writeLog("Failed to establish transport tunnel " + nodeAddr);
    if (!local || !node) {
        boost::system::error_code ignored;
        if (local) local->close(ignored);
        if (node) node->close(ignored);
        co_return;
    }
    auto pair = std::make_shared<Pair>(Pair{std::move(*local), std::move(*node)});
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, copy(pair, pair->node, pair->local), asio::detached);  // node to local
    asio::co_spawn(ex, copy(pair, pair->local, pair->node), asio::detached);  // local to node
}

}  // namespace orv::relay
