/*
 * Checks how a file name stored in a row or sent in a request becomes a path on disk, and that
 * names leading outside the permitted folder are refused with an empty optional. A real directory
 * tree with symbolic links is built for each test, because the answers depend on where links lead
 * and not only on the text. The lower helpers are tested directly, and resolveEntryFile is tested
 * for picking the folder from a row's columns.
 */
#include "index/storedname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "index/model.h"

namespace orv::index {
namespace {

namespace fs = std::filesystem;

// Builds a storage root with ann's folder and the share directory, next to an "outside" folder
// that two links in ann's folder point to. No folder is made for bob.
class StoredNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's files.
        base_ = fs::temp_directory_path() /
                ("orv_index_names_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        // The root doesn't exist yet, which weakly_canonical allows. Resolving it matters where
        // the temp directory is itself reached through a link, since the expected paths are
        // compared as resolved text.
        root_ = fs::weakly_canonical(base_ / "root").string();
        outside_ = (base_ / "outside").string();
        ann_ = userFolder(root_, "ann");
        fs::create_directories(ann_);
        fs::create_directories(shareDir(root_));
        fs::create_directories(outside_);
        touch(ann_ + "/a.mb");
        touch(outside_ + "/secret.txt");
        fs::create_directory_symlink(outside_, ann_ + "/out");
        fs::create_symlink(outside_ + "/secret.txt", ann_ + "/link.mb");
    }
    // remove_all deletes the links themselves and doesn't follow them.
    void TearDown() override { fs::remove_all(base_); }
    static void touch(const std::string& path) { std::ofstream(path) << "x"; }

    fs::path base_;
    std::string root_, outside_, ann_;
};

// A bare name is placed in a folder chosen by owner and flag, while a full path must already lie
// in that folder. A path with ".." is refused even when it leads back to ann's own folder, but
// doubled slashes and "/./" are just tidied. The target need not exist, as "new.mb" for bob shows.
TEST_F(StoredNameTest, ResolvesOrRefuses) {
    const std::string share = shareDir(root_);
    const std::string bob = userFolder(root_, "bob");
    struct Case {
        std::string name;
        std::string owner;
        bool inShareDir;
        // Empty means refused.
        std::optional<std::string> path;
    } cases[] = {
        // Bare names: the owner's folder, or the share directory; missing files resolve too.
        {"a.mb", "ann", false, ann_ + "/a.mb"},
        {"new.mb", "bob", false, bob + "/new.mb"},
        {"a.mb", "ann", true, share + "/a.mb"},
        {"folder.png", "ann", false, ann_ + "/folder.png"},
        {"", "ann", false, std::nullopt},
        {".", "ann", false, std::nullopt},
        {"..", "ann", false, std::nullopt},
        {"..", "ann", true, std::nullopt},
        {"a.mb", "", false, std::nullopt},
        {std::string("a.mb\0x", 6), "ann", false, std::nullopt},
        // A link inside the user folder that leads out of the storage root.
        {"link.mb", "ann", false, std::nullopt},
        // Full paths: inside the owner's user folder only, never another user's.
        {ann_ + "/a.mb", "ann", false, ann_ + "/a.mb"},
        {ann_ + "/a.mb", "bob", false, std::nullopt},
        {ann_ + "/a.mb", "", false, std::nullopt},
        {ann_ + "//a.mb", "ann", false, ann_ + "/a.mb"},
        {ann_ + "/./a.mb", "ann", false, ann_ + "/a.mb"},
        {root_, "ann", false, std::nullopt},
        {root_ + "/", "ann", false, std::nullopt},
        {outside_ + "/secret.txt", "ann", false, std::nullopt},
        {"/etc/passwd", "ann", false, std::nullopt},
        {ann_ + "/../../outside/secret.txt", "ann", false, std::nullopt},
        {ann_ + "/../" + userFolderName("ann") + "/a.mb", "ann", false, std::nullopt},
        {ann_ + "/out/secret.txt", "ann", false, std::nullopt},
        {ann_ + "/link.mb", "ann", false, std::nullopt},
        {ann_ + "/out/missing/../../x", "ann", false, std::nullopt},
        {root_ + "x/a.mb", "ann", false, std::nullopt},  // a sibling whose name begins like the root
        {"relative/a.mb", "ann", false, std::nullopt},
        // Share-directory rows keep full paths to the share directory.
        {share + "/s.mb", "", true, share + "/s.mb"},
        {ann_ + "/a.mb", "ann", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveStoredName(c.name, c.owner, c.inShareDir, root_), c.path)
            << "name " << c.name << " owner " << c.owner << " share " << c.inShareDir;
    }
}

// Both the root and the stored path are resolved before they are compared, so either may go
// through the link and the result still names the real folder. An empty root refuses even a good
// name.
TEST_F(StoredNameTest, RootGivenThroughALinkOrWithTrailingSlash) {
    const std::string linked = (base_ / "rootlink").string();
    fs::create_directory_symlink(root_, linked);
    EXPECT_EQ(resolveStoredName("a.mb", "ann", false, linked), ann_ + "/a.mb");
    EXPECT_EQ(resolveStoredName(ann_ + "/a.mb", "ann", false, linked), ann_ + "/a.mb");
    EXPECT_EQ(resolveStoredName(linked + "/" + userFolderName("ann") + "/a.mb", "ann", false, root_ + "/"),
              ann_ + "/a.mb");
    EXPECT_EQ(resolveStoredName("a.mb", "ann", false, ""), std::nullopt);
}

TEST_F(StoredNameTest, EntryRowsPickFolderBySourceAndSharecount) {
    const store::RowMap own{{"fname", "a.mb"}, {"owner", "ann"}, {"source", "ann"}};
    // A positive sharecount marks a copy that uses the original's file, so it is looked up in the
    // owner's folder. With 0 the file lies in the share directory itself.
    const store::RowMap copy{{"fname", "a.mb"}, {"owner", "ann"}, {"source", "share"}, {"sharecount", "7"}};
    const store::RowMap direct{{"fname", "a.mb"}, {"owner", "ann"}, {"source", "share"}, {"sharecount", "0"}};
    const store::RowMap folder{{"fname", ""}, {"avatar", "folder.png"}, {"owner", "ann"}, {"source", "ann"}};
    EXPECT_EQ(resolveEntryFile(own, "fname", root_), ann_ + "/a.mb");
    EXPECT_EQ(resolveEntryFile(copy, "fname", root_), ann_ + "/a.mb");
    EXPECT_EQ(resolveEntryFile(direct, "fname", root_), shareDir(root_) + "/a.mb");
    // The row has an avatar, but only the requested column counts, and an empty name is refused.
    EXPECT_EQ(resolveEntryFile(folder, "fname", root_), std::nullopt);
    EXPECT_EQ(resolveEntryFile(own, "avatar", root_), std::nullopt);  // NULL column
}

// Only the exact names "." and ".." are special, so "..." and "..a" pass. The empty name counts as
// plain here although resolveStoredName refuses it, so a caller must handle it separately. The
// length given with "a\0b" keeps the zero byte in the string.
TEST_F(StoredNameTest, PlainNamesAndRequestPaths) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"a.mb", true}, {"", true}, {"..a", true}, {"...", true}, {"a b", true},
        {".", false}, {"..", false}, {"a/b", false}, {"/", false}, {"../a", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPlainName(c.name), c.plain) << c.name;

    // Nothing needs to exist under "/data": the path is built from the root, the user's folder
    // name and the plain name.
    EXPECT_EQ(requestFilePath("/data", "abc", "x.tb", false), "/data/900150983cd24fb0d6963f7d28e17f72/x.tb");
    EXPECT_EQ(requestFilePath("/data", "abc", "x.tb", true), "/data/share/x.tb");
    EXPECT_EQ(requestFilePath("/data", "abc", "../x", false), std::nullopt);
}

// A folder doesn't lie inside itself, a missing file is judged by where it would be, and a path
// through a link by where the link leads.
TEST_F(StoredNameTest, LiesInside) {
    EXPECT_TRUE(liesInside(ann_ + "/a.mb", root_));
    EXPECT_TRUE(liesInside(ann_ + "/missing.mb", root_));
    EXPECT_FALSE(liesInside(root_, root_));
    EXPECT_FALSE(liesInside(ann_ + "/out/secret.txt", root_));
    EXPECT_FALSE(liesInside(ann_ + "/a.mb", shareDir(root_)));
}

}  // namespace
}  // namespace orv::index
