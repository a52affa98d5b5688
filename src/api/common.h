#pragma once
// What every API handler starts and ends with: the caller's identity from the request
// headers, the login check, the required form values and the response envelope.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/env.h"
#include "base/replycodes.h"
#include "web/context.h"

namespace orv::api {

// The calling phone, built per request from "User-Agent", "authuser" and the peer address.
struct User {
    std::string username;
    std::string uuid;
    std::string os;
    std::string brand;
    std::string model;
    std::string osversion;
    std::string appVersion;
    std::string clientIP;
    std::string lang;
    std::string appname;
};


// Splits "User-Agent" into a User; every field is empty when the header is invalid (callers
// test appVersion).
User ValidUserAgent(const web::Context& ctx);

// The eight ";"-separated identification fields as a User (client address included); every
// field empty unless there are exactly eight and the third is not empty. The model field is
// Base64 in the header (an undecodable one reads as empty) and plain text in a download link.
enum class ModelField { Base64, Plain };
User userFromIdentification(const std::string& text, ModelField model, const web::Context& ctx);

// The columns of an operation-log row for a failed reply or a long-connection command.
store::ColumnMap operationLogRow(const User& u, const std::string& errcode,
                                 const std::string& errmessage, const std::string& action,
                                 const std::string& atime);

// The device id of a valid eight-field User-Agent, else "".
std::string userAgentDeviceId(const std::string& userAgent);

// The peer's address; forwarding headers are never trusted. "::1" reads as "127.0.0.1".
std::string GetRequestIP(const web::Context& ctx);

// True when the user name is not empty and the proof is the login cipher of it.
bool ValidLogin(ApiEnv& env, const std::string& username, const std::string& authkey);
// ValidLogin with the request's "authuser" and "authkey": headers only, so it is known before
// the body is read, whichever order a handler gives its checks.
bool loginValid(const web::Context& ctx, ApiEnv& env);
// loginValid for a request being served: a pass marks its connection as a phone's, a failure
// marks it as among the first to make room for a new connection.
bool requestLogin(web::Context& ctx, ApiEnv& env);

// The body form values of the names, in order; none as soon as one is missing or empty.
// File parts are read past and dropped.
asio::awaitable<std::optional<std::map<std::string, std::string>>> RequireParam(
    web::Context& ctx, const std::vector<std::string>& names);

// The form of an upload, its file parts kept; for a request without a valid login they are
// dropped all the same, so that such a request never spills to disk.
asio::awaitable<Status> parseUploadForm(web::Context& ctx, ApiEnv& env);

// Ends a reply: the operation-log row for a failure, "X-User-Header", and the envelope
// unless the body was a streamed file.
void response(web::Context& ctx, ApiEnv& env, const std::string& errcode,
              const std::string& errmessage, const std::optional<nlohmann::json>& data,
              const std::string& action, const User& user);

// The envelope text itself: {"data":...,"errCode":"..","errMessage":".."}.
std::string envelopeText(const std::string& errcode, const std::string& errmessage,
                         const std::optional<nlohmann::json>& data);

// The first two checks of a handler. identify() replies "1000" and gives none for an invalid
// header; login() sets the user name from "authuser" and replies "1003" when the proof fails.
std::optional<User> identify(web::Context& ctx, ApiEnv& env, const std::string& action);
bool login(web::Context& ctx, ApiEnv& env, User& user, const std::string& action);

// The same checks for a handler's coroutine, so that its I/O thread never waits:
// identified() is identify() with the refusal's log row written on the blocking pool (a valid
// header costs no trip there); signedIn() is identify() and login() where only a refusal
// costs a trip.
asio::awaitable<std::optional<User>> identified(web::Context& ctx, ApiEnv& env, const std::string& action);
asio::awaitable<std::optional<User>> signedIn(web::Context& ctx, ApiEnv& env, const std::string& action);

std::string mymd5(const std::string& text);

// False only when nothing exists at the path.
bool checkFileExists(const std::string& path);

// A JSON object's members; anything else gives an empty object.
nlohmann::json JsonToMap(const std::string& text);

// Sorted, compact JSON with "<", ">" and "&" escaped; "" when it cannot be encoded.
std::string MapToJson(const nlohmann::json& map);

}  // namespace orv::api
