/*
 * Ties each action word of the long connection to its handler, the number fields it needs and the
 * form of its reply. Apart from DeleteDir, which runs its own statement, the handlers here read
 * their fields, call the index function and pass its outcome to logged, which writes the operation
 * log and returns the count. Note and account words point to handlers declared elsewhere. Handlers
 * read number fields without testing them, so a word's row in the table must list every number its
 * handler uses.
 */
#include "longconn/dispatch.h"

#include "base/json.h"
#include "base/replycodes.h"
#include "index/commands.h"
#include "index/model.h"
#include "index/sharing.h"
#include "longconn/cmdqueue.h"
#include "longconn/notes.h"
#include "longconn/session.h"

namespace orv::longconn {

namespace {

// "deletedir": removes the one row of the id (rounded half to even) when it is the caller's
// or the share space's. Nothing on disk and nothing below it changes.
std::int64_t DeleteDir(api::ApiEnv& env, const nlohmann::json& content, const api::User& u) {
    // Rounds where the other handlers use truncateToInt64: 2.5 becomes 2 and 3.5 becomes 4.
    const std::int64_t id = roundHalfEvenToInt64(content["fileid"].get<double>());
    // The ownership test is part of the delete itself, so another user's id simply matches no row
    // and no separate look-up is needed.
    auto deleted = env.db.deleteDB("filebox", "id = ? AND (source = ? OR source = ?)",
                                   {id, u.username, std::string(index::kShareSource)});
    // A failed statement counts as 0 and is therefore logged and answered like an id that matched
    // nothing.
    const std::int64_t count = deleted.ok() ? deleted.value() : 0;
    if (count > 0)
        RecordLog(env, code::kSuccess, msg::kSuccess, "deletedir", toJsonText(content), u);
    else
        RecordLog(env, code::kNotFound, "failed", "deletedir", toJsonText(content), u);
    return count;
}

using nlohmann::json;

// The id passes through a double, which holds whole numbers exactly up to 2^53.
std::int64_t fileId(const json& content) { return truncateToInt64(content["fileid"].get<double>()); }

// A text field of the command; none when it is missing or holds another kind of value, which
// makes the command malformed: nothing changes and nothing is logged.
const std::string* textField(const json& content, const char* key) {
    // The pointer refers into content and is valid only as long as the message is. Content that is
    // not an object also gives null, because find then returns end(). An empty text is accepted.
    const auto it = content.find(key);
    return it == content.end() || !it->is_string() ? nullptr : it->get_ptr<const std::string*>();
}

// Writes the operation-log row that an index command asks for and gives its count.
std::int64_t logged(api::ApiEnv& env, const json& content, const api::User& u, const index::CommandOutcome& out) {
    // The row is written whatever the outcome, also for a count of 0, and holds the command's
    // content as it came in.
    RecordLog(env, out.code, out.message, out.action, toJsonText(content), u);
    return out.count;
}

std::int64_t Synced(api::ApiEnv& env, const json& c, const api::User& u) {
    return logged(env, c, u, index::DownloadSynced(env.db, fileId(c), u.username));
}

std::int64_t SetSecret(api::ApiEnv& env, const json& c, const api::User& u) {
    const std::int64_t secret = truncateToInt64(c["secret"].get<double>());
    return logged(env, c, u, index::SetSecret(env.db, fileId(c), secret, u.username));
}

std::int64_t ChangeTitle(api::ApiEnv& env, const json& c, const api::User& u) {
    const std::string* title = textField(c, "title");
    if (title == nullptr) return 0;
    return logged(env, c, u, index::ChangeTitle(env.db, fileId(c), *title, u.username));
}

std::int64_t MoveFile(api::ApiEnv& env, const json& c, const api::User& u) {
    const std::string* parent = textField(c, "parent");
    // A refused path ends the command before any database call and without a log row, just like a
    // missing parent.
    if (parent == nullptr || !index::boundedFolderPath(*parent)) return 0;
    return logged(env, c, u, index::MoveFile(env.db, *parent, fileId(c), u.username));
}

std::int64_t TrashFile(api::ApiEnv& env, const json& c, const api::User& u) {
    return logged(env, c, u, index::TrashFile(env.db, env.clock, fileId(c), u.username));
}

std::int64_t TrashFileV2(api::ApiEnv& env, const json& c, const api::User& u) {
    const index::CommandOutcome out = index::TrashFileV2(env.db, env.clock, fileId(c), u.username);
    // The index code only returns the command for the sync devices; it is queued here. insertCmd
    // reports no failure, so neither the count nor the log row tells whether the queueing worked.
    if (out.syncCommand) insertCmd(env, *out.syncCommand, u);
    return logged(env, c, u, out);
}

std::int64_t RecoverFile(api::ApiEnv& env, const json& c, const api::User& u) {
    return logged(env, c, u, index::RecoverFile(env.db, fileId(c), u.username));
}

std::int64_t DeleteFilev2(api::ApiEnv& env, const json& c, const api::User& u) {
    return logged(env, c, u, index::DeleteFilev2(env.db, fileId(c), u.username));
}

std::int64_t DeleteFile(api::ApiEnv& env, const json& c, const api::User& u) {
    // Unlike DeleteFilev2, this handler also passes on the file save path.
    return logged(env, c, u, index::DeleteFile(env.db, env.FILESAVEPATH.get(), fileId(c), u.username));
}

std::int64_t DeleteDir2(api::ApiEnv& env, const json& c, const api::User& u) {
    const std::string* parent = textField(c, "parent");
    const std::string* title = textField(c, "title");
    // The folder is named by parent and title instead of an id, so both texts must be there before
    // anything runs.
    if (parent == nullptr || title == nullptr) return 0;
    return logged(env, c, u, index::DeleteDir2(env.db, *parent, *title, u.username));
}

std::int64_t ShareFile(api::ApiEnv& env, const json& c, const api::User& u) {
    const std::string* parent = textField(c, "parent");
    if (parent == nullptr || !index::boundedFolderPath(*parent)) return 0;
    const std::int64_t days = truncateToInt64(c["livetime"].get<double>());
    return logged(env, c, u, index::ShareFile(env.db, env.folderLock, env.clock, *parent, fileId(c), days, u.username));
}

}  // namespace

const std::vector<Action>& dispatchTable() {
    using R = Reply;
    // Built on the first call and shared afterwards; the language runs this initialisation once
    // even when several threads arrive together. Rows fill Action by position, so the order of its
    // fields matters: count handlers take the fourth place and sync handlers the fifth. Several
    // words share a handler and differ only in the reply: "trashfilev2" answers with the count,
    // "trashfilev3" with the word and the file id.
    static const std::vector<Action> table = {
        {"ping", R::Pong, {}, {}, {}},
        {"synced", R::Count, {"fileid"}, &Synced, {}},
        {"delnote", R::Count, {}, &DeleteNote, {}},
        {"movefile", R::Count, {"fileid"}, &MoveFile, {}},
        {"syncnote", R::Sync, {"noteid", "createtime", "modifytime", "secret"}, {}, &SyncNote, "sysncnote", "noteid"},
        {"setsecret", R::Count, {"fileid", "secret"}, &SetSecret, {}},
        {"sharefile", R::Count, {"fileid", "livetime"}, &ShareFile, {}},
        {"trashfile", R::Count, {"fileid"}, &TrashFile, {}},
        {"deletedir", R::Count, {"fileid"}, &DeleteDir, {}},
        {"nascmdack", R::None, {}, {}, {}},
        {"delaccount", R::Count, {}, &DeleteAccount, {}},
        {"deletedir2", R::Count, {}, &DeleteDir2, {}},
        {"deletefile", R::Count, {"fileid"}, &DeleteFile, {}},
        {"changetitle", R::Count, {"fileid"}, &ChangeTitle, {}},
        {"recoverfile", R::Count, {"fileid"}, &RecoverFile, {}},
        {"syncaccount", R::Sync, {"accountid", "createtime", "modifytime", "secret"}, {}, &SyncAccount, "sysncaccount",
         "accountid"},
        {"trashfilev2", R::Count, {"fileid"}, &TrashFileV2, {}},
        {"trashfilev3", R::WordAndId, {"fileid"}, &TrashFileV2, {}},
        {"deletefilev2", R::Count, {"fileid"}, &DeleteFilev2, {}},
        {"deletefilev3", R::WordAndId, {"fileid"}, &DeleteFilev2, {}},
        {"recoverfilev2", R::WordAndId, {"fileid"}, &RecoverFile, {}},
    };
    return table;
}

}  // namespace orv::longconn
