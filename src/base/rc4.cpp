#include "base/rc4.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace orv {
namespace {

// OpenSSL 3 keeps RC4 in its "legacy" provider. Loading that provider into a private library
// context leaves the process-wide default context (TLS, digests) untouched.
class Rc4Cipher {
  public:
    Rc4Cipher() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ != nullptr)
            legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        if (legacy_ != nullptr)
            cipher_ = EVP_CIPHER_fetch(ctx_, "RC4", nullptr);
    }
    ~Rc4Cipher() {
        EVP_CIPHER_free(cipher_);
        if (legacy_ != nullptr)
            OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(ctx_);
    }
    Rc4Cipher(const Rc4Cipher&) = delete;
    Rc4Cipher& operator=(const Rc4Cipher&) = delete;

    // A fetched cipher is immutable and may be shared by threads, each with its own context.
    const EVP_CIPHER* get() const { return cipher_; }

  private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

const EVP_CIPHER* rc4Cipher() {
    static const Rc4Cipher cipher;  // initialised once, thread-safe
    if (cipher.get() == nullptr)
        throw std::runtime_error("RC4 is not available (OpenSSL legacy provider)");
    return cipher.get();
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string rc4(std::string_view key, std::string_view data) {
    if (key.empty() || key.size() > 256)
        throw std::invalid_argument("RC4 key must hold 1 to 256 bytes");
    if (data.empty())
        return {};
    const EVP_CIPHER* cipher = rc4Cipher();

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // The cipher's default key length is 16 bytes; set the real one before the key goes in.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_EncryptInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                            nullptr, nullptr) != 1) {
        throw std::runtime_error("RC4 set-up failed");
    }

    std::string out(data.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    constexpr std::size_t kChunk = std::numeric_limits<int>::max() / 2;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = data.size() - done < kChunk ? data.size() - done : kChunk;
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), dst + done, &written, src + done, static_cast<int>(n)) !=
                1 ||
            written != static_cast<int>(n)) {
            throw std::runtime_error("RC4 failed");
        }
        done += n;
    }
    return out;
}

}  // namespace orv
