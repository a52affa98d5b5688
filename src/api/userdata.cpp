#include "api/userdata.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "api/workjob.h"
#include "base/timetext.h"
#include "index/model.h"

namespace orv::api {

namespace {

namespace fs = std::filesystem;

// Rows whose stored file could not be removed are kept, so that no entry disappears while
// its file stays on disk; their ids travel as one bound JSON array.
constexpr const char* kNotKept = "id NOT IN (SELECT value FROM json_each(?))";

std::string idList(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

void keepFirst(Status& first, const Status& s) {
    if (!s.ok() && first.ok()) first = s;
}

void deleteRows(ApiEnv& env, Status& first, const std::string& table, const std::string& where,
                const store::Values& args) {
    keepFirst(first, env.db.deleteDB(table, where, args).status());
}

// Removes the stored files of the entries that are not folders; gives the ids of those whose
// file stayed on disk.
std::vector<std::int64_t> removeFilesOf(const std::vector<store::RowMap>& entries, const std::string& root,
                                        Status& first) {
    std::vector<std::int64_t> kept;
    for (const auto& row : entries) {
        if (index::rowText(row, "ftype") == index::kDirType) continue;
        for (const char* column : {"fname", "avatar"}) {
            Status s = removeEntryFile(row, column, root);
            if (!s.ok()) {
                keepFirst(first, s);
                kept.push_back(index::rowInt(row, "id"));
                break;
            }
        }
    }
    return kept;
}

// Reads "delusername" after the header and login checks; none after a failure reply.
asio::awaitable<std::optional<std::pair<User, std::string>>> removalRequest(web::Context& ctx, ApiEnv& env,
                                                                            const char* action) {
    auto user = co_await signedIn(ctx, env, action);
    if (!user) co_return std::nullopt;
    // Named first: g++ 12 cannot keep a braced list alive across the suspension.
    const std::vector<std::string> names(1, "delusername");
    auto params = co_await RequireParam(ctx, names);
    if (!params) {
        co_await env.blocking.run(
            [&] { response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, action, *user); });
        co_return std::nullopt;
    }
    co_return std::make_pair(*user, params->at("delusername"));
}

void finish(web::Context& ctx, ApiEnv& env, const Status& first, const char* action, const User& user) {
    if (first.ok())
        response(ctx, env, code::kSuccess, msg::kSuccess, std::nullopt, action, user);
    else
        response(ctx, env, code::kNotFound, first.message(), std::nullopt, action, user);
}

const std::vector<std::string> kEntryColumns = {"id", "ftype", "fname", "avatar", "source", "owner", "sharecount"};

}  // namespace

asio::awaitable<void> GetStatus(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "GetStatus";
    auto user = co_await signedIn(ctx, env, kAction);
    if (!user) co_return;
    // A success writes no log row, so the reply needs no trip to the blocking pool.
    response(ctx, env, code::kSuccess, msg::kSuccess, std::nullopt, kAction, *user);
}

asio::awaitable<void> GetUserData(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "GetUserData";
    auto user = co_await signedIn(ctx, env, kAction);
    if (!user) co_return;
    const auto rows = co_await env.blocking.run([&] {
        return env.db.queryDBRows("userdata", {"contenttype", "tnumber", "tsize", "username", "lasttime"}, 0,
                                  "1=1 ORDER BY id", {});
    });
    if (!rows.ok()) {
        co_await env.blocking.run(
            [&] { response(ctx, env, code::kNotFound, rows.status().message(), std::nullopt, kAction, *user); });
        co_return;
    }
    nlohmann::json filedata = nullptr;
    for (const auto& row : rows.value()) filedata.push_back(nlohmann::json(row));
    const cloud::RelaySnapshot figures = env.relayState.snapshot();
    response(ctx, env, code::kSuccess, msg::kSuccess,
             nlohmann::json{{"filedata", filedata}, {"totaldisk", figures.spaceSize}, {"usedisk", figures.totalfilelen}},
             kAction, *user);
}

asio::awaitable<void> UnDevBind(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "UnDevBind";
    auto request = co_await removalRequest(ctx, env, kAction);
    if (!request) co_return;
    const auto& user = request->first;
    const auto& name = request->second;
    co_await env.blocking.run([&] {
        const std::string root = env.FILESAVEPATH.get();
        Status first;
        // Without the entries no file can be removed, and deleting their rows would leave the
        // files on disk with nothing pointing at them: a failed read removes nothing.
        const auto entries = name == "all"
                                 ? env.db.queryDBRows(index::kFileTable, kEntryColumns, 0, "1=1", {})
                                 : env.db.queryDBRows(index::kFileTable, kEntryColumns, 0, "owner = ?", {name});
        if (!entries.ok())
            return response(ctx, env, code::kNotFound, entries.status().message(), std::nullopt, kAction, user);
        if (name == "all") {
            const auto kept = removeFilesOf(entries.value(), root, first);
            deleteRows(env, first, "accountbox", "1=1", {});
            deleteRows(env, first, index::kFileTable,
                       std::string(
                           "id NOT IN (SELECT id FROM filebox WHERE title = ? AND parent = ? AND owner = ?) AND ") +
                           kNotKept,
                       {std::string(index::kShareRootTitle), std::string(index::kRootPart),
                        std::string(index::kShareSource), idList(kept)});
            for (const char* table : {"logger", "notebook", "sharedown", "userdata"})
                deleteRows(env, first, table, "1=1", {});
        } else {
            const auto kept = removeFilesOf(entries.value(), root, first);
            deleteRows(env, first, "userdata", "username = ?", {name});
            deleteRows(env, first, index::kFileTable, std::string("source = ? AND ") + kNotKept, {name, idList(kept)});
        }
        finish(ctx, env, first, kAction, user);
    });
}

asio::awaitable<void> DeleteUserFiles(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "DeleteUserFiles";
    auto request = co_await removalRequest(ctx, env, kAction);
    if (!request) co_return;
    const auto& user = request->first;
    const auto& name = request->second;
    co_await env.blocking.run([&] {
        // The folder's name is the MD5 text of the user name, so no name reaches another folder;
        // a link in its place is removed itself, never followed.
        std::error_code ec;
        fs::remove_all(index::userFolder(env.FILESAVEPATH.get(), name), ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return response(ctx, env, code::kNotFound, ec.message(), std::nullopt, kAction, user);
        Status first;
        deleteRows(env, first, "userdata", "username = ?", {name});
        deleteRows(env, first, index::kFileTable, "source = ?", {name});
        finish(ctx, env, first, kAction, user);
    });
}

bool UpdateDeviceData(ApiEnv& env, User user) {
    const std::string now = timeText(env.clock.now());
    const auto found = env.db.queryDBSingle("devices", {"id"}, "username = ? AND uuid = ? ORDER BY id",
                                            {user.username, user.uuid});
    // A failed look-up is a failed write: inserting would record the device twice.
    if (!found.ok()) return false;
    if (found.value()) {
        auto updated = env.db.updateDB("devices",
                                       {{"appname", user.appname},
                                        {"clientip", user.clientIP},
                                        {"appversion", user.appVersion},
                                        {"lasttime", now}},
                                       "id = ?", {index::rowInt(*found.value(), "id")});
        return updated.ok() && updated.value() > 0;
    }
    auto inserted = env.db.insertDB("devices", {{"appname", user.appname},
                                                {"username", user.username},
                                                {"uuid", user.uuid},
                                                {"os", user.os},
                                                {"osversion", user.osversion},
                                                {"brand", user.brand},
                                                {"model", user.model},
                                                {"appversion", user.appVersion},
                                                {"clientip", user.clientIP},
                                                {"lang", user.lang},
                                                {"lasttime", now}});
    return inserted.ok();
}

}  // namespace orv::api
