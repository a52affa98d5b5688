#pragma once
// The reply codes of the API and the messages sent with them, in one table for every module
// that answers a phone. Codes and messages are texts, sent exactly as written here.

namespace orv {

namespace code {
inline constexpr const char* kSuccess = "0";
inline constexpr const char* kHeaderInvalid = "1000";  // client identification refused
inline constexpr const char* kParamsInvalid = "1001";  // parameters missing
inline constexpr const char* kNotFound = "1002";       // not found, or a file or storage failure
inline constexpr const char* kAuthFailed = "1003";     // login check failed
inline constexpr const char* kExists = "1004";         // exists already, or no record
inline constexpr const char* kDbWriteFailed = "1005";  // database write failed
inline constexpr const char* kBadBody = "1006";        // bad request body or folder chain
inline constexpr const char* kReceiveFailed = "1007";  // receiving failed
// The handler has streamed a file body: no envelope follows. Never sent.
inline constexpr const char* kStreamed = "9999";
}  // namespace code

namespace msg {
inline constexpr const char* kSuccess = "sucess";
inline constexpr const char* kHeaderInvalid = "Header is invalid";
inline constexpr const char* kUserInvalid = "user is invalid";
inline constexpr const char* kParamsInvalid = "params is invalid";
inline constexpr const char* kAuthFailed = "auth failed";
inline constexpr const char* kDirExists = "dir is existed";
}  // namespace msg

}  // namespace orv
