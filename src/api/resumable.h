#pragma once
// Resumable upload: an upload request names the stored file and gives the bytes already on
// disk; data requests append the first part of their body; a finish request completes the
// entry without data.

#include <string>

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

// POST "/uploadreqv2" and its older form POST "/uploadreq".
asio::awaitable<void> FileUploadReqV2(web::Context& ctx, ApiEnv& env);
asio::awaitable<void> FileUploadReq(web::Context& ctx, ApiEnv& env);
// POST "/uploadprocess".
asio::awaitable<void> FileUploadProcess(web::Context& ctx, ApiEnv& env);
// POST "/uploadfinished".
asio::awaitable<void> FileUploadFinished(web::Context& ctx, ApiEnv& env);

// The thumbnail name of a stored name: the name less its extension, then ".tb".
std::string thumbnailNameOf(const std::string& storedName);

}  // namespace orv::api
