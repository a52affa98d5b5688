#pragma once
// Everything a handler may reach, made once by start-up and handed down by reference.

#include "api/pathlocks.h"
#include "base/clock.h"
#include "base/settings.h"
#include "base/timetext.h"
#include "cloud/identity.h"
#include "cloud/relaystate.h"
#include "index/folders.h"
#include "store/batchwriter.h"
#include "store/db.h"
#include "store/zorvlogger.h"

#include "web/asio.h"
#include "web/blocking.h"

namespace orv::api {

struct ApiEnv {
    const Settings& settings;
    const Clock& clock;
    store::Database& db;
    store::StorageRoot& FILESAVEPATH;
    store::ZorvLogger& logger;
    cloud::Identity& identity;
    cloud::RelayState& relayState;
    TimeKeys& timeKeys;
    // Traffic rows of flowtj, committed in batches so accounting never limits the request rate.
    store::BatchWriter& traffic;
    // Folder entries are looked up and inserted as one step under this lock.
    index::FolderLock& folderLock;
    // One writer at a time per stored file for the data requests of resumable uploads.
    PathLocks& pathLocks;
    // Where handlers run what may wait (statements, the disk, the identity file), so that an
    // I/O thread never waits; work that takes folderLock goes through folderLane, where it
    // waits its turn without holding a thread.
    web::BlockingPool& blocking;
    web::BlockingLane& folderLane;
};

}  // namespace orv::api
