#pragma once
// The listing routes: thin handlers over the file index's listings, with the request checks
// and the reply of each.

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

asio::awaitable<void> GetNasFile(web::Context& ctx, ApiEnv& env);             // POST /getnasfile
asio::awaitable<void> GetNasFileV2(web::Context& ctx, ApiEnv& env);           // POST /getnasfilev2
asio::awaitable<void> GetNasDirs(web::Context& ctx, ApiEnv& env);             // POST /getnasdirs
asio::awaitable<void> GetNasFilesAndSubdirs(web::Context& ctx, ApiEnv& env);  // POST /getnasfilesubdirs
asio::awaitable<void> GetTrashFile(web::Context& ctx, ApiEnv& env);           // POST /gettrashfile
asio::awaitable<void> ShareFilesCheck(web::Context& ctx, ApiEnv& env);        // POST /checksharelast

}  // namespace orv::api
