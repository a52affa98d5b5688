#pragma once
// A WebSocket taken over from an HTTP request: whole messages in, text messages out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "web/asio.h"

namespace orv::web {

class WebSocket {
public:
    // Longer messages close the connection with status 1009.
    static constexpr std::size_t kMaxMessage = 32768;

    virtual ~WebSocket() = default;
    // One whole message, text or binary alike. An error once the connection is closed or
    // broken, or when a message is too long.
    virtual asio::awaitable<Result<std::string>> read() = 0;
    virtual asio::awaitable<Status> write(std::string_view text) = 0;
    // Sends a close frame with the code and reason; errors (the peer gone) are ignored.
    virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
};

// The "Origin" rule of the upgrade: no Origin, or one whose host (with its port) equals the
// request's Host without regard to case.
bool originAllowed(std::string_view origin, std::string_view host);

}  // namespace orv::web
