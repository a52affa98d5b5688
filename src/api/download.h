#pragma once
// The download routes: a file of the caller's folder by name, entries by id (file, thumbnail,
// from an offset) with the login, and the link downloads whose URL carries a proof made from
// the entry's `fiv`. Every stored name goes through the stored-name resolver, so no route
// reads outside the storage root.

#include <optional>
#include <string>

#include "api/env.h"
#include "web/context.h"

namespace orv::api {

asio::awaitable<void> FileDownload(web::Context& ctx, ApiEnv& env);      // GET /filedownload
asio::awaitable<void> FileDownloadv2(web::Context& ctx, ApiEnv& env);    // GET /fdown
asio::awaitable<void> ThumbnailDownload(web::Context& ctx, ApiEnv& env);  // GET /tdown
asio::awaitable<void> FileDownloadv4(web::Context& ctx, ApiEnv& env);    // GET /file
asio::awaitable<void> FileDownloadv5(web::Context& ctx, ApiEnv& env);    // GET /filev5
asio::awaitable<void> FileDownloadv3(web::Context& ctx, ApiEnv& env);    // GET /fdownload

// A link value `f` decoded: the 16 proof bytes and the id text after them; none when it
// holds fewer than 16 bytes.
struct LinkProof {
    std::string proof;
    std::string idText;
};
std::optional<LinkProof> decodeLinkProof(const std::string& f);

// An id or offset text read as a signed decimal 64-bit number (optional sign, digits only).
std::optional<std::int64_t> parseDecimal(const std::string& text);

}  // namespace orv::api
