#pragma once
// Sharing: a share copy of an entry put under a folder path of the share space, by the HTTP
// route and by the long-connection command, and the allowed-users text of share folders.
// The allowed-users text belongs to the phone app; it is stored and copied, never read.

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "index/commands.h"
#include "index/folders.h"
#include "index/reply.h"
#include "store/db.h"

namespace orv::index {

// The form values of POST /fileshare and the caller, whose header, login and required values
// the route has checked.
struct FileShareRequest {
    std::string parent;    // the share-space folder path that receives the copy
    std::string fileid;    // decimal text
    std::string livetime;  // whole days as decimal text; other text counts as 0
    std::string username;
};

// The entry shared is the caller's or one of the share space; another user's entry and a share
// copy (whose sharecount is its link to the entry it stands for) count as no entry.
//
// Makes every folder along the parent exist (a trashed one is restored with the share's
// expiry), inserts the copy and counts it on the shared entry. Replies "0" with
// {"lastid", "fname", "avatar"}, or "1006", "1005", "1007", "1002" (the database's text),
// "1004".
Reply FileShare(store::Database& db, FolderLock& lock, const Clock& clock, const FileShareRequest& req);

// "sharefile": a file is copied to any parent; a folder becomes one share folder under a
// parent inside a top share folder, unless a folder of its title is there already. The count
// is the new entry's id.
CommandOutcome ShareFile(store::Database& db, FolderLock& lock, const Clock& clock, const std::string& parent,
                         std::int64_t fileid, std::int64_t days, const std::string& username);

// The values of POST /updateauthusers; absent ones empty.
struct UpdateAuthUsersRequest {
    std::string fileid;  // decimal text
    std::string authusers;
    std::string prepath;
    std::string username;
};

// Sets the allowed users ("none" when empty) of the entry, and with a prepath of every share
// folder whose parent begins with it. "0" also when nothing matched; "1002" on a failure.
Reply UpdateAuthUsers(store::Database& db, const UpdateAuthUsersRequest& req);

}  // namespace orv::index
