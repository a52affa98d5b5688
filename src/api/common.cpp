#include "api/common.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/base64.h"
#include "base/json.h"
#include "base/md5.h"
#include "base/timetext.h"

namespace orv::api {

namespace {

// Keeps empty fields: "a;;b" gives three and an empty text gives one, so the count is the number
// of separators plus one.
std::vector<std::string> splitFields(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(sep, start);
        // On the last field pos is npos; the resulting huge length is cut by substr to what
        // remains.
        out.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}

// The third field becomes appVersion. Requiring it here is what lets callers recognise a rejected
// text by an empty appVersion.
bool validFields(const std::vector<std::string>& f) { return f.size() == 8 && !f[2].empty(); }

}  // namespace

// A rejected text gives a default User without even the client address. username stays unset in
// either case; the login step fills it in.
User userFromIdentification(const std::string& text, ModelField model, const web::Context& ctx) {
    const auto f = splitFields(text, ';');
    if (!validFields(f)) return User{};
    User u;
    u.appname = f[0];
    u.uuid = f[1];
    u.appVersion = f[2];
    u.os = f[3];
    u.osversion = f[4];
    u.brand = f[5];
    // A model that is not valid Base64 becomes empty and does not reject the caller.
    u.model = model == ModelField::Base64 ? base64Decode(f[6]).value_or("") : f[6];
    u.lang = f[7];
    u.clientIP = GetRequestIP(ctx);
    return u;
}

User ValidUserAgent(const web::Context& ctx) {
    return userFromIdentification(ctx.header("User-Agent"), ModelField::Base64, ctx);
}

store::ColumnMap operationLogRow(const User& u, const std::string& errcode,
                                 const std::string& errmessage, const std::string& action,
                                 const std::string& atime) {
    return {{"username", u.username}, {"uuid", u.uuid},          {"os", u.os},
            {"osversion", u.osversion}, {"brand", u.brand},      {"model", u.model},
            {"appversion", u.appVersion}, {"clientip", u.clientIP}, {"lang", u.lang},
            {"errcode", errcode},       {"errmsg", errmessage},  {"action", action},
            {"atime", atime}};
}

// Less strict than validFields: eight fields are enough, even with an empty version, and the
// second one is returned.
std::string userAgentDeviceId(const std::string& userAgent) {
    const auto f = splitFields(userAgent, ';');
    return f.size() == 8 ? f[1] : std::string();
}

// Maps the IPv6 loopback to its IPv4 form so that local callers show one address; others pass
// unchanged.
std::string GetRequestIP(const web::Context& ctx) {
    const std::string& ip = ctx.peerIp();
    return ip == "::1" ? std::string("127.0.0.1") : ip;
}

// The key must equal what the identity object computes from the name, so no stored key per user is
// looked up here. An empty name is refused before that.
bool ValidLogin(ApiEnv& env, const std::string& username, const std::string& authkey) {
    return !username.empty() && authkey == env.identity.rc4_encryption(username);
}

bool loginValid(const web::Context& ctx, ApiEnv& env) {
    return ValidLogin(env, ctx.header("authuser"), ctx.header("authkey"));
}

bool requestLogin(web::Context& ctx, ApiEnv& env) {
    if (!loginValid(ctx, env)) {
        ctx.markLoginFailed();
        return false;
    }
    ctx.markLoggedIn();
    return true;
}

asio::awaitable<std::optional<std::map<std::string, std::string>>> RequireParam(
    web::Context& ctx, const std::vector<std::string>& names) {
    if (!(co_await ctx.parseForm(web::FileParts::Drop)).ok()) co_return std::nullopt;
    std::map<std::string, std::string> values;
    for (const auto& name : names) {
        auto v = ctx.postFormValue(name);
        if (!v || v->empty()) co_return std::nullopt;
        values[name] = *v;
    }
    co_return values;
}

asio::awaitable<Status> parseUploadForm(web::Context& ctx, ApiEnv& env) {
    co_return co_await ctx.parseForm(loginValid(ctx, env) ? web::FileParts::Keep : web::FileParts::Drop);
}

std::string envelopeText(const std::string& errcode, const std::string& errmessage,
                         const std::optional<nlohmann::json>& data) {
    // The three members in the writer's (sorted) order, each written by the same writer, so
    // the text is the one the whole object would give without copying the data into it. A
    // part that cannot be written leaves the whole text empty, as it would for the object.
    const std::string dataText = data ? toJsonText(*data) : std::string("null");
    const std::string codeText = toJsonText(nlohmann::json(errcode));
    const std::string messageText = toJsonText(nlohmann::json(errmessage));
    if (dataText.empty() || codeText.empty() || messageText.empty()) return {};
    std::string out;
    // The fixed text takes 34 bytes, so 40 leaves some room and the appends below need no
    // reallocation.
    out.reserve(40 + dataText.size() + codeText.size() + messageText.size());
    out += R"({"data":)";
    out += dataText;
    out += R"(,"errCode":)";
    out += codeText;
    out += R"(,"errMessage":)";
    out += messageText;
    out += '}';
    return out;
}

void response(web::Context& ctx, ApiEnv& env, const std::string& errcode,
              const std::string& errmessage, const std::optional<nlohmann::json>& data,
              const std::string& action, const User& user) {
    if (errcode != code::kSuccess && errcode != code::kStreamed) {
        // A reply never waits for a database that another process holds: the row is
        // written as soon as it can be.
        (void)env.db.insertSoonDB("logger", operationLogRow(user, errcode, errmessage, action,
                                                            timeText(env.clock.now())));
    }
    ctx.responseHeaders().set("X-User-Header", user.username + ":" + user.uuid);
    if (errcode == code::kStreamed) return;
    ctx.reply(200, "application/json; charset=utf-8", envelopeText(errcode, errmessage, data));
}

std::optional<User> identify(web::Context& ctx, ApiEnv& env, const std::string& action) {
    User user = ValidUserAgent(ctx);
    if (user.appVersion.empty()) {
        response(ctx, env, code::kHeaderInvalid, msg::kHeaderInvalid, std::nullopt, action, user);
        return std::nullopt;
    }
    return user;
}

bool login(web::Context& ctx, ApiEnv& env, User& user, const std::string& action) {
    user.username = ctx.header("authuser");
    if (requestLogin(ctx, env)) return true;
    response(ctx, env, code::kAuthFailed, msg::kAuthFailed, std::nullopt, action, user);
    return false;
}

asio::awaitable<std::optional<User>> identified(web::Context& ctx, ApiEnv& env, const std::string& action) {
    User user = ValidUserAgent(ctx);
    if (!user.appVersion.empty()) co_return user;
    // The lambda captures locals by reference; they stay valid because this coroutine is suspended
    // until run() has finished.
    co_await env.blocking.run(
        [&] { response(ctx, env, code::kHeaderInvalid, msg::kHeaderInvalid, std::nullopt, action, user); });
    co_return std::nullopt;
}

asio::awaitable<std::optional<User>> signedIn(web::Context& ctx, ApiEnv& env, const std::string& action) {
    auto user = co_await identified(ctx, env, action);
    if (!user) co_return std::nullopt;
    // The check reads only the small identity file, which the system keeps in its cache, and
    // takes no lock that another request holds across work, so it stays on the connection's
    // thread: a trip to the pool would cost more than the check. Only a refusal, which writes a
    // log row, goes to the pool.
    user->username = ctx.header("authuser");
    if (requestLogin(ctx, env)) co_return user;
    co_await env.blocking.run(
        [&] { response(ctx, env, code::kAuthFailed, msg::kAuthFailed, std::nullopt, action, *user); });
    co_return std::nullopt;
}

std::string mymd5(const std::string& text) { return md5Hex(text); }

// Only "no such file" counts as absent. A path that stat cannot examine for another reason, such
// as a denied permission, is reported as existing, and so is a directory.
bool checkFileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

nlohmann::json JsonToMap(const std::string& text) { return parseJsonObject(text); }

std::string MapToJson(const nlohmann::json& map) { return toJsonText(map); }

}  // namespace orv::api
