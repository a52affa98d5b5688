/*
 * Turns two form posts into calls on the index code and passes its code, message and data back as
 * the reply. Both handlers go the same way: identify the caller, check the login, read the
 * required fields, then call. A check that fails ends the coroutine before the index is touched.
 */
#include "api/sharing_api.h"

#include "api/common.h"
#include "index/model.h"
#include "index/sharing.h"

namespace orv::api {

asio::awaitable<void> FileShare(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileShare";
    auto user = identify(ctx, env, kAction);
    if (!user || !login(ctx, env, *user, kAction)) co_return;
    const std::vector<std::string> required{"parent", "fileid", "livetime"};
    const auto params = co_await RequireParam(ctx, required);
    // The test for missing params must come first, since at() may only be reached once the fields
    // are there.
    if (!params || !index::boundedFolderPath(params->at("parent"))) {
        response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, kAction, *user);
        co_return;
    }
    // The acting user is the identified one, not a form field.
    const index::FileShareRequest req{params->at("parent"), params->at("fileid"), params->at("livetime"),
                                      user->username};
    const index::Reply reply = index::FileShare(env.db, env.folderLock, env.clock, req);
    response(ctx, env, reply.code, reply.message, reply.data, kAction, *user);
}

asio::awaitable<void> UpdateAuthUsers(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "UpdateAuthUsers";
    auto user = identify(ctx, env, kAction);
    if (!user || !login(ctx, env, *user, kAction)) co_return;
    const std::vector<std::string> required{"fileid"};
    const auto params = co_await RequireParam(ctx, required);
    if (!params) {
        response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, kAction, *user);
        co_return;
    }
    // Both optional fields fall back to empty text, so leaving one out equals sending it empty.
    const index::UpdateAuthUsersRequest req{params->at("fileid"), ctx.postFormValue("authusers").value_or(""),
                                            ctx.postFormValue("prepath").value_or(""), user->username};
    const index::Reply reply = index::UpdateAuthUsers(env.db, req);
    response(ctx, env, reply.code, reply.message, reply.data, kAction, *user);
}

}  // namespace orv::api
