/*
 * Checks originAllowed, which compares the host and port inside an origin URL with the request's
 * host value.
 */
#include "web/websocket.h"

#include <gtest/gtest.h>

namespace orv::web {
namespace {

TEST(OriginRule, SameHostAndPortWithoutRegardToCase) {
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"", "box:4430", true},
        {"https://box:4430", "box:4430", true},
        {"https://BOX:4430/path?q", "box:4430", true},
        {"https://user@box:4430", "box:4430", true},
        {"https://box", "box:4430", false},
        {"https://evil.example:4430", "box:4430", false},
        {"null", "box:4430", false},
        {"box:4430", "box:4430", false},
    };
    for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host), c.allowed) << c.origin;
}

}  // namespace
}  // namespace orv::web
