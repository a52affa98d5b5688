/*
 * Pins how request targets are decoded, first with unescape and parseQuery on plain strings, then
 * through a FakeContext built from a method and a target. The table tests print the input on
 * failure, which identifies the broken row. The last test covers header storage, where names match
 * without regard to case.
 */
#include <gtest/gtest.h>

#include "web/testing.h"
#include "web/url.h"

namespace orv::web {
namespace {

TEST(UrlTest, UnescapeTable) {
    struct Case {
        std::string in;
        bool plus;
        std::optional<std::string> out;
    };
    // A percent sign needs two hex digits after it, or the whole result is nullopt rather than a
    // partial string. "%00x" needs the explicit length 2, since a plain literal would end at the
    // NUL.
    const Case cases[] = {
        {"abc", true, "abc"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%41%62%2f%2F", true, "Ab//"},
        {"%e4%b8%ad", true, "\xe4\xb8\xad"},
        {"%00x", true, std::string("\0x", 2)},
        {"%", true, std::nullopt},
        {"%4", true, std::nullopt},
        {"ab%", true, std::nullopt},
        {"%zz", true, std::nullopt},
        {"%4g", true, std::nullopt},
        {"", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape(c.in, c.plus), c.out) << c.in;
}

TEST(UrlTest, ParseQueryTable) {
    struct Case {
        std::string in;
        QueryValues out;
        bool complete;
    };
    // Splitting comes before decoding, so "x%3D1%26y" stays one value, "x=1&y". A false result
    // still delivers the good pairs: "a=1;b=2&c=3" loses the piece with the semicolon but keeps c.
    const Case cases[] = {
        {"", {}, true},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, true},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}, true},
        {"a&b=", {{"a", ""}, {"b", ""}}, true},
        {"&&a=1&", {{"a", "1"}}, true},
        {"k=x%3D1%26y&s=a+b", {{"k", "x=1&y"}, {"s", "a b"}}, true},
        {"n%20m=v", {{"n m", "v"}}, true},
        {"a==b", {{"a", "=b"}}, true},
        {"bad=%zz&ok=1", {{"ok", "1"}}, false},
        {"a=1;b=2&c=3", {{"c", "3"}}, false},
    };
    for (const auto& c : cases) {
        QueryValues got;
        EXPECT_EQ(parseQuery(c.in, got), c.complete) << c.in;
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(UrlTest, ContextQueryAndPath) {
    FakeContext c("GET", "/some%20dir/f?name=%E4%B8%AD+x&empty=&dup=1&dup=2");
    EXPECT_EQ(c.path(), "/some dir/f");
    EXPECT_EQ(c.target(), "/some%20dir/f?name=%E4%B8%AD+x&empty=&dup=1&dup=2");
    EXPECT_EQ(c.query("name"), "\xe4\xb8\xad x");
    EXPECT_TRUE(c.hasQuery("empty"));
    EXPECT_EQ(c.query("empty"), "");
    EXPECT_FALSE(c.hasQuery("missing"));
    EXPECT_EQ(c.query("dup"), "1");
}

TEST(UrlTest, HeadersAreCaseInsensitiveAndKeepEveryValue) {
    FakeContext c("GET", "/");
    c.setHeader("Host", "box:4430").setHeader("Authuser", "bob").setHeader("X-A", "1").setHeader("x-a", "2");
    EXPECT_EQ(c.host(), "box:4430");
    // The host is kept apart from the other headers, so this lookup fails although host() has the
    // value.
    EXPECT_FALSE(c.requestHeaders().has("host"));
    EXPECT_EQ(c.header("AUTHUSER"), "bob");
    EXPECT_EQ(c.requestHeaders().values("X-a"), (std::vector<std::string>{"1", "2"}));
    Headers h;
    h.add("A", "1");
    h.add("a", "2");
    h.set("A", "3");
    EXPECT_EQ(h.values("a"), (std::vector<std::string>{"3"}));
    h.erase("A");
    EXPECT_TRUE(h.all().empty());
}

}  // namespace
}  // namespace orv::web
