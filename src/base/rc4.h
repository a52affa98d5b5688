#pragma once
// RC4 over raw bytes, from the start of a fresh key stream on every call. Enciphering and
// deciphering are the same operation; the output is as long as the input.

#include <string>
#include <string_view>

namespace orv {

// Keys of 1 to 256 bytes; another length throws std::invalid_argument. Throws
// std::runtime_error when the cipher is not available. Safe to call from many threads.
std::string rc4(std::string_view key, std::string_view data);

}  // namespace orv
