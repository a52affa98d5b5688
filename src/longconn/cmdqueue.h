#pragma once
// Commands from the computer to sync-app devices, carried in the pongs of their sessions.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/common.h"

namespace orv::longconn {

// Queues the command for every sync-app device of the caller's user name.
void insertCmd(api::ApiEnv& env, const nlohmann::json& cmdmap, const api::User& u);

// The calling device's oldest pending command as JSON text with its "cmdid", marked sent;
// none when nothing waits.
std::optional<std::string> takePendingCmd(api::ApiEnv& env, const api::User& u);

// "nascmdack": deletes the acknowledged command of this device. Malformed ones are ignored.
void ackCmd(api::ApiEnv& env, const nlohmann::json& content, const api::User& u);

}  // namespace orv::longconn
