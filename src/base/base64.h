#pragma once
// Base64 texts (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet
// without padding.

#include <optional>
#include <string>
#include <string_view>

namespace orv {

std::string base64Encode(std::string_view bytes);
// Strict: nullopt unless the whole text is padded standard Base64 (no blanks or line breaks).
std::optional<std::string> base64Decode(std::string_view text);

std::string base64UrlEncodeNoPad(std::string_view bytes);
// Strict: nullopt unless the whole text is unpadded URL-safe Base64.
std::optional<std::string> base64UrlDecodeNoPad(std::string_view text);

// For link values, which are never refused for bad Base64: the bytes of the complete, valid
// four-character groups (standard alphabet, padded) before the first fault. An unpadded value
// thus loses its last one or two bytes; a text that is wrong from the start gives "".
std::string base64DecodeLenient(std::string_view text);

}  // namespace orv
