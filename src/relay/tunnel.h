#pragma once
// A tunnel carries one phone connection from a relay node to our own HTTPS service, bytes
// unchanged in both directions. Tunnels outlive the relay session that ordered them.

#include <functional>
#include <string>

#include "relay/net.h"
#include "relay/tunnelgate.h"
#include "store/zorvlogger.h"

namespace orv::relay {

// One direction of a tunnel: copies from `from` to `to` until the source ends or a read or
// write fails, and returns; the tunnel then closes both sides. Each piece of bytes it moves
// touches `place` (when there is one), which tells the gate the tunnel is in use.
using Pump = std::function<asio::awaitable<void>(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                                 TunnelPlace* place)>;

// The copy of every tunnel. On Linux the bytes go from socket to socket through a pipe with
// splice(2) and never reach our memory; where that is refused (EINVAL) and on other systems
// it is bufferedCopy. The pipe (two descriptors) is made once the source has something to
// read: a tunnel that carries nothing costs its two sockets only.
asio::awaitable<void> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, TunnelPlace* place);

// The copy through a fixed 64 KiB buffer of our own.
asio::awaitable<void> bufferedCopy(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, TunnelPlace* place);

// Opens both sides (10 s each) and copies until either side ends. Runs on its own task; the
// slot is held until both copies have ended, or until the gate gives it to a newer tunnel,
// which closes both sides.
asio::awaitable<void> tcpProxy(std::string localAddr, std::string nodeAddr, store::ZorvLogger& log,
                               Pump pump = copyStream, TunnelSlot slot = {});

// Starts tcpProxy on a strand of its own, each of its tasks with a guard: a fault is
// reported with the node's address and closes that tunnel only.
void openTunnel(asio::io_context& ioc, std::string localAddr, std::string nodeAddr, store::ZorvLogger& log,
                Pump pump = copyStream, TunnelSlot slot = {});

// Splits "host:port" (the last ":" separates; "[v6]:port" loses its brackets).
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace orv::relay
