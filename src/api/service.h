#pragma once
// The HTTPS service on port 4430: the certificate made at every start, the route table and
// the traffic accounting of every request and response.

#include <cstdint>
#include <string>
#include <utility>

#include "api/env.h"
#include "base/status.h"
#include "web/context.h"
#include "web/engine.h"
#include "web/form.h"
#include "web/iopool.h"
#include "web/portlogins.h"

namespace orv::api {

// Peer address and port as texts, for traffic rows ("::1" stays as it is here).
std::pair<std::string, std::string> getClientIPAndPort(const web::Context& ctx);

// Sum over the kept request headers (Host is not kept) of the name's length, the lengths of
// all its values, and 2.
std::int64_t getRequestHeaderLength(const web::Context& ctx);

// The two accounting links: one row per request of a known user and device, and one per
// response that names its user and device in "X-User-Header".
web::Middleware requestLengthMiddleware(ApiEnv& env, const web::Engine& engine);
web::Middleware responseSizeMiddleware(ApiEnv& env, const web::Engine& engine);

// Tells the form reader whose body a request carries, before any handler reads it: the user
// name of a login that its headers prove, else none, and the body takes a stranger's share.
web::Middleware bodyOwnerMiddleware(ApiEnv& env);

// Makes the certificate and starts serving: the listener on the pool's first context, the
// connections spread over all of them, their request bodies in memory bounded by bodyBudget
// and their spill files, in spillDir ("": the system's temporary folder), by spillBudget, their
// number by the caps that the process's descriptor limit gives (0: the usual 1,024). The relay's
// tunnels' connections that pass a login are told to tunnelLogins, when given. Gives an error
// when the port is taken or TLS cannot be set up; the rest of the program goes on either way.
Status Service(web::IoPool& pool, web::Engine& engine, ApiEnv& env, web::BodyBudget& bodyBudget,
               web::BodyBudget& spillBudget, std::uint16_t port = 4430, std::uint64_t descriptorLimit = 0,
               std::string spillDir = {}, web::PortLogins* tunnelLogins = nullptr);

}  // namespace orv::api
