#pragma once
// The HTTPS listener: TLS 1.2 and later with forward-secret key exchange only, HTTP/1.1 with
// keep-alive, one coroutine per connection on the caller's io_context (run by the caller's
// threads).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"
#include "web/asio.h"
#include "web/engine.h"

#include <boost/asio/ip/tcp.hpp>

namespace orv::web {

class BodyBudget;
class PortLogins;

struct ServerOptions {
    std::uint16_t port = 4430;  // 0 picks a free port (tests)
    std::string certPem;
    std::string keyPem;
    // A connection must complete its request header within this time, counted from the
    // connection (TLS handshake included) or from the first byte of a later request on it.
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
    // A request body that brings no byte for this long, while the server waits for it, is
    // answered 408 and the connection closed. Replies and idle keep-alive connections have no
    // time-out; TCP keep-alive (web/keepalive.h) drops a peer that has vanished, and a close
    // after a reply to an unread body lingers for at most 30 s.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
    // A larger header, a field too large for Beast's container (64 KiB), and a chunk line or
    // trailer of that size are answered with 431.
    std::uint32_t maxHeaderBytes = 1u << 20;
    std::string tempDir;                      // for multipart spill files; "" = system's
    // Request body bytes held in memory by all connections together; none: per request only.
    BodyBudget* bodyBudget = nullptr;
    // Bytes of multipart spill files of all connections together; none: unbounded.
    BodyBudget* spillBudget = nullptr;
    // Where each accepted connection runs; the listener's own io_context when empty. An
    // io_context per thread keeps a connection's reads and writes on one thread, instead of
    // handing every completion to another thread of a shared pool. Each context given must be
    // run by one thread: a connection's handlers, and what the connection table and the
    // handshake places post to it, rely on that instead of a strand.
    std::function<asio::io_context&()> connectionContext;
    // The process's limit on open descriptors, from which the caps on connections derive
    // (web/connections.h); 0 takes the usual default of 1,024.
    std::uint64_t descriptorLimit = 0;
    // A peer address that only the total cap on connections applies to, not the one per
    // address: the local side of the relay tunnels, which the relay bounds itself.
    std::string uncappedAddress;
    // Told of the connections from uncappedAddress that pass a login, by peer port, for as
    // long as they last; none: not told.
    PortLogins* uncappedLogins = nullptr;
};

// Binds every interface (IPv6 and IPv4) and starts accepting on ioc. Gives the bound port, or
// an error when the port is taken or the certificate does not load. The engine must outlive
// the io_context's work.
Result<std::uint16_t> serve(asio::io_context& ioc, Engine& engine, ServerOptions options);

// For fuzzing and tests: serves one connection whose bytes are what a TLS connection carries
// after the handshake, through the same header reading, request context, engine, replies,
// keep-alive, WebSocket upgrade and lingering close as serve(); requests count as arriving
// over TLS. Ends when the connection does; faults are contained as in serve(). The engine and
// the options must outlive it.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, Engine& engine, const ServerOptions& options);

}  // namespace orv::web
