/*
 * Serves two routes through one coroutine, with a Listing supplying what differs: the action name,
 * the table, the reply key and the message for an empty result. fetch identifies the caller and
 * reads the body first. The parameter check, login, query and reply then run in that order as a
 * single step on the blocking pool.
 */
#include "api/notes_api.h"

#include "api/common.h"
#include "index/model.h"

namespace orv::api {
namespace {

struct Listing {
    const char* action;
    const char* table;
    const char* dataKey;
    const char* noneMessage;
};

asio::awaitable<void> fetch(web::Context& ctx, ApiEnv& env, const Listing& what) {
    auto user = co_await identified(ctx, env, what.action);
    if (!user) co_return;
    // The required value comes before the login here, so its refusal names no user.
    const std::vector<std::string> required{"lasttime"};
    const auto params = co_await RequireParam(ctx, required);
    // The step borrows user and params by reference. They stay valid because this coroutine is
    // suspended until the step ends.
    co_await env.blocking.run([&] {
        if (!params)
            return response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, what.action, *user);
        const std::int64_t lasttime = index::parseLevel(params->at("lasttime"));
        if (!login(ctx, env, *user, what.action)) return;

        // The comparison is strict: with lasttime 100, a row changed at 100 is left out and one
        // changed at 101 is returned.
        const auto found =
            env.db.queryDBRows(what.table, {}, 0, "owner = ? AND modifytime > ?", {user->username, lasttime});
        if (!found.ok())
            return response(ctx, env, code::kNotFound, found.status().message(), std::nullopt, what.action, *user);
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : found.value()) {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [column, value] : row) out[column] = value;
            rows.push_back(std::move(out));
        }
        // No rows is answered as kNotFound with the listing's own message, not as a success with
        // an empty array.
        if (rows.empty()) return response(ctx, env, code::kNotFound, what.noneMessage, std::nullopt, what.action, *user);
        response(ctx, env, code::kSuccess, msg::kSuccess, nlohmann::json{{what.dataKey, std::move(rows)}},
                 what.action, *user);
    });
}

}  // namespace

asio::awaitable<void> GetNotes(web::Context& ctx, ApiEnv& env) {
    static const Listing notes{"GetNotes", "notebook", "notes", msg::kNoNotesFound};
    co_await fetch(ctx, env, notes);
}

asio::awaitable<void> GetAccounts(web::Context& ctx, ApiEnv& env) {
    static const Listing accounts{"GetAccounts", "accountbox", "accounts", msg::kNoAccountsFound};
    co_await fetch(ctx, env, accounts);
}

}  // namespace orv::api
