#pragma once
// Folder entries: the share root seeded at start, folder chains along a path, and folder
// creation on a phone's request.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "index/reply.h"
#include "store/db.h"

namespace orv::index {

// Makes each look-up of a folder entry and the insert that follows it one step, so that two
// requests for the same new folder leave one entry. One per database, made at start-up and
// handed to everything that inserts folder entries. Database statements run while it is
// held; nothing takes it while holding the database's lock, so the two never deadlock.
class FolderLock {
public:
    std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

private:
    std::mutex mutex_;
};

// The look-ups of a folder entry: by ftype, title and parent in the chains, and by its source
// as well in folder creation. The (parent, title, ftype) index of filebox serves both.
inline constexpr const char* kChainFolderWhere = "ftype = ? AND title = ? AND parent = ? ORDER BY id";
inline constexpr const char* kCreateDirWhere = "ftype = ? AND title = ? AND parent = ? AND source = ? ORDER BY id";

// Inserts the share root ("Share" under "Root") unless an entry of that title and parent
// exists in any state. A failed insert is not reported: the next start tries again.
void createShareDir(store::Database& db, const Clock& clock);

// Columns that a chain gives the folders it inserts. `livetime` is also what a trashed folder
// found on the way gets when it is made live again.
struct ChainFolders {
    std::string source;
    std::string owner;
    std::string avatar;
    std::int64_t secret = 0;
    std::int64_t livetime = -1;
    std::optional<std::string> devid;
    std::optional<std::int64_t> synced;
    std::optional<std::string> authusers;
    // Stop at the first failed insert and report it; otherwise every failure is ignored.
    bool stopOnInsertFailure = false;
};

// Makes every folder along `path` exist: for each part after the first, the folder of that
// title whose parent is the parts before it is looked up in any source and state; a trashed
// one is made live, a missing one inserted. The first part never gets an entry.
Status makeFolderChain(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& path,
                       const ChainFolders& folders);

// The chain of the single-request upload: folders of the uploader with the file's level;
// failures are ignored.
void uploadFolderChain(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& parent,
                       std::int64_t secret, const std::string& username);

// The chain of the resumable upload requests: as above, with the device id and synced mark,
// ending at the first failed insert with its error.
Status checkUploadDir(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& dirpath,
                      std::int64_t secret, const std::string& username, const std::string& devid,
                      std::int64_t synced);

// The chain of sharing: share-space folders of level 0 made by `username`, expiring at
// `livetime`, with the top share folder's allowed users; failures are ignored.
void shareFolderChain(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& parent,
                      const std::string& username, std::int64_t livetime, const std::string& authusers);

// The form values of a folder-creation request (absent optional ones empty) and the caller,
// whose header, login and required values the route has checked.
struct CreateDirRequest {
    std::string parent;
    std::string dirname;
    std::string secret;
    std::string authusers;
    std::string sfver;
    std::string username;
    std::string devid;
};

// Creates the folder "dirname" under "parent" in the caller's tree, or in the share space
// when the parent lies there, or makes a trashed folder of that name live again. Replies
// "0" with {"lastid": id}, "1004" when the folder exists in another state, "1002" with the
// database's error when the insert fails.
Reply CreateDir(store::Database& db, FolderLock& lock, const Clock& clock, const CreateDirRequest& req);


}  // namespace orv::index
