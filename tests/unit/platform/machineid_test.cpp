/*
 * Checks, on systems other than Apple's, that MachineIdReader takes the first file that holds an
 * id, trims it, and notices changes between calls although it keeps what it read. The files live
 * in a directory of the test's own, and one test compares the default reader with
 * systemMachineId().
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace orv::platform {
namespace {

#if !defined(__APPLE__)

namespace fs = std::filesystem;

class MachineIdReaderTest : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart; leftovers under the same name are cleared first.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orv_machineid_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Rewrites the file in place, keeping its inode. The temporary stream is closed at the end of
    // the statement, so the next read sees the full text.
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    fs::path dir_;
};

TEST_F(MachineIdReaderTest, EveryChangeOfTheFilesIsSeenAtTheNextCall) {
    const fs::path first = dir_ / "machine-id", second = dir_ / "dbus-machine-id";
    const MachineIdReader read({first.string(), second.string()});
    const MachineIdReader copy = read;  // shares what the first one keeps

    EXPECT_EQ(read(), "") << "neither file exists";
    put(second, "  second-id\n");
    EXPECT_EQ(read(), "second-id") << "the first is missing: the second, trimmed";
    put(first, "first-id\n");
    EXPECT_EQ(read(), "first-id") << "the first file wins once it exists";
    EXPECT_EQ(copy(), "first-id");
    EXPECT_EQ(read(), "first-id") << "asked again, unchanged";

    put(first, "longer-first-id\n");  // rewritten in place, another size
    EXPECT_EQ(read(), "longer-first-id");
    // Replaced by a file of the same size: another inode.
    put(dir_ / "next", "other1-first-id\n");
    // Both texts are 16 bytes long, so size alone would not reveal this change.
    fs::rename(dir_ / "next", first);
    EXPECT_EQ(read(), "other1-first-id");
    EXPECT_EQ(copy(), "other1-first-id");

    put(first, " \n");  // nothing but blanks: the second file serves
    EXPECT_EQ(read(), "second-id");
    fs::remove(first);
    fs::remove(second);
    EXPECT_EQ(read(), "") << "both gone";
}

TEST_F(MachineIdReaderTest, SystemFilesGiveWhatTheOneShotReadGives) {
    EXPECT_EQ(MachineIdReader()(), systemMachineId());
}

#endif

}  // namespace
}  // namespace orv::platform
