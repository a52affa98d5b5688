#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ownfolder.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

class OwnFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent_ = fs::temp_directory_path() / ("orv_ownfolder_" + std::to_string(::getpid()));
        fs::remove_all(parent_);
        fs::create_directories(parent_);
        group_ = parent_ / ("spill-" + std::to_string(::getuid()));
    }
    void TearDown() override { fs::remove_all(parent_); }

    std::unique_ptr<OwnFolder> make() {
        auto made = OwnFolder::make(parent_.string(), "spill");
        EXPECT_TRUE(made.ok()) << made.status().message();
        return std::move(made).value();
    }
    static void put(const fs::path& file) { std::ofstream(file) << "spilled bytes"; }

    fs::path parent_;
    fs::path group_;
};

TEST_F(OwnFolderTest, AFolderOfAGoneOwnerGoesAndALiveOnesStays) {
    auto live = make();
    ASSERT_EQ(fs::path(live->path()).parent_path(), group_);
    EXPECT_EQ(fs::status(group_).permissions() & fs::perms::all, fs::perms::owner_all);
    put(fs::path(live->path()) / "orv-upload-live");

    // A process that made its folder, spilled and was killed outright.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto made = OwnFolder::make(parent_.string(), "spill");
        if (made.ok()) put(fs::path(made.value()->path()) / "orv-upload-killed");
        ::_exit(made.ok() ? 0 : 1);  // no destructor runs, as after kill -9
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(group_)) folders += entry.is_directory();
    ASSERT_EQ(folders, 2u);

    // What else may lie there: a folder without its owner's lock file, and a stray file.
    fs::create_directory(group_ / "orphan");
    put(group_ / "orphan" / "orv-upload-x");
    put(group_ / "stray");

    auto next = make();
    EXPECT_EQ(next->removedStale(), 3u);
    EXPECT_TRUE(fs::exists(fs::path(live->path()) / "orv-upload-live")) << "a live owner's files stay";
    folders = 0;
    for (const auto& entry : fs::directory_iterator(group_)) folders += entry.is_directory();
    EXPECT_EQ(folders, 2u) << "the live one and the new one";
    EXPECT_FALSE(fs::exists(group_ / "stray"));

    const std::string path = next->path();
    put(fs::path(path) / "orv-upload-mine");
    next.reset();
    EXPECT_FALSE(fs::exists(path)) << "the folder goes with its owner, content and all";
    EXPECT_TRUE(fs::exists(live->path()));
}

TEST_F(OwnFolderTest, AGroupFolderThatIsNoPlainFolderOfOurOwnIsRefused) {
    fs::create_directories(parent_ / "elsewhere");
    fs::create_directory_symlink(parent_ / "elsewhere", group_);
    auto made = OwnFolder::make(parent_.string(), "spill");
    EXPECT_FALSE(made.ok());
    EXPECT_TRUE(fs::is_empty(parent_ / "elsewhere"));
}

}  // namespace
}  // namespace orv::platform
