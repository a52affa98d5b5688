// One connection to the HTTPS service, after TLS: the input is every byte the client sends.
// They go through the HTTP reader, the request context, the middleware chain, the router and
// whichever handlers they reach, against the world of service_world.h, which then checks that
// nothing outside the storage root changed and that the database is sound.

#include "service_world.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orv::fuzz::ServiceWorld world("connection");
    const std::string reply = world.connection(std::string_view(reinterpret_cast<const char*>(data), size));
    if (std::getenv("ORV_FUZZ_SHOW")) std::cerr << reply << std::endl;
    world.checkWorld();
    return 0;
}
