#pragma once
// The control session with a relay node: node choice, login, heartbeat and the node's
// commands. One session at a time; a new one starts when the state is "closed".

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/settings.h"
#include "cloud/identity.h"
#include "cloud/relaystate.h"
#include "relay/net.h"
#include "relay/tunnelgate.h"
#include "store/zorvlogger.h"

namespace orv::relay {

struct RelayEnv {
    // The session's context. A context of its own, apart from the HTTPS service's: reading,
    // decrypting and parsing a frame of many megabytes then holds up no accept or request.
    asio::io_context& ioc;
    const Settings& settings;
    cloud::RelayState& state;
    cloud::Identity& identity;
    store::ZorvLogger& logger;
    const Clock& clock;
    // First-run registration and the node list: blocking cloud calls, run off the io threads.
    std::function<std::string()> registerDev;
    std::function<nlohmann::json()> getProxy;  // an array of {"hostname", "port", ...}
    std::string localService = "127.0.0.1:4430";
    // Opens the tunnel a node ordered ("host:port" of the node), holding its slot for as long
    // as it is open; empty: a tunnel task to localService. Tests and the fuzz target put a
    // stub here.
    std::function<void(const std::string& nodeAddr, TunnelSlot slot)> openTunnel = {};
    // Where tunnels run (they copy a phone's bytes, so beside the HTTPS connections); empty:
    // the session's context.
    std::function<asio::io_context&()> tunnelContext = {};
    // The bound on tunnels, across the sessions one after another.
    std::shared_ptr<TunnelGate> tunnelGate = std::make_shared<TunnelGate>();
};

// What the session makes of the node's bytes, apart from the connection (the session's tasks
// hand each read to these; so does the relay fuzz target).
// The login reply, one whole frame in one read: true when it is "logon"; a failure is logged.
bool loginAccepted(RelayEnv& env, std::string_view reply);
// A read after the login: whole frames are handled in order and the rest kept in `pending`
// for the next read. False when the session must end (a frame length no node sends, a
// command it does not know).
bool takeNodeBytes(RelayEnv& env, std::string& pending, std::string_view bytes);

// The status record of the device: connections, CPU over a 1-second sample, memory, storage.
asio::awaitable<nlohmann::json> getDevStatus(RelayEnv& env);

class RelayService {
public:
    explicit RelayService(RelayEnv env);
    ~RelayService();
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // Starts a session unless one is under way.
    void connectServer();

private:
    asio::awaitable<void> run();

    RelayEnv env_;
    asio::ssl::context tls_;
    asio::thread_pool blocking_{2};
    std::atomic<bool> running_{false};
};

}  // namespace orv::relay
