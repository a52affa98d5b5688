/*
 * Makes an RSA key and a self-signed X.509 certificate with OpenSSL and gives both back as PEM
 * text, held in memory throughout. One X509 object is filled step by step: version, serial,
 * validity, names, public key and extensions. The signature comes last because it covers the
 * fields set before it. The OpenSSL objects owned here sit in unique_ptr aliases, so an early
 * error return frees what has been made so far.
 */
#include "web/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace orv::web {
namespace {

// The free function is a template argument, so the deleter holds no state and the pointer aliases
// stay as small as a raw pointer.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Octets = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using Bits = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using Usages = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;
using Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Ten calendar years on; 29 February becomes 1 March in a common year.
Time asn1Time(std::tm tm, int addYears) {
    // tm counts years from 1900 and months from 0. 29 February 2024 with addYears 10 gives 2034, a
    // common year, so the end date becomes 1 March 2034.
    int year = tm.tm_year + 1900 + addYears;
    int month = tm.tm_mon + 1;
    int day = tm.tm_mday;
    if (month == 2 && day == 29 && !isLeap(year)) {
        month = 3;
        day = 1;
    }
    char text[32];
    // The Z suffix means UTC, so tm must hold UTC fields, not local time.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, month, day, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    Time t(ASN1_TIME_new());
    // Picks UTCTime before 2050 and GeneralizedTime after, as certificates must.
    if (!t || ASN1_TIME_set_string_X509(t.get(), text) != 1) return nullptr;
    return t;
}

// An empty value is left out of the name and counts as success, so a blank address field does not
// stop the certificate from being made.
bool addEntry(X509_NAME* name, const char* field, const std::string& value) {
    if (value.empty()) return true;
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The BIO keeps ownership of the memory that data points to, so the bytes are copied into a
    // string before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<ServerCertificate> makeServerCertificate(const CertificateFields& fields,
                                                std::chrono::system_clock::time_point now) {
    auto fail = [](const char* what) { return Status::Error(std::string("certificate: ") + what); };

    PKey key(EVP_RSA_gen(2048));  // public exponent 65537
    if (!key) return fail("key generation failed");

    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
    // added below.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("X509_new failed");
    if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1658) != 1) return fail("serial");

    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    Time notBefore = asn1Time(tm, 0);
    Time notAfter = asn1Time(tm, 10);
    // The set1 calls copy the times, so notBefore and notAfter still free their own objects.
    if (!notBefore || !notAfter || X509_set1_notBefore(cert.get(), notBefore.get()) != 1 ||
        X509_set1_notAfter(cert.get(), notAfter.get()) != 1)
        return fail("validity");

    // This pointer belongs to the certificate: entries added through it land there directly, and
    // it must not be freed here.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!addEntry(subject, "C", "CN") || !addEntry(subject, "ST", fields.province) ||
        !addEntry(subject, "L", fields.locality) || !addEntry(subject, "street", fields.streetAddress) ||
        !addEntry(subject, "postalCode", fields.postalCode) || !addEntry(subject, "O", "Halcyrion"))
        return fail("subject");
    // Issuer equal to subject is what marks the certificate as self-signed. The name is copied, so
    // this must follow the last subject entry.
    if (X509_set_issuer_name(cert.get(), subject) != 1) return fail("issuer");
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("public key");

    static constexpr unsigned char kKeyId[] = {0x01, 0x02, 0x03, 0x04, 0x06};
    Octets keyId(ASN1_OCTET_STRING_new());
    // The extension stores an encoded copy, so keyId keeps its own object. The 0 marks the
    // extension as not critical.
    if (!keyId || ASN1_OCTET_STRING_set(keyId.get(), kKeyId, sizeof kKeyId) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, keyId.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return fail("subject key identifier");

    // Marked critical, as the common certificate makers do for this usage.
    Bits usage(ASN1_BIT_STRING_new());
    // Bit 0 of the key usage is digitalSignature.
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1)
        return fail("key usage");

    Usages extended(sk_ASN1_OBJECT_new_null());
    // A push gives the new element count, so 0 means failure. The objects come from OpenSSL's
    // built-in table and need no freeing of their own.
    if (!extended || !sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_client_auth)) ||
        !sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_server_auth)) ||
        X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, extended.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return fail("extended key usage");

    // X509_sign gives the signature's length on success, so the test is for a positive value
    // rather than for 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("signing");

    Bio certBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("PEM encoding");
    return ServerCertificate{bioText(certBio.get()), bioText(keyBio.get())};
}

}  // namespace orv::web
