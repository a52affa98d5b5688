#include "longconn/session.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>

#include "api/userdata.h"
#include "base/fault.h"
#include "base/json.h"
#include "base/addressgroup.h"
#include "base/logtext.h"
#include "base/timetext.h"
#include "base/wholesum.h"
#include "index/model.h"
#include "longconn/cmdqueue.h"
#include "longconn/dispatch.h"

namespace orv::longconn {

namespace {

constexpr const char* kAction = "LongConnect";
// Sent in every pong, together with the version.
constexpr std::int64_t kBuildNumber = 137;
constexpr const char* kVersion = "1.0.28";

// Decimal 64-bit text; anything else (missing, fraction, junk) counts as 0.
std::int64_t wholeOrZero(const store::RowMap& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end()) return 0;
    std::int64_t v = 0;
    const char* end = it->second.data() + it->second.size();
    auto [ptr, ec] = std::from_chars(it->second.data(), end, v);
    // from_chars stops at the first character it cannot use, so the end check is what turns "12.5"
    // into 0 instead of 12. A number too large for 64 bits fails with an error code and gives 0
    // too.
    return ec == std::errc() && ptr == end ? v : 0;
}

// The statistics entries of the pong; none when they cannot be read.
std::optional<nlohmann::json> fileData(api::ApiEnv& env, const std::string& username) {
    const auto rows = env.db.queryDBRows("userdata", {"contenttype", "tnumber", "tsize", "username"}, 0, "1=1", {});
    if (!rows.ok()) return std::nullopt;
    nlohmann::json out = nlohmann::json::array();
    // Sums of figures that can stand at the 64-bit bound stop there instead of overflowing;
    // a negative size counts as 0.
    std::int64_t shareCount = 0, shareBytes = 0, otherCount = 0, otherBytes = 0;
    for (const auto& row : rows.value()) {
        auto name = row.find("username");
        const std::string rowUser = name == row.end() ? std::string() : name->second;
        if (rowUser == username) {
            nlohmann::json entry = nlohmann::json::object();
            for (const auto& [column, value] : row) entry[column] = value;
            out.push_back(std::move(entry));
        } else if (rowUser == index::kShareSource) {
            shareCount = addSaturating(shareCount, wholeOrZero(row, "tnumber"));
            shareBytes = addSaturating(shareBytes, std::max<std::int64_t>(wholeOrZero(row, "tsize"), 0));
        } else {
            otherCount = addSaturating(otherCount, wholeOrZero(row, "tnumber"));
            otherBytes = addSaturating(otherBytes, std::max<std::int64_t>(wholeOrZero(row, "tsize"), 0));
        }
    }
    out.push_back({{"contenttype", "share"}, {"tnumber", shareCount}, {"tsize", shareBytes}, {"username", "share"}});
    out.push_back({{"contenttype", "others"}, {"tnumber", otherCount}, {"tsize", otherBytes}, {"username", "others"}});
    return out;
}

std::string pong(api::ApiEnv& env, const api::User& user, const nlohmann::json& message) {
    nlohmann::json p = {
        {"action", "pong"},
        {"content", message.contains("sn") ? message["sn"] : nlohmann::json(nullptr)},
        {"time", timeText(env.clock.now())},
    };
    // A figure whose read failed (printed by the access layer) is left out rather than sent as
    // zero: the phone keeps the one it has.
    if (auto figures = fileData(env, user.username)) p["filedata"] = std::move(*figures);
    p["buildnumber"] = kBuildNumber;
    p["version"] = kVersion;
    if (message.contains("lastcheckshare") && !message["lastcheckshare"].is_null()) {
        const auto& last = message["lastcheckshare"];
        const std::string since = last.is_string() ? last.get<std::string>() : std::string();
        auto counted = env.db.queryDBSingle("filebox", {"count(id) AS n"},
                                            "source = ? AND ftype != ? AND creatime > ?",
                                            {std::string(index::kShareSource), std::string(index::kDirType), since});
        if (counted.ok()) p["sharecount"] = counted.value() ? std::stoll(counted.value()->at("n")) : 0;
    }
    if (auto cmd = takePendingCmd(env, user)) p["cmd"] = *cmd;
    return toJsonText(p);
}

bool wellFormed(const Action& action, const nlohmann::json& content) {
    if (!content.is_object()) return false;
    for (std::string_view field : action.numberFields) {
        // The list of names ends at its first empty entry; fields placed after one would not be
        // checked.
        if (field.empty()) break;
        auto it = content.find(std::string(field));
        if (it == content.end() || !it->is_number()) return false;
    }
    return true;
}

// The result points into the table, so dispatchTable() has to give storage that outlives the
// handling of the message.
const Action* findAction(const std::string& word) {
    for (const auto& a : dispatchTable())
        if (a.word == word) return &a;
    return nullptr;
}

// Status 1 with content 0 answers refused and malformed requests as well as unknown actions;
// success is status 2.
std::string unknownReply(const nlohmann::json& actionid) { return BuildResponse("response", 1, actionid, 0); }

// handleMessage after the parse, on the blocking pool.
std::optional<std::string> handleParsed(LongConnEnv& env, const api::User& user, const nlohmann::json& message);

bool takesFolderLock(const nlohmann::json& message) {
    const auto word = message.find("action");
    if (word == message.end() || !word->is_string()) return false;
    const Action* action = findAction(word->get<std::string>());
    return action != nullptr && action->takesFolderLock;
}

}  // namespace

std::string BuildResponse(const std::string& action, std::int64_t status, const nlohmann::json& actionid,
                          const nlohmann::json& content) {
    return toJsonText({{"action", action}, {"actionid", actionid}, {"content", content}, {"status", status}});
}

void RecordLog(api::ApiEnv& env, const std::string& errcode, const std::string& errmessage,
               const std::string& action, const std::string& cmdcontent, const api::User& u) {
    store::ColumnMap row = api::operationLogRow(u, errcode, errmessage, action, timeText(env.clock.now()));
    row["content"] = cmdcontent;
    (void)env.db.insertDB("logger", row);
}

std::optional<std::string> handleMessage(LongConnEnv& env, const api::User& user, std::string_view text) {
    return handleParsed(env, user, parseJsonObject(text));
}

namespace {

std::optional<std::string> handleParsed(LongConnEnv& env, const api::User& user, const nlohmann::json& message) {
    const nlohmann::json actionid = message.contains("actionid") ? message["actionid"] : nlohmann::json(nullptr);
    auto word = message.find("action");
    if (word == message.end() || !word->is_string()) return unknownReply(actionid);
    const Action* action = findAction(word->get<std::string>());
    if (action == nullptr) return unknownReply(actionid);

    const nlohmann::json content = message.contains("content") ? message["content"] : nlohmann::json(nullptr);
    switch (action->reply) {
        case Reply::Pong:
            return pong(env.api, user, message);
        case Reply::None:
            ackCmd(env.api, content, user);
            return std::nullopt;
        case Reply::Sync: {
            if (!action->sync || !wellFormed(*action, content)) return unknownReply(actionid);
            const SyncResult r = action->sync(env.api, content, user);
            if (r.tags.empty()) return unknownReply(actionid);
            return BuildResponse(std::string(action->syncReplyAction), 2, actionid,
                                 {{std::string(action->syncIdKey), r.id}, {"tags", r.tags}, {"synctime", r.synctime}});
        }
        case Reply::Count:
        case Reply::WordAndId: {
            if (!action->count || !wellFormed(*action, content)) return unknownReply(actionid);
            const std::int64_t count = action->count(env.api, content, user);
            const std::int64_t status = count >= 1 ? 2 : 1;
            if (action->reply == Reply::Count) return BuildResponse("response", status, actionid, count);
            const std::int64_t fileid = truncateToInt64(content["fileid"].get<double>());
            return BuildResponse("response", status, actionid,
                                 std::string(action->word) + "," + std::to_string(fileid));
        }
    }
    return unknownReply(actionid);
}

}  // namespace

asio::awaitable<void> runSession(LongConnEnv& env, web::WebSocket& ws, const api::User& user,
                                 const std::shared_ptr<const Client>& me) {
    for (;;) {
        auto message = co_await ws.read();
        if (!message.ok()) {
            const std::string& why = message.status().message();
            std::cout << why << std::endl;
            // Counted by address (a whole /64 for IPv6): one phone may use many.
            co_await env.api.blocking.run(
                [&] { env.api.logger.writeLog({"long connection", "phone " + addressGroup(user.clientIP)}, why); });
            env.clients.removeIfOwn(me);
            co_await ws.close(1011, "Unexpected closure");
            co_return;
        }
        // A fault in one message's handling ends this session only: reported with the device,
        // the session closed as after a failed read, every other session going on. The parse
        // stays here; what the message asks of the database runs on the blocking pool.
        std::optional<std::string> reply;
        std::exception_ptr fault;
        try {
            const nlohmann::json parsed = parseJsonObject(message.value());
            auto answer = [&] { return handleParsed(env, user, parsed); };
            if (takesFolderLock(parsed))
                reply = co_await env.api.blocking.run(env.api.folderLane, answer);
            else
                reply = co_await env.api.blocking.run(answer);
        } catch (...) {
            fault = std::current_exception();
        }
        if (fault) {
            reportFault("long connection of device " + logText(user.uuid) + " (user " + logText(user.username) + ", " +
                            user.clientIP + "), closed",
                        fault);
            env.clients.removeIfOwn(me);
            co_await ws.close(1011, "Unexpected closure");
            co_return;
        }
        if (reply) (void)co_await ws.write(*reply);
    }
}

asio::awaitable<void> LongConnect(web::Context& ctx, LongConnEnv& env) {
    auto user = co_await env.api.blocking.run([&]() -> std::optional<api::User> {
        auto user = api::identify(ctx, env.api, kAction);
        if (!user || !api::login(ctx, env.api, *user, kAction)) return std::nullopt;
        api::UpdateDeviceData(env.api, *user);
        return user;
    });
    if (!user) co_return;
    auto me = NewClient(user->uuid, user->model, user->os, user->osversion, user->appVersion, user->clientIP);
    env.clients.put(me);
    auto ws = co_await ctx.upgradeWebSocket();
    if (!ws.ok()) {
        co_await env.api.blocking.run(
            [&] { env.api.logger.writeLog({"websocket upgrade", "phone " + addressGroup(user->clientIP)}, ws.status().message()); });
        env.clients.removeIfOwn(me);
        co_return;
    }
    co_await runSession(env, *ws.value(), *user, me);
}

}  // namespace orv::longconn
