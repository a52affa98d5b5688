#pragma once
// The route table of the HTTPS service, in registration order.

#include <array>
#include <string_view>

#include "api/env.h"
#include "web/context.h"

namespace orv::web {
class Engine;
}

namespace orv::api {

struct Route {
    std::string_view method;
    std::string_view path;     // as registered; one is joined to the root by the router
    std::string_view handler;  // the handler's name
};

inline constexpr std::array<Route, 29> kRoutes{{
    {"GET", "/filedownload", "FileDownload"},
    {"POST", "/uploadfile", "FileUpload"},
    {"POST", "/getuserdata", "GetUserData"},
    {"POST", "/uploadthumnail", "ThumbnailUpload"},
    {"POST", "/getnasfile", "GetNasFile"},
    {"POST", "/createdir", "CreateDir"},
    {"POST", "/checkfile", "CheckFile"},
    {"GET", "/longconnect", "LongConnect"},
    {"POST", "/deluser", "DeleteUserFiles"},
    {"POST", "/fileshare", "FileShare"},
    {"POST", "/getaccounts", "GetAccounts"},
    {"POST", "/getnotes", "GetNotes"},
    {"POST", "/getstatus", "GetStatus"},
    {"POST", "/updateauthusers", "UpdateAuthUsers"},
    {"GET", "/fdown", "FileDownloadv2"},
    {"GET", "/tdown", "ThumbnailDownload"},
    {"POST", "/uploadreq", "FileUploadReq"},
    {"POST", "/uploadreqv2", "FileUploadReqV2"},
    {"POST", "/uploadprocess", "FileUploadProcess"},
    {"POST", "/uploadfinished", "FileUploadFinished"},
    {"GET", "/fdownload", "FileDownloadv3"},
    {"POST", "/getnasdirs", "GetNasDirs"},
    {"POST", "/getnasfilesubdirs", "GetNasFilesAndSubdirs"},
    {"POST", "/getnasfilev2", "GetNasFileV2"},
    {"POST", "/gettrashfile", "GetTrashFile"},
    {"POST", "/undevbind", "UnDevBind"},
    {"POST", "checksharelast", "ShareFilesCheck"},
    {"GET", "/file", "FileDownloadv4"},
    {"GET", "/filev5", "FileDownloadv5"},
}};

// Builds the engine: the framework's request log and fault recovery, the accounting links,
// the TLS redirect, and every route whose handler exists. The long connection's handler
// comes from start-up, which wires it in.
void InitRouter(web::Engine& engine, ApiEnv& env, web::Handler longConnect);

}  // namespace orv::api
