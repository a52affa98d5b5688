#pragma once
// The streaming multipart receiver: the content of the first part of a multipart body is
// appended to a file as it arrives, through fixed buffers, so memory stays the same whatever
// the size of the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/context.h"

namespace orv::api {

inline constexpr std::size_t kRcvReadSize = 8192;
inline constexpr std::size_t kRcvWindowSize = 16384;

struct RcvOutcome {
    std::string path;                  // dstpath on success, "" on failure
    std::optional<std::string> error;  // only when dstpath could not be opened
};

// Appends the content of the body's first part (after its headers, up to the CR LF before the
// next delimiter line) to dstpath, created when missing. Fails when the body ends before the
// part's closing delimiter, when more than a window of bytes precedes the end of the part
// headers, when reading breaks off, or when the disk refuses a write; what was written until
// then stays. An empty body of declared length 0 writes nothing and succeeds.
asio::awaitable<RcvOutcome> RcvFile(const std::string& boundary, web::Context& stream,
                                    const std::string& dstpath, std::int64_t totallen);

}  // namespace orv::api
