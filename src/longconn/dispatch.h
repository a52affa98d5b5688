#pragma once
// The action words of the long connection and who answers each.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/common.h"

namespace orv::longconn {

// A command handler: the message's "content" object and the caller; gives the number of
// records it changed (or, for sharing, the new entry's id), 0 or less when none.
using CountHandler = std::function<std::int64_t(api::ApiEnv&, const nlohmann::json&, const api::User&)>;

// What a sync handler gives back: the record's id, its tags (empty when refused) and the
// sync time.
struct SyncResult {
    std::int64_t id = 0;
    std::string tags;
    std::int64_t synctime = 0;
};
using SyncHandler = std::function<SyncResult(api::ApiEnv&, const nlohmann::json&, const api::User&)>;

enum class Reply {
    Pong,       // "ping"
    Count,      // "response" with the count
    WordAndId,  // "response" with "<word>,<fileid>"
    Sync,       // "sysncnote" / "sysncaccount" with {"<id key>", "tags", "synctime"}
    None,       // no reply at all
};

struct Action {
    std::string_view word;
    Reply reply;
    // Fields of "content" that must be numbers for the command to be well formed.
    std::array<std::string_view, 4> numberFields{};
    CountHandler count;  // empty: the word is answered like an unknown one
    SyncHandler sync;
    std::string_view syncReplyAction{};  // "sysncnote" / "sysncaccount"
    std::string_view syncIdKey{};        // "noteid" / "accountid"
    // The handler takes the folder lock: it runs on the folder lane of the blocking pool.
    bool takesFolderLock = false;
};

// The table, in one place; a word whose handler is not set is answered as unknown.
const std::vector<Action>& dispatchTable();

}  // namespace orv::longconn
