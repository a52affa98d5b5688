#pragma once
// The long connection of a phone: admission, the message loop with its dispatch table, the
// pong, and the end of a session.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/common.h"
#include "longconn/clientmap.h"
#include "web/context.h"
#include "web/websocket.h"

namespace orv::longconn {

struct LongConnEnv {
    api::ApiEnv& api;
    ClientMap& clients;
};

// GET /longconnect: admits the phone and runs its session until the session ends.
asio::awaitable<void> LongConnect(web::Context& ctx, LongConnEnv& env);

// The session over an upgraded connection; ends at the first failed read.
asio::awaitable<void> runSession(LongConnEnv& env, web::WebSocket& ws, const api::User& user,
                                 const std::shared_ptr<const Client>& me);

// Handles one message and gives the reply text, or none ("nascmdack").
std::optional<std::string> handleMessage(LongConnEnv& env, const api::User& user, std::string_view text);

// {"action","actionid","content","status"} as compact sorted JSON.
std::string BuildResponse(const std::string& action, std::int64_t status,
                          const nlohmann::json& actionid, const nlohmann::json& content);

// One operation-log row for a long-connection command; a failed insert is ignored.
void RecordLog(api::ApiEnv& env, const std::string& errcode, const std::string& errmessage,
               const std::string& action, const std::string& cmdcontent, const api::User& u);

}  // namespace orv::longconn
