#pragma once
// Small routes beside the file transfers: the login test, the storage statistics, the two
// account removals, and the device record kept at each long-connection admission.

#include "api/common.h"
#include "api/env.h"
#include "web/context.h"

namespace orv::api {

// POST /getstatus: header and login, then success with no data.
asio::awaitable<void> GetStatus(web::Context& ctx, ApiEnv& env);

// POST /getuserdata: every user's statistics rows with the storage offered and in use.
asio::awaitable<void> GetUserData(web::Context& ctx, ApiEnv& env);

// POST /undevbind: "delusername" "all" wipes every user's data; a user name removes that
// user's entries, their stored files and the user's statistics rows.
asio::awaitable<void> UnDevBind(web::Context& ctx, ApiEnv& env);

// POST /deluser: removes the user folder of "delusername", then that user's entries and
// statistics rows.
asio::awaitable<void> DeleteUserFiles(web::Context& ctx, ApiEnv& env);

// Keeps the one device record of the caller's user name and device id: inserted at the first
// admission, later ones refresh only the app name and version, the address and the time.
// True when the write went through.
bool UpdateDeviceData(ApiEnv& env, User user);

}  // namespace orv::api
