#pragma once
// Upload in one request, and the pieces that the resumable upload shares with it: the user
// folder made on demand, the checks of a streamed body's length and Content-Type, the avatar
// rule and the metadata columns a phone may set.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/env.h"
#include "store/db.h"
#include "web/context.h"

namespace orv::api {

// Bodies up to this length are read whole by the form reader; longer ones are streamed.
inline constexpr std::int64_t kFormBodyLimit = 10'485'760;

// POST "/uploadfile".
asio::awaitable<void> FileUpload(web::Context& ctx, ApiEnv& env);

// Makes the user folder (one level, 0777 less the mask) when nothing is there. False only
// when it was missing and could not be made; a folder that another request made in the
// meantime counts as made.
bool ensureUserFolder(const std::string& folder);

// Saving a form's file part inside a user folder. A link at the name is never followed (a
// link is no file of the caller's), and what a failed save wrote is removed: a partial file
// with no entry would only take space, and most often when the disk is full.
enum class PartSave { kSaved, kTaken, kFailed };
// `exclusive`: only while the name is free (taken: kTaken); else a file there is replaced.
PartSave savePart(const web::UploadedFile& file, const std::string& path, bool exclusive);

// The boundary of a body that a receiver streams, or the "1006" message that refuses it: the
// body must declare its length and carry exactly one Content-Type holding "; boundary=".
struct BodyCheck {
    std::string boundary;
    const char* refusal = nullptr;
};
BodyCheck checkStreamedBody(const web::Context& ctx);

// The phone's avatar is kept for documents and for the three type icons; every other file
// gets the thumbnail name.
bool keepsPhoneAvatar(const std::string& ftype, const std::string& avatar);
std::string chooseAvatar(const std::string& ftype, const std::string& avatar, const std::string& thumbnail);

// The "fileinfo" members that name a filebox column other than id, as values to store: texts
// as sent, any other kind left so that the insert fails. Members named in `skip` are left out.
store::ColumnMap metadataColumns(const nlohmann::json& fileinfo, std::initializer_list<const char*> skip = {});

// A JSON number as a whole number, the fraction dropped (saturating at the 64-bit range).
std::int64_t wholeNumber(const nlohmann::json& number);

}  // namespace orv::api
