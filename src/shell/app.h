#pragma once
// The process-wide values that start-up makes and hands down by reference.

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/settings.h"
#include "base/timetext.h"
#include "cloud/identity.h"
#include "cloud/relaystate.h"
#include "index/folders.h"
#include "longconn/clientmap.h"
#include "store/db.h"
#include "store/zorvlogger.h"

namespace orv::shell {

inline constexpr const char* kVersion = "1.0.28";
inline constexpr int kBuildNumber = 137;
inline constexpr const char* kAppId = "com.halcyrion.orvanelkt";
inline constexpr unsigned short kServicePort = 4430;
inline constexpr const char* kDataFolder = "my_data";
inline constexpr const char* kDatabaseFile = "orvanelkt.db";
inline constexpr int screenW = 550;
inline constexpr int screenH = 650;

struct App {
    Settings settings;
    const Clock& clock = systemClock();
    std::string exePath;
    std::string exeDir;
    std::string snfname;
    // The soft limit on open descriptors, raised to the hard limit at start.
    std::uint64_t descriptorLimit = 0;
    std::unique_ptr<store::ZorvLogger> logger;
    std::string selectedLang;
    std::unique_ptr<store::Database> SqlDB;
    store::StorageRoot FILESAVEPATH;
    cloud::RelayState relayState;
    std::unique_ptr<cloud::Identity> identity;
    TimeKeys timeKeys{clock};
    index::FolderLock folderLock;
    // The phones on a long connection, for the window.
    longconn::ClientMap clientMap;
};

}  // namespace orv::shell
