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
std::optional<store::RowMap> entryById(ApiEnv& env, const std::string& idText) {
    const auto id = parseDecimal(idText);
    if (!id) return std::nullopt;
    return env.db.queryDBSingle(index::kFileTable, {}, "id = ?", {*id});
}

// A download of a share copy: a download record and one more in its counter, as one statement
// against the stored value. Failures change nothing of the reply.
void countShareDownload(ApiEnv& env, const store::RowMap& row, const std::string& fidText,
                        const std::string& username, const std::string& devid) {
    if (index::rowText(row, "source") != index::kShareSource || index::rowInt(row, "sharecount") == 0) return;
    (void)env.db.insertDB("sharedown", {{"fid", fidText},
                                        {"username", username},
                                        {"devid", devid},
                                        {"downtime", timeText(env.clock.now())}});
    (void)env.db.execDB("UPDATE filebox SET download = download + 1 WHERE id = ?", {index::rowInt(row, "id")});
}

// The login proof of the header check for the link download with headers.
bool linkLogin(web::Context& ctx, ApiEnv& env, User& user, const char* action) {
    user.username = ctx.header("authuser");
    if (ValidLogin(env, user.username, ctx.header("authkey"))) return true;
    fail(ctx, env, code::kHeaderInvalid, msg::kUserInvalid, action, user);
    return false;
}

// The row of a link proof, or none when the id matches no row or the proof is not its fiv.
std::optional<store::RowMap> linkedEntry(ApiEnv& env, const LinkProof& link) {
    auto row = entryById(env, link.idText);
    if (!row) return std::nullopt;
    auto fiv = row->find("fiv");
    if (fiv == row->end() || fiv->second != link.proof) return std::nullopt;
    return row;
}

// The identity text of a /file link: the eight header fields, the model taken as it is.
User linkUser(const web::Context& ctx, const std::string& u) {
    return userFromIdentification(base64DecodeLenient(u), ModelField::Plain, ctx);
}

std::string linkName(const store::RowMap& row) {
    return index::rowText(row, "title") + index::rowText(row, "extname");
}

// Serves a column's stored name of an entry through the resolver; "1002" for a name that
// resolves to no file inside the storage root. False when nothing was served.
asio::awaitable<bool> serveEntry(web::Context& ctx, ApiEnv& env, const store::RowMap& row, const char* column,
                                 std::string downloadName, const char* action, const User& user) {
    const auto path = index::resolveEntryFile(row, column, env.FILESAVEPATH.get());
    if (!path) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, action, user);
        co_return false;
    }
    setDownloadHeaders(ctx, std::move(downloadName));
    (void)co_await ctx.replyFile(*path);
    co_return true;
}

// The shared start of the downloads by id with the login: header, `fid`, login, the row under
// the ownership rule.
asio::awaitable<std::optional<std::pair<User, store::RowMap>>> entryForCaller(
    web::Context& ctx, ApiEnv& env, const char* action, const std::vector<std::string>& required) {
    auto user = identify(ctx, env, action);
    if (!user) co_return std::nullopt;
    for (const auto& name : required) {
        if (ctx.query(name).empty()) {
            fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, action, *user);
            co_return std::nullopt;
        }
    }
    if (!login(ctx, env, *user, action)) co_return std::nullopt;
    auto row = entryById(env, ctx.query("fid"));
    if (!row || !index::passesOwnership(*row, user->username)) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, action, *user);
        co_return std::nullopt;
    }
    co_return std::make_pair(std::move(*user), std::move(*row));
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
    auto user = identify(ctx, env, kAction);
    if (!user) co_return;
    const std::string fname = ctx.query("fname");
    const std::string ftype = ctx.query("ftype");
    if (fname.empty() || ftype.empty() || !index::isPlainName(fname)) {
        fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, kAction, *user);
        co_return;
    }
    if (!login(ctx, env, *user, kAction)) co_return;
    const auto path = index::resolveStoredName(fname, user->username, ftype == index::kShareSource,
                                               env.FILESAVEPATH.get());
    if (!path) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, *user);
        co_return;
    }
    setDownloadHeaders(ctx, fname);
    (void)co_await ctx.replyFile(*path);
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, *user);
}

asio::awaitable<void> FileDownloadv2(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv2";
    auto found = co_await entryForCaller(ctx, env, kAction, kById);
    if (!found) co_return;
    auto& [user, row] = *found;
    const std::string fname = index::rowText(row, "fname");
    const std::size_t slash = fname.rfind('/');
    std::string name = slash == std::string::npos ? fname : fname.substr(slash + 1);
    if (!co_await serveEntry(ctx, env, row, "fname", std::move(name), kAction, user)) co_return;
    countShareDownload(env, row, ctx.query("fid"), user.username, user.uuid);
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

asio::awaitable<void> ThumbnailDownload(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "ThumbnailDownload";
    auto found = co_await entryForCaller(ctx, env, kAction, kById);
    if (!found) co_return;
    auto& [user, row] = *found;
    if (!co_await serveEntry(ctx, env, row, "avatar", index::rowText(row, "avatar"), kAction, user)) co_return;
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

asio::awaitable<void> FileDownloadv4(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv4";
    User user = linkUser(ctx, ctx.query("u"));
    if (user.appVersion.empty()) {
        fail(ctx, env, code::kHeaderInvalid, msg::kUserInvalid, kAction, user);
        co_return;
    }
    const std::string f = ctx.query("f");
    if (f.empty()) {
        fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, kAction, user);
        co_return;
    }
    const auto link = decodeLinkProof(f);
    if (!link) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, user);
        co_return;
    }
    const std::string a = ctx.query("a");
    if (a.empty()) {
        fail(ctx, env, code::kHeaderInvalid, msg::kUserInvalid, kAction, user);
        co_return;
    }
    // The name only names the downloader; the link proof admits the download.
    user.username = env.identity.rc4_decryption(base64DecodeLenient(a));
    const auto row = linkedEntry(env, *link);
    if (!row) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, user);
        co_return;
    }
    if (!co_await serveEntry(ctx, env, *row, "fname", linkName(*row), kAction, user)) co_return;
    countShareDownload(env, *row, link->idText, user.username, user.uuid);
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

asio::awaitable<void> FileDownloadv5(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv5";
    auto user = identify(ctx, env, kAction);
    if (!user) co_return;
    const std::string f = ctx.query("f");
    if (f.empty()) {
        fail(ctx, env, code::kParamsInvalid, msg::kParamsInvalid, kAction, *user);
        co_return;
    }
    const auto link = decodeLinkProof(f);
    if (!link) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, *user);
        co_return;
    }
    if (!linkLogin(ctx, env, *user, kAction)) co_return;
    const auto row = linkedEntry(env, *link);
    if (!row) {
        fail(ctx, env, code::kNotFound, msg::kFileNotFound, kAction, *user);
        co_return;
    }
    if (!co_await serveEntry(ctx, env, *row, "fname", linkName(*row), kAction, *user)) co_return;
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, *user);
}

asio::awaitable<void> FileDownloadv3(web::Context& ctx, ApiEnv& env) {
    static constexpr const char* kAction = "FileDownloadv3";
    auto found = co_await entryForCaller(ctx, env, kAction, kByIdFromOffset);
    if (!found) co_return;
    auto& [user, row] = *found;
    setDownloadHeaders(ctx, index::rowText(row, "fname"));
    // Refusals after this point keep the download's type, set above.
    auto refuse = [&, &who = user](const char* code, const char* message) {
        fail(ctx, env, code, message, kAction, who);
        ctx.responseHeaders().set("Content-Type", kOctetStream);
    };
    const auto path = index::resolveEntryFile(row, "fname", env.FILESAVEPATH.get());
    const web::OpenedFile file = path ? web::OpenedFile::open(*path) : web::OpenedFile();
    if (!file.isOpen()) {
        refuse(code::kNotFound, msg::kFileNotFound);
        co_return;
    }
    // A text that is no decimal number counts as offset 0: the whole file. A number outside the
    // file is refused, since nothing could be sent as announced.
    const std::int64_t offset = parseDecimal(ctx.query("offset")).value_or(0);
    if (offset < 0 || static_cast<std::uint64_t>(offset) > file.size()) {
        refuse(code::kParamsInvalid, msg::kParamsInvalid);
        co_return;
    }
    ctx.responseHeaders().set("Total-Length", std::to_string(file.size()));
    const Status sent = co_await ctx.replyFileFrom(file, static_cast<std::uint64_t>(offset));
    if (!sent.ok() && !ctx.replyBegun()) {
        refuse(code::kNotFound, msg::kReadFileError);
        co_return;
    }
    response(ctx, env, code::kStreamed, "", std::nullopt, kAction, user);
}

}  // namespace orv::api
