// Parent paths and stored names: the first line is a parent path or stored name, the second
// the owner, the third a secret level, then a byte for the share directory. Splitting and joining give the text back, and no
// stored name resolves outside the owner's folder or the share directory, links included.

#include <filesystem>

#include "fuzz_support.h"
#include "index/model.h"
#include "index/storedname.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    namespace fs = std::filesystem;
    fuzz::Input in(data, size);
    const std::string_view path = in.line();
    const std::string owner(in.line());
    const std::string_view level = in.line();
    const bool inShareDir = in.byte() % 2;

    const auto parts = index::splitPath(path);
    fuzz::check(!parts.empty(), "a path has at least one part");
    fuzz::check(index::joinPath(parts, parts.size()) == path, "joining the parts gives the path back");
    (void)index::isShareSpaceParent(path);
    (void)index::folderPath(path, owner);
    const std::int64_t lv = index::parseLevel(level);
    fuzz::check(lv == 0 || level.find_first_not_of("+-0123456789") == std::string_view::npos,
                "a level is read from digits and a sign only");

    fuzz::TempDir dir("parentpath");
    const std::string root = fs::canonical(dir.path()).string();
    const std::string userDir = index::userFolder(root, "alice");
    fs::create_directories(userDir);
    fs::create_directories(index::shareDir(root));
    std::error_code ec;
    fs::create_directory_symlink("/etc", fs::path(userDir) / "out", ec);
    fs::create_directory_symlink(root, fs::path(userDir) / "up", ec);

    // A leading "@" stands for alice's folder, so that full stored paths can reach inside.
    const std::string stored = !path.empty() && path.front() == '@' ? userDir + std::string(path.substr(1)) : std::string(path);
    for (const std::string& who : {owner, std::string("alice")}) {
        const auto got = index::resolveStoredName(stored, who, inShareDir, root);
        if (!got) continue;
        const std::string home = inShareDir ? index::shareDir(root) : index::userFolder(root, who);
        fuzz::check(startsWith(*got, home + "/") && got->size() > home.size() + 1,
                    "a stored name resolves strictly inside its folder");
        fuzz::check(got->find("/../") == std::string::npos, "a resolved path holds no parent step");
    }
    if (const auto req = index::requestFilePath(root, owner, path, inShareDir)) {
        fuzz::check(index::isPlainName(path), "only plain names become request paths");
    }
    return 0;
}
