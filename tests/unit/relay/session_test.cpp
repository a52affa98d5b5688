// The relay session against a node of the test's own: TLS with the certificate of the
// black-box suite's test authority (made by the fake cloud service, run as a child process),
// relay frames read and written by the test.

#include "relay/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/json.h"
#include "base/keepalive.h"
#include "cloud/httpclient.h"
#include "cloud/fake_cloud_process.h"
#include "cloud/socket_options.h"
#include "relay/frame.h"
#include "relay/loopback.h"

namespace orv::relay {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::orv::cloud::testing::FakeCloudProcess;
using ::orv::cloud::testing::fakeScript;
using ::orv::cloud::testing::kPython;
using TlsStream = asio::ssl::stream<tcp::socket>;

// The real time, or a failure once armed: the frame reader reads the time for "msgrcvd".
class ArmedClock final : public Clock {
public:
    TimePoint now() const override {
        if (armed) throw std::runtime_error("clock out of order");
        return systemClock().now();
    }
    std::atomic<bool> armed{false};
};

// A relay node: takes control connections on a loopback port and speaks relay frames.
class Node {
public:
    Node(const fs::path& cert, const fs::path& key) {
        tls_.use_certificate_chain_file(cert.string());
        tls_.use_private_key_file(key.string(), asio::ssl::context::pem);
    }
    std::uint16_t port() const { return listener_.port(); }

    // The next connection that sends a frame, with that frame's payload; the probes before
    // it (a handshake, then the end) are passed over.
    std::unique_ptr<TlsStream> takeSession(std::string& firstFrame) {
        for (int i = 0; i < 5; ++i) {
            auto socket = listener_.take();
            if (!socket) return nullptr;
            auto stream = std::make_unique<TlsStream>(std::move(*socket), tls_);
            boost::system::error_code ec;
            stream->handshake(asio::ssl::stream_base::server, ec);
            if (!ec && readFrame(*stream, firstFrame)) return stream;
        }
        return nullptr;
    }
    static bool readFrame(TlsStream& s, std::string& payload) {
        std::string head(4, '\0');
        boost::system::error_code ec;
        asio::read(s, asio::buffer(head), ec);
        if (ec) return false;
        payload.assign(bytesToIntU(head) - 4, '\0');
        asio::read(s, asio::buffer(payload), ec);
        return !ec;
    }
    static void send(TlsStream& s, const nlohmann::json& message) {
        const std::string frame = buildMessage(toJsonText(message));
        boost::system::error_code ec;
        asio::write(s, asio::buffer(frame), ec);
    }

private:
    Listener listener_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
};

class RelaySession : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || !fs::exists(fakeScript()))
            ORV_CANNOT_RUN_HERE() << "needs " << kPython << " and " << fakeScript();
        dir_ = fs::temp_directory_path() / ("orv_relay_session_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Only for the test authority and the certificate it issues for 127.0.0.1.
        ASSERT_TRUE(certs_.start(dir_ / "pki"));
        settings_.caFile = certs_.ca();
        node_ = std::make_unique<Node>(dir_ / "pki" / "cloud.crt", dir_ / "pki" / "cloud.key");
        log_ = store::initLog("orvanelkt", dir_.string(), systemClock());
        identity_ = std::make_unique<cloud::Identity>((dir_ / "sn.ini").string(), settings_, state_,
                                                      [] { return std::string("machine-1"); });
        service_ = std::make_unique<RelayService>(RelayEnv{
            .ioc = io_.ioc,
            .settings = settings_,
            .state = state_,
            .identity = *identity_,
            .logger = *log_,
            .clock = clock_,
            .registerDev = [] { return std::string("token-1"); },
            .getProxy = [port = std::to_string(node_->port())] {
                return nlohmann::json::array({{{"hostname", "127.0.0.1"}, {"port", port}}});
            },
        });
    }
    void TearDown() override {
        // The session's tasks stop before the service they use goes.
        io_.stop();
        service_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    bool stateBecomes(const std::string& want) {
        for (int i = 0; i < kWaitMs / 20; ++i) {
            if (state_.connectStatus() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Starts a session and logs it on.
    std::unique_ptr<TlsStream> connected() {
        service_->connectServer();
        std::string login;
        auto stream = node_->takeSession(login);
        if (!stream || parseJsonObject(login)["type"] != "login") return nullptr;
        Node::send(*stream, {{"action", "logon"}});
        if (!stateBecomes("connected")) return nullptr;
        return stream;
    }

    fs::path dir_;
    FakeCloudProcess certs_;
    Settings settings_;
    cloud::RelayState state_;
    ArmedClock clock_;
    std::unique_ptr<store::ZorvLogger> log_;
    std::unique_ptr<cloud::Identity> identity_;
    std::unique_ptr<Node> node_;
    IoThread io_;
    std::unique_ptr<RelayService> service_;
};

TEST_F(RelaySession, FaultInAFrameClosesTheSessionAndTheNextOneLogsOn) {
    auto first = connected();
    ASSERT_TRUE(first);
    ::testing::internal::CaptureStderr();
    clock_.armed = true;
    Node::send(*first, {{"action", "msgrcvd"}});
    EXPECT_TRUE(stateBecomes("closed"));
    std::string ignored;
    EXPECT_FALSE(Node::readFrame(*first, ignored)) << "the control connection is closed";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("relay session with node 127.0.0.1:" + std::to_string(node_->port()) + ", frame reader"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("clock out of order"), std::string::npos) << err;

    clock_.armed = false;
    auto second = connected();
    ASSERT_TRUE(second) << "a new session logs on";
    Node::send(*second, {{"action", "msgrcvd"}});
    std::string ping;
    ASSERT_TRUE(Node::readFrame(*second, ping));
    EXPECT_EQ(parseJsonObject(ping)["type"], "ping");
}

TEST_F(RelaySession, DeepFrameIsDroppedAsInvalidAndTheSessionGoesOn) {
    auto stream = connected();
    ASSERT_TRUE(stream);
    const std::size_t deep = 200000;
    const std::string payload = R"({"action":"msgrcvd","x":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
    const std::string frame = buildMessage(payload);
    asio::write(*stream, asio::buffer(frame));
    Node::send(*stream, {{"action", "msgrcvd"}});
    std::string ping;
    ASSERT_TRUE(Node::readFrame(*stream, ping)) << "the heartbeat goes on";
    EXPECT_EQ(parseJsonObject(ping)["type"], "ping");
    EXPECT_EQ(state_.connectStatus(), "connected");
    std::ifstream in(log_->fname());
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("Invalid data, discarded."), std::string::npos) << logged;
}

TEST_F(RelaySession, ControlConnectionKeepsAlive) {
    auto stream = connected();
    ASSERT_TRUE(stream);
    const auto sockets = orv::testing::keepAliveOfPeerPort(node_->port());
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].on, 1);
    EXPECT_EQ(sockets[0].idle, orv::kKeepAliveIdleSeconds);
    EXPECT_EQ(sockets[0].interval, orv::kKeepAliveIntervalSeconds);
}

}  // namespace
}  // namespace orv::relay
