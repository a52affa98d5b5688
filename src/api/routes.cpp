#include "api/routes.h"

#include <map>

#include "api/service.h"
#include "api/userdata.h"
#include "web/engine.h"

namespace orv::api {

namespace {

using ApiHandler = asio::awaitable<void> (*)(web::Context&, ApiEnv&);

// The handlers built so far, by the name the route table gives them. A route whose handler
// is not here answers 404 like an unknown path.
const std::map<std::string_view, ApiHandler>& handlers() {
    static const std::map<std::string_view, ApiHandler> table = {
        {"GetStatus", &GetStatus},
    };
    return table;
}

}  // namespace

void InitRouter(web::Engine& engine, ApiEnv& env, web::Handler longConnect) {
    engine.use(requestLengthMiddleware(env, engine));
    engine.use(responseSizeMiddleware(env, engine));
    for (const Route& route : kRoutes) {
        if (route.handler == "LongConnect") {
            if (longConnect) engine.handle(std::string(route.method), std::string(route.path), longConnect);
            continue;
        }
        auto found = handlers().find(route.handler);
        if (found == handlers().end()) continue;
        ApiHandler fn = found->second;
        engine.handle(std::string(route.method), std::string(route.path),
                      [fn, &env](web::Context& ctx) { return fn(ctx, env); });
    }
}

}  // namespace orv::api
