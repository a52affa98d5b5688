#include "api/service.h"

#include <iostream>
#include <map>
#include <sstream>

#include "api/common.h"
#include "base/logtext.h"
#include "base/timetext.h"
#include "web/certificate.h"
#include "web/server.h"

namespace orv::api {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for the negative values
// that bytes above 127 have where char is signed.
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

void addTrafficRow(ApiEnv& env, const std::string& username, const std::string& uuid,
                   const std::pair<std::string, std::string>& peer, const std::string& url,
                   const char* action, std::int64_t contentlen) {
    const std::string atime = timeText(env.clock.now());
    env.traffic.add({{"username", username},
                     {"uuid", uuid},
                     {"clientip", peer.first},
                     {"clientport", peer.second},
                     {"url", url},
                     {"action", action},
                     {"atime", atime},
                     {"contentlen", contentlen}});
}

}  // namespace

std::pair<std::string, std::string> getClientIPAndPort(const web::Context& ctx) {
    if (ctx.peerIp().empty()) return {"", ""};
    return {ctx.peerIp(), std::to_string(ctx.peerPort())};
}

std::int64_t getRequestHeaderLength(const web::Context& ctx) {
    // Values of one name, however spelt, count under that one name.
    std::map<std::string, std::int64_t> byName;
    for (const auto& [name, value] : ctx.requestHeaders().all()) {
        const std::string key = lower(name);
        if (key == "host") continue;
        // The name and its 2 are charged only when the key is new; a repeat adds just its value.
        // "Accept: a" followed by "accept: bcd" gives 6 + 2 + 1 + 3 = 12.
        auto [it, fresh] = byName.try_emplace(key, static_cast<std::int64_t>(name.size()) + 2);
        it->second += static_cast<std::int64_t>(value.size());
    }
    std::int64_t total = 0;
    for (const auto& [name, length] : byName) total += length;
    return total;
}

web::Middleware requestLengthMiddleware(ApiEnv& env, const web::Engine& engine) {
    return [&env, &engine](web::Context& ctx, web::Next next) -> asio::awaitable<void> {
        const std::int64_t headerLength = getRequestHeaderLength(ctx);
        const std::int64_t length = headerLength + ctx.contentLength();
        const auto peer = getClientIPAndPort(ctx);
        const std::string userAgent = ctx.header("User-Agent");
        if (!userAgent.empty()) {
            const std::string devid = userAgentDeviceId(userAgent);
            const std::string authuser = ctx.header("Authuser");
            if (!devid.empty() && !authuser.empty())
                addTrafficRow(env, authuser, devid, peer, engine.loggedTarget(ctx), "request", length);
        } else {
            std::ostringstream line;
            line << "Request:";
            for (const auto& [name, value] : ctx.requestHeaders().all()) {
                if (lower(name) == "authkey") continue;  // the login proof stays out of logs
                line << ' ' << logText(name) << ": " << logText(value);
            }
            line << " Length: " << headerLength << ' ' << peer.first << ':' << peer.second << ' '
                 << logText(engine.loggedTarget(ctx)) << '\n';
            std::cout << line.str() << std::flush;
        }
        co_await next();
    };
}

web::Middleware responseSizeMiddleware(ApiEnv& env, const web::Engine& engine) {
    return [&env, &engine](web::Context& ctx, web::Next next) -> asio::awaitable<void> {
        // A fault in the handler leaves through here as an exception: no response row.
        co_await next();
        const std::string userHeader = ctx.responseHeaders().get("X-User-Header");
        const auto colon = userHeader.find(':');
        // Exactly one colon is accepted: "bob:dev1" gives user "bob" and device "dev1", while
        // "a:b:c" or a text without a colon gives no row.
        if (colon == std::string::npos || userHeader.find(':', colon + 1) != std::string::npos)
            co_return;
        const std::string username = userHeader.substr(0, colon);
        const std::string uuid = userHeader.substr(colon + 1);
        if (username.empty() || uuid.empty()) co_return;
        // Only body bytes are counted here, whereas the request row includes its headers.
        addTrafficRow(env, username, uuid, getClientIPAndPort(ctx), engine.loggedTarget(ctx),
                      "response", static_cast<std::int64_t>(ctx.bodyBytesWritten()));
    };
}

web::Middleware bodyOwnerMiddleware(ApiEnv& env) {
    return [&env](web::Context& ctx, web::Next next) -> asio::awaitable<void> {
        if (ctx.contentLength() != 0 && loginValid(ctx, env)) ctx.setBodyLogin(ctx.header("authuser"));
        co_await next();
    };
}

Status Service(web::IoPool& pool, web::Engine& engine, ApiEnv& env, web::BodyBudget& bodyBudget,
               web::BodyBudget& spillBudget, std::uint16_t port, std::uint64_t descriptorLimit,
               std::string spillDir, web::PortLogins* tunnelLogins) {
    const web::CertificateFields fields{env.settings.certProvince, env.settings.certLocality,
                                        env.settings.certStreet, env.settings.certPostalCode};
    auto cert = web::makeServerCertificate(fields, env.clock.now());
    if (!cert.ok()) return cert.status();
    web::ServerOptions options;
    options.port = port;
    options.certPem = cert.value().certPem;
    options.keyPem = cert.value().keyPem;
    options.bodyBudget = &bodyBudget;
    options.spillBudget = &spillBudget;
    options.tempDir = std::move(spillDir);
    options.bodyTimeout = env.settings.bodyTimeout;
    options.connectionContext = [&pool]() -> asio::io_context& { return pool.next(); };
    options.descriptorLimit = descriptorLimit;
    // The relay's tunnels reach the service from here; the relay bounds them itself.
    options.uncappedAddress = "127.0.0.1";
    options.uncappedLogins = tunnelLogins;
    auto bound = web::serve(pool.first(), engine, std::move(options));
    return bound.status();
}

}  // namespace orv::api
