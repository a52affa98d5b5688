/*
 * Runs openTunnel() over real loopback connections. The fixture owns two listeners, lets a tunnel
 * on the io thread connect to both, and takes the accepted ends, so the test plays the local peer
 * and the node peer itself. Bytes written to one end are expected at the other, and the end of one
 * side is expected to reach both. What happens inside the tunnel is judged from outside: by the
 * process's descriptor count, the gate's count of open places, the socket options and the log on
 * stderr.
 */
#include "relay/tunnel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/keepalive.h"
#include "cloud/httpclient.h"
#include "cloud/socket_options.h"
#include "relay/loopback.h"

namespace orv::relay {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Reading the directory opens a descriptor that is listed too. Each call counts its own in the
// same way, so differences between two calls are exact.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Polls until the predicate holds, for at most the tests' wait.
template <typename P>
bool eventually(P predicate) {
    // The predicate runs once more after the loop, so it must stay true once it has held and must
    // bear repeated calls.
    for (int i = 0; i < kWaitMs / 10 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return predicate();
}

// The period of 251 is no divisor of a power of two, so a block that is lost, repeated or swapped
// shifts the pattern and fails the comparison.
std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    return s;
}

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orv_tunnel_" + std::to_string(::getpid()));
        log_ = store::initLog("orvanelkt", dir_.string(), systemClock());
        ASSERT_TRUE(log_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens a tunnel between the two listeners and takes both of its connections.
    bool open(Pump pump, std::optional<tcp::socket>& local, std::optional<tcp::socket>& node, TunnelSlot slot = {}) {
        // The fixture keeps no hold on the slot after this call, so how long the place stays taken
        // is up to the tunnel.
        openTunnel(io_.ioc, localSide_.address(), nodeSide_.address(), *log_, std::move(pump), std::move(slot));
        local = localSide_.take();
        node = nodeSide_.take();
        return local && node;
    }

    fs::path dir_;
    std::unique_ptr<store::ZorvLogger> log_;
    Listener localSide_;
    Listener nodeSide_;
    // Declared last and so destroyed first, while the logger that tunnels refer to still exists.
    IoThread io_;
};

TEST_F(Tunnel, CopiesBothWaysAndEitherEndClosesBoth) {
    const struct {
        const char* name;
        Pump pump;
    } pumps[] = {{"splice", copyStream}, {"buffered", bufferedCopy}};
    for (const auto& p : pumps) {
        for (const bool nodeEnds : {true, false}) {
            SCOPED_TRACE(std::string(p.name) + (nodeEnds ? ", node side ends" : ", local side ends"));
            std::optional<tcp::socket> local, node;
            ASSERT_TRUE(open(p.pump, local, node));
            // More than a pipe or buffer holds, in both directions at once.
            const std::string down = pattern((3u << 20) + 7, 'a');
            const std::string up = pattern((1u << 20) + 3, 'A');
            // Sending has its own thread because payloads of this size may not finish until this
            // thread drains the far ends.
            std::thread sender([&] {
                sendAll(*node, down);
                sendAll(*local, up);
            });
            EXPECT_EQ(receive(*local, down.size()), down);
            EXPECT_EQ(receive(*node, up.size()), up);
            sender.join();
            // The last bytes before the end still arrive, then the other side ends too.
            tcp::socket& ending = nodeEnds ? *node : *local;
            tcp::socket& other = nodeEnds ? *local : *node;
            ASSERT_TRUE(sendAll(ending, "last"));
            // Only the sending half is shut, so the end later seen on this socket comes from the
            // tunnel and not from the test.
            ending.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(receive(other, 4), "last");
            EXPECT_TRUE(endsWithin(other));
            EXPECT_TRUE(endsWithin(ending)) << "both sides are closed";
        }
    }
}

TEST_F(Tunnel, AnIdleTunnelHoldsItsTwoSocketsAndItsPlaceUntilItEnds) {
    TunnelGate gate;
    std::optional<tcp::socket> local, node;
    // A first tunnel leaves the resolver's own descriptors, which stay.
    ASSERT_TRUE(open(copyStream, local, node));
    node->close();
    EXPECT_TRUE(endsWithin(*local));
    local->close();
    // Gives the first tunnel time to close its sockets, or they would be counted in the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t before = openDescriptors();
    ASSERT_TRUE(open(copyStream, local, node, gate.admit(std::chrono::steady_clock::now()).slot));
    // Ours: the two sockets of the tunnel; the test's: the two ends it took.
    ASSERT_TRUE(eventually([&] { return openDescriptors() >= before + 4; }));
    // Waits on after the count is reached, so that a pipe opened too early would show as more than
    // four.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(openDescriptors(), before + 4) << "no pipe before the first bytes";
    EXPECT_EQ(gate.open(), 1u);
    // One byte makes the copy start, so the final count also covers whatever the copying opened.
    ASSERT_TRUE(sendAll(*node, "x"));
    ASSERT_EQ(receive(*local, 1), "x");
    node->close();
    EXPECT_TRUE(endsWithin(*local));
    local->close();
    EXPECT_TRUE(eventually([&] { return gate.open() == 0; })) << "the place is given back";
    EXPECT_TRUE(eventually([&] { return openDescriptors() == before; })) << "every descriptor is closed";
}

TEST_F(Tunnel, BothSidesKeepAlive) {
    std::optional<tcp::socket> local, node;
    ASSERT_TRUE(open(copyStream, local, node));
    // Bytes pass once both sides are set up, options included.
    ASSERT_TRUE(sendAll(*node, "x"));
    ASSERT_EQ(receive(*local, 1), "x");
    // A tunnel's socket has the listener's port as its peer port, while the accepted end has it as
    // its local port. That is why one match per port is expected.
    for (const std::uint16_t port : {localSide_.port(), nodeSide_.port()}) {
        const auto sockets = orv::testing::keepAliveOfPeerPort(port);
        ASSERT_EQ(sockets.size(), 1u) << port;
        EXPECT_EQ(sockets[0].on, 1);
        EXPECT_EQ(sockets[0].idle, orv::kKeepAliveIdleSeconds);
        EXPECT_EQ(sockets[0].interval, orv::kKeepAliveIntervalSeconds);
    }
}

TEST_F(Tunnel, FaultInACopyClosesThatTunnelOnly) {
    // Both directions run this pump, but only the one that receives a byte throws. The other ends
    // quietly on a read error, so both ends closing shows that one fault stops the pair.
    const Pump failing = [](tcp::socket& from, tcp::socket&, TunnelPlace*) -> asio::awaitable<void> {
        char c;
        boost::system::error_code ec;
        co_await from.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) throw std::runtime_error("copy broke");
    };
    std::optional<tcp::socket> local, node;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(open(failing, local, node));
    ASSERT_TRUE(sendAll(*node, "x"));
    EXPECT_TRUE(endsWithin(*local));
    EXPECT_TRUE(endsWithin(*node));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("relay tunnel " + nodeSide_.address()), std::string::npos) << err;
    EXPECT_NE(err.find("copy broke"), std::string::npos) << err;

    // The next tunnel on the same threads carries its bytes.
    std::optional<tcp::socket> local2, node2;
    // Uses the same io_ again: an exception that escaped into its thread would leave this tunnel
    // without service.
    ASSERT_TRUE(open(copyStream, local2, node2));
    ASSERT_TRUE(sendAll(*node2, "ping"));
    EXPECT_EQ(receive(*local2, 4), "ping");
    ASSERT_TRUE(sendAll(*local2, "pong"));
    EXPECT_EQ(receive(*node2, 4), "pong");
}

}  // namespace
}  // namespace orv::relay
