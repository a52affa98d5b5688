#include "cloud/httpclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/keepalive.h"
#include "cloud/fake_cloud_process.h"
#include "cloud/socket_options.h"

namespace orv::cloud {
namespace {

namespace fs = std::filesystem;
using ::orv::cloud::testing::FakeCloudProcess;
using ::orv::cloud::testing::fakeScript;
using ::orv::cloud::testing::kPython;

TEST(HttpClientTest, CanonicalHeaderNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"aukey", "Aukey"},
        {"usertag", "Usertag"},
        {"content-type", "Content-Type"},
        {"CONTENT-LENGTH", "Content-Length"},
        {"x-user-header", "X-User-Header"},
        {"a--b", "A--B"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

TEST(HttpClientTest, FormIsSortedByNameAndEscaped) {
    EXPECT_EQ(formEncode({{"usertoken", "t"}, {"boxspace", "10"}, {"bz", "darwin_amd64"}}),
              "boxspace=10&bz=darwin_amd64&usertoken=t");
    // A space becomes a plus sign, reserved characters become percent codes, and é is escaped byte
    // by byte as its two UTF-8 bytes C3 and A9. The tilde stays as it is.
    EXPECT_EQ(formEncode({{"k", "a b&c=d/é~"}}), "k=a+b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(formEncode({}), "");
}

TEST(HttpClientTest, TransportFailureIsAnError) {
    Settings settings;
    const HttpClient client(settings, HttpClient::Reuse::no);
    // Port 1 of loopback has no listener on a test machine.
    const auto reply = client.post("https://127.0.0.1:1/registerdev", {}, "a=b");
    ASSERT_FALSE(reply.ok());
    // The message has to name the host and port, so that a failed call can be traced to its
    // target.
    EXPECT_NE(reply.status().message().find("127.0.0.1:1"), std::string::npos)
        << reply.status().message();
}

TEST(HttpClientTest, UnreadableCaFileIsAnError) {
    Settings settings;
    settings.caFile = "/nonexistent/ca.crt";
    const HttpClient client(settings, HttpClient::Reuse::yes);
    EXPECT_FALSE(client.post("https://127.0.0.1:1/x", {}, "").ok());
}

// Calls against the black-box suite's fake cloud service, run as a child process.
class HttpClientFake : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || !fs::exists(fakeScript()))
            ORV_CANNOT_RUN_HERE() << "needs " << kPython << " and " << fakeScript();
        dir_ = fs::temp_directory_path() /
               ("orv_httpclient_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        ASSERT_TRUE(fake_.start(dir_ / "pki"));
        settings_.caFile = fake_.ca();
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::uint16_t port() const {
        const std::string url = fake_.url();  // https://127.0.0.1:<port>/
        return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    }

    fs::path dir_;
    FakeCloudProcess fake_;
    Settings settings_;
};

TEST_F(HttpClientFake, ReplyBodyOverTheLimitFailsTheCall) {
    const struct {
        std::size_t size;
        // The limit itself still passes and one byte more fails. The last case is 40 MiB, far
        // beyond it.
        bool ok;
    } cases[] = {{16, true}, {kMaxReplyBody, true}, {kMaxReplyBody + 1, false}, {40u << 20, false}};
    const HttpClient client(settings_, HttpClient::Reuse::no);
    for (const auto& c : cases) {
        // The JSON around the filler takes 8 bytes, 6 before and 2 after, so size 16 gets 8
        // letters.
        const std::string body = "{\"p\":\"" + std::string(c.size - 8, 'x') + "\"}";
        ASSERT_EQ(body.size(), c.size);
        ASSERT_TRUE(fake_.command("raw getproxy " + body));
        const auto reply = client.post(fake_.url() + "getproxy", {}, "{}");
        ASSERT_EQ(reply.ok(), c.ok) << c.size;
        if (c.ok) {
            EXPECT_EQ(reply.value().body.size(), c.size);
        } else {
            EXPECT_NE(reply.status().message().find("longer than 1048576 bytes"), std::string::npos)
                << reply.status().message();
        }
    }
}

TEST_F(HttpClientFake, ConnectionsKeepAlive) {
    // A reusing client keeps its connection after the call, so the socket can be read back.
    const HttpClient client(settings_, HttpClient::Reuse::yes);
    ASSERT_TRUE(client.post(fake_.url() + "setspacesize", {}, "{}").ok());
    const auto sockets = orv::testing::keepAliveOfPeerPort(port());
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].on, 1);
    EXPECT_EQ(sockets[0].idle, orv::kKeepAliveIdleSeconds);
    EXPECT_EQ(sockets[0].interval, orv::kKeepAliveIntervalSeconds);
}

}  // namespace
}  // namespace orv::cloud
