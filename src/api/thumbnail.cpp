#include "api/thumbnail.h"

#include <sys/stat.h>

#include <cerrno>

#include "api/common.h"
#include "api/upload.h"
#include "index/model.h"
#include "index/storedname.h"

namespace orv::api {

namespace {

bool nameTaken(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

asio::awaitable<void> ThumbnailUpload(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "ThumbnailUpload";
    auto user = co_await signedIn(ctx, env, kAction);
    if (!user) co_return;
    auto refuse = [&](const char* code, const char* message) {
        response(ctx, env, code, message, std::nullopt, kAction, *user);
    };
    const bool parsed = (co_await parseUploadForm(ctx, env)).ok();
    co_await env.blocking.run([&] {
        const web::UploadedFile* file = parsed ? ctx.formFile("file") : nullptr;
        // The reader has cut the name to its last element; a NUL would cut the path short.
        if (!file || file->fileName.find('\0') != std::string::npos)
            return refuse(code::kParamsInvalid, msg::kParamsInvalid);

        const std::string folder = index::userFolder(env.FILESAVEPATH.get(), user->username);
        if (!ensureUserFolder(folder)) return refuse(code::kNotFound, msg::kWriteFileFailed);
        // "." and ".." name folders, so they count as taken like any other existing name.
        const std::string target = folder + index::kPathSeparator + file->fileName;
        if (nameTaken(target)) return refuse(code::kExists, msg::kFileExists);

        // Created only while the name is still free: a concurrent upload of it never truncates,
        // and a partial thumbnail, which would block every later upload of that name, goes.
        switch (savePart(*file, target, true)) {
            case PartSave::kTaken: return refuse(code::kExists, msg::kFileExists);
            case PartSave::kFailed: return refuse(code::kNotFound, msg::kWriteFileFailed);
            case PartSave::kSaved: break;
        }
        response(ctx, env, code::kSuccess, msg::kSuccess, std::nullopt, kAction, *user);
    });
}

asio::awaitable<void> CheckFile(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "CheckFile";
    auto user = co_await identified(ctx, env, kAction);
    if (!user) co_return;
    const std::vector<std::string> required{"filename"};
    const auto params = co_await RequireParam(ctx, required);
    co_await env.blocking.run([&] {
        const auto path = params ? index::requestFilePath(env.FILESAVEPATH.get(), ctx.header("authuser"),
                                                          params->at("filename"), false)
                                 : std::nullopt;
        if (!path)
            return response(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, std::nullopt, kAction, *user);
        if (!login(ctx, env, *user, kAction)) return;
        // The entry itself: a link there is a name taken, whatever it points at.
        struct stat st;
        const bool exists = ::lstat(path->c_str(), &st) == 0;
        response(ctx, env, code::kSuccess, exists ? msg::kExist : msg::kNonexistent, std::nullopt, kAction, *user);
    });
}

}  // namespace orv::api
