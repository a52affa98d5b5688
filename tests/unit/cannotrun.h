#pragma once
// A test that cannot run on this machine (a tool or a kind of network missing) skips, except
// under CI (CI=true), where every test runs: there it fails, so that a machine without what a
// test needs cannot pass unseen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orv::testenv {

inline bool underCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace orv::testenv

// Used as GTEST_SKIP(), the reason streamed after it: ends the test, skipped or failed.
#define ORV_CANNOT_RUN_HERE()                                                                  \
    return GTEST_MESSAGE_(::orv::testenv::underCI() ? "under CI every test runs; missing: " : "", \
                          ::orv::testenv::underCI() ? ::testing::TestPartResult::kFatalFailure    \
                                                    : ::testing::TestPartResult::kSkip)
