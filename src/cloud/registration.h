#pragma once
// First-run registration with the cloud service: it assigns the device tag, which is then
// kept in sn.ini together with the machine identifier.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "cloud/identity.h"
#include "cloud/relaystate.h"
#include "store/zorvlogger.h"

namespace orv::cloud {

// The storage size offered at registration: 10 GiB.
inline constexpr std::uint64_t kOfferedBoxSpace = 10737418240ULL;

// The longest device tag accepted from the cloud service, in bytes.
inline constexpr std::size_t kMaxUsertagBytes = 256;

// A device tag that can be kept in sn.ini: non-empty, at most kMaxUsertagBytes, and without
// ",", CR, LF or NUL. Any other tag makes the registration a failed one.
bool acceptableUsertag(std::string_view tag);

// The "aukey" header value of the registration: MD5 text of the registration constant.
std::string registrationAukey(const Settings& settings);

// The device tag of a registration reply: "data"."usertag" when "errCode" is the text "0"
// and the tag is acceptable; nothing when it is refused or malformed.
std::optional<std::string> registeredTag(std::string_view body);

class Registration {
public:
    Registration(const Settings& settings, Identity& identity, RelayState& relay,
                 store::ZorvLogger& log);

    // Registers the system's machine identifier. On success sets devicename, writes sn.ini
    // (a failure there goes to the daily log and is not retried) and gives the device token;
    // gives "" when the cloud service assigned no tag, leaving everything as it was.
    std::string registerDev();

    // The registration request alone: the device tag, or "" on any failure (a tag that is not
    // acceptable included). Transport failures go to standard output, refusals to the daily log.
    std::string registerApi(const std::string& usertoken, const std::string& sn,
                            std::uint64_t boxspace);

private:
    const Settings& settings_;
    Identity& identity_;
    RelayState& relay_;
    store::ZorvLogger& log_;
};

}  // namespace orv::cloud
