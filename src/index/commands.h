#pragma once
// The long connection's operations on single entries of the file index: synced mark, secret
// level, title, parent, trash, recovery, purge mark, deletion with the stored files, and the
// deletion of a folder entry named by its path.
//
// Each takes values already read from the command (the caller checked their JSON types) and
// the caller's user name, and gives the count together with the operation-log row that the
// caller writes. The entry named by id is seen only when it is the caller's own or lies in the
// share space; another user's entry counts as missing.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "store/db.h"

namespace orv::index {

// What a command did and the operation-log row it asks for.
struct CommandOutcome {
    std::int64_t count = 0;  // 0 on every failure
    std::string code;        // "0", or a failure code
    std::string message;
    std::string action;
    // For the trash with share-copy removal: the command that the caller's sync-app devices
    // are to receive, when the trashed entry was synced and the user has devices.
    std::optional<nlohmann::json> syncCommand;
};

CommandOutcome DownloadSynced(store::Database& db, std::int64_t id, const std::string& username);
CommandOutcome SetSecret(store::Database& db, std::int64_t id, std::int64_t secret, const std::string& username);
CommandOutcome ChangeTitle(store::Database& db, std::int64_t id, const std::string& title,
                           const std::string& username);
CommandOutcome MoveFile(store::Database& db, const std::string& parent, std::int64_t id,
                        const std::string& username);
CommandOutcome TrashFile(store::Database& db, const Clock& clock, std::int64_t id, const std::string& username);
// Trashes the entry and deletes the rows of its share copies. A trashed share copy keeps its
// link to the entry it copies, so that its later removal still lowers that entry's count.
CommandOutcome TrashFileV2(store::Database& db, const Clock& clock, std::int64_t id, const std::string& username);
CommandOutcome RecoverFile(store::Database& db, std::int64_t id, const std::string& username);
// Marks the entry purge pending; the maintenance loop removes it with its files.
CommandOutcome DeleteFilev2(store::Database& db, std::int64_t id, const std::string& username);
// Deletes the row at once and then its stored file and thumbnail, found only through the
// stored-name resolver: nothing outside the user folder, the share directory or the storage
// root is ever removed. Deleting a share copy lowers its shared entry's count instead.
CommandOutcome DeleteFile(store::Database& db, const std::string& storageRoot, std::int64_t id,
                          const std::string& username);
// Deletes the caller's folder entries of that title and parent, rows only.
CommandOutcome DeleteDir2(store::Database& db, const std::string& parent, const std::string& title,
                          const std::string& username);

// Takes a removed share copy off the count of the entry that it copies, in one statement so
// that concurrent removals all count. Never below 0: a row of the share space can carry any
// entry's id, and a shared share folder holds a count where a copy holds its link. Gives the
// rows changed.
Result<std::int64_t> uncountCopy(store::Database& db, std::int64_t sharedId);

// Replaces each "%d" of the pattern, in order, by the next number in decimal.
std::string withCounts(std::string_view pattern, std::initializer_list<std::int64_t> numbers);

}  // namespace orv::index
