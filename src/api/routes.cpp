#include "api/routes.h"

#include <map>

#include "api/download.h"
#include "api/folders_api.h"
#include "api/notes_api.h"
#include "api/listing.h"
#include "api/resumable.h"
#include "api/service.h"
#include "api/sharing_api.h"
#include "api/thumbnail.h"
#include "api/upload.h"
#include "api/userdata.h"
#include "web/engine.h"

namespace orv::api {

namespace {

using ApiHandler = asio::awaitable<void> (*)(web::Context&, ApiEnv&);

// The handlers built so far, by the name the route table gives them. A route whose handler
// is not here answers 404 like an unknown path.
const std::map<std::string_view, ApiHandler>& handlers() {
    // Names must match the route table exactly, including case: FileDownloadv2 has a small v,
    // FileUploadReqV2 a capital one. The string_view keys point at literals, which live as long as
    // the program.
    static const std::map<std::string_view, ApiHandler> table = {
        {"FileShare", &FileShare},
        {"UpdateAuthUsers", &UpdateAuthUsers},
        {"GetNotes", &GetNotes},
        {"GetAccounts", &GetAccounts},
        {"FileDownload", &FileDownload},
        {"FileDownloadv2", &FileDownloadv2},
        {"ThumbnailDownload", &ThumbnailDownload},
        {"FileDownloadv3", &FileDownloadv3},
        {"FileDownloadv4", &FileDownloadv4},
        {"FileDownloadv5", &FileDownloadv5},
        {"GetNasFile", &GetNasFile},
        {"GetNasFileV2", &GetNasFileV2},
        {"GetNasDirs", &GetNasDirs},
        {"GetNasFilesAndSubdirs", &GetNasFilesAndSubdirs},
        {"GetTrashFile", &GetTrashFile},
        {"ShareFilesCheck", &ShareFilesCheck},
        {"CreateDir", &CreateDir},
        {"FileUpload", &FileUpload},
        {"FileUploadReq", &FileUploadReq},
        {"FileUploadReqV2", &FileUploadReqV2},
        {"FileUploadProcess", &FileUploadProcess},
        {"FileUploadFinished", &FileUploadFinished},
        {"ThumbnailUpload", &ThumbnailUpload},
        {"CheckFile", &CheckFile},
        {"GetStatus", &GetStatus},
        {"GetUserData", &GetUserData},
        {"UnDevBind", &UnDevBind},
        {"DeleteUserFiles", &DeleteUserFiles},
    };
    return table;
}

}  // namespace

void InitRouter(web::Engine& engine, ApiEnv& env, web::Handler longConnect) {
    engine.use(requestLengthMiddleware(env, engine));
    engine.use(responseSizeMiddleware(env, engine));
    engine.use(bodyOwnerMiddleware(env));
    for (const Route& route : kRoutes) {
        if (route.handler == "LongConnect") {
            if (longConnect) engine.handle(std::string(route.method), std::string(route.path), longConnect);
            continue;
        }
        auto found = handlers().find(route.handler);
        if (found == handlers().end()) continue;
        ApiHandler fn = found->second;
        engine.handle(std::string(route.method), std::string(route.path),
                      [fn, &env](web::Context& ctx) { return fn(ctx, env); });
    }
}

}  // namespace orv::api
