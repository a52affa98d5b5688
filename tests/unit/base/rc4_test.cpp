/*
 * Checks rc4 against known cipher bytes, shown as upper-case hex, and then the rules around them:
 * the whole key counts, a second pass with the same key restores the text, and key lengths of 0
 * and 257 throw. Each call has to start its own key stream, which the repeated and the concurrent
 * calls both rely on.
 */
#include "base/rc4.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace orv {
namespace {

std::string hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

TEST(Rc4, KnownVectors) {
    EXPECT_EQ(hex(rc4("Key", "Plaintext")), "BBF316E8D940AF0AD3");
    EXPECT_EQ(hex(rc4("Wiki", "pedia")), "1021BF0420");
    EXPECT_EQ(hex(rc4("Secret", "Attack at dawn")), "459448701A190F4FA514250A38D4");
}

TEST(Rc4, ThirtyTwoByteKeyUsesTheWholeKey) {
    // RFC 6229, 256-bit key 0x01..0x20, key stream bytes 0 to 15.
    std::string key;
    for (int i = 1; i <= 32; ++i)
        key += static_cast<char>(i);
    // Enciphering zero bytes gives the key stream itself, since RC4 XORs the stream with the data.
    EXPECT_EQ(hex(rc4(key, std::string(16, '\0'))), "EAA6BD25880BF93D3F5D1E4CA2611D91");

    // Keys that differ only after the 16th byte give different streams.
    const std::string a = "0123456789abcdef0123456789abcdef";
    const std::string b = "0123456789abcdef0123456789abcdeX";
    EXPECT_NE(rc4(a, "same text"), rc4(b, "same text"));
}

TEST(Rc4, IsItsOwnInverseFromAFreshStream) {
    const std::string key = "d41d8cd98f00b204e9800998ecf8427e";
    const std::string text = "tag-0001,machine-identifier";
    const std::string once = rc4(key, text);
    EXPECT_EQ(once.size(), text.size());
    EXPECT_EQ(rc4(key, once), text);
    EXPECT_EQ(rc4(key, text), once);  // no stream state carried between calls
}

TEST(Rc4, EmptyDataAndBadKeys) {
    EXPECT_EQ(rc4("Key", ""), "");
    EXPECT_THROW(rc4("", "x"), std::invalid_argument);
    // RC4 keys hold at most 256 bytes, so 257 is the first length too long.
    EXPECT_THROW(rc4(std::string(257, 'k'), "x"), std::invalid_argument);
}

TEST(Rc4, ConcurrentCallersGetTheSameResult) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string text(4096, 'z');
    const std::string expected = rc4(key, text);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes its own
        // element of mismatches, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                mismatches[t] += rc4(key, text) != expected;
        });
    }
    for (auto& th : threads)
        th.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace orv
