/*
 * Checks md5Hex against known digests, the empty input's among them, and that a zero byte does not
 * end the input.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Md5Hex, KnownDigests) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(Md5Hex, HashesEveryByteIncludingNul) {
    // The explicit length keeps the bytes from the NUL on.
    const std::string withNul("a\0b", 3);
    EXPECT_NE(md5Hex(withNul), md5Hex("a"));
    EXPECT_EQ(md5Hex(withNul).size(), 32u);
}

}  // namespace
}  // namespace orv
