#pragma once
// MD5 digests as the 32-character lowercase hex text used for ids, folder names and proofs.

#include <string>
#include <string_view>

namespace orv {

std::string md5Hex(std::string_view bytes);

}  // namespace orv
