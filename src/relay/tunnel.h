#pragma once
// A tunnel carries one phone connection from a relay node to our own HTTPS service, bytes
// unchanged in both directions. Tunnels outlive the relay session that ordered them.

#include <string>

#include "relay/net.h"
#include "store/zorvlogger.h"

namespace orv::relay {

// Opens both sides (10 s each) and copies until either side ends. Runs on its own task.
asio::awaitable<void> tcpProxy(std::string localAddr, std::string nodeAddr, store::ZorvLogger& log);

// Splits "host:port" (the last ":" separates; "[v6]:port" loses its brackets).
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace orv::relay
