#pragma once
// TCP keep-alive for every connection the program accepts or dials: a peer that vanished
// without closing (a phone that left the network or lost power) is noticed within a few
// minutes, while a live idle peer answers the probes and keeps its connection. Header-only, so
// that modules which do not link web/ can use it.

#include <utility>  // before Asio, see web/asio.h

#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace orv::web {

// Seconds of silence before the first probe, and between probes; the number of unanswered
// probes that ends the connection stays the system's (9 on Linux and macOS).
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;

// On a connected socket's descriptor (also for libcurl's socket callback). Failures are
// ignored: the connection works without probes.
inline void setKeepAlive(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = kKeepAliveIdleSeconds;
    const int interval = kKeepAliveIntervalSeconds;
#if defined(TCP_KEEPIDLE)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)  // macOS names the idle time so
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
    (void)idle;
    (void)interval;
}

inline void setKeepAlive(boost::asio::ip::tcp::socket& socket) {
    if (socket.is_open()) setKeepAlive(socket.native_handle());
}

}  // namespace orv::web
