// The Base64 readers: the lenient one of link values must never fail and must give what the
// strict one gives for well-formed text; encoding then decoding gives the bytes back.

#include "base/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string lenient = base64DecodeLenient(bytes);
    fuzz::check(lenient.size() <= size / 4 * 3, "the lenient reader gives at most three bytes per group");
    if (const auto strict = base64Decode(bytes)) fuzz::check(*strict == lenient, "well-formed text reads the same both ways");
    (void)base64UrlDecodeNoPad(bytes);

    const std::string encoded = base64Encode(bytes);
    fuzz::check(base64Decode(encoded) == std::optional<std::string>(bytes), "standard Base64 round-trips");
    fuzz::check(base64DecodeLenient(encoded) == bytes, "padded Base64 reads whole under the lenient reader");
    fuzz::check(base64UrlDecodeNoPad(base64UrlEncodeNoPad(bytes)) == std::optional<std::string>(bytes),
                "URL-safe Base64 round-trips");
    return 0;
}
