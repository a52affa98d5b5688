// Accepting HTTPS connections: the listening socket, admission to the connection table, the
// TLS handshake, then the request loop of server.cpp.

#include "web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fault.h"
#include "base/keepalive.h"
#include "web/connections.h"
#include "web/handshakes.h"
#include "web/portlogins.h"
#include "web/serving.h"

namespace orv::web {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// The first read of a connection: its TLS ClientHello, as a request header's first read.
constexpr std::size_t kFirstRead = 4096;
constexpr std::uint64_t kDefaultDescriptorLimit = 1024;

struct Listener {
    Listener(asio::io_context& ioc, Engine& engine, ServerOptions options)
        : ioc(ioc),
          engine(engine),
          options(std::move(options)),
          acceptor(ioc),
          connections(connectionCaps(this->options.descriptorLimit ? this->options.descriptorLimit
                                                                    : kDefaultDescriptorLimit),
                      this->options.uncappedAddress),
          handshakes(handshakePlaces(std::thread::hardware_concurrency())) {}
    asio::io_context& ioc;
    Engine& engine;
    ServerOptions options;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor;
    ConnectionTable connections;
    HandshakeGate handshakes;
};

// What the connection table's and the handshake gate's calls reach of a connection: used on
// the connection's own thread only, where they run through a post.
struct ConnectionHold {
    tcp::socket* socket = nullptr;     // while the session runs
    asio::steady_timer* wake = nullptr;  // while it waits for a handshake place
    bool closed = false;
    bool granted = false;  // a handshake place
    void close() {
        closed = true;
        ErrorCode ec;
        if (socket) socket->close(ec);
        if (wake) wake->cancel();
    }
    void grant() {
        granted = true;
        if (wake) wake->cancel();
    }
};

// A call of the table or the gate that reaches the connection on its own thread.
HandshakeGate::Action onConnection(const std::shared_ptr<ConnectionHold>& hold, const asio::any_io_executor& executor,
                                   void (ConnectionHold::*what)()) {
    return [hold, executor, what] { asio::post(executor, [hold, what] { ((*hold).*what)(); }); };
}

// Waits for a place among the handshakes in progress; false when the connection was closed
// meanwhile.
asio::awaitable<bool> handshakePlace(HandshakeGate& gate, HandshakeGate::Id& ticket, const Peer& peer,
                                     const std::shared_ptr<ConnectionHold>& hold) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    HandshakeGate::Actions actions;
    ticket = gate.enter(peer.ip, onConnection(hold, executor, &ConnectionHold::grant),
                        onConnection(hold, executor, &ConnectionHold::close), actions);
    actions.run();
    asio::steady_timer wake(executor);
    hold->wake = &wake;
    while (!hold->granted && !hold->closed) {
        ErrorCode ec;
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    hold->wake = nullptr;
    co_return !hold->closed;
}

asio::awaitable<void> session(std::shared_ptr<Listener> listener, tcp::socket socket, Peer peer,
                              ConnectionTable::Id id, std::shared_ptr<ConnectionHold> hold) {
    std::string serving;
    ConnectionTable& table = listener->connections;
    HandshakeGate& gate = listener->handshakes;
    // Its place in the table and among the handshakes go with the session, whichever way it
    // ends.
    struct Admitted {
        ConnectionTable& table;
        ConnectionTable::Id id;
        ConnectionHold& hold;
        HandshakeGate& gate;
        HandshakeGate::Id ticket = 0;
        void handshakeOver(bool ok) {
            if (ticket == 0) return;
            HandshakeGate::Actions actions;
            gate.done(std::exchange(ticket, 0), ok, actions);
            actions.run();
        }
        ~Admitted() {
            hold.socket = nullptr;
            hold.wake = nullptr;
            handshakeOver(false);
            table.release(id);
        }
    } admitted{table, id, *hold, gate};
    // A tunnel's connection: the relay asks whether it passed a login while it lasts.
    PortLogins* const portLogins =
        peer.ip == listener->options.uncappedAddress ? listener->options.uncappedLogins : nullptr;
    struct PortLogin {
        PortLogins* logins;
        std::uint16_t port;
        ConnectionTable::Id id;
        ~PortLogin() {
            if (logins) logins->ended(port, id);
        }
    } portLogin{portLogins, peer.port, id};
    LoginMark marks;
    marks.passed = [&table, id, portLogins, port = peer.port, marked = false]() mutable {
        if (marked) return;
        marked = true;
        table.loggedIn(id);
        if (portLogins) portLogins->loggedIn(port, id);
    };
    marks.failed = [&table, id] { table.loginFailed(id); };
    marks.request = [&table, id](bool begun) { table.progress(id, begun ? Progress::Requesting : Progress::Idle); };
    // The guard of the connection: a fault ends this connection only.
    try {
        const ServerOptions& options = listener->options;
        // The TLS stream and its state wait until the handshake has a place.
        beast::tcp_stream plain(std::move(socket));
        ErrorCode ec;
        hold->socket = &plain.socket();
        if (hold->closed) co_return;  // made room for a newer one before it began

        // The handshake and the first request header share the header time-out.
        plain.expires_after(options.headerTimeout);
        std::unique_ptr<char[]> first(new char[kFirstRead]);
        std::size_t n = co_await plain.async_read_some(asio::buffer(first.get(), kFirstRead),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (static_cast<unsigned char>(first[0]) != 0x16) {  // not a TLS handshake record
            static constexpr std::string_view kPlain =
                "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
            co_await asio::async_write(plain, asio::buffer(kPlain.data(), kPlain.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            co_await lingerClose(plain);
            co_return;
        }
        table.progress(id, Progress::Waiting);
        if (!co_await handshakePlace(gate, admitted.ticket, peer, hold)) co_return;
        table.progress(id, Progress::Handshaking);
        TlsStream stream(std::move(plain), listener->tls);
        beast::tcp_stream& tcpStream = beast::get_lowest_layer(stream);
        hold->socket = &tcpStream.socket();
        co_await stream.async_handshake(ssl::stream_base::server, asio::buffer(first.get(), n),
                                        asio::redirect_error(asio::use_awaitable, ec));
        admitted.handshakeOver(!ec);
        if (ec) co_return;
        table.progress(id, Progress::Idle);
        first.reset();
        co_await serveTlsRequests(stream, listener->engine, options, peer, marks, serving);
    } catch (...) {
        reportFault(servingText("HTTPS connection", peer, serving), std::current_exception());
    }
}

// Places a new connection in the table, closing the ones that make room for it, and starts
// its session; a refused one is closed at once. False when phones hold every place: the
// socket is kept for another try.
bool admit(const std::shared_ptr<Listener>& listener, tcp::socket& socket) {
    Peer peer = peerOf(socket);
    auto hold = std::make_shared<ConnectionHold>();
    auto executor = socket.get_executor();
    // A phone sends its ClientHello with the end of the TCP handshake: one whose bytes are
    // already here has made its first step.
    ErrorCode ec;
    const bool spoke = socket.available(ec) > 0 && !ec;
    ConnectionTable::Admission admission = listener->connections.admit(
        peer.ip, onConnection(hold, executor, &ConnectionHold::close), spoke ? Progress::Waiting : Progress::Connected);
    for (auto& close : admission.evicted) close();
    if (admission.id == 0) {
        if (admission.wait) return false;
        socket.close(ec);
        return true;
    }
    // Replies leave in several TLS records; without this each small one would wait for the
    // peer's delayed acknowledgement of the one before.
    socket.set_option(tcp::no_delay(true), ec);
    setKeepAlive(socket.native_handle());
    asio::co_spawn(executor, session(listener, std::move(socket), std::move(peer), admission.id, std::move(hold)),
                   ReportFault{"HTTPS connection"});
    return true;
}

constexpr auto kAcceptPause = std::chrono::milliseconds(50);

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener) {
    asio::steady_timer backoff(listener->ioc);
    while (listener->acceptor.is_open()) {
        // With every place a phone's, a new one would only wait: it waits in the listen queue
        // until one ends.
        bool pause = listener->connections.full();
        // The guard of the listener: a fault while taking one connection loses that one.
        if (!pause) {
            try {
                // A context of the pool runs on one thread, which already keeps the connection's
                // handlers apart; a strand would only add its own queue to every completion.
                tcp::socket socket = listener->options.connectionContext
                                         ? tcp::socket(listener->options.connectionContext())
                                         : tcp::socket(asio::make_strand(listener->ioc));
                ErrorCode ec;
                co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
                if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
                if (ec) pause = true;  // out of descriptors and the like
                // The table may have filled while this accept was under way: the one taken
                // then waits like those behind it in the listen queue.
                while (!ec && !admit(listener, socket)) {
                    backoff.expires_after(kAcceptPause);
                    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (!listener->acceptor.is_open()) co_return;
                    ec = {};
                }
            } catch (...) {
                reportFault("HTTPS listener", std::current_exception());
                pause = true;
            }
        }
        if (pause) {
            // Wait a little instead of spinning.
            ErrorCode ec;
            backoff.expires_after(kAcceptPause);
            co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
}

// Hands out the handshake places whose hold is over.
constexpr auto kHandshakeTick = std::chrono::milliseconds(10);

asio::awaitable<void> handshakeTicker(std::shared_ptr<Listener> listener) {
    asio::steady_timer tick(listener->ioc);
    while (listener->acceptor.is_open()) {
        ErrorCode ec;
        tick.expires_after(kHandshakeTick);
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        HandshakeGate::Actions actions;
        listener->handshakes.poll(actions);
        actions.run();
    }
}

Status setUpTls(ssl::context& tls, const ServerOptions& options) {
    ErrorCode ec;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                        ssl::context::no_compression,
                    ec);
    if (ec) return Status::Error("TLS options: " + ec.message());
    SSL_CTX* raw = tls.native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // TLS 1.2 suites with ephemeral ECDH only; every TLS 1.3 suite is forward-secret.
    if (SSL_CTX_set_cipher_list(raw, "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!eNULL") != 1)
        return Status::Error("TLS cipher list refused");
    // An idle connection gives OpenSSL's record buffers back.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    tls.use_certificate_chain(asio::buffer(options.certPem), ec);
    if (ec) return Status::Error("TLS certificate: " + ec.message());
    tls.use_private_key(asio::buffer(options.keyPem), ssl::context::pem, ec);
    if (ec) return Status::Error("TLS key: " + ec.message());
    if (SSL_CTX_check_private_key(raw) != 1) return Status::Error("TLS key does not match the certificate");
    return Status::Ok();
}

Status listen(tcp::acceptor& acceptor, std::uint16_t port) {
    ErrorCode ec;
    // One dual-stack socket where IPv6 exists, else IPv4 alone.
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        acceptor.bind(tcp::endpoint(tcp::v6(), port), ec);
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) return Status::Ok();
        }
        if (ec == asio::error::address_in_use)
            return Status::Error("port " + std::to_string(port) + " is taken");
        ErrorCode ignored;
        acceptor.close(ignored);
    }
    acceptor.open(tcp::v4(), ec);
    if (ec) return Status::Error("cannot open a socket: " + ec.message());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Status::Error("cannot listen on port " + std::to_string(port) + ": " + ec.message());
    return Status::Ok();
}
}  // namespace

Peer peerOf(const tcp::socket& socket) {
    ErrorCode ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return {};
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return {address.to_string(), remote.port()};
}

Result<std::uint16_t> serve(asio::io_context& ioc, Engine& engine, ServerOptions options) {
    auto listener = std::make_shared<Listener>(ioc, engine, std::move(options));
    if (Status s = setUpTls(listener->tls, listener->options); !s.ok()) return s;
    if (Status s = listen(listener->acceptor, listener->options.port); !s.ok()) return s;
    ErrorCode ec;
    std::uint16_t port = listener->acceptor.local_endpoint(ec).port();
    if (ec) return Status::Error("listener has no address: " + ec.message());
    asio::co_spawn(ioc, acceptLoop(listener), ReportFault{"HTTPS listener"});
    asio::co_spawn(ioc, handshakeTicker(listener), ReportFault{"HTTPS listener"});
    return port;
}

}  // namespace orv::web
