#pragma once
// The streaming multipart receiver: the content of the first part of a multipart body is
// appended to a file as it arrives, through fixed buffers, so memory stays the same whatever
// the size of the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/blocking.h"
#include "web/context.h"

namespace orv::api {

// The data goes to disk a window at a time (large writes cost the file system far less per
// byte than one per TLS record), and whenever the next read would wait on the peer, so that
// little stays unwritten while a body stalls. The part headers must end within kRcvHeadRoom.
inline constexpr std::size_t kRcvReadSize = 64 * 1024;
inline constexpr std::size_t kRcvWindowSize = 256 * 1024;
inline constexpr std::size_t kRcvHeadRoom = 16384;

struct RcvOutcome {
    std::string path;                  // dstpath on success, "" on failure
    std::optional<std::string> error;  // only when dstpath could not be opened; names no folder
};

// Appends the content of the body's first part (after its headers, up to the CR LF before the
// next delimiter line) to dstpath, created when missing; a link there is refused, never
// followed. Fails when the body ends before the part's closing delimiter, when more than a
// window of bytes precedes the end of the part headers, when reading breaks off, or when the
// disk refuses a write; what was written until then stays. An empty body of declared length 0
// writes nothing and succeeds. With a pool, full windows are written on it while the next one
// is read.
asio::awaitable<RcvOutcome> RcvFile(const std::string& boundary, web::Context& stream,
                                    const std::string& dstpath, std::int64_t totallen,
                                    web::BlockingPool* pool = nullptr);

}  // namespace orv::api
