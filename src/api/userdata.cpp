#include "api/userdata.h"

#include "api/common.h"

namespace orv::api {

asio::awaitable<void> GetStatus(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "GetStatus";
    auto user = identify(ctx, env, kAction);
    if (!user || !login(ctx, env, *user, kAction)) co_return;
    response(ctx, env, code::kSuccess, msg::kSuccess, std::nullopt, kAction, *user);
}

}  // namespace orv::api
