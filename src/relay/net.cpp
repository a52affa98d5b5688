#include "relay/net.h"

#include "base/keepalive.h"

namespace orv::relay {

void setKeepAlive(asio::basic_socket<asio::ip::tcp>& socket) {
    if (socket.is_open()) orv::setKeepAlive(socket.native_handle());
}

}  // namespace orv::relay
