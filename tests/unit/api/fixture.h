#pragma once
// A private world for handler tests: a database and storage root in a temporary folder, an
// identity with a fixed machine identifier, and the login proof that goes with it.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/env.h"
#include "index/folders.h"
#include "web/testing.h"

namespace orv::api::testing {

inline constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";
// A valid client-identification header; the model field is Base64 of "Pixel 8".
inline constexpr const char* kUserAgent = "orvapp;dev-1;2.3.0;android;14;Google;UGl4ZWwgOA==;en";

class ApiWorld {
public:
    ApiWorld();
    ~ApiWorld();

    // A request with a valid User-Agent and login headers for user; `headers` replace those
    // of the same name.
    std::unique_ptr<web::FakeContext> request(const std::string& method, const std::string& target,
                                              const std::string& user = "alice",
                                              const std::map<std::string, std::string>& headers = {});
    std::string proof(const std::string& user) const { return identity.rc4_encryption(user); }
    std::filesystem::path root() const { return dir / "storage"; }

    std::filesystem::path dir;
    Settings settings;
    ManualClock clock;
    std::unique_ptr<store::ZorvLogger> logger;
    std::unique_ptr<store::Database> db;
    store::StorageRoot storageRoot;
    cloud::RelayState relayState;
    cloud::Identity identity;
    TimeKeys timeKeys;
    std::unique_ptr<store::BatchWriter> traffic;
    index::FolderLock folderLock;
    PathLocks pathLocks;
    web::BlockingPool blocking{4};
    web::BlockingLane folderLane{blocking};
    std::unique_ptr<ApiEnv> env;
};

}  // namespace orv::api::testing
