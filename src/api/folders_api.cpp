/*
 * Turns a folder form into a request for the index layer and sends that layer's code, message and
 * data back in the envelope; a refusal at an earlier step ends the handler.
 */
#include "api/folders_api.h"

#include "api/common.h"
#include "index/folders.h"
#include "index/model.h"

namespace orv::api {

asio::awaitable<void> CreateDir(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "CreateDir";
    auto user = identify(ctx, env, kAction);
    // identify() has already replied here, so nothing more may be sent.
    if (!user) co_return;
    // The required values come before the login here, so their refusal names no user.
    const std::vector<std::string> required{"parent", "dirname", "secret"};
    const auto params = co_await RequireParam(ctx, required);
    // The test of params comes first because at() needs a filled map.
    if (!params || !index::boundedFolderPath(params->at("parent"))) {
        response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, kAction, *user);
        co_return;
    }
    if (!login(ctx, env, *user, kAction)) co_return;
    // Built after login(), which sets the username used here; authusers and sfver may be absent
    // and then read as empty.
    const index::CreateDirRequest req{params->at("parent"),
                                      params->at("dirname"),
                                      params->at("secret"),
                                      ctx.postFormValue("authusers").value_or(""),
                                      ctx.postFormValue("sfver").value_or(""),
                                      user->username,
                                      user->uuid};
    const index::Reply reply = index::CreateDir(env.db, env.folderLock, env.clock, req);
    response(ctx, env, reply.code, reply.message, reply.data, kAction, *user);
}

}  // namespace orv::api
