#include "cloud/httpclient.h"

#include <gtest/gtest.h>

namespace orv::cloud {
namespace {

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
    EXPECT_EQ(formEncode({{"k", "a b&c=d/é~"}}), "k=a+b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(formEncode({}), "");
}

TEST(HttpClientTest, TransportFailureIsAnError) {
    Settings settings;
    const HttpClient client(settings, HttpClient::Reuse::no);
    // Port 1 of loopback has no listener on a test machine.
    const auto reply = client.post("https://127.0.0.1:1/registerdev", {}, "a=b");
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.status().message().find("127.0.0.1:1"), std::string::npos)
        << reply.status().message();
}

TEST(HttpClientTest, UnreadableCaFileIsAnError) {
    Settings settings;
    settings.caFile = "/nonexistent/ca.crt";
    const HttpClient client(settings, HttpClient::Reuse::yes);
    EXPECT_FALSE(client.post("https://127.0.0.1:1/x", {}, "").ok());
}

}  // namespace
}  // namespace orv::cloud
