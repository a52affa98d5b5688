// The client-identification header, read both as the header (model in Base64) and as the
// plain form of download links. A valid reading gives back exactly the eight fields.

#include "api/common.h"
#include "fuzz_support.h"
#include "web/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string text(reinterpret_cast<const char*>(data), size);
    web::FakeContext ctx;
    ctx.setPeer(size % 2 ? "::1" : "192.168.1.20", 50123);

    const api::User plain = api::userFromIdentification(text, api::ModelField::Plain, ctx);
    const api::User header = api::userFromIdentification(text, api::ModelField::Base64, ctx);
    fuzz::check(plain.appVersion.empty() == header.appVersion.empty(), "both readings agree on validity");
    if (!plain.appVersion.empty()) {
        const std::string joined = plain.appname + ";" + plain.uuid + ";" + plain.appVersion + ";" + plain.os + ";" +
                                   plain.osversion + ";" + plain.brand + ";" + plain.model + ";" + plain.lang;
        fuzz::check(joined == text, "the fields of a valid header are the header's eight fields");
        fuzz::check(plain.clientIP == (size % 2 ? "127.0.0.1" : "192.168.1.20"), "the client address is the peer's");
    } else {
        fuzz::check(plain.uuid.empty() && plain.model.empty() && header.model.empty(), "an invalid header gives no fields");
    }
    (void)api::userAgentDeviceId(text);
    return 0;
}
