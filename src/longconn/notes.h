#pragma once
// Notes and account records pushed by the phones over the long connection. A record belongs
// to a user name and is known across devices by its tags; the last push of a record wins.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "api/common.h"
#include "longconn/dispatch.h"

namespace orv::longconn {

// "syncnote" / "syncaccount": inserts the record, or updates the caller's record of the same
// tags. Pushes without tags get tags made here, unique within the process. Gives the push's
// id, the record's tags and the sync time; empty tags when the push is refused or the write
// fails, so that the phone never takes an unstored record for stored.
SyncResult SyncNote(api::ApiEnv& env, const nlohmann::json& content, const api::User& u);
SyncResult SyncAccount(api::ApiEnv& env, const nlohmann::json& content, const api::User& u);

// "delnote" / "delaccount": deletes the caller's first record of the tags; the count deleted.
std::int64_t DeleteNote(api::ApiEnv& env, const nlohmann::json& content, const api::User& u);
std::int64_t DeleteAccount(api::ApiEnv& env, const nlohmann::json& content, const api::User& u);

}  // namespace orv::longconn
