#pragma once
// POST "/getnotes" and POST "/getaccounts": the caller's notes and account records changed
// since a time.

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

asio::awaitable<void> GetNotes(web::Context& ctx, ApiEnv& env);
asio::awaitable<void> GetAccounts(web::Context& ctx, ApiEnv& env);

}  // namespace orv::api
