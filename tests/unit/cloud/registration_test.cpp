// Registration against the black-box suite's fake cloud service, run as a child process.

#include "cloud/registration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/md5.h"
#include "cloud/httpclient.h"
#include "fake_cloud_process.h"

namespace orv::cloud {
namespace {

using ::orv::cloud::testing::FakeCloudProcess;
using ::orv::cloud::testing::fakeScript;
using ::orv::cloud::testing::kPython;

namespace fs = std::filesystem;

// The identifier that the fixture's Identity gets from its system callback while there is no
// sn.ini.
constexpr const char* kMachineId = "4C4C4544-0042-3510-8052-B7C04F563232";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || !fs::exists(fakeScript()))
            ORV_CANNOT_RUN_HERE() << "needs " << kPython << " and " << fakeScript();
        dir_ = fs::temp_directory_path() /
               ("orv_register_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(fake_.start(dir_ / "pki"));
        settings_ = Settings::fromEnvironment();
        settings_.centerService = fake_.url();
        settings_.caFile = fake_.ca();
        settings_.passphrase = "kqm.4v";
        log_ = store::initLog("orvanelkt", dir_.string(), systemClock());
        ASSERT_TRUE(log_);
        identity_ = std::make_unique<Identity>(snini().string(), settings_, relay_,
                                               [] { return std::string(kMachineId); });
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Reads the whole log file anew at each call, so a test can note the length before a step and
    // look only at what came after.
    std::string logText() const { return readFile(log_->fname()); }
    fs::path snini() const { return dir_ / "sn.ini"; }

    fs::path dir_;
    FakeCloudProcess fake_;
    Settings settings_;
    RelayState relay_;
    std::unique_ptr<store::ZorvLogger> log_;
    std::unique_ptr<Identity> identity_;
};

TEST_F(RegistrationTest, SuccessStoresTagAndIdentifier) {
    const Identity& identity = *identity_;
    // The command sets the fake's reply and returns once the fake has confirmed it, so it has to
    // come before the call under test.
    ASSERT_TRUE(fake_.command("registerdev success tag-42"));
    Registration reg(settings_, *identity_, relay_, *log_);

    // On success registerDev returns the device's token, the MD5 text of the machine identifier,
    // and not the tag that the service sent.
    EXPECT_EQ(reg.registerDev(), md5Hex(kMachineId));
    EXPECT_EQ(relay_.devicename(), "tag-42");
    // sn.ini holds the tag, a comma and the identifier, enciphered as one text.
    EXPECT_EQ(identity.rc4_hrpc_decryption(readFile(snini())), std::string("tag-42,") + kMachineId);
    EXPECT_NE(logText().find("设备注册成功 tag-42\n"), std::string::npos) << logText();

    const nlohmann::json req = fake_.nextRequest();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/registerdev");
    // The fields are in order of name. The box space is 10 GiB in bytes: 10 * 1024 * 1024 * 1024 =
    // 10737418240.
    EXPECT_EQ(req["body"], "boxspace=10737418240&bz=darwin_amd64&devtype=person&sn=" +
                               identity.produceSN(kMachineId) + "&usertoken=" + md5Hex(kMachineId));
    std::map<std::string, std::string> headers;
    // The fake reports each header as a pair of name and value.
    for (const auto& h : req["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
    EXPECT_EQ(headers["Aukey"], md5Hex(settings_.registrationConstant));
    EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(headers["Content-Length"], std::to_string(req["body"].get<std::string>().size()));
}

TEST_F(RegistrationTest, RefusedRepliesLeaveDeviceUnregistered) {
    Registration reg(settings_, *identity_, relay_, *log_);
    // Each mode makes the fake send a different reply that must not count as a registration. One
    // Registration serves them all, so a failure must not spoil the next attempt.
    const char* modes[] = {"errcode_lower", "number_zero", "no_data",  "data_null",
                           "usertag_number", "refused",    "not_json"};
    std::string firstBody;
    for (const char* mode : modes) {
        // The name is set anew in each round, to show that a refused reply leaves it alone.
        relay_.setDevicename("before");
        ASSERT_TRUE(fake_.command(std::string("registerdev ") + mode));
        // The log grows from round to round. Searching from this length on keeps an earlier
        // round's failure entry from satisfying the check.
        const std::size_t logBefore = logText().size();

        EXPECT_EQ(reg.registerDev(), "") << mode;
        EXPECT_FALSE(fs::exists(snini())) << mode;
        EXPECT_EQ(relay_.devicename(), "before") << mode;
        EXPECT_NE(logText().find("设备注册失败", logBefore), std::string::npos) << mode;

        // Every retry asks with the same SN and token.
        const std::string body = fake_.nextRequest()["body"];
        // The first round sets the body that the later ones are compared with. Each round takes
        // exactly one request from the fake, so the requests stay in step with the modes.
        if (firstBody.empty()) firstBody = body;
        EXPECT_EQ(body, firstBody) << mode;
    }
}

// The comma parts the fields of sn.ini, and fields after the second are dropped on reading. A
// stored tag "tag,extra" would therefore make "extra" the machine identifier and change the token
// and the SN with it.
TEST_F(RegistrationTest, TagsThatSnIniCannotKeepAreFailedRegistrations) {
    Registration reg(settings_, *identity_, relay_, *log_);
    auto replyWithTag = [&](const nlohmann::json& tag) {
        // Everything but the tag is a regular success reply, so a failure can only come from the
        // tag.
        return fake_.reply("registerdev", {{"data", {{"usertag", tag}}}, {"errCode", "0"}, {"errMessage", "sucess"}});
    };
    const std::vector<std::pair<const char*, nlohmann::json>> bad = {
        {"comma", "tag,extra"},
        {"cr", "tag\rx"},
        {"lf", "tag\nx"},
        {"nul", std::string("tag\0x", 5)},
        {"257 bytes", std::string(257, 't')},
        {"258 bytes in 129 characters", [] {
             // Each é takes two bytes in UTF-8, so 129 of them make 258 bytes. The limit counts
             // bytes, not characters.
             std::string s;
             for (int i = 0; i < 129; ++i) s += "é";
             return s;
         }()},
        {"empty", ""},
        {"number", 7},
        {"list", nlohmann::json::array({"tag"})},
        {"object", {{"tag", "x"}}},
        {"null", nullptr},
    };
    for (const auto& [name, tag] : bad) {
        SCOPED_TRACE(name);
        relay_.setDevicename("before");
        ASSERT_TRUE(replyWithTag(tag));
        const std::size_t logBefore = logText().size();
        EXPECT_EQ(reg.registerDev(), "");
        // The request did reach the service, so it is the reply that was turned down. Reading it
        // also clears it away before the next round.
        ASSERT_FALSE(fake_.nextRequest().is_null());
        EXPECT_FALSE(fs::exists(snini()));
        EXPECT_EQ(relay_.devicename(), "before");
        const std::string logged = logText().substr(logBefore);
        EXPECT_NE(logged.find("设备注册失败"), std::string::npos) << logged;
        // A bad tag must not log success first and failure afterwards.
        EXPECT_EQ(logged.find("设备注册成功"), std::string::npos) << logged;
        // Unregistered, the token is still the system identifier's, so logins keep working.
        EXPECT_EQ(identity_->GetToken(), md5Hex(kMachineId));
    }

    // The longest tag accepted, and the identifier read back from sn.ini is unchanged.
    const std::string longest(kMaxUsertagBytes, 'x');
    // The same Registration still succeeds after all the refusals, with a tag of exactly the
    // permitted length.
    ASSERT_TRUE(replyWithTag(longest));
    EXPECT_EQ(reg.registerDev(), md5Hex(kMachineId));
    EXPECT_EQ(relay_.devicename(), longest);
    // From here on the identifier comes from sn.ini, so this shows that the long tag did not
    // damage the field behind it.
    EXPECT_EQ(identity_->GetMachineID(), kMachineId);
    EXPECT_EQ(identity_->GetToken(), md5Hex(kMachineId));
}

TEST_F(RegistrationTest, SnFileFailureStillGivesToken) {
    // The folder "missing" is never created, so writing sn.ini fails after the service has
    // accepted the device.
    Identity identity((dir_ / "missing" / "sn.ini").string(), settings_, relay_,
                      [] { return std::string(kMachineId); });
    Registration reg(settings_, identity, relay_, *log_);
    EXPECT_EQ(reg.registerDev(), md5Hex(kMachineId));
    // No command set a reply here, so this is the tag that the fake gives by itself. The relay
    // state takes it although it could not be stored.
    EXPECT_EQ(relay_.devicename(), "fake-usertag-0001");
    EXPECT_NE(logText().find("missing/sn.ini"), std::string::npos) << logText();
    EXPECT_FALSE(identity.checkSN());
}

TEST_F(RegistrationTest, UntrustedServiceIsATransportFailure) {
    // Without the test root only the system's roots are trusted, and they do not sign the fake.
    settings_.caFile.clear();
    Registration reg(settings_, *identity_, relay_, *log_);
    ::testing::internal::CaptureStdout();
    // registerApi makes only the call to the service and returns the tag, or an empty text on
    // failure.
    const std::string tag = reg.registerApi(md5Hex(kMachineId), "sn", kOfferedBoxSpace);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(tag, "");
    // A transport failure is reported on standard output with the name of the call. The check
    // below shows that the log gets no registration entry from it.
    EXPECT_NE(out.find("registerdev"), std::string::npos) << out;
    EXPECT_EQ(logText().find("设备注册"), std::string::npos);
}

TEST_F(RegistrationTest, ServiceThatNeverAnswersInTimeFails) {
    // The fake answers with success, but only after 11 s: a result means no time-out.
    ASSERT_TRUE(fake_.command("registerdev hang"));
    Registration reg(settings_, *identity_, relay_, *log_);
    ::testing::internal::CaptureStdout();
    const std::string tag = reg.registerApi(md5Hex(kMachineId), "sn", kOfferedBoxSpace);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The late reply would carry a tag, so an empty one proves that the client gave up first. The
    // test blocks until that happens.
    EXPECT_EQ(tag, "");
    EXPECT_NE(out.find("registerdev"), std::string::npos) << out;
}

TEST_F(RegistrationTest, ClientReusesConnectionsOnlyWhenAsked) {
    // The fake reports the client's port of each request: one port means one connection.
    for (const auto reuse : {HttpClient::Reuse::yes, HttpClient::Reuse::no}) {
        const HttpClient client(settings_, reuse);
        // A set keeps each port once: three posts over one connection leave one entry, three
        // connections leave three.
        std::set<int> ports;
        for (int i = 0; i < 3; ++i) {
            const auto reply = client.post(settings_.centerService + "setspacesize",
                                           {{"content-type", "application/json"}, {"usertag", ""}},
                                           R"({"spacesize":1})");
            ASSERT_TRUE(reply.ok()) << reply.status().message();
            EXPECT_EQ(reply.value().body, R"({"errCode":"0","errMessage":"sucess"})");
            const nlohmann::json req = fake_.nextRequest();
            std::map<std::string, std::string> headers;
            for (const auto& h : req["headers"])
                headers[h[0].get<std::string>()] = h[1].get<std::string>();
            // Uses count because indexing would insert an empty value, and a missing header would
            // then look like an empty one.
            EXPECT_EQ(headers.count("Usertag"), 1u);  // sent even when empty
            EXPECT_EQ(headers["Content-Type"], "application/json");
            // The second element of the peer is the client's port.
            ports.insert(req["peer"][1].get<int>());
        }
        EXPECT_EQ(ports.size(), reuse == HttpClient::Reuse::yes ? 1u : 3u);
    }
}

}  // namespace
}  // namespace orv::cloud
