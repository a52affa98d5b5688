// The cloud service's replies: the input is one reply body, handed to what each call makes of
// its reply (the usage report, the relay-node list, the storage size, the registration). The
// values taken from it must be ones the rest of the program can use.

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cloud/cloudapi.h"
#include "base/settings.h"
#include "cloud/identity.h"
#include "cloud/registration.h"
#include "cloud/relaystate.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    cloud::RelayState relay;
    const cloud::RelaySnapshot before = relay.snapshot();
    cloud::applyReportReply(relay, body);
    const cloud::RelaySnapshot after = relay.snapshot();
    (void)cloud::spaceAccepted(body);
    const nlohmann::json reply = parseJsonObject(body);
    const auto code = reply.find("errcode");
    if (code == reply.end() || !code->is_string() || code->get<std::string>() != "0") {
        fuzz::check(after.checkbnumber == before.checkbnumber && after.checkversion == before.checkversion &&
                        after.spaceSize == before.spaceSize,
                    "a refused report changes nothing");
    }
    fuzz::check(after.connectStatus == before.connectStatus && after.usertoken == before.usertoken,
                "a report reply touches only the values it announces");
    // The window shows the announced version; it must be writable as JSON text again.
    fuzz::check(!toJsonText(after.checkversion).empty(), "the announced version can be written");

    // The relay session walks this list and reads "hostname" and "port" of each.
    const nlohmann::json nodes = cloud::proxyNodes(body);
    fuzz::check(nodes.is_array(), "the node list is an array");
    for (const auto& node : nodes) fuzz::check(node.is_object(), "every node is an object");
    fuzz::check(!toJsonText(nodes).empty(), "the node list can be written as JSON");

    if (const auto tag = cloud::registeredTag(body)) {
        // The tag is kept in sn.ini beside the machine identifier, which must read back
        // unchanged: the device token and every login proof derive from it.
        static fuzz::TempDir dir("cloudreply");
        static const Settings settings = Settings::fromEnvironment();
        cloud::RelayState kept;
        const cloud::Identity identity((dir.path() / "sn.ini").string(), settings, kept);
        const std::string machineId = "0123456789abcdef0123456789abcdef";
        fuzz::check(identity.writeSnFile(*tag, machineId).ok(), "sn.ini can be written");
        fuzz::check(identity.GetMachineID() == machineId, "the machine identifier reads back from sn.ini");
        fuzz::check(kept.devicename() == *tag, "the device tag reads back from sn.ini");
    }
    return 0;
}
