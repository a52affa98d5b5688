#include "index/sharing.h"

#include "base/replycodes.h"
#include "base/timetext.h"
#include "index/model.h"

namespace orv::index {
namespace {

using store::ColumnMap;
using store::Value;

constexpr const char* kOwnedById = "id = ? AND (source = ? OR source = ?)";

// The entry to share: the caller's or one of the share space, but never a share copy. A copy's
// sharecount is its link to the entry it stands for; sharing it would count the new copy on
// that link and re-point it. A copy is answered like an entry that does not exist.
std::optional<store::RowMap> shareableEntry(store::Database& db, std::int64_t id, const std::string& username) {
    auto entry = db.queryDBSingle(kFileTable,
                                  {"id", "ftype", "title", "fname", "fsize", "fkey", "fiv", "avatar", "extname",
                                   "sfver", "source", "sharecount"},
                                  kOwnedById, {id, username, std::string(kShareSource)});
    if (entry && rowText(*entry, "source") == kShareSource && rowInt(*entry, "sharecount") > 0) return std::nullopt;
    return entry;
}

// The entry's value of a copied column; a NULL one stays a null value, which fails the insert.
Value copied(const store::RowMap& row, const std::string& column) {
    const auto it = row.find(column);
    if (it == row.end()) return store::Unsupported{};
    return it->second;
}

// The top share folder named by the third part of a share path: none when the path is too
// short (first) or no such folder exists (second). Gives its allowed users, "" when none.
struct TopFolder {
    bool pathShort = false;
    std::optional<std::string> authusers;
};

TopFolder topShareFolder(store::Database& db, const std::string& parent) {
    const auto parts = splitPath(parent);
    if (parts.size() < 3) return {true, std::nullopt};
    const auto top = db.queryDBSingle(kFileTable, {"id", "authusers"}, "ftype = ? AND title = ? AND parent = ? ORDER BY id",
                                      {std::string(kDirType), parts[2], std::string(kSharePath)});
    if (!top) return {false, std::nullopt};
    return {false, rowText(*top, "authusers")};
}

// Columns every share copy has, whichever way it was made.
ColumnMap copyColumns(const store::RowMap& entry, const Clock& clock, const std::string& parent,
                      std::int64_t expiry) {
    ColumnMap cols;
    for (const char* column : {"ftype", "title", "fsize", "extname", "sfver"}) cols[column] = copied(entry, column);
    cols["creatime"] = timeTextMs(clock.now());
    cols["secret"] = std::int64_t{0};
    cols["source"] = std::string(kShareSource);
    cols["livetime"] = expiry;
    cols["parent"] = parent;
    cols["delflag"] = kLive;
    cols["owner"] = rowText(entry, "source");
    cols["download"] = std::int64_t{0};
    return cols;
}

void countCopy(store::Database& db, std::int64_t sharedId) {
    // One statement, so that concurrent shares of one entry all count.
    (void)db.execDB("UPDATE filebox SET sharecount = COALESCE(sharecount, 0) + 1 WHERE id = ?", {sharedId});
}

nlohmann::json textOrNull(const store::RowMap& row, const std::string& column) {
    const auto it = row.find(column);
    return it == row.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
}

}  // namespace

Reply FileShare(store::Database& db, FolderLock& lock, const Clock& clock, const FileShareRequest& req) {
    const std::int64_t expiry = shareExpiry(clock, parseLevel(req.livetime));
    const auto entry = shareableEntry(db, parseLevel(req.fileid), req.username);
    if (!entry) return {code::kShareNoEntry, msg::kShareNoEntry, std::nullopt};
    const TopFolder top = topShareFolder(db, req.parent);
    if (top.pathShort) return {code::kShareBadPath, msg::kShareBadPath, std::nullopt};
    if (!top.authusers) return {code::kShareNoTopFolder, msg::kShareNoTopFolder, std::nullopt};

    shareFolderChain(db, lock, clock, req.parent, req.username, expiry, *top.authusers);

    const std::int64_t sharedId = rowInt(*entry, "id");
    ColumnMap cols = copyColumns(*entry, clock, req.parent, expiry);
    for (const char* column : {"fname", "fkey", "fiv", "avatar"}) cols[column] = copied(*entry, column);
    cols["sharecount"] = sharedId;
    const auto inserted = db.insertDB(kFileTable, cols);
    if (!inserted.ok()) return {code::kNotFound, inserted.status().message(), std::nullopt};
    if (inserted.value() < 1) return {code::kShareNoId, msg::kShareNoId, std::nullopt};
    countCopy(db, sharedId);
    return {code::kSuccess, msg::kSuccess,
            nlohmann::json{{"lastid", inserted.value()},
                           {"fname", textOrNull(*entry, "fname")},
                           {"avatar", textOrNull(*entry, "avatar")}}};
}

CommandOutcome ShareFile(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& parent,
                         std::int64_t fileid, std::int64_t days, const std::string& username) {
    constexpr const char* kAction = "ShareFile";
    const auto fail = [&](const std::string& code, const std::string& message) {
        return CommandOutcome{0, code, message, kAction, std::nullopt};
    };
    const std::int64_t expiry = shareExpiry(clock, days);
    const auto entry = shareableEntry(db, fileid, username);
    if (!entry) return fail(code::kShareCmdNoEntry, msg::kShareNoEntry);
    const bool folder = rowText(*entry, "ftype") == kDirType;

    ColumnMap cols = copyColumns(*entry, clock, parent, expiry);
    for (const char* column : {"fname", "fkey", "fiv"})
        if (entry->count(column)) cols[column] = entry->at(column);
    std::unique_lock<std::mutex> held;
    if (folder) {
        const TopFolder top = topShareFolder(db, parent);
        if (top.pathShort) return fail(code::kShareBadPath, msg::kShareBadPath);
        if (!top.authusers) return fail(code::kShareNoTopFolder, msg::kShareNoTopFolder);
        // The look-up of the target and the insert of the share folder are one step.
        held = lock.hold();
        if (db.queryDBSingle(kFileTable, {"id"}, "ftype = ? AND title = ? AND parent = ?",
                             {std::string(kDirType), rowText(*entry, "title"), parent}))
            return fail(code::kShareCmdTargetExists, "dstpath is exist");
        cols["avatar"] = std::string(kShareFolderIcon);
        cols["sharecount"] = std::int64_t{0};
        cols["authusers"] = *top.authusers;
    } else {
        cols["avatar"] = copied(*entry, "avatar");
        cols["sharecount"] = rowInt(*entry, "id");
    }

    const auto inserted = db.insertDB(kFileTable, cols);
    if (held.owns_lock()) held.unlock();
    if (!inserted.ok()) return fail(code::kNotFound, inserted.status().message());
    if (inserted.value() < 1) return fail(code::kNotFound, "Share this file failed");
    // A share folder stands for itself; only a file's copy counts on its shared entry.
    if (!folder) countCopy(db, rowInt(*entry, "id"));
    return {inserted.value(), code::kSuccess, withCounts("id=%d file create", {inserted.value()}), kAction,
            std::nullopt};
}

Reply UpdateAuthUsers(store::Database& db, const UpdateAuthUsersRequest& req) {
    const std::string text = req.authusers.empty() ? std::string("none") : req.authusers;
    const auto one = db.updateDB(kFileTable, {{"authusers", text}}, kOwnedById,
                                 {parseLevel(req.fileid), req.username, std::string(kShareSource)});
    if (!one.ok()) return {code::kNotFound, msg::kDatabaseError, std::nullopt};
    if (!req.prepath.empty()) {
        // SQLite's length and substr count characters, not bytes.
        const auto below = db.updateDB(kFileTable, {{"authusers", text}},
                                       "source = ? AND ftype = ? AND substr(parent, 1, length(?)) = ?",
                                       {std::string(kShareSource), std::string(kDirType), req.prepath, req.prepath});
        if (!below.ok()) return {code::kNotFound, msg::kDatabaseError, std::nullopt};
    }
    return {code::kSuccess, msg::kSuccess, std::nullopt};
}

}  // namespace orv::index
