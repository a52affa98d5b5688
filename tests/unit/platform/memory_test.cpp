#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orv::platform {
namespace {

// Only where glibc's allocator serves the test (AddressSanitizer brings its own).
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(FreedMemoryReturner, GivesBackWhatABurstFreedOnceItIsEnough) {
    constexpr std::size_t kBlock = 4096, kBlocks = 16384;  // 64 MiB in blocks below any mapping threshold
    FreedMemoryReturner returner(32 << 20, std::nullopt);
    EXPECT_FALSE(returner.check());

    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
    }
    // A block still in use above the freed ones keeps the allocator from shrinking by itself.
    auto pin = std::make_unique<char[]>(kBlock);
    std::memset(pin.get(), 1, kBlock);
    blocks.resize(kBlocks / 4);  // 48 MiB freed
    const std::size_t held = residentBytes();
    EXPECT_TRUE(returner.check());
    EXPECT_LT(residentBytes() + (32 << 20), held);
    EXPECT_FALSE(returner.check());  // nothing freed since

    blocks.resize(kBlocks / 8);  // 8 MiB more: below the amount
    EXPECT_FALSE(returner.check());
}
#endif

TEST(FreedMemoryReturner, ItsThreadEndsWithIt) {
    FreedMemoryReturner returner(32 << 20, std::chrono::milliseconds(1));
    ::usleep(20000);
}

}  // namespace
}  // namespace orv::platform
