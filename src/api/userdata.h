#pragma once
// Small routes beside the file transfers: the login test.

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

// POST /getstatus: header and login, then success with no data.
asio::awaitable<void> GetStatus(web::Context& ctx, ApiEnv& env);

}  // namespace orv::api
