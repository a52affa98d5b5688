#include "longconn/cmdqueue.h"

#include "base/json.h"
#include "base/timetext.h"

namespace orv::longconn {

namespace {
// App names of the apps that keep copies of files of the computer.
constexpr std::string_view kSyncAppWord = "quenvast";
}  // namespace

void insertCmd(api::ApiEnv& env, const nlohmann::json& cmdmap, const api::User& u) {
    const std::string cmd = toJsonText(cmdmap);
    // Failures are not reported; a failed read (printed by the access layer) queues nothing.
    const auto devices = env.db.queryDBRows("devices", {"uuid", "appname"}, 0, "username = ?", {u.username});
    for (const auto& device : devices.value()) {
        auto app = device.find("appname");
        if (app == device.end() || app->second.find(kSyncAppWord) == std::string::npos) continue;
        auto uuid = device.find("uuid");
        (void)env.db.insertDB("nascmd", {{"username", u.username},
                                         {"uuid", uuid == device.end() ? std::string() : uuid->second},
                                         {"cmd", cmd},
                                         {"cmdtime", timeText(env.clock.now())},
                                         {"status", std::int64_t{0}}});
    }
}

std::optional<std::string> takePendingCmd(api::ApiEnv& env, const api::User& u) {
    auto row = env.db.queryDBSingle("nascmd", {"id", "cmd"},
                                    "username = ? AND uuid = ? AND status = 0 ORDER BY cmdtime ASC",
                                    {u.username, u.uuid});
    // A failed read hands nothing out; the command stays pending for the next pong.
    if (!row.ok() || !row.value()) return std::nullopt;
    const auto& pending = *row.value();
    const std::int64_t id = std::stoll(pending.at("id"));
    nlohmann::json cmd = parseJsonObject(pending.count("cmd") ? pending.at("cmd") : std::string());
    cmd["cmdid"] = id;
    (void)env.db.updateDB("nascmd", {{"status", std::int64_t{1}}}, "id = ?", {id});
    return toJsonText(cmd);
}

void ackCmd(api::ApiEnv& env, const nlohmann::json& content, const api::User& u) {
    if (!content.is_object() || !content.contains("cmdid") || !content["cmdid"].is_number()) return;
    const std::int64_t id = truncateToInt64(content["cmdid"].get<double>());
    (void)env.db.deleteDB("nascmd", "id = ? AND username = ? AND uuid = ?", {id, u.username, u.uuid});
}

}  // namespace orv::longconn
