#pragma once
// POST "/createdir": a folder in the caller's tree or in the share space.

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

asio::awaitable<void> CreateDir(web::Context& ctx, ApiEnv& env);

}  // namespace orv::api
