/*
 * Creates the folder rows of the file index: the share root, whole chains of parent folders, and a
 * single folder on request. The chain functions fill a ChainFolders with the owner, icon, level
 * and expiry for their case and leave the walk to makeFolderChain. That walk and CreateDir follow
 * one pattern: look the folder up, restore it if it is in the trash, insert it if it is missing.
 * Both hold the FolderLock from lookup to insert, so callers sharing that lock cannot both miss a
 * folder and add it twice.
 */
#include "index/folders.h"

#include "base/timetext.h"
#include "index/model.h"

namespace orv::index {
namespace {

using store::ColumnMap;
using store::Value;

// The columns every folder entry starts with.
ColumnMap folderColumns(const std::string& title, const std::string& parent, const std::string& avatar,
                        const Clock& clock) {
    // Holds no secret, source or owner: each caller must add them. Callers may also overwrite a
    // default, as makeFolderChain does with livetime and CreateDir with sfver.
    return {
        {"ftype", std::string(kDirType)},
        {"title", title},
        {"fname", std::string()},
        {"fsize", std::int64_t{0}},
        {"fkey", std::string()},
        {"fiv", std::string()},
        {"avatar", avatar},
        {"extname", std::string(kDirExtname)},
        {"creatime", timeText(clock.now())},
        {"livetime", kNoExpiry},
        {"parent", parent},
        {"delflag", kLive},
        {"sfver", std::string(kDefaultSfver)},
    };
}

// Any delflag other than "1" counts as not in the trash: makeFolderChain then passes over the
// folder and CreateDir answers that it exists.
bool inTrash(const store::RowMap& row) { return rowText(row, "delflag") == "1"; }

std::int64_t idOf(const store::RowMap& row) { return rowInt(row, "id"); }

}  // namespace

void createShareDir(store::Database& db, const Clock& clock) {
    // "+id": the order must not steer SQLite to the folder-path index, which would walk the
    // whole root folder, rather than to the one by path and title.
    const auto found = db.queryDBSingle(kFileTable, {"id"}, "title = ? AND parent = ? ORDER BY +id",
                                        {std::string(kShareRootTitle), std::string(kRootPart)});
    // A failed read (printed by the access layer) must not make a second share root.
    if (!found.ok() || found.value()) return;
    // Reached only when the lookup succeeded and found no row, so repeated calls keep the existing
    // share root.
    ColumnMap cols = folderColumns(kShareRootTitle, kRootPart, kShareFolderIcon, clock);
    cols["secret"] = std::int64_t{0};
    cols["source"] = std::string(kShareSource);
    cols["owner"] = std::string(kShareSource);
    (void)db.insertDB(kFileTable, cols);
}

// Makes sure that a row exists for each folder along the path, from the top down. A folder already
// there keeps its owner, level and other columns; the values in folders serve new rows, apart from
// livetime, which a restored folder also takes.
Status makeFolderChain(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& path,
                       const ChainFolders& folders) {
    // The routes refuse such paths first; no caller makes an unbounded chain.
    if (!boundedFolderPath(path)) return Status::Error("folder path too long");
    const auto parts = splitPath(path);
    // Held for the whole walk, not per folder, so another chain under the same lock cannot insert
    // between a lookup here and its insert.
    auto held = lock.hold();
    // Starts at 1 because the first part is the starting point and gets no row. With three parts,
    // the second is looked up under the prefix for i = 1 and the third under the prefix for i = 2.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string prefix = joinPath(parts, i);
        const auto read = db.queryDBSingle(kFileTable, {"id", "delflag"}, kChainFolderWhere,
                                           {std::string(kDirType), parts[i], prefix});
        // A folder that cannot be looked up is not made twice; the chain ends here.
        if (!read.ok()) return read.status();
        if (const auto& found = read.value()) {
            if (inTrash(*found)) {
                (void)db.updateDB(kFileTable, {{"livetime", folders.livetime}, {"delflag", kLive}}, "id = ?",
                                  {idOf(*found)});
            }
            continue;
        }
        ColumnMap cols = folderColumns(parts[i], prefix, folders.avatar, clock);
        cols["secret"] = folders.secret;
        cols["source"] = folders.source;
        cols["owner"] = folders.owner;
        // Replaces the no-expiry default from folderColumns, so shared folders can carry a time
        // limit.
        cols["livetime"] = folders.livetime;
        // An unset option leaves its column out of the insert altogether instead of writing an
        // empty value.
        if (folders.devid) cols["devid"] = *folders.devid;
        if (folders.synced) cols["synced"] = *folders.synced;
        if (folders.authusers) cols["authusers"] = *folders.authusers;
        const auto inserted = db.insertDB(kFileTable, cols);
        // Without stopOnInsertFailure the walk goes on to the next folder, so an Ok status then
        // does not prove that every insert worked.
        if (!inserted.ok() && folders.stopOnInsertFailure) return inserted.status();
    }
    return Status::Ok();
}

// The status of the chain is dropped, so a caller cannot tell from here whether the folders were
// made.
void uploadFolderChain(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& parent,
                       std::int64_t secret, const std::string& username) {
    ChainFolders folders;
    folders.source = username;
    folders.owner = username;
    folders.avatar = kFolderIcon;
    folders.secret = secret;
    folders.livetime = kNoExpiry;
    (void)makeFolderChain(db, lock, clock, parent, folders);
}

// Differs from uploadFolderChain in recording the device and synced mark on new folders, in
// stopping at the first failed insert and in returning the status.
Status checkUploadDir(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& dirpath,
                      std::int64_t secret, const std::string& username, const std::string& devid,
                      std::int64_t synced) {
    ChainFolders folders;
    folders.source = username;
    folders.owner = username;
    folders.avatar = kFolderIcon;
    folders.secret = secret;
    folders.livetime = kNoExpiry;
    folders.devid = devid;
    folders.synced = synced;
    folders.stopOnInsertFailure = true;
    return makeFolderChain(db, lock, clock, dirpath, folders);
}

void shareFolderChain(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& parent,
                      const std::string& username, std::int64_t livetime, const std::string& authusers) {
    ChainFolders folders;
    // The folders belong to the share space, while owner still records the user who shared.
    folders.source = kShareSource;
    folders.owner = username;
    folders.avatar = kShareFolderIcon;
    folders.secret = 0;
    folders.livetime = livetime;
    folders.authusers = authusers;
    (void)makeFolderChain(db, lock, clock, parent, folders);
}

// Makes a single folder and does not create a missing parent. The parent decides the space: under
// the share space, source and icon are the shared ones, otherwise the caller's, and the lookup
// uses that same source.
Reply CreateDir(store::Database& db, FolderLock& lock, const Clock& clock, const CreateDirRequest& req) {
    const std::int64_t level = parseLevel(req.secret);
    const bool shared = isShareSpaceParent(req.parent);
    const std::string source = shared ? std::string(kShareSource) : req.username;
    const std::string icon = shared ? kShareFolderIcon : kFolderIcon;
    // Empty text means no list was given; a restored folder then keeps the authusers it had.
    const std::optional<std::string> authusers =
        req.authusers.empty() ? std::nullopt : std::optional<std::string>(req.authusers);
    const std::string sfver = req.sfver.empty() ? std::string(kDefaultSfver) : req.sfver;

    auto held = lock.hold();
    const auto read = db.queryDBSingle(kFileTable, {"id", "delflag"}, kCreateDirWhere,
                                       {std::string(kDirType), req.dirname, req.parent, source});
    if (!read.ok()) return {code::kNotFound, read.status().message(), std::nullopt};
    if (const auto& found = read.value()) {
        if (!inTrash(*found)) return {code::kExists, msg::kDirExists, std::nullopt};
        // Only these columns change on a restore; the level, sfver and devid of the request are
        // not applied to the existing row.
        ColumnMap restore{{"livetime", kNoExpiry}, {"delflag", kLive}};
        if (authusers) restore["authusers"] = *authusers;
        // Restoring is answered as a success even when the update fails.
        (void)db.updateDB(kFileTable, restore, "id = ?", {idOf(*found)});
        // The id is that of the restored row, so the caller gets a usable lastid just as after an
        // insert.
        return {code::kSuccess, msg::kSuccess, nlohmann::json{{"lastid", idOf(*found)}}};
    }

    ColumnMap cols = folderColumns(req.dirname, req.parent, icon, clock);
    cols["secret"] = level;
    cols["source"] = source;
    cols["sfver"] = sfver;
    cols["owner"] = req.username;
    cols["devid"] = req.devid;
    if (authusers) cols["authusers"] = *authusers;
    const auto inserted = db.insertDB(kFileTable, cols);
    if (!inserted.ok()) return {code::kNotFound, inserted.status().message(), std::nullopt};
    return {code::kSuccess, msg::kSuccess, nlohmann::json{{"lastid", inserted.value()}}};
}

}  // namespace orv::index
