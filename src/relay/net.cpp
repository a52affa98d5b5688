/*
 * Sets keep-alive on the relay's sockets and turns a task's escaped exception into one line of
 * error output.
 */
#include "relay/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <iostream>

#include "cloud/httpclient.h"

namespace orv::relay {

void setKeepAlive(asio::basic_socket<asio::ip::tcp>& socket) {
    using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    // Each option is set on its own, so one refusal neither throws nor stops the others.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // The same times as the cloud client's connections.
    socket.set_option(Idle(static_cast<int>(cloud::kKeepAliveIdleSeconds)), ignored);
    socket.set_option(Interval(static_cast<int>(cloud::kKeepAliveIntervalSeconds)), ignored);
}

void reportFault(const std::string& what, std::exception_ptr fault) {
    std::string why = "unknown exception";
    try {
        // Rethrowing is the way to look inside an exception_ptr. It must not be null, which
        // containFault checks before calling.
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
    }
    std::cerr << what << ": fault, closed: " << why << std::endl;
}

}  // namespace orv::relay
