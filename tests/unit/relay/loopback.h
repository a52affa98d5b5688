#pragma once
// Plain sockets for the relay tests: a loopback listener whose connections the test takes,
// and reads with a time limit, so that a missing byte fails a test instead of hanging it.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/read.hpp>

#include "relay/net.h"

namespace orv::relay::testing {

using tcp = asio::ip::tcp;
inline constexpr int kWaitMs = 15000;

// An io_context on a thread of its own, running until the object goes.
class IoThread {
public:
    IoThread() : thread_([this] { ioc.run(); }) {}
    ~IoThread() { stop(); }
    // Stops the thread; the tasks still pending go with the io_context.
    void stop() {
        work_.reset();
        ioc.stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context ioc;

private:
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc.get_executor()};
    std::thread thread_;
};

class Listener {
public:
    Listener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // The next connection, or none within the wait.
    std::optional<tcp::socket> take() {
        pollfd p{acceptor_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) return std::nullopt;
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return std::nullopt;
        return s;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

inline bool sendAll(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    return !ec;
}

// Up to n bytes, fewer when the stream ends or nothing comes within the wait.
inline std::string receive(tcp::socket& s, std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) break;
        const ssize_t got = ::recv(s.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// True when the peer has closed: the stream ends (or is reset) within the wait.
inline bool endsWithin(tcp::socket& s) {
    char c;
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    return ::recv(s.native_handle(), &c, 1, 0) <= 0;
}

}  // namespace orv::relay::testing
