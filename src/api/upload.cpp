#include "api/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "api/common.h"
#include "api/rcvfile.h"
#include "base/base64.h"
#include "base/fileio.h"
#include "base/timetext.h"
#include "index/folders.h"
#include "index/model.h"
#include "store/schema.h"

namespace orv::api {

namespace {

constexpr std::string_view kBoundaryParam = "; boundary=";
constexpr const char* kNoFilePart = "multipart: no file in the form field \"file\"";

// The column names of filebox, read from its CREATE TABLE list.
const std::set<std::string>& fileboxColumns() {
    // Built once, on first use; the language makes this initialisation thread-safe, and the set is
    // only read afterwards.
    static const std::set<std::string> columns = [] {
        std::set<std::string> out;
        for (const auto& table : store::kTables) {
            if (table.name != index::kFileTable) continue;
            std::string_view rest = table.columns;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                std::string_view item = rest.substr(0, comma);
                while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                // The column name is what stands before the first space: "id INTEGER, title TEXT"
                // gives "id" and "title".
                out.emplace(item.substr(0, item.find(' ')));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        return out;
    }();
    return columns;
}

bool isText(const nlohmann::json& info, const char* key) { return info.contains(key) && info[key].is_string(); }
bool isNumber(const nlohmann::json& info, const char* key) { return info.contains(key) && info[key].is_number(); }

// Title and parent of a one-request upload arrive as Base64 when the phone encodes them.
std::string decodedOrAsSent(const std::string& text) { return base64Decode(text).value_or(text); }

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

}  // namespace

PartSave savePart(const web::UploadedFile& file, const std::string& path, bool exclusive) {
    const int how = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), how, 0666);
    if (fd < 0) return exclusive && errno == EEXIST ? PartSave::kTaken : PartSave::kFailed;
    const bool copied = copyPart(file, fd);
    const bool closed = ::close(fd) == 0;
    if (copied && closed) return PartSave::kSaved;
    std::remove(path.c_str());
    return PartSave::kFailed;
}

// Only a missing folder is dealt with here. Any other stat error passes as true and is left for
// the later file write to meet.
bool ensureUserFolder(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 || errno != ENOENT) return true;
    if (::mkdir(folder.c_str(), 0777) == 0) return true;
    // EEXIST means something appeared between stat and mkdir. The second stat makes sure that it
    // is a folder and not a plain file.
    return errno == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

BodyCheck checkStreamedBody(const web::Context& ctx) {
    if (ctx.contentLength() < 0) return {"", msg::kFileLengthError};
    const auto types = ctx.requestHeaders().values("Content-Type");
    // Refuses a missing header as well as a repeated one, so front() below always has an element.
    if (types.size() != 1) return {"", msg::kContentTypeError};
    // The search is for the exact text, space and lower case included: "multipart/form-data;
    // boundary=abc" gives "abc".
    const auto at = types.front().find(kBoundaryParam);
    if (at == std::string::npos) return {"", msg::kNoBoundary};
    // Taken literally: quotes and later parameters stay part of it.
    return {types.front().substr(at + kBoundaryParam.size()), nullptr};
}

bool keepsPhoneAvatar(const std::string& ftype, const std::string& avatar) {
    return ftype == index::kDocType || avatar == index::kAudioIcon || avatar == index::kVideoIcon ||
           avatar == index::kImageIcon;
}

std::string chooseAvatar(const std::string& ftype, const std::string& avatar, const std::string& thumbnail) {
    return keepsPhoneAvatar(ftype, avatar) ? avatar : thumbnail;
}

// Keys come from the phone and end up as column names, so only names found in the schema pass. The
// id is left to the database. Anything but a JSON object gives an empty map.
store::ColumnMap metadataColumns(const nlohmann::json& fileinfo, std::initializer_list<const char*> skip) {
    store::ColumnMap cols;
    if (!fileinfo.is_object()) return cols;
    for (const auto& [key, value] : fileinfo.items()) {
        if (key == "id" || !fileboxColumns().count(key)) continue;
        bool skipped = false;
        for (const char* s : skip) skipped = skipped || key == s;
        if (skipped) continue;
        // Numbers, truth values and the rest keep a kind the database refuses.
        cols[key] = value.is_string() ? store::Value(value.get<std::string>()) : store::Value(store::Unsupported{});
    }
    return cols;
}

// Converting a double outside the 64-bit range is undefined in C++, so the limits are tested
// before the cast. 2.9 gives 2, -2.9 gives -2, 1e30 gives the largest value, and NaN or a value
// that is no number gives 0.
std::int64_t wholeNumber(const nlohmann::json& number) {
    if (number.is_number_integer()) return number.get<std::int64_t>();
    const double d = number.is_number() ? number.get<double>() : 0.0;
    if (std::isnan(d)) return 0;
    constexpr double kMax = 9.2233720368547748e18;  // below 2^63, exactly representable
    if (d >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (d <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

asio::awaitable<void> FileUpload(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileUpload";
    auto user = co_await identified(ctx, env, kAction);
    if (!user) co_return;
    const std::string fileinfoText = ctx.header("fileinfo");
    const std::string key = env.timeKeys.key();
    const std::string storedName = key + index::kStoredFileSuffix;
    const std::string thumbnailName = key + index::kThumbnailSuffix;
    const std::string transferName = key + index::kTransferSuffix;

    // Gives false, so that a step on the blocking pool can end with it.
    auto refuse = [&](const char* code, const std::string& message) {
        response(ctx, env, code, message, std::nullopt, kAction, *user);
        return false;
    };
    std::string folder;
    const BodyCheck body = checkStreamedBody(ctx);
    const bool admitted = co_await env.blocking.run([&] {
        if (!login(ctx, env, *user, kAction)) return false;
        folder = index::userFolder(env.FILESAVEPATH.get(), user->username);
        if (!ensureUserFolder(folder)) return refuse(code::kNotFound, msg::kWriteFileFailed);
        if (body.refusal) return refuse(code::kBadBody, body.refusal);
        return true;
    });
    if (!admitted) co_return;

    const std::string storedPath = folder + index::kPathSeparator + storedName;
    bool stored = false;
    if (ctx.contentLength() <= kFormBodyLimit) {
        const Status parsed = co_await parseUploadForm(ctx, env);
        stored = co_await env.blocking.run([&] {
            if (!parsed.ok()) return refuse(code::kParamsInvalid, parsed.message());
            const web::UploadedFile* file = ctx.formFile("file");
            if (!file) return refuse(code::kParamsInvalid, kNoFilePart);
            if (savePart(*file, storedPath, false) != PartSave::kSaved)
                return refuse(code::kNotFound, msg::kWriteFileFailed);
            return true;
        });
    } else {
        // The transfer file keeps what arrived when the body fails; no entry points at it.
        const std::string transferPath = folder + index::kPathSeparator + transferName;
        const RcvOutcome got = co_await RcvFile(body.boundary, ctx, transferPath, ctx.contentLength(), &env.blocking);
        stored = co_await env.blocking.run([&] {
            if (got.path.empty()) return refuse(code::kReceiveFailed, msg::kReceiveFailed);
            if (std::rename(transferPath.c_str(), storedPath.c_str()) != 0)
                return refuse(code::kNotFound, msg::kWriteFileFailed);
            return true;
        });
    }
    if (!stored) co_return;

    co_await env.blocking.run(env.folderLane, [&] {
        const nlohmann::json info = JsonToMap(fileinfoText);
        if (!isText(info, "title") || !isText(info, "parent") || !isText(info, "ftype") || !isText(info, "avatar") ||
            !isNumber(info, "fsize") || !isNumber(info, "secret")) {
            std::remove(storedPath.c_str());
            return refuse(code::kParamsInvalid, msg::kParamsInvalid);
        }
        const std::string title = decodedOrAsSent(info["title"].get<std::string>());
        const std::string parent = decodedOrAsSent(info["parent"].get<std::string>());
        // A parent beyond the bounds of a folder chain is refused like a malformed "fileinfo".
        if (!index::boundedFolderPath(parent)) {
            std::remove(storedPath.c_str());
            return refuse(code::kParamsInvalid, msg::kParamsInvalid);
        }
        const std::string ftype = info["ftype"].get<std::string>();
        const std::int64_t secret = wholeNumber(info["secret"]);

        index::uploadFolderChain(env.db, env.folderLock, env.clock, parent, secret, user->username);
        const std::string avatar = chooseAvatar(ftype, info["avatar"].get<std::string>(), thumbnailName);

        store::ColumnMap cols = metadataColumns(info);
        cols["ftype"] = ftype;
        cols["title"] = title;
        cols["fname"] = storedName;
        cols["fsize"] = wholeNumber(info["fsize"]);
        cols["avatar"] = avatar;
        cols["creatime"] = timeText(env.clock.now());
        cols["secret"] = secret;
        cols["source"] = user->username;
        cols["livetime"] = index::kNoExpiry;
        cols["parent"] = parent;
        cols["delflag"] = index::kLive;
        cols["owner"] = user->username;
        const auto inserted = env.db.insertDB(index::kFileTable, cols);
        if (!inserted.ok()) {
            std::remove(storedPath.c_str());
            return refuse(code::kDbWriteFailed, inserted.status().message());
        }
        response(ctx, env, code::kSuccess, msg::kSuccess, nlohmann::json{{"avatarname", avatar}}, kAction, *user);
        return true;
    });
}

}  // namespace orv::api
