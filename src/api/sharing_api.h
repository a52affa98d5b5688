#pragma once
// POST "/fileshare" and POST "/updateauthusers": sharing an entry into the share space and
// the allowed-users text of share folders.

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

asio::awaitable<void> FileShare(web::Context& ctx, ApiEnv& env);
asio::awaitable<void> UpdateAuthUsers(web::Context& ctx, ApiEnv& env);

}  // namespace orv::api
