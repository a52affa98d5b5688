/*
 * Runs the web server inside the test process and checks what blocking loopback clients get back
 * over TLS and over plain TCP. The fixture's start() registers the routes, opens a TLS listener
 * and a plain one beside it, and only then starts the threads that run the shared io_context, so a
 * test calls it before it connects. Clients share one parser, which keeps bytes received beyond
 * the current message for the next call. Handlers run on the server's threads while the test body
 * waits on its own. Two tests stand apart from the fixture and check the I/O pool's thread after a
 * fault and the socket keep-alive options.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "web/certificate.h"
#include "web/iopool.h"
#include "base/keepalive.h"
#include "web/server.h"
#include "cannotrun.h"

namespace orv::web {
namespace {

// A blocking loopback client; every read gives up after 10 s so that a fault hangs nothing.
int connectTo(std::uint16_t port, bool v6 = false) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Seconds and microseconds. Set before connecting, so the limit already holds for the first
    // read. A read that runs out of time returns -1, which fill() turns into false and response()
    // into an empty string.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // The descriptor is closed here on failure, so a caller owns one only when the result is not
    // negative.
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Responses and WebSocket frames out of what a client has received.
class Reader {
public:
    virtual ~Reader() = default;

    // One response: header block and a Content-Length body. "" when the connection closed.
    std::string response() {
        // Received bytes pile up in pending_ until the blank line that ends the headers is there.
        // A single read may bring half a header or two whole responses; both work, because only
        // the part used is taken out below.
        while (pending_.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return "";
        // The end counts the four bytes of the blank line. For "HTTP/1.1 200 OK\r\nContent-Length:
        // 5\r\n\r\nhello" the separator is found at 34, so the headers take 38 bytes and the whole
        // response 43.
        std::size_t end = pending_.find("\r\n\r\n") + 4;
        // Stays 0 when there is no Content-Length, as can be the case for a 101 reply. The
        // response then ends with its headers, and WebSocket frames that came along with it stay
        // in pending_ for frame().
        std::size_t length = 0;
        std::istringstream lines(pending_.substr(0, end));
        // getline leaves the '\r' at the end of each line, and stoul stops there. The prefix is 16
        // characters long and is matched with exactly this capitalization.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        while (pending_.size() < end + length)
            if (!fill()) return "";
        std::string out = pending_.substr(0, end + length);
        pending_.erase(0, end + length);
        return out;
    }

    // One unmasked frame from the server: opcode and payload (payloads under 126 bytes);
    // opcode -1 when the connection closed.
    std::pair<int, std::string> frame() {
        // The two header bytes must be there before the length in the second can be read, hence
        // the order of the two conditions. The low seven bits are the payload length: the 9 bytes
        // of "echo ping" make a frame of 11.
        while (pending_.size() < 2 || pending_.size() < std::size_t{2} + (static_cast<unsigned char>(pending_[1]) & 0x7f))
            if (!fill()) return {-1, ""};
        // The low four bits are the opcode; the mask drops FIN. A text frame starts with 0x81 and
        // yields 1, a close frame starts with 0x88 and yields 8.
        const int opcode = static_cast<unsigned char>(pending_[0]) & 0x0f;
        const std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f;
        std::string payload = pending_.substr(2, length);
        pending_.erase(0, 2 + length);
        return {opcode, payload};
    }

protected:
    // Appends at least one byte to pending_ and returns true, or returns false when nothing more
    // can be read. The loops above rely on this progress to end.
    virtual bool fill() = 0;
    // Bytes received but not yet handed out. They carry over from one call to the next, which is
    // what lets a test send two requests at once and read the answers one after the other.
    std::string pending_;
};

// A TLS client that owns its context, session and socket. Construction connects TCP alone;
// handshake() must succeed before data is sent or read. It has no certificate checks set up, so
// the server's self-made certificate is no obstacle.
class TlsClient final : public Reader {
public:
    TlsClient(std::uint16_t port, int minVersion, int maxVersion, const char* ciphers = nullptr,
              bool v6 = false) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Permit what the server must refuse, so that the refusal is the server's.
        SSL_CTX_set_security_level(ctx_, 0);
        // Equal minimum and maximum pin the client to one protocol version, so a successful
        // handshake proves that the server accepts exactly that one.
        SSL_CTX_set_min_proto_version(ctx_, minVersion);
        SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        // This list governs TLS 1.2 and older; OpenSSL configures the TLS 1.3 suites separately. A
        // list passed by a test names no security level of its own and so relies on the level set
        // above.
        SSL_CTX_set_cipher_list(ctx_, ciphers ? ciphers : "DEFAULT@SECLEVEL=0");
        fd_ = connectTo(port, v6);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
    }
    // SSL_set_fd does not hand the socket over to the session, so it is closed by hand. No TLS
    // close is sent first: the server just sees the TCP connection end.
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    // "" on success, else OpenSSL's reason.
    std::string handshake() {
        // OpenSSL's error queue belongs to the thread and outlives a connection. Without the
        // clearing, a leftover from an earlier client could be reported as the reason for this
        // failure.
        ERR_clear_error();
        if (SSL_connect(ssl_) == 1) return "";
        unsigned long e = ERR_peek_last_error();
        // The queue can be empty, for instance when the peer just drops the connection. The fixed
        // text then keeps the result from being empty, which would read as success.
        const char* reason = e ? ERR_reason_error_string(e) : nullptr;
        return reason ? reason : "handshake failed";
    }
    int version() const { return SSL_version(ssl_); }

    // A blocking SSL_write returns once all the data is written, so a smaller result is a failure.
    // The assertion leaves this method alone; the calling test runs on.
    void send(const std::string& data) { ASSERT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size())); }

    // Ends our side of the TCP connection without a TLS close: the body breaks off.
    void halfClose() { ::shutdown(fd_, SHUT_WR); }

    // Reads past the parser, straight from the session, and takes a byte away if one is there.
    // Call it after the expected response has been read, when the end of the connection is the
    // next thing due.
    bool closedByPeer() {
        char c;
        return SSL_read(ssl_, &c, 1) <= 0;
    }

private:
    bool fill() override {
        // 16384 bytes is the most plaintext a TLS record carries, so one call can take a full
        // record.
        char buf[16384];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// The same, over a plain connection (the bytes after TLS).
class PlainClient final : public Reader {
public:
    // A failed connect leaves fd_ at -1; connected() tells, and the destructor then has nothing to
    // close.
    explicit PlainClient(std::uint16_t port) : fd_(connectTo(port)) {}
    ~PlainClient() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& data) {
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    bool closedByPeer() {
        // Bytes still in pending_ are data the test has not looked at, so the stream is not at its
        // end for the reader. After that, just an orderly close counts: a timeout or a reset makes
        // recv return -1 and the answer false.
        if (!pending_.empty()) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    bool fill() override {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
};

// A client's frame: FIN set, masked, payload under 126 bytes.
std::string maskedFrame(int opcode, const std::string& payload) {
    // For opcode 1 and "ping" the result is 10 bytes: 0x81, 0x84, the four mask bytes, then 0x62
    // 0x5d 0x38 0x1f. The high bit of the second byte says that a mask follows, which the protocol
    // demands of clients. Above 125 the length field takes on another meaning, hence the limit on
    // the payload.
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    out += static_cast<char>(0x80 | payload.size());
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    // The mask repeats every four bytes. The first letter 'p' is 0x70, and 0x70 ^ 0x12 gives 0x62;
    // a fifth byte would meet 0x12 again.
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// Ends with the blank line, so a frame can be appended directly and leave in the same write.
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: box\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The request log's text. A line about a request to /log-fault throws something that is no
// std::exception, as a broken log sink might; the log stream passes it on (badbit).
class LogSink final : public std::stringbuf {
protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Each piece written is searched on its own, so the path has to arrive within one piece.
        // The stream catches the int and sets badbit; it is thrown on to the writer just when the
        // stream's exception mask includes badbit, which the fault test switches on.
        if (std::string_view(s, static_cast<std::size_t>(n)).find("/log-fault") != std::string_view::npos) throw 42;
        return std::stringbuf::xsputn(s, n);
    }
};

// Without a line end, find gives npos and the whole text comes back; an empty response gives an
// empty line, so a closed connection shows up as a plain mismatch.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string bodyOf(const std::string& response) {
    std::size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// Server, routes and threads for one test. start() is called by the test itself and not by SetUp,
// so that each test can pass its own options; TearDown also copes with a start() that gave up
// before any thread ran.
class ServerTest : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        // The test's own client writes with plain write(); a closed peer must not kill it.
        std::signal(SIGPIPE, SIG_IGN);
        auto cert = makeServerCertificate({"Guangdong", "Shenzhen", "1 Example Road", "518000"});
        ASSERT_TRUE(cert.ok());
        // Port 0 lets the system pick a free one, which serve() returns. Tests can then run side
        // by side without a fixed port to quarrel over.
        options.port = 0;
        options.certPem = cert.value().certPem;
        options.keyPem = cert.value().keyPem;
        // Kept with the certificate filled in, for the plain listener and for the test that serves
        // a second time. The port in this copy is still 0; the real one is in port_.
        options_ = options;
        engine_.handle("GET", "/hello", [](Context& c) -> asio::awaitable<void> {
            c.reply(200, "text/plain", "hello " + c.peerIp() + " tls=" + std::to_string(c.overTls()) +
                                           " host=" + c.host());
            co_return;
        });
        // Answers with the declared length, a colon and the body read. A chunked body declares no
        // length and shows as -1, so "xyz12" sent in two chunks comes back as "-1:xyz12".
        engine_.handle("POST", "/echo", [](Context& c) -> asio::awaitable<void> {
            std::string all;
            char buf[1000];
            for (;;) {
                auto got = co_await c.readBody(buf, sizeof buf);
                // A body that breaks off or is malformed becomes an exception here, which fault
                // recovery turns into a 500. Zero bytes without an error is the regular end of the
                // body.
                if (!got.ok()) throw std::runtime_error(got.status().message());
                if (got.value() == 0) break;
                all.append(buf, got.value());
            }
            c.reply(200, "text/plain", std::to_string(c.contentLength()) + ":" + all);
        });
        // Puts the parse result, the field k and the file's name and size on one line, with "-"
        // and "nofile" for what is absent, so a test checks all three with one comparison.
        engine_.handle("POST", "/form", [](Context& c) -> asio::awaitable<void> {
            Status s = co_await c.parseForm(FileParts::Keep);
            const UploadedFile* f = c.formFile("file");
            c.reply(200, "text/plain",
                    std::string(s.ok() ? "ok" : s.message()) + " " + c.postFormValue("k").value_or("-") + " " +
                        (f ? f->fileName + "=" + std::to_string(f->size) : "nofile"));
        });
        // file_ is read when a request comes in, not when the route is registered, so a test may
        // set it after start() as long as it does so before its first download.
        engine_.handle("GET", "/download", [this](Context& c) -> asio::awaitable<void> {
            (void)co_await c.replyFile(file_);
        });
        engine_.handle("GET", "/throw-std", [](Context&) -> asio::awaitable<void> {
            throw std::runtime_error("handler fault");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of coming out of the awaited handler.
            co_return;
        });
        engine_.handle("GET", "/throw-int", [](Context&) -> asio::awaitable<void> {
            throw 42;
            co_return;
        });
        engine_.handle("GET", "/log-fault", [](Context& c) -> asio::awaitable<void> {
            c.reply(200, "text/plain", "logged?");
            co_return;
        });
        // Answers at once and leaves the body unread.
        engine_.handle("POST", "/early", [](Context& c) -> asio::awaitable<void> {
            c.reply(200, "text/plain", "early");
            co_return;
        });
        engine_.handle("GET", "/ws", [](Context& c) -> asio::awaitable<void> {
            // After a failed upgrade there is no socket to talk on, so the handler ends. Otherwise
            // it echoes until a read or write fails, which is also how the client's close ends the
            // loop.
            auto ws = co_await c.upgradeWebSocket();
            if (!ws.ok()) co_return;
            for (;;) {
                auto message = co_await ws.value()->read();
                if (!message.ok()) break;
                if (!(co_await ws.value()->write("echo " + message.value())).ok()) break;
            }
        });
        // Runs around the handler: the count is taken after the rest of the chain has returned.
        // Each request overwrites it, so it holds the figure of the request that finished last.
        engine_.use([this](Context& c, Next next) -> asio::awaitable<void> {
            co_await next();
            lastBodyBytes_ = c.bodyBytesWritten();
        });
        auto port = serve(ioc_, engine_, options);
        ASSERT_TRUE(port.ok()) << port.status().message();
        port_ = port.value();
        // Beside it, plain connections served one by one through serveConnection.
        plainAcceptor_.open(boost::asio::ip::tcp::v4());
        plainAcceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        plainAcceptor_.listen();
        plainPort_ = plainAcceptor_.local_endpoint().port();
        // This merely queues the loop; it begins when the threads below run the context. Routes
        // and listeners are thus complete before the first connection is served.
        asio::co_spawn(ioc_, acceptPlain(), asio::detached);
        // Two threads share the context, so one that is busy with a handler does not hold up the
        // others' work, and handlers of different connections can run at the same time.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }

    // Contexts are stopped and threads joined before any member is destroyed, since the running
    // coroutines use the engine, the log and the options. The file goes last, when no handler can
    // still be sending it. oneThreadRunner_ is joinable only if the test started it.
    void TearDown() override {
        ioc_.stop();
        for (auto& t : threads_) t.join();
        oneThread_.stop();
        if (oneThreadRunner_.joinable()) oneThreadRunner_.join();
        if (!file_.empty()) std::filesystem::remove(file_);
    }

    asio::awaitable<void> acceptPlain() {
        for (;;) {
            // A new socket for each round, as the accepted one is moved into its own coroutine.
            // The loop does not wait for that coroutine, so a long-lived connection does not keep
            // the next client out.
            boost::asio::ip::tcp::socket socket(ioc_);
            boost::system::error_code ec;
            co_await plainAcceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(ioc_, serveConnection(std::move(socket), engine_, options_), asio::detached);
        }
    }

    // A fresh connection answers GET /hello.
    void expectAnswering(const std::string& after) {
        // The wide version range leaves the choice to the server. The assertion ends this helper,
        // not the calling test, so the text in after says which step came before the failure.
        TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(client.handshake(), "") << after;
        client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
        EXPECT_EQ(bodyOf(client.response()), "hello 127.0.0.1 tls=1 host=box") << after;
    }

    // The order of these members matters: the engine is given pointers to log_ and errors_, and
    // log_ writes to logSink_. Declared before it, they are destroyed after it.
    LogSink logSink_;
    std::ostream log_{&logSink_};
    std::ostringstream errors_;
    Engine engine_{EngineOptions{&log_, &errors_}};
    asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor plainAcceptor_{ioc_};
    std::uint16_t plainPort_ = 0;
    std::vector<std::thread> threads_;
    // A context that one thread runs, as each of the pool's is: a connection's handlers rely on
    // it. After ioc_, so that it goes first.
    asio::io_context oneThread_;
    std::thread oneThreadRunner_;
    ServerOptions options_;
    std::uint16_t port_ = 0;
    std::string file_;
    // Written by a server thread and read by the test's, hence atomic.
    std::atomic<std::uint64_t> lastBodyBytes_{0};
};

TEST_F(ServerTest, ProtocolVersionsAndCiphers) {
    start();
    struct Case {
        const char* name;
        int minVersion, maxVersion;
        const char* ciphers;
        bool accepted;
    };
    const Case cases[] = {
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, nullptr, false},
        {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, nullptr, false},
        {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, nullptr, true},
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
        {"TLS 1.2 ECDHE", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"TLS 1.2 RSA key exchange", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA", false},
        {"TLS 1.2 DHE", TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const auto& tc : cases) {
        TlsClient client(port_, tc.minVersion, tc.maxVersion, tc.ciphers);
        std::string failure = client.handshake();
        EXPECT_EQ(failure.empty(), tc.accepted) << tc.name << ": " << failure;
        if (tc.accepted) {
            // Holds for every accepted case because each has the same minimum and maximum.
            EXPECT_EQ(client.version(), tc.maxVersion) << tc.name;
            client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
            EXPECT_EQ(bodyOf(client.response()), "hello 127.0.0.1 tls=1 host=box") << tc.name;
        } else if (tc.minVersion < TLS1_2_VERSION) {
            // Refused by the server's alert, not by our own client library.
            EXPECT_NE(failure.find("protocol version"), std::string::npos) << tc.name << ": " << failure;
        }
    }
}

TEST_F(ServerTest, KeepAliveRequestsBodiesAndErrors) {
    start();
    TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(client.handshake(), "");
    client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    std::string first = client.response();
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(first.find("Connection: close"), std::string::npos);

    // Second request on the same connection, with a body, then a chunked one, then two at once.
    client.send("POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(bodyOf(client.response()), "5:abcde");
    client.send("POST /echo HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(client.response()), "-1:xyz12");
    // Two requests in one write. The server must keep the second while it answers the first, and
    // the answers must come in the order sent: first the 404, then the redirect.
    client.send("GET /nope HTTP/1.1\r\nHost: box\r\n\r\nGET /hello/ HTTP/1.1\r\nHost: box\r\n\r\n");
    std::string notFound = client.response();
    EXPECT_EQ(notFound.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(bodyOf(notFound), "404 page not found");
    std::string moved = client.response();
    EXPECT_EQ(moved.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u);
    EXPECT_NE(moved.find("Location: /hello\r\n"), std::string::npos);

    // An unread body of a small size is skipped and the connection stays.
    client.send("POST /nope HTTP/1.1\r\nHost: box\r\nContent-Length: 3\r\n\r\nxyz");
    EXPECT_EQ(bodyOf(client.response()), "404 page not found");

    std::string boundary = "XyZ";
    // One plain field and one file without a Content-Length of their own, so the parser has to
    // find the boundary. The expected "b.txt" shows that the directory part of "a/b.txt" is
    // dropped; 70000 bytes need several reads.
    std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n"
                       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a/b.txt\"\r\n\r\n" +
                       std::string(70000, 'q') + "\r\n--XyZ--\r\n";
    client.send("POST /form HTTP/1.1\r\nHost: box\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(bodyOf(client.response()), "ok v b.txt=70000");

    // A malformed chunk fails the handler's read: 500 with an empty body, then the close.
    client.send("POST /echo HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    // The first chunk is good and "zz" is no hexadecimal size, so the fault shows up when the
    // handler has already read "abc". Where the next request would start is then unknown, so the
    // connection cannot be kept.
    std::string failed = client.response();
    EXPECT_EQ(failed.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << failed;
    EXPECT_NE(failed.find("Content-Length: 0\r\n"), std::string::npos) << failed;
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_NE(errors_.str().find("broke off"), std::string::npos) << errors_.str();
}

TEST_F(ServerTest, BodyEndingEarlyClosesTheConnection) {
    start();
    TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(client.handshake(), "");
    client.send("POST /echo HTTP/1.1\r\nHost: box\r\nContent-Length: 100\r\n\r\nshort");
    // Five of the hundred promised bytes are sent, then the end of the stream. The server cannot
    // wait for the rest and has to give the body up.
    client.halfClose();
    client.response();
    EXPECT_TRUE(client.closedByPeer());
    // The server goes on.
    TlsClient next(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(next.handshake(), "");
    next.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_NE(next.response().find("200 OK"), std::string::npos);
    EXPECT_NE(errors_.str().find("POST /echo"), std::string::npos) << errors_.str();
}

TEST_F(ServerTest, FileReplyIsStreamedAndCounted) {
    start();
    file_ = (std::filesystem::temp_directory_path() / ("orv-web-download-" + std::to_string(::getpid()))).string();
    std::string data(1000000, '\0');
    // The values repeat every 251 bytes, a prime that does not fit into the usual power-of-two
    // buffers. A block sent twice, left out or shifted by less than a period therefore shows in
    // the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete on disk before the request.
    std::ofstream(file_, std::ios::binary) << data;
    TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(client.handshake(), "");
    client.send("GET /download HTTP/1.1\r\nHost: box\r\n\r\n");
    std::string response = client.response();
    EXPECT_NE(response.find("Content-Length: 1000000\r\n"), std::string::npos);
    // A plain truth check, so that a failure does not print two texts of a million bytes.
    EXPECT_TRUE(bodyOf(response) == data);
    // Besides showing that the connection survives the download, this sets the byte count to a
    // small figure. Without it the wait below could be met by the first download.
    client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_NE(client.response().find("200 OK"), std::string::npos);
    client.send("GET /download HTTP/1.1\r\nHost: box\r\n\r\n");
    client.response();
    // The count is taken when the chain returns, which can come just after the last byte has
    // reached the client: wait for it to leave the /hello's figure.
    for (int i = 0; i < 500 && lastBodyBytes_.load() != 1000000u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lastBodyBytes_.load(), 1000000u);
}

TEST_F(ServerTest, PlainHttpGets400InClear) {
    start();
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    std::string request = "GET /hello HTTP/1.1\r\nHost: box\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
    // Zero is an orderly close. A timeout or a reset would leave -1 here, even if the whole reply
    // had arrived.
    EXPECT_EQ(n, 0) << "closed by the server";
    EXPECT_EQ(logSink_.str(), "") << "nothing reached the engine";
}

TEST_F(ServerTest, HeaderTimeoutAndOversizedHeader) {
    ServerOptions options;
    // Far below the client's 10 s read limit, so the server's timeout ends the connection first.
    options.headerTimeout = std::chrono::milliseconds(300);
    options.maxHeaderBytes = 4096;
    start(options);
    {
        TlsClient silent(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(silent.handshake(), "");
        // The request stops in the middle of a header name, so the server is left waiting for the
        // rest.
        silent.send("GET /hello HTTP/1.1\r\nHo");
        EXPECT_TRUE(silent.closedByPeer());
    }
    {
        int fd = connectTo(port_);  // not even a handshake
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
    {
        TlsClient big(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(big.handshake(), "");
        big.send("GET /hello HTTP/1.1\r\nHost: box\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n");
        std::string response = big.response();
        EXPECT_EQ(response.rfind("HTTP/1.1 431 ", 0), 0u) << response;
        EXPECT_TRUE(big.closedByPeer());
    }
    {
        // A trailer over the header limit, which Beast itself does not bound.
        TlsClient big(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(big.handshake(), "");
        big.send("POST /echo HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\nX-Big: ");
        // 8000 bytes without a line end. Two pieces with the field name make about 4000 bytes,
        // still under the limit of 4096; the third goes over it, so the refusal must not wait for
        // the field to be complete.
        for (int i = 0; i < 4; ++i) big.send(std::string(2000, 't'));
        std::string response = big.response();
        EXPECT_EQ(response.rfind("HTTP/1.1 431 ", 0), 0u) << response;
        EXPECT_TRUE(big.closedByPeer());
    }
    {
        // Garbage after a good handshake: 400 and close.
        TlsClient garbage(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(garbage.handshake(), "");
        garbage.send("\x01\x02 nonsense\r\n\r\n");
        EXPECT_EQ(garbage.response().rfind("HTTP/1.1 400 ", 0), 0u);
    }
    // The server still answers.
    TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(client.handshake(), "");
    client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_NE(client.response().find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, FieldsTooLargeForTheContainerGet431) {
    start();  // the total header limit stays 1 MiB
    std::string manyFields;
    for (int i = 0; i < 1100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "X-F%04d: ", i);
        // Each field comes to 100 bytes with its line end: 9 for "X-F0000: ", 89 for the value, 2
        // for "\r\n". All 1100 make 110000 bytes, more than the 70000 of the refused fields yet
        // under 1 MiB, which shows that those are refused for the size of one field and not for
        // the total.
        manyFields += name + std::string(100 - std::strlen(name) - 2, 'f') + "\r\n";
    }
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // of the reply
    };
    const Case cases[] = {
        {"70,000-byte value", "GET /hello HTTP/1.1\r\nHost: box\r\nX-Pad: " + std::string(70000, 'v') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"70,000-byte name", "GET /hello HTTP/1.1\r\nHost: box\r\n" + std::string(70000, 'N') + ": v\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"long trailer field",
         "POST /echo HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\nX-Pad: " +
             std::string(70000, 't') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"1,100 fields of 100 bytes", "GET /hello HTTP/1.1\r\nHost: box\r\n" + manyFields + "\r\n", "HTTP/1.1 200 OK"},
        {"70 KB target", "GET /hello?pad=" + std::string(70000, 'p') + " HTTP/1.1\r\nHost: box\r\n\r\n",
         "HTTP/1.1 200 OK"},
    };
    for (const auto& tc : cases) {
        {
            TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
            ASSERT_EQ(client.handshake(), "") << tc.name;
            client.send(tc.request);
            std::string response = client.response();
            EXPECT_EQ(statusLine(response), tc.status) << tc.name;
            if (tc.status.find("431") != std::string::npos) {
                EXPECT_TRUE(client.closedByPeer()) << tc.name;
            }
        }
        expectAnswering(tc.name);
    }
}

TEST_F(ServerTest, FaultsEndOnlyTheirConnection) {
    start();
    // Without this the stream would swallow the sink's exception and merely set badbit, and no
    // fault would get out of the request log.
    log_.exceptions(std::ios::badbit);
    // In a handler: fault recovery answers 500, whatever was thrown.
    for (const char* path : {"/throw-std", "/throw-int"}) {
        TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(client.handshake(), "");
        client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: box\r\n\r\n");
        EXPECT_EQ(statusLine(client.response()), "HTTP/1.1 500 Internal Server Error") << path;
        expectAnswering(path);
    }
    // Outside the handlers (here the request log, which runs before fault recovery): the
    // connection's guard reports it with the peer and the request and closes the connection.
    testing::internal::CaptureStderr();
    {
        TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
        ASSERT_EQ(client.handshake(), "");
        client.send("GET /log-fault HTTP/1.1\r\nHost: box\r\n\r\n");
        // Empty because the connection ends without any response: the fault arises outside the
        // part that would answer 500.
        EXPECT_EQ(client.response(), "");
    }
    // The fault left badbit set on the stream that all requests share. It has to be cleared before
    // later requests can be logged again.
    log_.clear();
    expectAnswering("a fault outside the handlers");
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("[fault] HTTPS connection from 127.0.0.1:"), std::string::npos) << reported;
    EXPECT_NE(reported.find(", GET /log-fault: unknown exception"), std::string::npos) << reported;
    // The plain entry point has the same guard.
    PlainClient plain(plainPort_);
    plain.send("GET /log-fault HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_EQ(plain.response(), "");
    log_.clear();
}

TEST_F(ServerTest, AcceptLoopGoesOnAfterAFault) {
    std::atomic<bool> failNext{false};
    ServerOptions options;
    options.connectionContext = [&]() -> asio::io_context& {
        // exchange reads and resets the flag in one step, so the fault happens once and the loop's
        // next try succeeds.
        if (failNext.exchange(false)) throw 7;
        return oneThread_;
    };
    start(options);
    // Keeps run() from returning while no connection is using the context; otherwise the thread
    // could end before the first client arrives.
    auto work = asio::make_work_guard(oneThread_);
    oneThreadRunner_ = std::thread([this] { oneThread_.run(); });
    testing::internal::CaptureStderr();
    failNext = true;
    expectAnswering("the fault");  // the loop fails while it prepares for the next one
    expectAnswering("the next");
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("[fault] HTTPS listener: unknown exception"), std::string::npos) << reported;
}

TEST_F(ServerTest, EarlyReplyReachesAClientThatSendsItsWholeBodyFirst) {
    start();
    // Far more than was ever skipped or read while lingering before (256 KiB and 1 MiB).
    const std::size_t length = 10 * 1024 * 1024 + 1;
    TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(client.handshake(), "");
    client.send("POST /early HTTP/1.1\r\nHost: box\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                std::string(length, 'b'));
    std::string response = client.response();
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_EQ(bodyOf(response), "early");
    // Tells the server that nothing more will come, so it need not go on reading before it closes.
    client.halfClose();
    EXPECT_TRUE(client.closedByPeer());
    expectAnswering("an early reply");
}

TEST(IoPool, ThreadRunsOnAfterAFault) {
    testing::internal::CaptureStderr();
    // With a single thread, the second task can run only on the one that the first task's
    // exception passed through. Were that thread gone, the bounded wait below would fail instead
    // of hanging.
    IoPool pool(1);
    pool.start();
    asio::post(pool.first(), [] { throw std::runtime_error("escaped"); });
    std::promise<void> ran;
    asio::post(pool.first(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pool.stop();
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("[fault] I/O thread: escaped"), std::string::npos) << reported;
}

TEST(KeepAlive, ProbesAfter15SecondsEvery15Seconds) {
    asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::ip::tcp::socket client(ioc), server(ioc);
    // Connecting before accepting works on one thread, since the system completes the connection
    // in the listener's queue.
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    setKeepAlive(server.native_handle());
    auto option = [&](int level, int name) {
        // Stays -1 if the option cannot be read, which matches none of the expected values.
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(server.native_handle(), level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST_F(ServerTest, ServesIpv6Too) {
    start();
    int probe = connectTo(port_, true);
    if (probe < 0) ORV_CANNOT_RUN_HERE() << "no IPv6 loopback here";
    ::close(probe);
    TlsClient client(port_, TLS1_2_VERSION, TLS1_3_VERSION, nullptr, true);
    ASSERT_EQ(client.handshake(), "");
    client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    EXPECT_EQ(bodyOf(client.response()), "hello ::1 tls=1 host=box");
}

TEST_F(ServerTest, PlainConnectionTakesTheSamePath) {
    start();
    PlainClient client(plainPort_);
    ASSERT_TRUE(client.connected());
    client.send("GET /hello HTTP/1.1\r\nHost: box\r\n\r\n");
    // The bytes are plain, yet the handler sees tls=1: serveConnection treats its socket as the
    // inside of a TLS connection.
    EXPECT_EQ(bodyOf(client.response()), "hello 127.0.0.1 tls=1 host=box");
    client.send("POST /echo HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(client.response()), "-1:xyz");
    client.send("GET /nope HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bodyOf(client.response()), "404 page not found");
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(ServerTest, WebSocketGetsFramesSentWithTheUpgrade) {
    start();
    // Over TLS and over a plain connection alike: the first frame leaves in the request's
    // write.
    TlsClient tls(port_, TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(tls.handshake(), "");
    PlainClient plain(plainPort_);
    ASSERT_TRUE(plain.connected());
    // Generic, because both clients offer the same send, response and frame but send is not part
    // of their common base.
    auto check = [](auto& client, const char* name) {
        // The server may read the frame together with the request's headers. Those surplus bytes
        // must be passed on to the WebSocket, or the first echo would never come.
        client.send(kUpgrade + maskedFrame(1, "ping"));
        std::string head = client.response();
        EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << name << ": " << head;
        EXPECT_EQ(client.frame(), (std::pair<int, std::string>{1, "echo ping"})) << name;
        client.send(maskedFrame(1, "again"));
        EXPECT_EQ(client.frame(), (std::pair<int, std::string>{1, "echo again"})) << name;
        // Opcode 8 is the close frame. Its payload is the status in network order: 0x03e8 is 1000,
        // a normal closure. The server has to answer with a close frame of its own.
        client.send(maskedFrame(8, "\x03\xe8"));
        EXPECT_EQ(client.frame().first, 8) << name;
    };
    check(tls, "TLS");
    check(plain, "plain");
}

TEST_F(ServerTest, TakenPortIsAnError) {
    start();
    // Takes over the certificate of the running server, so the port in use is what makes the
    // second start fail. The error comes back as a result, not as an exception.
    ServerOptions again = options_;
    again.port = port_;
    auto second = serve(ioc_, engine_, again);
    EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace orv::web
