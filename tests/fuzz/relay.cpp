// What a relay node sends over the control connection: the login reply, then frames in reads
// of varying sizes, through the session's frame reader and command handling. Tunnels are
// stubbed: an ordered one is only recorded. The input: a seed for the read sizes, the login
// reply's length (two bytes, big-endian) and bytes, then the rest of the node's bytes.

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "cloud/identity.h"
#include "cloud/relaystate.h"
#include "fuzz_support.h"
#include "relay/frame.h"
#include "relay/session.h"
#include "store/zorvlogger.h"

namespace {

// The objects a relay session uses, made once; the state starts over for each input.
struct RelayWorld {
    RelayWorld()
        : settings(orv::Settings::fromEnvironment()),
          clock(std::chrono::sys_days{std::chrono::year{2024} / 5 / 23} + std::chrono::hours{10}),
          dir("relay"),
          identity((dir.path() / "sn.ini").string(), settings, state, [] { return std::string("0123456789abcdef"); }),
          logger(orv::store::initLog("orvanelkt", dir.path().string(), clock)) {}
    // The daily log's lines of one input are not kept.
    void emptyLog() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs", ec))
            std::filesystem::resize_file(e.path(), 0, ec);
    }
    orv::Settings settings;
    orv::ManualClock clock;
    orv::cloud::RelayState state;
    orv::fuzz::TempDir dir;
    orv::cloud::Identity identity;
    std::unique_ptr<orv::store::ZorvLogger> logger;
    orv::asio::io_context ioc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    static RelayWorld world;
    world.emptyLog();
    world.state.setNode("node.example", "7443");
    world.state.setConnectStatus("connecting");
    world.state.startSession(0);

    std::vector<std::string> tunnels;
    relay::RelayEnv env{.ioc = world.ioc,
                        .settings = world.settings,
                        .state = world.state,
                        .identity = world.identity,
                        .logger = *world.logger,
                        .clock = world.clock,
                        .registerDev = {},
                        .getProxy = {},
                        .openTunnel = [&](const std::string& nodeAddr, relay::TunnelSlot) { tunnels.push_back(nodeAddr); }};

    fuzz::Input in(data, size);
    fuzz::ReadSizes sizes(in.byte(), 8192);
    const std::size_t loginLength = (std::size_t{in.byte()} << 8) | in.byte();
    if (!relay::loginAccepted(env, in.take(loginLength))) return 0;
    world.state.setConnectStatus("connected");

    std::string pending;
    std::string_view rest = in.rest();
    while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, sizes.next());
        rest.remove_prefix(piece.size());
        const bool goOn = relay::takeNodeBytes(env, pending, piece);
        fuzz::check(pending.size() < 4 || relay::bytesToIntU(std::string_view(pending).substr(0, 4)) > pending.size() ||
                        !goOn,
                    "no whole frame is left unhandled");
        fuzz::check(pending.size() <= relay::kMaxFrame, "no more than one frame is held back");
        if (!goOn) break;
    }
    fuzz::check(world.state.connectStatus() == "connected", "frames never change the session's state");
    for (const auto& addr : tunnels) {
        fuzz::check(addr.rfind("node.example:", 0) == 0, "a tunnel goes to the session's node");
        fuzz::check(addr.find(':', 13) == std::string::npos, "a tunnel's port is one field");
    }
    // Nothing was spawned: the stub took every tunnel.
    fuzz::check(world.ioc.poll() == 0, "no task is left behind");
    return 0;
}
