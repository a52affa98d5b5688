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
// Sharing reuses codes with meanings of its own.
inline constexpr const char* kShareNoEntry = "1006";          // /fileshare: no entry of that id
inline constexpr const char* kShareBadPath = "1005";          // a path of fewer than three parts
inline constexpr const char* kShareNoTopFolder = "1007";      // no top share folder of that name
inline constexpr const char* kShareNoId = "1004";             // /fileshare: the copy got no id
inline constexpr const char* kShareCmdNoEntry = "1004";       // "sharefile": no entry of that id
inline constexpr const char* kShareCmdTargetExists = "1006";  // "sharefile": the folder is there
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
// Uploads, thumbnails and the file check.
inline constexpr const char* kWriteFileFailed = "write file failed";
inline constexpr const char* kCreateUserPathFailed = "create user path failed";
inline constexpr const char* kFileLengthError = "file length is error";
inline constexpr const char* kContentTypeError = "Content-Type is error";
inline constexpr const char* kNoBoundary = "Content-Type error, no boundary";
inline constexpr const char* kCreateDirFailed = "create dir failed";
inline constexpr const char* kReceiveFailed = "Recive file failed";
inline constexpr const char* kNoFileRecord = " no file record";  // the leading blank is sent
inline constexpr const char* kUpdateUploadFailed = "update upload status failed";
inline constexpr const char* kFileExists = "file is existed";
inline constexpr const char* kExist = "exist";
inline constexpr const char* kNonexistent = "nonexistent";
// Downloads and listings.
inline constexpr const char* kFileNotFound = "file not found";
inline constexpr const char* kReadFileError = "read file error";
inline constexpr const char* kNoFileFound = "no file found";
// Sharing.
inline constexpr const char* kShareNoEntry = "not find the file";
inline constexpr const char* kShareBadPath = "share path is error";
inline constexpr const char* kShareNoTopFolder = "not find path authusers";
inline constexpr const char* kShareNoId = "share file failed";
inline constexpr const char* kDatabaseError = "database error";
// Notes and account records.
inline constexpr const char* kNoNotesFound = "no notes found";
inline constexpr const char* kNoAccountsFound = "no accounts found";
}  // namespace msg

}  // namespace orv
