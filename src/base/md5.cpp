/*
 * Hashes the bytes in one OpenSSL call and spells each digest byte as two hex digits, high half
 * first, so 0x0a gives "0a"; a failed digest throws.
 */
#include "base/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orv {

std::string md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace orv
