#include "api/download.h"

#include <charconv>
#include <vector>

#include "api/common.h"
#include "base/base64.h"
#include "base/timetext.h"
#include "index/model.h"
#include "index/storedname.h"
#include "web/filereply.h"

namespace orv::api {

namespace {

constexpr const char* kOctetStream = "application/octet-stream";
const std::vector<std::string> kById = {"fid"};
const std::vector<std::string> kByIdFromOffset = {"fid", "offset"};

void setDownloadHeaders(web::Context& ctx, std::string name) {
    // The name goes out unquoted; a line break must not end the header.
    for (char& c : name)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    ctx.responseHeaders().set("Content-Disposition", "attachment; filename=" + name);
    ctx.responseHeaders().set("Content-Type", kOctetStream);
}

void fail(web::Context& ctx, ApiEnv& env, const char* code, const char* message, const char* action,
          const User& user) {
    response(ctx, env, code, message, std::nullopt, action, user);
}

// The entry of an id text; none for a text that is no decimal number or a failed lookup.
Result<std::optional<store::RowMap>> entryById(ApiEnv& env, const std::string& idText) {
    const auto id = parseDecimal(idText);
    if (!id) return std::optional<store::RowMap>();
    return env.db.queryDBSingle(index::kFileTable, {}, "id = ?", {*id});
}

// A download of a share copy: a download record and one more in its counter, as one statement
// against the stored value, written as soon as the database takes them: the download never
// waits for it. Failures change nothing of the reply.
void countShareDownload(ApiEnv& env, const store::RowMap& row, const std::string& fidText,
                        const std::string& username, const std::string& devid) {
    if (index::rowText(row, "source") != index::kShareSource || index::rowInt(row, "sharecount") == 0) return;
    (void)env.db.insertSoonDB("sharedown", {{"fid", fidText},
                                            {"username", username},
                                            {"devid", devid},
                                            {"downtime", timeText(env.clock.now())}});
    (void)env.db.writeSoonDB("UPDATE filebox SET download = download + 1 WHERE id = ?", {index::rowInt(row, "id")});
}

// The login proof of the header check for the link download with headers.
bool linkLogin(web::Context& ctx, ApiEnv& env, User& user, const char* action) {
    user.username = ctx.header("authuser");
    if (requestLogin(ctx, env)) return true;
    fail(ctx, env, code::kHeaderInvalid, msg::kUserInvalid, action, user);
    return false;
}

// The row of a link proof, or none when the id matches no row or the proof is not its fiv;
// an error when the look-up fails.
Result<std::optional<store::RowMap>> linkedEntry(ApiEnv& env, const LinkProof& link) {
    auto row = entryById(env, link.idText);
    if (!row.ok() || !row.value()) return row;
    auto fiv = row.value()->find("fiv");
    if (fiv == row.value()->end() || fiv->second != link.proof) return std::optional<store::RowMap>();
    return row;
}

// The identity text of a /file link: the eight header fields, the model taken as it is.
User linkUser(const web::Context& ctx, const std::string& u) {
    return userFromIdentification(base64DecodeLenient(u), ModelField::Plain, ctx);
}

std::string linkName(const store::RowMap& row) {
    return index::rowText(row, "title") + index::rowText(row, "extname");
}

// The file of a column's stored name of an entry through the resolver; "1002" for a name that
// resolves to no file inside the storage root. Runs on the blocking pool.
std::optional<std::string> entryFile(web::Context& ctx, ApiEnv& env, const store::RowMap& row, const char* column,
                                     const char* action, const User& user) {
    auto path = index::resolveEntryFile(row, column, env.FILESAVEPATH.get());
    if (!path) fail(ctx, env, code::kNotFound, msg::kFileNotFound, action, user);
    return path;
}

asio::awaitable<void> serveFile(web::Context& ctx, const std::string& path, std::string downloadName) {
    setDownloadHeaders(ctx, std::move(downloadName));
    (void)co_await ctx.replyFile(path);
}

// The shared start of the downloads by id with the login: header, `fid`, login, the row under
// the ownership rule. Runs on the blocking pool.
std::optional<std::pair<User, store::RowMap>> entryForCaller(web::Context& ctx, ApiEnv& env, const char* action,
                                                             const std::vector<std::string>& required) {
    auto user = identify(ctx, env, action);
    if (!user) return std::nullopt;
    for (const auto& name : required) {
        if (ctx.query(name).empty()) {
            fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, action, *user);
            return std::nullopt;
        }
    }
    if (!login(ctx, env, *user, action)) return std::nullopt;
    auto found = entryById(env, ctx.query("fid"));
    if (!found.ok()) {
        fail(ctx, env, code::kNotFound, found.status().message().c_str(), action, *user);
        return std::nullopt;
    }
    auto& row = found.value();
    if (!row || !index::passesOwnership(*row, user->username)) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, action, *user);
        return std::nullopt;
    }
    return std::make_pair(std::move(*user), std::move(*row));
}

// What the start of a download found: the caller, the entry and its file, or none after a
// refusal.
struct Found {
    User user;
    store::RowMap row;
    std::string path;
};

// entryForCaller and the file of the entry's column, in one trip to the blocking pool.
asio::awaitable<std::optional<Found>> entryAndFile(web::Context& ctx, ApiEnv& env, const char* action,
                                                   const char* column) {
    co_return co_await env.blocking.run([&]() -> std::optional<Found> {
        auto found = entryForCaller(ctx, env, action, kById);
        if (!found) return std::nullopt;
        auto path = entryFile(ctx, env, found->second, column, action, found->first);
        if (!path) return std::nullopt;
        return Found{std::move(found->first), std::move(found->second), std::move(*path)};
    });
}

}  // namespace

std::optional<std::int64_t> parseDecimal(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<LinkProof> decodeLinkProof(const std::string& f) {
    std::string bytes = base64DecodeLenient(f);
    if (bytes.size() < 16) return std::nullopt;
    return LinkProof{bytes.substr(0, 16), bytes.substr(16)};
}

asio::awaitable<void> FileDownload(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownload";
    std::optional<User> user;
    const std::string fname = ctx.query("fname");
    const std::string ftype = ctx.query("ftype");
    const auto path = co_await env.blocking.run([&]() -> std::optional<std::string> {
        user = identify(ctx, env, kAction);
        if (!user) return std::nullopt;
        if (fname.empty() || ftype.empty() || !index::isPlainName(fname)) {
            fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, kAction, *user);
            return std::nullopt;
        }
        if (!login(ctx, env, *user, kAction)) return std::nullopt;
        auto path = index::resolveStoredName(fname, user->username, ftype == index::kShareSource,
                                             env.FILESAVEPATH.get());
        if (!path) fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, *user);
        return path;
    });
    if (!path) co_return;
    setDownloadHeaders(ctx, fname);
    (void)co_await ctx.replyFile(*path);
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, *user);
}

asio::awaitable<void> FileDownloadv2(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv2";
    auto found = co_await entryAndFile(ctx, env, kAction, "fname");
    if (!found) co_return;
    auto& user = found->user;
    auto& row = found->row;
    auto& path = found->path;
    const std::string fname = index::rowText(row, "fname");
    const std::size_t slash = fname.rfind('/');
    std::string name = slash == std::string::npos ? fname : fname.substr(slash + 1);
    co_await serveFile(ctx, path, std::move(name));
    co_await env.blocking.run([&] { countShareDownload(env, row, ctx.query("fid"), user.username, user.uuid); });
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

asio::awaitable<void> ThumbnailDownload(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "ThumbnailDownload";
    auto found = co_await entryAndFile(ctx, env, kAction, "avatar");
    if (!found) co_return;
    auto& user = found->user;
    auto& row = found->row;
    auto& path = found->path;
    co_await serveFile(ctx, path, index::rowText(row, "avatar"));
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

asio::awaitable<void> FileDownloadv4(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv4";
    User user = linkUser(ctx, ctx.query("u"));
    const std::string f = ctx.query("f");
    const std::string a = ctx.query("a");
    std::optional<LinkProof> link;
    std::optional<store::RowMap> row;
    const auto path = co_await env.blocking.run([&]() -> std::optional<std::string> {
        if (user.appVersion.empty()) {
            fail(ctx, env, code::kHeaderInvalid, msg::kUserInvalid, kAction, user);
            return std::nullopt;
        }
        if (f.empty()) {
            fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, kAction, user);
            return std::nullopt;
        }
        link = decodeLinkProof(f);
        if (!link) {
            fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, user);
            return std::nullopt;
        }
        if (a.empty()) {
            fail(ctx, env, code::kHeaderInvalid, msg::kUserInvalid, kAction, user);
            return std::nullopt;
        }
        // The name only names the downloader; the link proof admits the download.
        user.username = env.identity.rc4_decryption(base64DecodeLenient(a));
        auto found = linkedEntry(env, *link);
        if (!found.ok()) {
            fail(ctx, env, code::kNotFound, found.status().message().c_str(), kAction, user);
            return std::nullopt;
        }
        row = std::move(found.value());
        if (!row) {
            fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, user);
            return std::nullopt;
        }
        return entryFile(ctx, env, *row, "fname", kAction, user);
    });
    if (!path) co_return;
    co_await serveFile(ctx, *path, linkName(*row));
    co_await env.blocking.run([&] { countShareDownload(env, *row, link->idText, user.username, user.uuid); });
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

asio::awaitable<void> FileDownloadv5(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv5";
    std::optional<User> user;
    const std::string f = ctx.query("f");
    std::optional<store::RowMap> row;
    const auto path = co_await env.blocking.run([&]() -> std::optional<std::string> {
        user = identify(ctx, env, kAction);
        if (!user) return std::nullopt;
        if (f.empty()) {
            fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, kAction, *user);
            return std::nullopt;
        }
        const auto link = decodeLinkProof(f);
        if (!link) {
            fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, *user);
            return std::nullopt;
        }
        if (!linkLogin(ctx, env, *user, kAction)) return std::nullopt;
        auto found = linkedEntry(env, *link);
        if (!found.ok()) {
            fail(ctx, env, code::kNotFound, found.status().message().c_str(), kAction, *user);
            return std::nullopt;
        }
        row = std::move(found.value());
        if (!row) {
            fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, *user);
            return std::nullopt;
        }
        return entryFile(ctx, env, *row, "fname", kAction, *user);
    });
    if (!path) co_return;
    co_await serveFile(ctx, *path, linkName(*row));
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, *user);
}

asio::awaitable<void> FileDownloadv3(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv3";
    std::optional<std::pair<User, store::RowMap>> found;
    web::OpenedFile file;
    // Refusals after the headers are set keep the download's type.
    auto refuse = [&](const char* code, const char* message) {
        fail(ctx, env, code, message, kAction, found->first);
        ctx.responseHeaders().set("Content-Type", kOctetStream);
    };
    // A text that is no decimal number counts as offset 0: the whole file. A number outside the
    // file is refused, since nothing could be sent as announced.
    const std::int64_t offset = parseDecimal(ctx.query("offset")).value_or(0);
    const bool opened = co_await env.blocking.run([&] {
        found = entryForCaller(ctx, env, kAction, kByIdFromOffset);
        if (!found) return false;
        setDownloadHeaders(ctx, index::rowText(found->second, "fname"));
        const auto path = index::resolveEntryFile(found->second, "fname", env.FILESAVEPATH.get());
        if (path) file = web::OpenedFile::open(*path);
        if (!file.isOpen()) {
            refuse(code::kNotFound, msg::kFileNotFound);
            return false;
        }
        if (offset < 0 || static_cast<std::uint64_t>(offset) > file.size()) {
            refuse(code::kParamsInvalid, msg::kParamsInvalid);
            return false;
        }
        return true;
    });
    if (!opened) co_return;
    ctx.responseHeaders().set("Total-Length", std::to_string(file.size()));
    const Status sent = co_await ctx.replyFileFrom(file, static_cast<std::uint64_t>(offset));
    if (!sent.ok() && !ctx.replyBegun()) {
        co_await env.blocking.run([&] { refuse(code::kNotFound, msg::kReadFileError); });
        co_return;
    }
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, found->first);
}

}  // namespace orv::api
