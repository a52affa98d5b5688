#pragma once
// Built-in settings, each overridable by an environment variable so that deployments and
// tests can point the program elsewhere.

#include <chrono>
#include <cstddef>
#include <string>

namespace orv {

struct Settings {
    std::string centerService;  // cloud base address, ends in "/"
    std::string caFile;         // extra trusted root for the cloud service and relay nodes
    std::string passphrase;     // identity pass phrase (6 characters)
    // Fixed texts shared with the cloud service; only their MD5 texts travel in "aukey".
    std::string registrationConstant;  // 36 characters, for the registration
    std::string serviceConstant;       // 32 characters, for the other cloud calls
    // Maker's address fields of the server certificate.
    std::string certProvince;
    std::string certLocality;
    std::string certStreet;
    std::string certPostalCode;
    // Web base addresses, each ending in "/".
    std::string downloadSite;
    std::string productSite;
    std::string chineseSite;
    // The placeholder record of a usage report with no traffic: a date, a six-digit device id
    // and a six-character user name.
    std::string reportDate;
    std::string reportUuid;
    std::string reportUsername;
    // Between two passes of the report job; shortened only by tests.
    std::chrono::milliseconds reportInterval{60000};
    // Traffic rows kept while the database refuses them; lowered only by tests.
    std::size_t trafficRowsHeld = 50000;
    // The daily log's window for summing up repeated lines; shortened only by tests.
    std::chrono::milliseconds logRepeatWindow{60000};
    // A request body that brings no byte for this long ends with 408; shortened only by tests.
    std::chrono::milliseconds bodyTimeout{60000};

    // The defaults, overridden by ORVANELKT_* variables of the environment where set.
    static Settings fromEnvironment();
};

}  // namespace orv
