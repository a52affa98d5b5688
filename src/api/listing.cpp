#include "api/listing.h"

#include <vector>

#include "api/common.h"
#include "index/listing.h"
#include "index/model.h"

namespace orv::api {

namespace {

using index::ListingKind;

constexpr const char* kJsonType = "application/json; charset=utf-8";

struct Route {
    ListingKind kind;
    const char* action;
    std::vector<std::string> required;
};

// The envelope of a listing, written around the list's text as the envelope writer would write
// it with the list inside. The list is written into the reply's text as its rows are read.
struct ListingText {
    std::string code;
    std::string message;
    std::string text;  // the whole reply
};
ListingText listingText(store::Database& db, ListingKind kind, const index::ListingRequest& request) {
    static constexpr std::string_view kHead = "{\"data\":{\"files\":";
    // Room for a folder of a few thousand entries from the start: a text that grows by
    // doubling copies itself and touches fresh pages at each step, which cost a listing more
    // than writing its rows. Pages never written are never touched.
    static constexpr std::size_t kFirstRoom = std::size_t{1} << 20;
    std::string text;
    text.reserve(kFirstRoom);
    text += kHead;
    // A failed query gets the listings' one failure reply, as no entries do; the access layer
    // has printed its error.
    const auto count = index::appendEntriesJson(db, kind, request, text);
    if (!count || *count == 0)
        return {code::kNotFound, msg::kNoFileFound, envelopeText(code::kNotFound, msg::kNoFileFound, std::nullopt)};
    text += "},\"errCode\":\"";
    text += code::kSuccess;
    text += "\",\"errMessage\":\"";
    text += msg::kSuccess;
    text += "\"}";
    return {code::kSuccess, msg::kSuccess, std::move(text)};
}

asio::awaitable<void> list(web::Context& ctx, ApiEnv& env, const Route& route) {
    auto user = co_await identified(ctx, env, route.action);
    if (!user) co_return;
    auto values = co_await RequireParam(ctx, route.required);
    co_await env.blocking.run([&] {
        if (!values)
            return response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, route.action, *user);
        index::ListingRequest request;
        request.parent = ctx.postFormValue("parent").value_or("");
        request.level = index::parseLevel(ctx.postFormValue("secret").value_or(""));
        request.lasttime = ctx.postFormValue("lasttime").value_or("");
        if (!login(ctx, env, *user, route.action)) return;
        request.username = user->username;

        ListingText reply = listingText(env.db, route.kind, request);
        // "Nothing new in the share space" is the usual answer of a poll: no operation-log row.
        if (reply.code != code::kSuccess && route.kind != ListingKind::kShareLast)
            return response(ctx, env, reply.code, reply.message, std::nullopt, route.action, *user);
        ctx.responseHeaders().set("X-User-Header", user->username + ":" + user->uuid);
        ctx.reply(200, kJsonType, std::move(reply.text));
    });
}

}  // namespace

asio::awaitable<void> GetNasFile(web::Context& ctx, ApiEnv& env) {
    static const Route route{ListingKind::kNasFile, "GetNasFile", {"parent", "secret"}};
    co_await list(ctx, env, route);
}

asio::awaitable<void> GetNasFileV2(web::Context& ctx, ApiEnv& env) {
    static const Route route{ListingKind::kNasFileV2, "GetNasFileV2", {"parent", "secret"}};
    co_await list(ctx, env, route);
}

asio::awaitable<void> GetNasDirs(web::Context& ctx, ApiEnv& env) {
    static const Route route{ListingKind::kNasDirs, "GetNasDirs", {"secret"}};
    co_await list(ctx, env, route);
}

asio::awaitable<void> GetNasFilesAndSubdirs(web::Context& ctx, ApiEnv& env) {
    static const Route route{ListingKind::kFilesAndSubdirs, "GetNasDirs", {"parent", "secret"}};
    co_await list(ctx, env, route);
}

asio::awaitable<void> GetTrashFile(web::Context& ctx, ApiEnv& env) {
    static const Route route{ListingKind::kTrash, "GetNasFileV2", {"secret"}};
    co_await list(ctx, env, route);
}

asio::awaitable<void> ShareFilesCheck(web::Context& ctx, ApiEnv& env) {
    static const Route route{ListingKind::kShareLast, "ShareFilesCheck", {"lasttime"}};
    co_await list(ctx, env, route);
}

}  // namespace orv::api
