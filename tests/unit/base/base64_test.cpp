#include "base/base64.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

struct Vector {
    std::string plain;
    std::string encoded;
};

// RFC 4648 section 10.
const Vector kRfc[] = {{"", ""},
                       {"f", "Zg=="},
                       {"fo", "Zm8="},
                       {"foo", "Zm9v"},
                       {"foob", "Zm9vYg=="},
                       {"fooba", "Zm9vYmE="},
                       {"foobar", "Zm9vYmFy"}};

TEST(Base64, RfcVectorsBothWays) {
    for (const auto& v : kRfc) {
        EXPECT_EQ(base64Encode(v.plain), v.encoded) << v.plain;
        EXPECT_EQ(base64Decode(v.encoded), v.plain) << v.encoded;
    }
}

TEST(Base64, StandardAndUrlAlphabetsDiffer) {
    const std::string bytes("\xfb\xff\xfe", 3);
    EXPECT_EQ(base64Encode(bytes), "+//+");
    EXPECT_EQ(base64UrlEncodeNoPad(bytes), "-__-");
    EXPECT_EQ(base64Decode("+//+"), bytes);
    EXPECT_EQ(base64UrlDecodeNoPad("-__-"), bytes);
    EXPECT_EQ(base64Decode("-__-"), std::nullopt);
    EXPECT_EQ(base64UrlDecodeNoPad("+//+"), std::nullopt);
}

TEST(Base64, StrictDecodeRefusesMalformedText) {
    const char* bad[] = {"Zg",        // missing padding
                         "Zg=",       // short padding
                         "Zm9",       // partial group
                         "Z===",      // too much padding
                         "====",      //
                         "Zg==Zg==",  // data after padding
                         "Zg==\n",    // trailing line break
                         " Zm9v",     // blank
                         "Zm9v!",     // outside the alphabet
                         "Zm9-"};     // URL alphabet
    for (const char* t : bad)
        EXPECT_EQ(base64Decode(t), std::nullopt) << t;
}

TEST(Base64, UrlNoPadVectors) {
    for (const auto& v : kRfc) {
        std::string unpadded = v.encoded;
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        EXPECT_EQ(base64UrlEncodeNoPad(v.plain), unpadded);
        EXPECT_EQ(base64UrlDecodeNoPad(unpadded), v.plain) << unpadded;
    }
    EXPECT_EQ(base64UrlDecodeNoPad("Zg=="), std::nullopt);
    EXPECT_EQ(base64UrlDecodeNoPad("Zm9vY"), std::nullopt);  // one character left over
}

TEST(Base64, LenientKeepsCompleteGroupsBeforeTheFirstFault) {
    const Vector cases[] = {
        {"foobar", "Zm9vYmFy"},  // clean
        {"fo", "Zm8="},          // clean with padding
        {"foo", "Zm9vYmE"},      // unpadded: the last two bytes are lost
        {"foo", "Zm9vYg"},       // unpadded: the last byte is lost
        {"foo", "Zm9v!mFy"},     // fault in the second group
        {"f", "Zg==garbage"},    // padded group, then garbage
        {"", "Zm9-"},            // URL alphabet is a fault
        {"", "!"},               //
        {"", ""},                //
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64DecodeLenient(c.encoded), c.plain) << c.encoded;
}

TEST(Base64, BinaryRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(base64Decode(base64Encode(part)), part);
        EXPECT_EQ(base64UrlDecodeNoPad(base64UrlEncodeNoPad(part)), part);
    }
}

}  // namespace
}  // namespace orv
