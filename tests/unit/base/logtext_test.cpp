#include "base/logtext.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(LogText, CutsAtTheBoundWithTheCountAndReplacesControls) {
    const std::string big(16u << 20, '7');
    const struct {
        const char* name;
        std::string in;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"short text unchanged", "8001", 256, "8001"},
        {"exactly the bound", std::string(256, 'a'), 256, std::string(256, 'a')},
        {"16 MiB", big, 256, std::string(256, '7') + " ...(16776960 bytes cut)"},
        {"line breaks and escapes", "80\r\n2027/01/01 00:00:00 forged\x1b[2J\t\x7f", 256,
         "80??2027/01/01 00:00:00 forged?[2J??"},
        {"C1 and line separator", "a\xC2\x85" "b\xE2\x80\xA8" "c", 256, "a?b?c"},
        {"UTF-8 kept, never split", "\xE8\xAE\xBE\xE5\xA4\x87", 4, "\xE8\xAE\xBE ...(3 bytes cut)"},
        {"bytes that are no UTF-8", "\xFF\xC0\xAF\xED\xA0\x80ok", 256, "??????ok"},
        {"truncated sequence at the end", "ab\xE8\xAE", 256, "ab??"},
        {"empty", "", 256, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logText(c.in, c.max), c.want);
    }
}

}  // namespace
}  // namespace orv
