#pragma once
// The keep-alive options of this process's own TCP sockets, found by their peer's port: the
// tests dial through the code under test and read the options back from the socket it made.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace orv::testing {

struct KeepAlive {
    int on = 0;
    int idle = 0;      // seconds before the first probe
    int interval = 0;  // seconds between probes
};

// Every open TCP socket of this process connected to the given port, local or remote.
inline std::vector<KeepAlive> keepAliveOfPeerPort(std::uint16_t port) {
    std::vector<KeepAlive> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        std::uint16_t peerPort = 0;
        if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        else continue;
        if (peerPort != port) continue;
        KeepAlive k;
        socklen_t n = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &n);
        n = sizeof(int);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &n);
        n = sizeof(int);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &n);
        found.push_back(k);
    }
    return found;
}

}  // namespace orv::testing
