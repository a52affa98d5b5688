/*
 * Drives a TlsStream server against a real blocking TLS client over loopback, and checks how many
 * bytes the stream reports holding, first when idle and then when its peer has stopped reading.
 * The fixture connects the two sides; the test body then runs the handshake, a ping/pong exchange,
 * a read left pending and a run of large writes. Server handlers run on the test thread, inside
 * runUntil or poll, so their captured locals need no locking. The client thread shares just two
 * promises with the test: one hands back the reply, the other holds the client still until it may
 * exit.
 */
#include "web/tlsstream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>
#include <thread>

#include "web/certificate.h"

namespace orv::web {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Runs the server side's operations until `done` holds.
template <class Pred>
void runUntil(asio::io_context& ioc, Pred done) {
    while (!done()) {
        // An io_context that has run out of work stays stopped, and run_one would then return 0 at
        // once, so each pass clears that state first.
        ioc.restart();
        // Blocks until one handler has run; 0 means no work is left, so `done` could never become
        // true and the wait fails instead of spinning.
        ASSERT_GT(ioc.run_one(), 0u);
    }
}

// One server stream and a blocking client on a thread of its own, which says "ping", reads
// "pong" and then reads nothing more until told.
class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto cert = makeServerCertificate({"Guangdong", "Shenzhen", "1 Example Road", "518000"});
        ASSERT_TRUE(cert.ok());
        serverTls_.use_certificate_chain(asio::buffer(cert.value().certPem));
        serverTls_.use_private_key(asio::buffer(cert.value().keyPem), ssl::context::pem);
        SSL_CTX_set_mode(serverTls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // Port 0 lets the system choose a free port. The acceptor is already listening when the
        // client thread starts, so its connect cannot come too early.
        tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        client_ = std::thread([this, port] { runClient(port); });
        tcp::socket socket(ioc_);
        acceptor.accept(socket);
        stream_ = std::make_unique<TlsStream>(std::move(socket), serverTls_);
    }
    void TearDown() override {
        // A second set_value on the promise would throw, hence the flag. Without the release the
        // join would wait forever on a client still parked in runClient.
        if (!released_) release_.set_value();
        client_.join();
    }

    void runClient(std::uint16_t port) {
        asio::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        ssl::stream<tcp::socket> s(ioc, tls);
        s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        s.handshake(ssl::stream_base::client);
        asio::write(s, asio::buffer("ping", 4));
        char pong[4];
        asio::read(s, asio::buffer(pong, 4));
        pongs_.set_value(std::string(pong, 4));
        // Keeps the socket open but unread, so that the server's later writes pile up in the
        // kernel's buffers.
        release_.get_future().wait();
    }

    // Declared before the stream so that it is destroyed after it, as the stream's socket depends
    // on this context.
    asio::io_context ioc_;
    ssl::context serverTls_{ssl::context::tls_server};
    std::unique_ptr<TlsStream> stream_;
    std::thread client_;
    std::promise<std::string> pongs_;
    std::promise<void> release_;
    bool released_ = false;
};

TEST_F(TlsStreamTest, HoldsLittleWhileIdleAndOneBatchForAPeerThatStopsReading) {
    TlsStream& s = *stream_;
    bool done = false;
    ErrorCode ec;
    s.async_handshake(ssl::stream_base::server, asio::const_buffer{}, [&](ErrorCode e, std::size_t) {
        ec = e;
        done = true;
    });
    runUntil(ioc_, [&] { return done; });
    ASSERT_FALSE(ec) << ec.message();

    char ping[4];
    std::size_t got = 0;
    // A read may deliver fewer bytes than asked for: after 1 byte, the next one starts at ping + 1
    // with room for 3.
    while (got < 4 && !ec) {
        done = false;
        s.async_read_some(asio::buffer(ping + got, 4 - got), [&](ErrorCode e, std::size_t n) {
            ec = e;
            got += n;
            done = true;
        });
        runUntil(ioc_, [&] { return done; });
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(ping, 4), "ping");
    done = false;
    asio::async_write(s, asio::buffer("pong", 4), [&](ErrorCode e, std::size_t) {
        ec = e;
        done = true;
    });
    runUntil(ioc_, [&] { return done; });
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(pongs_.get_future().get(), "pong");

    // Idle with a read waiting: no more than the least read room and a small reply's buffer.
    bool readDone = false;
    char more[16];
    s.async_read_some(asio::buffer(more), [&](ErrorCode, std::size_t) { readDone = true; });
    ioc_.restart();
    // Runs whatever is ready without blocking; the client sends nothing after "ping", so the read
    // stays pending through the writes below.
    ioc_.poll();
    EXPECT_FALSE(readDone);
    EXPECT_LE(s.heldBytes(), TlsStream::kLeastRead + 4096);

    // A peer that reads no more: writes become short once the socket is full, and the stream
    // holds no more than one batch of ciphertext beside its read room.
    const std::string big(1 << 20, 'x');
    std::size_t sent = 0;
    std::size_t lastWrite = big.size();
    // The first short write ends the loop; the cap stops it after 1000 writes of 1 MiB if the
    // socket keeps accepting everything.
    for (int i = 0; i < 1000 && lastWrite == big.size(); ++i) {
        done = false;
        s.async_write_some(asio::buffer(big), [&](ErrorCode e, std::size_t n) {
            ec = e;
            lastWrite = n;
            done = true;
        });
        runUntil(ioc_, [&] { return done; });
        ASSERT_FALSE(ec) << ec.message();
        sent += lastWrite;
    }
    EXPECT_LT(lastWrite, big.size()) << "the socket never filled";
    EXPECT_LE(s.heldBytes(), TlsStream::kLeastRead + TlsStream::kSendBatch + 4096);

    release_.set_value();
    released_ = true;
    EXPECT_GT(sent, 0u);
}

}  // namespace
}  // namespace orv::web
