#pragma once
// Internal to the web library: what the listener (listener.cpp: accepting, admission, the TLS
// handshake) and the request loop (server.cpp) share.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "web/asio.h"
#include "web/engine.h"
#include "web/server.h"
#include "web/websocket_accept.h"

namespace orv::web {

struct Peer {
    std::string ip;
    std::uint16_t port = 0;
    std::string text() const {
        return (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + std::to_string(port);
    }
};

// The peer of a socket, an IPv4-mapped IPv6 address as IPv4; empty when it is gone.
Peer peerOf(const asio::ip::tcp::socket& socket);

// What the requests of a connection tell its place in the connection table; empty ones are
// skipped.
struct LoginMark {
    std::function<void()> passed;       // a request passed the login check
    std::function<void()> failed;       // a request failed it
    std::function<void(bool)> request;  // a request's header came (true), its reply went (false)
};

// After a reply with the request body unread: half-closes, then reads and discards what the
// client still sends for a while, then closes.
asio::awaitable<void> lingerClose(boost::beast::tcp_stream& tcpStream);

// "what from peer, request in progress", for a fault report.
std::string servingText(const char* what, const Peer& peer, const std::string& serving);

// The requests of one TLS connection after its handshake, from its first header on (the
// caller has started the header time-out). `serving` names the request in progress.
asio::awaitable<void> serveTlsRequests(TlsStream& stream, Engine& engine, const ServerOptions& options,
                                       const Peer& peer, const LoginMark& loginMark, std::string& serving);

}  // namespace orv::web
