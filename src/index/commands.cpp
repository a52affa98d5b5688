#include "index/commands.h"

#include <filesystem>
#include <system_error>

#include "base/replycodes.h"
#include "index/model.h"
#include "index/storedname.h"

namespace orv::index {
namespace {

using store::ColumnMap;
using store::Values;

// The named entry: this id, and the caller's own or the share space's.
constexpr const char* kOwnedById = "id = ? AND (source = ? OR source = ?)";

// The order must match the three placeholders of kOwnedById: id, caller, share space.
Values ownedById(std::int64_t id, const std::string& username) {
    return {id, username, std::string(kShareSource)};
}

// How one update-by-id command logs its outcome.
struct UpdateMember {
    // Logged when the statement ran, whether it changed a row or not; errorAction replaces it when
    // the database call itself failed.
    const char* action;
    const char* success;  // "%d" is the count
    const char* failure;  // nullptr: a count of 0 is logged as a success too
    const char* errorAction;
};

constexpr UpdateMember kSynced{"DownloadSynced", "%d file synced changed", "set synced failed", "DownloadSynced"};
constexpr UpdateMember kSecret{"SetSecret", "%d file secret mode changed", "change this file secret mode failed",
                               "SetSecret"};
constexpr UpdateMember kTitle{"ChangeTitle", "%d file title changed", "change this file title failed",
                              "ChangeTitle"};
constexpr UpdateMember kMove{"MoveFile", "%d file moved", "Move this file failed", "MoveFile"};
constexpr UpdateMember kTrash{"TrashFile", "%d file moved to trash", "Move this file to trash failed", "TrashFile"};
constexpr UpdateMember kRecover{"RecoverFile", "%d file recovered", "Recover this file to trash failed",
                                "RecoverFile"};
// With no failure text, an id that matches nothing is answered as a success with "0 file deleted".
constexpr UpdateMember kPurgeMark{"DeleteFileV2", "%d file deleted", nullptr, "DeleteFilev2"};

CommandOutcome failed(const std::string& code, const std::string& message, const std::string& action) {
    return {0, code, message, action, std::nullopt};
}

// Three outcomes: a database error gives its own message under errorAction, a count of 0 gives the
// member's failure text if it has one, and anything else is a success with the count written into
// the text.
CommandOutcome updateById(store::Database& db, std::int64_t id, const std::string& username,
                          const ColumnMap& cols, const UpdateMember& m) {
    const auto updated = db.updateDB(kFileTable, cols, kOwnedById, ownedById(id, username));
    if (!updated.ok()) return failed(code::kNotFound, updated.status().message(), m.errorAction);
    const std::int64_t count = updated.value();
    if (count == 0 && m.failure != nullptr) return failed(code::kNotFound, m.failure, m.action);
    return {count, code::kSuccess, withCounts(m.success, {count}), m.action, std::nullopt};
}

// Removes the file if something is there; a missing file or a failed removal changes nothing.
void removeIfPresent(const std::optional<std::string>& path) {
    if (!path) return;
    // The error_code overload reports a failed removal here instead of throwing, so a command
    // whose row is already deleted still returns its outcome.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
}

}  // namespace

// With {2, 3}, "%d file moved to trash and %d share file deleted" becomes "2 file moved to trash
// and 3 share file deleted". Once the numbers run out, a further "%d" stays as text, and surplus
// numbers are ignored.
std::string withCounts(std::string_view pattern, std::initializer_list<std::int64_t> numbers) {
    std::string out;
    auto next = numbers.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd' && next != numbers.end()) {
            out += std::to_string(*next++);
            // Steps over the 'd'; the loop's own increment steps over the '%'.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

CommandOutcome DownloadSynced(store::Database& db, std::int64_t id, const std::string& username) {
    return updateById(db, id, username, {{"synced", std::int64_t{1}}}, kSynced);
}

CommandOutcome SetSecret(store::Database& db, std::int64_t id, std::int64_t secret, const std::string& username) {
    return updateById(db, id, username, {{"secret", secret}}, kSecret);
}

// Changes the title column alone. The stored file is found through fname, so it needs no renaming.
CommandOutcome ChangeTitle(store::Database& db, std::int64_t id, const std::string& title,
                           const std::string& username) {
    return updateById(db, id, username, {{"title", title}}, kTitle);
}

CommandOutcome MoveFile(store::Database& db, const std::string& parent, std::int64_t id,
                        const std::string& username) {
    return updateById(db, id, username, {{"parent", parent}}, kMove);
}

// Sets the expiry and the trash flag in one update, so no reader sees one without the other. Share
// copies and sharecount stay as they are, unlike in TrashFileV2.
CommandOutcome TrashFile(store::Database& db, const Clock& clock, std::int64_t id, const std::string& username) {
    return updateById(db, id, username, {{"livetime", trashExpiry(clock)}, {"delflag", kInTrash}}, kTrash);
}

// Resets both columns that TrashFile sets; with the flag alone, the recovered entry would keep its
// trash expiry.
CommandOutcome RecoverFile(store::Database& db, std::int64_t id, const std::string& username) {
    return updateById(db, id, username, {{"livetime", kNoExpiry}, {"delflag", kLive}}, kRecover);
}

CommandOutcome DeleteFilev2(store::Database& db, std::int64_t id, const std::string& username) {
    return updateById(db, id, username, {{"delflag", kPurgePending}}, kPurgeMark);
}

// Trashes the entry, deletes its share copies, then works out whether the caller's devices need a
// sync command. For the caller's own entry 7 with sharecount 3, the count becomes 0 and the
// share-space rows whose sharecount is 7 are deleted; a share copy that is itself trashed keeps
// its 7.
CommandOutcome TrashFileV2(store::Database& db, const Clock& clock, std::int64_t id, const std::string& username) {
    // Its copies go below, so its count of copies becomes 0; a share copy's sharecount is its
    // link to the entry it copies and stays.
    const auto updated = db.execDB(
        "UPDATE filebox SET livetime = ?, delflag = ?, "
        "sharecount = CASE WHEN source = ? AND sharecount >= 1 THEN sharecount ELSE 0 END "
        "WHERE id = ? AND (source = ? OR source = ?)",
        {trashExpiry(clock), kInTrash, std::string(kShareSource), id, username, std::string(kShareSource)});
    if (!updated.ok()) return failed(code::kNotFound, updated.status().message(), "TrashFile");
    const std::int64_t count = updated.value();
    // Returning here protects the copies: for an id the caller may not touch, the delete below
    // would otherwise still remove them.
    if (count == 0) return failed(code::kNotFound, "Move this file to trash failed", "TrashFileV2");

    // The copies' rows only: their stored file is the trashed entry's own.
    const auto copies = db.deleteDB(kFileTable, "source = ? AND sharecount = ?", {std::string(kShareSource), id});
    // A failed delete of the copies is reported as 0 copies and does not turn the finished trash
    // into a failure.
    const std::int64_t copiesDeleted = copies.ok() ? copies.value() : 0;

    CommandOutcome out{count, code::kSuccess,
                       withCounts("%d file moved to trash and %d share file deleted", {count, copiesDeleted}),
                       "TrashFileV2", std::nullopt};
    // The trash is done: a failed read (the access layer prints it) only costs the devices
    // their sync command.
    const auto found = db.queryDBSingle(kFileTable, {"ftype", "title", "parent", "synced"}, kOwnedById,
                                        ownedById(id, username));
    if (!found.ok() || !found.value() || rowInt(*found.value(), "synced") != 1) return out;
    const auto& entry = found.value();
    // Only the existence of a device matters here; its id is not used. Without one, the outcome
    // carries no command.
    const auto device = db.queryDBSingle("devices", {"id"}, "username = ?", {username});
    if (device.ok() && device.value()) {
        // A folder is named to the devices by its path, a file by its id in this index.
        if (rowText(*entry, "ftype") == kDirType)
            out.syncCommand = nlohmann::json{
                {"action", "deletsyncdir"},
                {"path", folderPath(rowText(*entry, "parent"), rowText(*entry, "title"))}};
        else
            out.syncCommand = nlohmann::json{{"action", "deletsyncfile"}, {"nasid", id}};
    }
    return out;
}

CommandOutcome DeleteFile(store::Database& db, const std::string& storageRoot, std::int64_t id,
                          const std::string& username) {
    constexpr const char* kAction = "DeleteFile";
    const auto found = db.queryDBSingle(kFileTable, {"id", "ftype", "fname", "avatar", "source", "sharecount"},
                                        kOwnedById, ownedById(id, username));
    if (!found.ok()) return failed(code::kNotFound, found.status().message(), kAction);
    const auto& entry = found.value();
    if (!entry) return failed(code::kNotFound, "This file not found", kAction);

    // A share copy owns no file: its names are its shared entry's. Other share-space entries
    // keep theirs in the share directory, the caller's own in the caller's user folder.
    const bool shareSpace = rowText(*entry, "source") == kShareSource;
    const std::int64_t sharedId = shareSpace ? rowInt(*entry, "sharecount") : 0;
    const bool shareCopy = sharedId >= 1;
    std::optional<std::string> file, thumbnail;
    if (!shareCopy && rowText(*entry, "ftype") != kDirType) {
        file = resolveStoredName(rowText(*entry, "fname"), username, shareSpace, storageRoot);
        thumbnail = resolveStoredName(rowText(*entry, "avatar"), username, shareSpace, storageRoot);
    }

    const auto deleted = db.deleteDB(kFileTable, kOwnedById, ownedById(id, username));
    if (!deleted.ok()) return failed(code::kNotFound, deleted.status().message(), kAction);
    const std::int64_t count = deleted.value();
    if (count == 0) return failed(code::kNotFound, "Delete this file failed", kAction);

    // Lowered only after this command's own delete, in one statement, so that concurrent
    // deletions of copies all count and a copy that was gone already counts never.
    if (shareCopy) (void)uncountCopy(db, sharedId);
    removeIfPresent(file);
    removeIfPresent(thumbnail);
    return {count, code::kSuccess, withCounts("%d file deleted", {count}), kAction, std::nullopt};
}

Result<std::int64_t> uncountCopy(store::Database& db, std::int64_t sharedId) {
    return db.execDB("UPDATE filebox SET sharecount = sharecount - 1 WHERE id = ? AND sharecount > 0", {sharedId});
}

CommandOutcome DeleteDir2(store::Database& db, const std::string& parent, const std::string& title,
                          const std::string& username) {
    constexpr const char* kAction = "DeleteDir2";
    // Matches the caller's own source only, so share-space folders are out of reach here. The
    // ftype condition spares a file with the same title and parent, and several matching rows are
    // deleted and counted together.
    const auto deleted = db.deleteDB(kFileTable, "parent = ? AND title = ? AND source = ? AND ftype = ?",
                                     {parent, title, username, std::string(kDirType)});
    if (!deleted.ok()) return failed(code::kNotFound, deleted.status().message(), kAction);
    if (deleted.value() == 0) return failed(code::kNotFound, "delete this dir failed", kAction);
    return {deleted.value(), code::kSuccess, withCounts("%d dir deleted", {deleted.value()}), kAction, std::nullopt};
}

}  // namespace orv::index
