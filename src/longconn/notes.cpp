/*
 * Stores and deletes the notes and account records that phones push, with one path for both kinds.
 * The exported functions pick a RecordKind, and sync or removeRecord works with its table, keys
 * and log names. A record is found by its tags and owner; the noteid or accountid of a push is
 * only echoed in the answer. A push without tags is inserted under new ones, and a push with tags
 * goes through upsert. Malformed messages are dropped without a log row, while database failures
 * are logged.
 */
#include "longconn/notes.h"

#include <array>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/replycodes.h"
#include "base/timetext.h"
#include "longconn/session.h"

namespace orv::longconn {
namespace {

using nlohmann::json;
using store::ColumnMap;

constexpr const char* kDatabaseErro = "database erro";  // spelled as the phones expect it

// What tells notes and account records apart.
struct RecordKind {
    // upsert joins the table name and the column names into SQL text, so they must stay fixed
    // literals; only values are bound.
    const char* table;
    const char* idKey;
    const char* syncAction;
    const char* deleteAction;
    // Text columns written only when the push carries them.
    std::vector<const char*> optionalText;
    // The push's number that is answered as the sync time.
    const char* synctimeKey;
};

const RecordKind& noteKind() {
    static const RecordKind kind{"notebook", "noteid", "SyncNote", "DeleteNote", {"content"}, "modifytime"};
    return kind;
}

const RecordKind& accountKind() {
    static const RecordKind kind{"accountbox", "accountid", "SyncAccount", "DeleteAccount",
                                 {"username", "password", "url", "bz"}, "createtime"};
    return kind;
}

// A member present with a value other than null.
const json* present(const json& content, const char* key) {
    // Null counts as missing, so an optional column sent as null stays out of the update and the
    // row keeps its stored value.
    const auto it = content.find(key);
    return it == content.end() || it->is_null() ? nullptr : &*it;
}

bool writable(const ColumnMap& cols) {
    // A required column missing from the push arrives as Unsupported and stops the write before
    // any SQL is built.
    for (const auto& [name, v] : cols)
        if (!std::holds_alternative<std::string>(v) && !std::holds_alternative<std::int64_t>(v)) return false;
    return true;
}

enum class Written { Inserted, Updated, Failed };

// Inserts the record unless the caller has one of its tags, else updates that one: each
// statement decides by itself whether the row exists, so two devices pushing the same new
// record leave one row.
Written upsert(store::Database& db, const char* table, const ColumnMap& cols, const std::string& tags,
               const std::string& owner) {
    if (!writable(cols)) return Written::Failed;
    std::string names, marks, sets;
    store::Values values;
    // One loop builds the three texts and the values, so the marks keep the order of the values.
    // Columns secret and title give "secret, title", "?, ?" and "secret = ?, title = ?".
    for (const auto& [name, v] : cols) {
        if (!values.empty()) {
            names += ", ";
            marks += ", ";
            sets += ", ";
        }
        names += name;
        marks += "?";
        sets += name + " = ?";
        values.push_back(v);
    }
    const std::string t(table);
    // The columns must hold the same tags and owner as the test; otherwise the new row would not
    // match it, and the next push would insert another.
    const std::string insert = "INSERT INTO " + t + " (" + names + ") SELECT " + marks +
                               " WHERE NOT EXISTS (SELECT 1 FROM " + t + " WHERE tags = ? AND owner = ?)";
    const std::string update = "UPDATE " + t + " SET " + sets + " WHERE id = (SELECT id FROM " + t +
                               " WHERE tags = ? AND owner = ? ORDER BY id LIMIT 1)";
    // Both statements place the column marks first, then tags and owner, so one argument list
    // serves both.
    store::Values args = values;
    args.push_back(tags);
    args.push_back(owner);
    // A record deleted between the two statements is inserted on the next round.
    for (int round = 0; round < 3; ++round) {
        const auto inserted = db.execDB(insert, args);
        if (!inserted.ok()) return Written::Failed;
        // No row inserted means the record exists, so the update follows; no row updated means it
        // vanished in between. After three such rounds the push fails instead of looping on.
        if (inserted.value() > 0) return Written::Inserted;
        const auto updated = db.execDB(update, args);
        if (!updated.ok()) return Written::Failed;
        if (updated.value() > 0) return Written::Updated;
    }
    return Written::Failed;
}

SyncResult sync(api::ApiEnv& env, const RecordKind& kind, const json& content, const api::User& u) {
    if (!content.is_object()) return {};
    for (const char* key : {kind.idKey, "createtime", "modifytime", "secret"}) {
        const auto it = content.find(key);
        // Checked up front because number reads these fields later without a test. A secret sent
        // as true or as "1" ends the push here.
        if (it == content.end() || !it->is_number()) return {};
    }
    const json* pushedTags = present(content, "tags");
    if (pushedTags != nullptr && !pushedTags->is_string()) return {};

    const auto number = [&](const char* key) { return truncateToInt64(content[key].get<double>()); };
    ColumnMap cols;
    // A missing title or version, or one of another kind, fails the write.
    for (const char* key : {"title", "sfver"}) {
        const json* v = present(content, key);
        cols[key] = v != nullptr ? store::valueFromJson(*v) : store::Value(store::Unsupported{});
    }
    for (const char* key : kind.optionalText)
        if (const json* v = present(content, key)) cols[key] = store::valueFromJson(*v);
    cols["createtime"] = number("createtime");
    cols["modifytime"] = number("modifytime");
    cols["secret"] = number("secret");
    cols["owner"] = u.username;

    std::string tags = pushedTags != nullptr ? pushedTags->get<std::string>() : std::string();
    Written outcome;
    if (tags.empty()) {
        // The new tags are the next time key in milliseconds as decimal text. They go back in the
        // answer, and the phone must send them with later pushes to reach this row again.
        tags = std::to_string(unixMillis(env.timeKeys.next()));
        cols["tags"] = tags;
        outcome = env.db.insertDB(kind.table, cols).ok() ? Written::Inserted : Written::Failed;
    } else {
        cols["tags"] = tags;
        outcome = upsert(env.db, kind.table, cols, tags, u.username);
    }

    // Only the owner and tags are logged, never the pushed note text or password.
    json logged = {{"owner", u.username}, {"tags", tags}};
    if (outcome == Written::Failed) {
        RecordLog(env, code::kNotFound, kDatabaseErro, kind.syncAction, toJsonText(logged), u);
        // The phone gets the same empty result as for a malformed push; only the log row tells the
        // two apart.
        return {};
    }
    logged["action"] = outcome == Written::Inserted ? "insert" : "update";
    RecordLog(env, code::kSuccess, msg::kSuccess, kind.syncAction, toJsonText(logged), u);
    return {number(kind.idKey), tags, number(kind.synctimeKey)};
}

std::int64_t removeRecord(api::ApiEnv& env, const RecordKind& kind, const json& content, const api::User& u) {
    if (!content.is_object()) return 0;
    const auto it = content.find("tags");
    if (it == content.end() || !it->is_string()) return 0;
    const std::string tags = it->get<std::string>();
    // Takes the lowest id, the same row that upsert updates when tags occur twice. The delete then
    // goes by id, so a duplicate stays.
    const auto row = env.db.queryDBSingle(kind.table, {"id"}, "tags = ? AND owner = ? ORDER BY id", {tags, u.username});
    const std::string logged = toJsonText({{"owner", u.username}, {"tags", tags}});
    // A failed look-up is a failed delete: logged, and nothing deleted.
    if (!row.ok()) {
        RecordLog(env, code::kNotFound, kDatabaseErro, kind.deleteAction, logged, u);
        return 0;
    }
    // An unknown record is no failure: the count is 0 and nothing is logged.
    if (!row.value()) return 0;
    const auto deleted = env.db.deleteDB(kind.table, "id = ?", {std::stoll(row.value()->at("id"))});
    if (!deleted.ok()) {
        RecordLog(env, code::kNotFound, kDatabaseErro, kind.deleteAction, logged, u);
        return 0;
    }
    RecordLog(env, code::kSuccess, msg::kSuccess, kind.deleteAction, logged, u);
    return deleted.value();
}

}  // namespace

SyncResult SyncNote(api::ApiEnv& env, const json& content, const api::User& u) {
    return sync(env, noteKind(), content, u);
}

SyncResult SyncAccount(api::ApiEnv& env, const json& content, const api::User& u) {
    return sync(env, accountKind(), content, u);
}

// Deleting needs only the tags text and the caller's name, not the noteid that a sync must carry.
std::int64_t DeleteNote(api::ApiEnv& env, const json& content, const api::User& u) {
    return removeRecord(env, noteKind(), content, u);
}

std::int64_t DeleteAccount(api::ApiEnv& env, const json& content, const api::User& u) {
    return removeRecord(env, accountKind(), content, u);
}

}  // namespace orv::longconn
