// The RFC 3339 reading of stored date-time texts: never fails, and a text it has made reads
// back unchanged.

#include "base/timetext.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string once = rfc3339FromDatetimeText(text);
    fuzz::check(rfc3339FromDatetimeText(once) == once, "a converted text converts to itself");
    return 0;
}
