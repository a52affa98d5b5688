#include "base/fileio.h"
#include "api/thumbnail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "api/common.h"
#include "api/upload.h"
#include "index/model.h"
#include "index/storedname.h"

namespace orv::api {

namespace {


// Copies the part into a file that this call has just created for it.
bool copyPart(const web::UploadedFile& file, int fd) {
    if (file.tempPath.empty()) return writeAll(fd, file.data.data(), file.data.size());
    std::ifstream in(file.tempPath, std::ios::binary);
    if (!in) return false;
    std::vector<char> piece(64 * 1024);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!writeAll(fd, piece.data(), static_cast<std::size_t>(in.gcount()))) return false;
    }
    return !in.bad();
}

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

        // Created only while the name is still free: a concurrent upload of it never truncates.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const bool taken = errno == EEXIST;
            return refuse(taken ? code::kExists : code::kNotFound, taken ? msg::kFileExists : msg::kWriteFileFailed);
        }
        const bool copied = copyPart(*file, fd);
        const bool closed = ::close(fd) == 0;
        if (!copied || !closed) {
            // A partial thumbnail would block every later upload of that name.
            std::remove(target.c_str());
            return refuse(code::kNotFound, msg::kWriteFileFailed);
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
        struct stat st;
        const bool exists = ::stat(path->c_str(), &st) == 0;
        response(ctx, env, code::kSuccess, exists ? msg::kExist : msg::kNonexistent, std::nullopt, kAction, *user);
    });
}

}  // namespace orv::api
