/*
 * Turns file names from requests and from stored entries into paths, and refuses those that would
 * leave the folder they belong to. Request names are joined to a folder after a plain-name test,
 * while stored names are made canonical and compared with the canonical storage root and folder.
 * That comparison works on text, so both sides must have gone through canonicalText first. A
 * refusal is an empty optional, and no state is kept between calls.
 */
#include "index/storedname.h"

#include <filesystem>
#include <system_error>

#include "index/model.h"

namespace orv::index {
namespace {

namespace fs = std::filesystem;

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The path with the links of its existing parts followed and the rest normalised; none when
// a part cannot be examined.
std::optional<std::string> canonicalText(const std::string& path) {
    // An embedded NUL would end the path early in the system calls, so the text checked and the
    // file opened could differ.
    if (path.empty() || holdsNul(path)) return std::nullopt;
    std::error_code ec;
    // weakly_canonical accepts a path whose tail does not exist, so a missing file still gets a
    // result. File-system errors arrive in ec instead of as exceptions.
    const fs::path c = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    return c.lexically_normal().generic_string();
}

// Both texts canonical. Strictly inside: the base itself is no file within it.
bool canonicalInside(const std::string& path, std::string base) {
    while (base.size() > 1 && base.back() == kPathSeparator) base.pop_back();
    // The root needs its own test, because the general one below would look for a second separator
    // right after it.
    if (base == "/") return path.size() > 1 && path.front() == kPathSeparator;
    // The character after the prefix counts too: with base "/data/ann", the path "/data/ann2/x"
    // matches all 9 characters but has "2" at index 9, so it is outside.
    return path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 &&
           path[base.size()] == kPathSeparator;
}

bool holdsParentPart(const fs::path& path) {
    // Compares whole parts, so "/a/../b" is caught while a name such as "a..b" passes.
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

bool isPlainName(std::string_view name) {
    return name.find(kPathSeparator) == std::string_view::npos && name != "." && name != ".." &&
           !holdsNul(name);
}

std::optional<std::string> requestFilePath(const std::string& storageRoot, std::string_view username,
                                           std::string_view name, bool inShareDir) {
    // An empty name passes and gives the folder path with a trailing separator.
    if (!isPlainName(name)) return std::nullopt;
    std::string folder = inShareDir ? shareDir(storageRoot) : userFolder(storageRoot, username);
    folder += kPathSeparator;
    folder += name;
    return folder;
}

bool liesInside(const std::string& path, const std::string& base) {
    const auto p = canonicalText(path);
    const auto b = canonicalText(base);
    return p && b && canonicalInside(*p, *b);
}

std::optional<std::string> resolveStoredName(std::string_view storedName, std::string_view owner,
                                             bool inShareDir, const std::string& storageRoot) {
    if (storedName.empty() || holdsNul(storedName) || storageRoot.empty()) return std::nullopt;
    const auto root = canonicalText(storageRoot);
    if (!root) return std::nullopt;

    std::string candidate;
    std::optional<std::string> folder;  // where a bare name, or any share-directory name, must stay
    const bool bare = storedName.find(kPathSeparator) == std::string_view::npos;
    if (bare) {
        if (storedName == "." || storedName == "..") return std::nullopt;
        if (!inShareDir && owner.empty()) return std::nullopt;
        std::string dir = inShareDir ? shareDir(storageRoot) : userFolder(storageRoot, owner);
        folder = canonicalText(dir);
        if (!folder) return std::nullopt;
        candidate = dir + kPathSeparator + std::string(storedName);
    } else {
        const fs::path p{std::string(storedName)};
        // The ".." test must run on the stored text, since canonicalText resolves such parts and
        // leaves none to find.
        if (!p.is_absolute() || holdsParentPart(p)) return std::nullopt;
        // Every writer stores full paths inside the owner's user folder, so one that points
        // elsewhere (an app-chosen thumbnail name, say) never reaches another user's files.
        if (!inShareDir && owner.empty()) return std::nullopt;
        folder = canonicalText(inShareDir ? shareDir(storageRoot) : userFolder(storageRoot, owner));
        if (!folder) return std::nullopt;
        candidate = std::string(storedName);
    }

    const auto resolved = canonicalText(candidate);
    if (!resolved || !canonicalInside(*resolved, *root)) return std::nullopt;
    // The root test alone is too wide: with root "/data" and folder "/data/ann", a name that links
    // to "/data/bob/y" is inside the root but is refused here.
    if (folder && !canonicalInside(*resolved, *folder)) return std::nullopt;
    return resolved;
}

std::optional<std::string> resolveEntryFile(const store::RowMap& row, const std::string& column,
                                            const std::string& storageRoot) {
    return resolveStoredName(rowText(row, column), rowText(row, "owner"), storedInShareDir(row),
                             storageRoot);
}

}  // namespace orv::index
