#pragma once
// The network pieces the relay needs. Boost 1.74's Asio needs <utility> before its headers.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <string>

namespace orv {
namespace asio = boost::asio;
}  // namespace orv

namespace orv::relay {

// TCP keep-alive on a connected socket: a probe after 15 s of silence, then one every 15 s,
// as many as the system's count. A node or local side that vanished without a close then
// fails the read or write under way instead of keeping it forever. A socket that refuses
// the option is left as it is.
void setKeepAlive(asio::basic_socket<asio::ip::tcp>& socket);

// Writes to standard error that the task serving `what` failed with the exception.
void reportFault(const std::string& what, std::exception_ptr fault);

// The completion of every task of the relay: an exception that escapes the task is reported
// with what the task served and onFault closes that (the session, the tunnel); every other
// task goes on. Replaces asio::detached, which would let the exception end the program.
template <typename OnFault>
auto containFault(std::string what, OnFault onFault) {
    return [what = std::move(what), onFault = std::move(onFault)](std::exception_ptr fault) mutable {
        if (!fault) return;
        reportFault(what, fault);
        onFault();
    };
}

}  // namespace orv::relay
