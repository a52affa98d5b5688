#include "cloud/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/md5.h"
#include "base/rc4.h"

namespace orv::cloud {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMachineId = "4C4C4544-0042-3510-8052-B7C04F563232";

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("orv_identity_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        settings_.passphrase = "kqm.4v";
    }
    void TearDown() override { fs::remove_all(dir_); }

    Identity make(const std::string& systemId = kMachineId) {
        return Identity((dir_ / "sn.ini").string(), settings_, relay_,
                        [systemId] { return systemId; });
    }

    fs::path dir_;
    Settings settings_;
    RelayState relay_;
};

// Expected values worked out independently: RC4 keyed with the 32 ASCII characters of the
// pass phrase's MD5 text, then MD5 of the cipher bytes.
TEST_F(IdentityTest, SerialNumberKnownAnswers) {
    struct Case {
        const char* passphrase;
        const char* machineId;
        const char* sn;
    };
    const Case cases[] = {
        {"kqm.4v", kMachineId, "6e843c67e32ed464a0ebbc35a318db3a"},
        {"kqm.4v", "a", "b63f46881e5fcea4131327b20b2180fd"},
        {"abc.1d", kMachineId, "6e617fdd3a1409ff91e7205f264d2727"},
        {"abc.1d", "a", "ec631d7335abecd318f09f56515ed63c"},
    };
    for (const Case& c : cases) {
        settings_.passphrase = c.passphrase;
        const Identity id = make();
        EXPECT_EQ(id.produceSN(c.machineId), c.sn) << c.passphrase << " " << c.machineId;
        EXPECT_EQ(id.produceSN(c.machineId), id.produceSN(c.machineId));
    }
}

TEST_F(IdentityTest, IdentityCipherIsFreshEachCallAndKeepsLength) {
    const Identity id = make();
    const std::string once = id.rc4_hrpc_encryption(kMachineId);
    EXPECT_EQ(hex(once),
              "ce45f4a30cae736d85db9a14df81a26a718eac64b75fb5337c724dd94d9a3ca9b1cc1f61");
    EXPECT_EQ(id.rc4_hrpc_encryption(kMachineId), once);
    EXPECT_EQ(id.rc4_hrpc_decryption(once), kMachineId);
    EXPECT_EQ(id.rc4_hrpc_encryption(""), "");
}

TEST_F(IdentityTest, WithoutIdentityFileTheSystemIdentifierServes) {
    relay_.setDevicename("kept");
    const Identity id = make();
    EXPECT_FALSE(id.checkSN());
    EXPECT_EQ(id.GetMachineID(), kMachineId);
    EXPECT_EQ(id.GetToken(), "af960d81b642e1329a263414198c8343");
    EXPECT_EQ(id.GetSN(), "6e843c67e32ed464a0ebbc35a318db3a");
    EXPECT_EQ(relay_.devicename(), "kept");
}

TEST_F(IdentityTest, IdentityFileRoundTrip) {
    // The stored identifier wins over the system's, and is read again at every call.
    const Identity id = make("another-machine");
    ASSERT_TRUE(id.writeSnFile("tag1", kMachineId).ok());

    const std::string bytes = readFile(dir_ / "sn.ini");
    EXPECT_EQ(bytes.size(), std::string("tag1,").size() + std::string(kMachineId).size());
    EXPECT_EQ(hex(bytes),
              "8e67a7d114af046debdf9f14d981a16f748cac6fb25bb73306753bdb549e3edcb2ca6a66cc48168815");
    EXPECT_EQ(id.rc4_hrpc_decryption(bytes), std::string("tag1,") + kMachineId);

    EXPECT_TRUE(id.checkSN());
    EXPECT_EQ(id.GetMachineID(), kMachineId);
    EXPECT_EQ(relay_.devicename(), "tag1");
    EXPECT_EQ(id.GetToken(), md5Hex(kMachineId));
    EXPECT_EQ(id.GetSN(), id.produceSN(kMachineId));

    // A rewrite (truncating) takes effect with the next read.
    ASSERT_TRUE(id.writeSnFile("t2", "m2").ok());
    EXPECT_EQ(readFile(dir_ / "sn.ini").size(), 5u);
    EXPECT_EQ(id.GetMachineID(), "m2");
    EXPECT_EQ(relay_.devicename(), "t2");
}

TEST_F(IdentityTest, FileRewrittenBehindTheObjectIsSeenAtOnce) {
    // Rewrites by another writer, each as long as the one before and in the same moment, so
    // that neither the size nor (at the file system's resolution) the time tells them apart;
    // each asked for in between, the last one going back to the first bytes.
    const Identity id = make("another-machine");
    const struct {
        const char* tag;
        const char* machineId;
    } writes[] = {{"tagA", "mid-1"}, {"tagB", "mid-2"}, {"tagC", "mid-3"}, {"tagA", "mid-1"}};
    for (const auto& w : writes) {
        writeFile(dir_ / "sn.ini", id.rc4_hrpc_encryption(std::string(w.tag) + "," + w.machineId));
        EXPECT_EQ(id.GetMachineID(), w.machineId) << w.tag;
        EXPECT_EQ(relay_.devicename(), w.tag);
        EXPECT_EQ(id.GetToken(), md5Hex(w.machineId)) << w.tag;
        EXPECT_EQ(id.GetSN(), id.produceSN(w.machineId)) << w.tag;
        EXPECT_EQ(id.rc4_encryption("alice"), base64Encode(rc4(md5Hex(w.machineId), "alice"))) << w.tag;
    }
    // The device name set elsewhere between two reads of an unchanged file is set again.
    relay_.setDevicename("renamed");
    EXPECT_EQ(id.GetMachineID(), "mid-1");
    EXPECT_EQ(relay_.devicename(), "tagA");

    // Another pass phrase reads the same bytes differently.
    settings_.passphrase = "abc.1d";
    EXPECT_NE(id.GetMachineID(), "mid-1");
    // A removed file hands over to the system's identifier.
    fs::remove(dir_ / "sn.ini");
    EXPECT_EQ(id.GetMachineID(), "another-machine");
    EXPECT_EQ(id.GetToken(), md5Hex("another-machine"));
}

TEST_F(IdentityTest, ShortAndGarbledIdentityFiles) {
    struct Case {
        const char* name;
        std::string plain;       // enciphered before it is written, unless raw
        bool raw;
        std::string machineId;   // expected GetMachineID
        std::string devicename;  // expected tag afterwards ("unchanged" when not set)
    };
    const Case cases[] = {
        {"empty file", "", true, "", "unchanged"},
        {"no comma", "onlytag", false, "", "unchanged"},
        {"empty identifier", "tag,", false, "", "tag"},
        {"empty tag", ",mid", false, "mid", ""},
        {"extra field dropped", "t,mid,more", false, "mid", "t"},
        {"not enciphered", "tag1,mid", true, "", "unchanged"},
    };
    // Plain text read through the cipher turns into bytes without a comma: one field.
    ASSERT_EQ(make().rc4_hrpc_decryption("tag1,mid").find(','), std::string::npos);
    for (const Case& c : cases) {
        relay_.setDevicename("unchanged");
        const Identity id = make();
        writeFile(dir_ / "sn.ini", c.raw ? c.plain : id.rc4_hrpc_encryption(c.plain));
        EXPECT_EQ(id.GetMachineID(), c.machineId) << c.name;
        EXPECT_EQ(relay_.devicename(), c.devicename) << c.name;
        EXPECT_EQ(id.GetToken(), md5Hex(c.machineId)) << c.name;
    }
}

TEST_F(IdentityTest, UnreadableIdentityFileGivesEmptyIdentifier) {
    fs::create_directories(dir_ / "sn.ini");  // exists, but cannot be read as a file
    const Identity id = make();
    EXPECT_TRUE(id.checkSN());
    EXPECT_EQ(id.GetMachineID(), "");
    EXPECT_EQ(id.GetToken(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(IdentityTest, AnotherPassphraseCannotReadTheFile) {
    const Identity writer = make();
    ASSERT_TRUE(writer.writeSnFile("tag1", kMachineId).ok());
    settings_.passphrase = "abc.1d";
    const Identity reader = make();
    EXPECT_NE(reader.GetMachineID(), kMachineId);
}

TEST_F(IdentityTest, WriteIntoMissingFolderFailsWithReason) {
    const Identity id((dir_ / "missing" / "sn.ini").string(), settings_, relay_,
                      [] { return std::string(kMachineId); });
    const Status st = id.writeSnFile("tag1", kMachineId);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("missing/sn.ini"), std::string::npos) << st.message();
    EXPECT_FALSE(id.checkSN());
}

TEST_F(IdentityTest, LoginCipherIsKeyedWithTheDeviceToken) {
    const Identity id = make();
    EXPECT_EQ(id.rc4_encryption(""), "");
    EXPECT_EQ(id.rc4_encryption("alice"), "0bzC7yw=");
    const auto raw = base64Decode("0bzC7yw=");
    ASSERT_TRUE(raw);
    EXPECT_EQ(id.rc4_decryption(*raw), "alice");

    // Once sn.ini names another identifier, the key follows it at the next call.
    ASSERT_TRUE(id.writeSnFile("tag1", "other-id").ok());
    EXPECT_NE(id.rc4_encryption("alice"), "0bzC7yw=");
}

}  // namespace
}  // namespace orv::cloud
