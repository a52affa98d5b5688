/*
 * Pins down how JSON is written and read, and how doubles become whole numbers. The two directions
 * meet in the number rules: parsing turns each number into a double, and writing prints a whole
 * double without a fraction, so 12 survives a round trip while 18446744073709551615 returns as
 * 18446744073709552000. Bad input is reported by value, as an empty text from toJsonText or an
 * empty object from parseJsonObject, and not by an exception. The nested helper builds the deep
 * texts that probe the depth limit.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv {
namespace {

using nlohmann::json;

// Keys are escaped like values, and "<k>" comes first because '<' sorts before the letters.
TEST(ToJsonText, SortedCompactWithHtmlEscapes) {
    json v = {{"errMessage", "a<b>&c"},
              {"data", nullptr},
              {"errCode", "0"},
              {"<k>", json::array({1, true, "x"})}};
    EXPECT_EQ(
        toJsonText(v),
        R"({"\u003ck\u003e":[1,true,"x"],"data":null,"errCode":"0","errMessage":"a\u003cb\u003e\u0026c"})");
}

TEST(ToJsonText, ControlCharactersAndUnicode) {
    EXPECT_EQ(toJsonText(json("q\"\\\n\t\x01")), R"("q\"\\\n\t\u0001")");
    EXPECT_EQ(toJsonText(json("\xc3\xa9")), "\"\xc3\xa9\"");    // UTF-8 kept as is
    EXPECT_EQ(toJsonText(json("a\xff")), "\"a\xef\xbf\xbd\"");  // invalid byte replaced
}

// Doubles print the shortest digits that read back to the same value. Plain notation covers
// magnitudes from 1e-6 up to, but not including, 1e21; outside that an exponent is used, without
// zero padding, as in "1e-7". Negative zero keeps its sign. Values held as integers skip the
// detour through double, so the largest unsigned one keeps all its digits.
TEST(ToJsonText, Numbers) {
    const struct {
        json value;
        const char* text;
    } cases[] = {
        {json(12.0), "12"},
        {json(-3.0), "-3"},
        {json(0.0), "0"},
        {json(-0.0), "-0"},
        {json(0.1), "0.1"},
        {json(1.5), "1.5"},
        {json(1.0 / 3.0), "0.3333333333333333"},
        {json(1e20), "100000000000000000000"},
        {json(1e21), "1e+21"},
        {json(1.5e300), "1.5e+300"},
        {json(0.000001), "0.000001"},
        {json(1e-7), "1e-7"},
        {json(-2.5e-10), "-2.5e-10"},
        {json(1e-100), "1e-100"},
        {json(1234567.0), "1234567"},
        {json(123.456), "123.456"},
        {json(0.00012), "0.00012"},
        {json(18446744073709551616.0), "18446744073709552000"},
        {json(999999999999999900000.0), "999999999999999900000"},
        {json(1.7976931348623157e308), "1.7976931348623157e+308"},
        {json(5e-324), "5e-324"},
        {json(std::int64_t{-42}), "-42"},
        {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toJsonText(c.value), c.text) << c.text;
}

// One such value at any depth empties the whole text; it is not written as null, which is what the
// library's own dump does.
TEST(ToJsonText, NonFiniteCannotBeEncoded) {
    EXPECT_EQ(toJsonText(json{{"a", std::numeric_limits<double>::quiet_NaN()}}), "");
    EXPECT_EQ(toJsonText(json::array({1, std::numeric_limits<double>::infinity()})), "");
}

TEST(ParseJsonObject, NumbersBecomeFloating) {
    const json v = parseJsonObject(R"({"n":12,"u":18446744073709551615,"f":1.5,"l":[1,{"x":2}]})");
    EXPECT_TRUE(v["n"].is_number_float());
    EXPECT_EQ(v["n"].get<double>(), 12.0);
    EXPECT_TRUE(v["u"].is_number_float());
    EXPECT_TRUE(v["l"][0].is_number_float());
    EXPECT_TRUE(v["l"][1]["x"].is_number_float());
    EXPECT_EQ(toJsonText(v), R"({"f":1.5,"l":[1,{"x":2}],"n":12,"u":18446744073709552000})");
}

// Covers valid JSON of another kind, broken syntax, text after the closing brace and 1e400, which
// is too large for a double. The result is still an object, so callers can look up members without
// checking its type first.
TEST(ParseJsonObject, AnythingButAnObjectGivesAnEmptyObject) {
    const char* texts[] = {"",  "null",        "[1,2]",         "\"text\"", "12",
                           "{", "{\"a\":1} x", "{\"a\":1e400}", "{'a':1}"};
    for (const char* t : texts) {
        const json v = parseJsonObject(t);
        EXPECT_TRUE(v.is_object()) << t;
        EXPECT_TRUE(v.empty()) << t;
    }
}

TEST(ParseJsonObject, KeepsOtherKinds) {
    const json v = parseJsonObject(R"( {"s":"x","b":false,"z":null,"o":{}} )");
    EXPECT_EQ(v["s"], "x");
    EXPECT_EQ(v["b"], false);
    EXPECT_TRUE(v["z"].is_null());
    EXPECT_TRUE(v["o"].is_object());
}

// {"a": then `levels - 1` arrays of arrays or objects, with `tail` innermost; closed only
// when asked, so an unfinished text can be made as well.
std::string nested(std::size_t levels, bool objects, bool closed = true, const std::string& tail = "1") {
    std::string open = objects ? R"({"k":)" : "[";
    std::string close = objects ? "}" : "]";
    std::string text = R"({"a":)";
    // Counting starts at 1 because the outer object is the first level: three levels of arrays
    // give {"a":[[1]]}, and one level gives {"a":1}.
    for (std::size_t i = 1; i < levels; ++i) text += open;
    text += tail;
    if (closed) {
        for (std::size_t i = 1; i < levels; ++i) text += close;
        text += "}";
    }
    return text;
}

TEST(ParseJsonObject, NestingUpToTheLimitOnly) {
    const struct {
        std::size_t levels;
        bool objects;
        bool closed;
        bool kept;
    } cases[] = {
        {kMaxJsonDepth, false, true, true},
        {kMaxJsonDepth, true, true, true},
        {kMaxJsonDepth + 1, false, true, false},
        {kMaxJsonDepth + 1, true, true, false},
        {105000, false, true, false},   // a form's "fileinfo" of 210 KB
        {200000, false, true, false},   // a relay frame's payload
        {200000, true, true, false},    // a cloud reply
        {1000000, false, false, false}, // never closed
    };
    for (const auto& c : cases) {
        // A text one level too deep is refused as a whole and not cut off at the limit, so the key
        // "a" is missing from the result.
        const json v = parseJsonObject(nested(c.levels, c.objects, c.closed));
        EXPECT_TRUE(v.is_object()) << c.levels;
        EXPECT_EQ(v.contains("a"), c.kept) << c.levels << (c.objects ? " objects" : " arrays");
    }
    // The innermost number of the deepest kept text is a floating one, like every other.
    const json deepest = parseJsonObject(nested(kMaxJsonDepth, false));
    const json* inner = &deepest["a"];
    // The value of "a" is already level 2, so the walk begins there and ends on the innermost
    // array, whose first element is the number.
    for (std::size_t i = 2; i < kMaxJsonDepth; ++i) inner = &(*inner)[0];
    ASSERT_TRUE(inner->is_array());
    EXPECT_TRUE((*inner)[0].is_number_float());
    EXPECT_EQ(toJsonText(deepest), nested(kMaxJsonDepth, false));
}

TEST(ParseJsonObject, MembersInOrderAndRepeatedKeysKeepTheLast) {
    const json v = parseJsonObject(R"({"b":[1,[2,3],{"c":4}],"a":1,"a":{"d":[]},"e":"\u00e9"})");
    EXPECT_EQ(toJsonText(v), "{\"a\":{\"d\":[]},\"b\":[1,[2,3],{\"c\":4}],\"e\":\"\xc3\xa9\"}");
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Truncation drops the fraction towards zero, so -2.9 gives -2. Rounding sends ties to the even
// neighbour: 2.5 gives 2 but 3.5 gives 4. Values beyond the range stop at its ends, which needs
// handling of its own because casting such a double to an integer is undefined in C++.
TEST(WholeNumbers, TruncateAndRoundHalfEvenWithinRange) {
    struct Case {
        double in;
        std::int64_t trunc, round;
    };
    const Case cases[] = {
        {2.9, 2, 3},   {2.5, 2, 2},   {3.5, 3, 4},   {-2.5, -2, -2}, {-2.9, -2, -3},
        {-0.0, 0, 0},  {57, 57, 57},  {1e300, INT64_MAX, INT64_MAX},
        {-1e300, INT64_MIN, INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncateToInt64(c.in), c.trunc) << c.in;
        EXPECT_EQ(roundHalfEvenToInt64(c.in), c.round) << c.in;
    }
}

}  // namespace
}  // namespace orv
