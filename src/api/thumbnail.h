#pragma once
// Thumbnails stored under the phone's own file name in its user folder, and the check
// whether a name is taken there. Neither touches the file index.

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

// POST "/uploadthumnail": never replaces a file that is already there.
asio::awaitable<void> ThumbnailUpload(web::Context& ctx, ApiEnv& env);
// POST "/checkfile".
asio::awaitable<void> CheckFile(web::Context& ctx, ApiEnv& env);

}  // namespace orv::api
