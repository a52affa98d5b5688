/*
 * Checks the path, ownership and expiry helpers of the index model as plain functions, mostly
 * through tables of input and expected result, with no database or files. Path text is split at
 * slashes and keeps its empty parts, and the size bound and the share space test are both checked
 * on inputs where those parts matter. Expiry results are exact because time comes from a hand-set
 * clock.
 */
#include "index/model.h"

#include <gtest/gtest.h>

#include "base/timetext.h"

namespace orv::index {
namespace {

TEST(ModelTest, SplitKeepsEmptyParts) {
    EXPECT_EQ(splitPath(""), (std::vector<std::string>{""}));
    EXPECT_EQ(splitPath("Root"), (std::vector<std::string>{"Root"}));
    EXPECT_EQ(splitPath("Root/A/"), (std::vector<std::string>{"Root", "A", ""}));
    EXPECT_EQ(splitPath("/Root//B"), (std::vector<std::string>{"", "Root", "", "B"}));
    const auto parts = splitPath("Root/A/B");
    // The second argument counts leading parts, and a count beyond the end, here 9 of 3, gives the
    // whole path.
    EXPECT_EQ(joinPath(parts, 1), "Root");
    EXPECT_EQ(joinPath(parts, 2), "Root/A");
    EXPECT_EQ(joinPath(parts, 9), "Root/A/B");
    EXPECT_EQ(folderPath("Root", "Trips"), "Root/Trips");
}

// Each part beyond the first becomes a folder entry that stores its whole parent, so both
// the number of parts and the bytes are bounded.
TEST(ModelTest, FolderPathBoundedInPartsAndBytes) {
    // parts(64) is "Root" plus 63 times "/xx", only 193 bytes, so a refusal at 65 parts can come
    // from the part limit alone.
    auto parts = [](std::size_t n) {
        std::string path = "Root";
        for (std::size_t i = 1; i < n; ++i) path += "/xx";
        return path;
    };
    // Two parts whatever the size, so 4097 bytes fail on length alone. n must be at least 5, since
    // n - 5 is unsigned and would wrap.
    auto bytes = [](std::size_t n) { return "Root/" + std::string(n - 5, 'a'); };
    struct Case {
        std::string path;
        bool bounded;
    } cases[] = {
        {"", true},
        {"Root", true},
        {parts(64), true},
        {parts(65), false},
        {parts(4000), false},
        {bytes(4096), true},
        {bytes(4097), false},
        {std::string(63, '/'), true},   // 64 empty parts
        {std::string(64, '/'), false},  // 65
    };
    ASSERT_EQ(splitPath(parts(64)).size(), kMaxFolderPathParts);
    for (const auto& c : cases)
        EXPECT_EQ(boundedFolderPath(c.path), c.bounded) << c.path.size() << " bytes, " << splitPath(c.path).size();
}

// Whole parts are compared, exactly and with case: "Root/Sharing" fails although it starts with
// the same characters, and a leading slash fails because it makes the first part empty.
TEST(ModelTest, ShareSpaceParentByFirstTwoParts) {
    struct Case {
        const char* parent;
        bool shared;
    } cases[] = {
        {"Root/Share", true},
        {"Root/Share/Family/Photos", true},
        {"根目录/公共空间", true},
        {"根目录/公共空间/家", true},
        {"根目錄/公共空間", true},
        {"Root/Sharing", false},
        {"/Root/Share", false},
        {"Root", false},
        {"Root/share", false},
        {"Root/Share ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isShareSpaceParent(c.parent), c.shared) << c.parent;
}

// The whole text must be one optional sign and digits. Anything else gives 0, as does a number too
// large for 64 bits, so callers can't tell bad text from a real 0.
TEST(ModelTest, LevelIsSignedDecimalOrZero) {
    struct Case {
        const char* text;
        std::int64_t level;
    } cases[] = {
        {"0", 0}, {"3", 3}, {"-2", -2}, {"+7", 7}, {"007", 7}, {"abc", 0}, {"", 0}, {"1.5", 0},
        {" 1", 0}, {"1 ", 0}, {"+", 0}, {"-", 0}, {"+-1", 0}, {"99999999999999999999", 0},
        {"9223372036854775807", 9223372036854775807},
    };
    for (const auto& c : cases) EXPECT_EQ(parseLevel(c.text), c.level) << c.text;
}

TEST(ModelTest, OwnershipAndShareDirectoryRows) {
    const store::RowMap mine{{"source", "ann"}}, shared{{"source", "share"}}, other{{"source", "bob"}};
    EXPECT_TRUE(passesOwnership(mine, "ann"));
    EXPECT_TRUE(passesOwnership(shared, "ann"));
    EXPECT_FALSE(passesOwnership(other, "ann"));
    // A row without a source belongs to nobody, not even to an empty user name.
    EXPECT_FALSE(passesOwnership(store::RowMap{}, ""));

    EXPECT_TRUE(storedInShareDir({{"source", "share"}, {"sharecount", "0"}}));
    EXPECT_TRUE(storedInShareDir({{"source", "share"}}));  // NULL counts as 0
    EXPECT_TRUE(storedInShareDir({{"source", "share"}, {"sharecount", "-1"}}));
    EXPECT_FALSE(storedInShareDir({{"source", "share"}, {"sharecount", "12"}}));
    EXPECT_FALSE(storedInShareDir({{"source", "ann"}, {"sharecount", "0"}}));
}

TEST(ModelTest, ExpiriesAndUserFolder) {
    const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000)));
    EXPECT_EQ(trashExpiry(clock), 1'000'000 + 2'592'000);
    EXPECT_EQ(uploadPendingExpiry(clock), 1'000'000 + 604'800);
    // Only a positive day count is added to the clock. Zero and negative values come back
    // unchanged, and a product too large for 64 bits stops at the maximum instead of wrapping.
    EXPECT_EQ(shareExpiry(clock, 2), 1'000'000 + 2 * 86'400);
    EXPECT_EQ(shareExpiry(clock, 0), 0);
    EXPECT_EQ(shareExpiry(clock, -5), -5);
    EXPECT_EQ(shareExpiry(clock, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());

    EXPECT_EQ(userFolderName("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(userFolder("/data", "abc"), "/data/900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(shareDir("/data"), "/data/share");
}

}  // namespace
}  // namespace orv::index
