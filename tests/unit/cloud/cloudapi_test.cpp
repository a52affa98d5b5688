// The relay-node list against replies a broken cloud service could send, with the black-box
// suite's fake cloud service run as a child process.

#include "cloud/cloudapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cloud/fake_cloud_process.h"

namespace orv::cloud {
namespace {

namespace fs = std::filesystem;
using ::orv::cloud::testing::FakeCloudProcess;
using ::orv::cloud::testing::fakeScript;
using ::orv::cloud::testing::kPython;

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

constexpr const char* kNode = R"({"hostname":"node-1.example","port":"8001"})";

TEST(CloudApiTest, NodeListOfDeepOrLongRepliesIsEmpty) {
    if (::access(kPython, X_OK) != 0 || !fs::exists(fakeScript()))
        ORV_CANNOT_RUN_HERE() << "needs " << kPython << " and " << fakeScript();
    const fs::path dir = fs::temp_directory_path() / ("orv_cloudapi_" + std::to_string(::getpid()));
    FakeCloudProcess fake;
    ASSERT_TRUE(fake.start(dir / "pki"));
    Settings settings;
    settings.centerService = fake.url();
    settings.caFile = fake.ca();
    RelayState relay;
    const HttpClient centerclient(settings, HttpClient::Reuse::yes);
    const CloudApi api(settings, relay, centerclient);

    const std::size_t deep = 200000;
    const struct {
        std::string body;
        std::size_t nodes;
    } cases[] = {
        {std::string(R"({"data":{"proxys":[)") + kNode + "]}}", 1},
        // Nested far beyond the limit beside a valid entry: the whole reply is malformed.
        {std::string(R"({"data":{"proxys":[)") + kNode + "," + repeat("[", deep) + repeat("]", deep) + "]}}", 0},
        {repeat(R"({"a":)", deep) + "1" + repeat("}", deep), 0},
        // A valid list padded beyond the reply limit.
        {std::string(R"({"data":{"proxys":[)") + kNode + R"(]},"pad":")" + std::string(kMaxReplyBody, 'x') + "\"}",
         0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fake.command("raw getproxy " + c.body));
        EXPECT_EQ(api.getProxy().size(), c.nodes) << c.body.substr(0, 60);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orv::cloud
