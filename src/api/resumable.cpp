#include "api/resumable.h"

#include <sys/stat.h>

#include "api/common.h"
#include "api/rcvfile.h"
#include "api/upload.h"
#include "base/timetext.h"
#include "index/folders.h"
#include "index/model.h"
#include "index/storedname.h"

namespace orv::api {

namespace {

// What sets the two upload requests apart.
struct RequestForm {
    const char* action;
    bool readsSynced;     // the synced mark comes from "fileinfo"
    bool fullPathNames;   // fname and a thumbnail avatar are stored as full paths
};

// The form decides what the fname column holds. For the stored name a.jpg, kV2 writes and looks up
// a.jpg, while kV1 writes and looks up the user's folder, a separator and a.jpg.
constexpr RequestForm kV2{"FileUploadRequestv2", true, false};
constexpr RequestForm kV1{"FileUploadRequest", false, true};

// Of the entry itself: a link, or anything else that is no regular file, holds no bytes of
// the upload.
std::int64_t storedSize(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The caller's entry of that id, or one of the share space; another user's counts as none.
Result<std::optional<store::RowMap>> ownEntry(ApiEnv& env, const std::string& fid, const std::string& username) {
    // Callers get two distinct outcomes: a failed result means the query broke, an empty optional
    // means no row matched. They answer these with different codes.
    return env.db.queryDBSingle(index::kFileTable, {}, "id = ? AND (source = ? OR source = ?) ORDER BY id",
                                {fid, username, std::string(index::kShareSource)});
}

// Completes an entry: live, no expiry, created now. Gives the time text written.
std::optional<std::string> makeLive(ApiEnv& env, const std::string& fid) {
    // One time text goes into the row and back to the caller, so the reply and the index agree. It
    // replaces the creatime from the upload request, just as livetime and delflag replace the
    // pending values.
    const std::string now = timeText(env.clock.now());
    const auto updated = env.db.updateDB(
        index::kFileTable, {{"livetime", index::kNoExpiry}, {"delflag", index::kLive}, {"creatime", now}},
        "id = ?", {fid});
    if (!updated.ok()) return std::nullopt;
    return now;
}

// The entry passed in was read before makeLive ran. That is fine here because makeLive leaves
// avatar alone, and the changed creatime comes in separately. A row without an avatar column gives
// null.
nlohmann::json completion(const store::RowMap& entry, const std::string& createtime) {
    const auto avatar = entry.find("avatar");
    return {{"avatarname", avatar == entry.end() ? nlohmann::json(nullptr) : nlohmann::json(avatar->second)},
            {"createtime", createtime}};
}

// Nothing is created on disk or in the index until all the checks on the common fields have
// passed. After that come the folders, the look-up of the stored name, and the insert only if that
// look-up succeeded and found nothing.
asio::awaitable<void> uploadRequest(web::Context& ctx, ApiEnv& env, const RequestForm& form) {
    auto user = co_await signedIn(ctx, env, form.action);
    if (!user) co_return;
    auto refuse = [&](const char* code, const std::string& message) {
        response(ctx, env, code, message, std::nullopt, form.action, *user);
    };
    const std::vector<std::string> required{"fileinfo"};
    const auto params = co_await RequireParam(ctx, required);
    // The chain takes the folder lock, so what follows waits its turn on the folder lane.
    co_await env.blocking.run(env.folderLane, [&] {
        if (!params) return refuse(code::kParamsInvalid, msg::kParamsInvalid);
        const nlohmann::json info = JsonToMap(params->at("fileinfo"));
        // contains has to come first: info is const, and indexing a const JSON object with a key
        // it lacks is undefined.
        auto text = [&](const char* k) { return info.contains(k) && info[k].is_string(); };
        // A missing or null synced is accepted and becomes 0 below, while a string such as "1" is
        // refused. The form that does not read the mark skips this check.
        const bool syncedOk = !form.readsSynced || !info.contains("synced") || info["synced"].is_null() ||
                              info["synced"].is_number();
        // The type tests stand before the get calls, which throw on a value that is not a string;
        // short-circuiting keeps them from being reached. avatar must be present, but may be
        // empty.
        if (!text("dstfname") || !text("parent") || !text("ftype") || !text("avatar") || !info.contains("secret") ||
            !info["secret"].is_number() || !syncedOk || !index::isPlainName(info["dstfname"].get<std::string>()) ||
            !index::boundedFolderPath(info["parent"].get<std::string>()))
            return refuse(code::kParamsInvalid, msg::kParamsInvalid);

        const std::string dstfname = info["dstfname"].get<std::string>();
        // An empty dstfname asks the server to choose a name. The reply returns it as fname, which
        // the client needs for its data requests.
        const std::string name = dstfname.empty() ? env.timeKeys.key() + index::kStoredFileSuffix : dstfname;
        const std::string parent = info["parent"].get<std::string>();
        const std::int64_t secret = wholeNumber(info["secret"]);
        const std::int64_t synced = form.readsSynced && info.contains("synced") && info["synced"].is_number()
                                        ? wholeNumber(info["synced"])
                                        : 0;

        const std::string folder = index::userFolder(env.FILESAVEPATH.get(), user->username);
        const std::string inFolder = folder + index::kPathSeparator;
        // Decides whose avatar goes into the row: the one the phone sent, or the thumbnail name
        // derived from the stored name.
        const bool thumbnailAvatar =
            !keepsPhoneAvatar(info["ftype"].get<std::string>(), info["avatar"].get<std::string>());
        std::string avatar = thumbnailAvatar ? thumbnailNameOf(name) : info["avatar"].get<std::string>();
        if (!ensureUserFolder(folder)) return refuse(code::kNotFound, msg::kCreateUserPathFailed);
        if (!index::checkUploadDir(env.db, env.folderLock, env.clock, parent, secret, user->username, user->uuid,
                                   synced)
                 .ok())
            return refuse(code::kBadBody, msg::kCreateDirFailed);

        const std::string fname = form.fullPathNames ? inFolder + name : name;
        // The query does not look at delflag, so a row that is already live is found here as well
        // as a pending one, and is answered as a resume.
        const auto existing =
            env.db.queryDBSingle(index::kFileTable, {"id"}, "fname = ? AND (source = ? OR source = ?) ORDER BY id",
                                 {fname, user->username, std::string(index::kShareSource)});
        // A failed look-up is no "new file": a second entry for the same stored name would follow.
        if (!existing.ok()) return refuse(code::kNotFound, existing.status().message());
        // With 300 bytes on disk the reply says uploadsize 300. The next data request opens the
        // file for appending, so its first byte lands at offset 300.
        if (existing.value()) {
            // A resume: the phone goes on from the bytes already stored.
            return response(ctx, env, code::kSuccess, msg::kSuccess,
                            nlohmann::json{{"fname", name},
                                           {"fid", index::rowText(*existing.value(), "id")},
                                           {"uploadsize", storedSize(inFolder + name)}},
                            form.action, *user);
        }
        // fsize is needed only for a new row, so a resume is answered without it.
        if (!info.contains("fsize") || !info["fsize"].is_number())
            return refuse(code::kParamsInvalid, msg::kParamsInvalid);

        if (form.fullPathNames && thumbnailAvatar) avatar = inFolder + avatar;
        // The request's metadata goes in first so that the assignments below overwrite it. Values
        // such as owner, source, devid and delflag therefore come from the signed-in user and the
        // server, whatever fileinfo holds under those names.
        store::ColumnMap cols = metadataColumns(info, {"dstfname", "fid"});
        cols["fname"] = fname;
        cols["fsize"] = wholeNumber(info["fsize"]);
        cols["avatar"] = avatar;
        cols["creatime"] = timeText(env.clock.now());
        cols["secret"] = secret;
        cols["source"] = user->username;
        // The expiry and the pending mark belong together: both stay until makeLive replaces them
        // when the upload completes.
        cols["livetime"] = index::uploadPendingExpiry(env.clock);
        cols["parent"] = parent;
        cols["delflag"] = index::kUploadPending;
        cols["owner"] = user->username;
        cols["devid"] = user->uuid;
        if (form.readsSynced) cols["synced"] = synced;
        const auto inserted = env.db.insertDB(index::kFileTable, cols);
        if (!inserted.ok()) return refuse(code::kDbWriteFailed, inserted.status().message());
        response(ctx, env, code::kSuccess, msg::kSuccess,
                 nlohmann::json{{"fname", name}, {"fid", inserted.value()}, {"uploadsize", 0}}, form.action, *user);
    });
}

// A synced entry of the caller's own that completes retires the caller's older version of the
// same file. A share copy is no version of anything of the caller's: its title, place and
// synced mark are the caller's to change, its owner is another user's.
void retireOlderVersion(ApiEnv& env, const store::RowMap& entry, const std::string& username) {
    if (!entry.count("synced") || index::rowInt(entry, "synced") != 1) return;
    if (index::rowText(entry, "source") != username) return;
    // Versions match on title, extension, parent and owner but differ in stored name, so the fname
    // condition keeps the entry from finding itself.
    const auto older = env.db.queryDBSingle(
        index::kFileTable, {"id"},
        "title = ? AND extname = ? AND parent = ? AND owner = ? AND fname <> ? AND source = ? ORDER BY id",
        {index::rowText(entry, "title"), index::rowText(entry, "extname"), index::rowText(entry, "parent"),
         index::rowText(entry, "owner"), index::rowText(entry, "fname"), username});
    // A failed look-up (the access layer has printed it) is ignored like a failed update.
    if (!older.ok() || !older.value()) return;
    (void)env.db.updateDB(index::kFileTable, {{"delflag", index::kPurgePending}}, "id = ?",
                          {index::rowInt(*older.value(), "id")});
}

}  // namespace

// Only the last extension goes: a.b.jpg becomes a.b.tb. Without a dot, rfind gives npos and substr
// keeps the whole name, so photo becomes photo.tb. Pass a bare name, since in a path the last dot
// could belong to a folder; uploadRequest adds the folder afterwards.
std::string thumbnailNameOf(const std::string& storedName) {
    const auto dot = storedName.rfind('.');
    return storedName.substr(0, dot) + index::kThumbnailSuffix;
}

asio::awaitable<void> FileUploadReqV2(web::Context& ctx, ApiEnv& env) { co_await uploadRequest(ctx, env, kV2); }

asio::awaitable<void> FileUploadReq(web::Context& ctx, ApiEnv& env) { co_await uploadRequest(ctx, env, kV1); }

asio::awaitable<void> FileUploadProcess(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileUploadProcess";
    auto user = co_await identified(ctx, env, kAction);
    if (!user) co_return;
    const std::string fname = ctx.header("fname");
    const std::string fid = ctx.header("fid");
    // Gives false, so that a step on the blocking pool can end with it.
    auto refuse = [&](const char* code, const std::string& message) {
        response(ctx, env, code, message, std::nullopt, kAction, *user);
        return false;
    };
    std::optional<std::string> dst;
    const BodyCheck body = checkStreamedBody(ctx);
    const bool admitted = co_await env.blocking.run([&] {
        if (!login(ctx, env, *user, kAction)) return false;
        // An empty name would be the user folder itself.
        if (!fname.empty()) dst = index::requestFilePath(env.FILESAVEPATH.get(), user->username, fname, false);
        if (!dst) return refuse(code::kParamsInvalid, msg::kParamsInvalid);
        if (body.refusal) return refuse(code::kBadBody, body.refusal);
        // Answered as the downloads answer a link; the receiver refuses one made after this.
        if (isLink(*dst)) return refuse(code::kNotFound, msg::kFileNotFound);
        return true;
    });
    if (!admitted) co_return;

    std::optional<RcvOutcome> got;
    {
        // Two data requests for one file take turns, so their bytes never interleave.
        auto turn = co_await env.pathLocks.lock(*dst);
        got = co_await RcvFile(body.boundary, ctx, *dst, ctx.contentLength(), &env.blocking);
    }

    co_await env.blocking.run([&] {
        if (got->path.empty()) return refuse(code::kReceiveFailed, got->error.value_or(msg::kReceiveFailed));
        const auto found = ownEntry(env, fid, user->username);
        if (!found.ok()) return refuse(code::kNotFound, found.status().message());
        const auto& entry = found.value();
        if (!entry) return refuse(code::kExists, msg::kNoFileRecord);
        retireOlderVersion(env, *entry, user->username);
        const auto createtime = makeLive(env, fid);
        if (!createtime) return refuse(code::kDbWriteFailed, msg::kUpdateUploadFailed);
        response(ctx, env, code::kSuccess, msg::kSuccess, completion(*entry, *createtime), kAction, *user);
        return true;
    });
}

// Works on the row alone: the stored file is neither opened nor measured, and no path lock is
// taken.
asio::awaitable<void> FileUploadFinished(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileUploadFinished";
    auto user = co_await signedIn(ctx, env, kAction);
    if (!user) co_return;
    auto refuse = [&](const char* code, const std::string& message) {
        response(ctx, env, code, message, std::nullopt, kAction, *user);
    };
    const std::vector<std::string> required{"fid"};
    const auto params = co_await RequireParam(ctx, required);
    co_await env.blocking.run([&] {
        if (!params) return refuse(code::kParamsInvalid, msg::kParamsInvalid);
        const auto found = ownEntry(env, params->at("fid"), user->username);
        if (!found.ok()) return refuse(code::kNotFound, found.status().message());
        const auto& entry = found.value();
        if (!entry) return refuse(code::kExists, msg::kNoFileRecord);
        const auto createtime = makeLive(env, params->at("fid"));
        if (!createtime) return refuse(code::kDbWriteFailed, msg::kUpdateUploadFailed);
        response(ctx, env, code::kSuccess, msg::kSuccess, completion(*entry, *createtime), kAction, *user);
    });
}

}  // namespace orv::api
