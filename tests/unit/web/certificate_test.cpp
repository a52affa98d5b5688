/*
 * Makes server certificates and takes them apart again with OpenSSL to check every promised
 * property. The PEM texts are parsed into owning pointers, from which the tests read names, key,
 * validity and extensions. Fixed issue times make the validity dates exact, and a leap day covers
 * the one date with no counterpart ten years on. The last test uses the default time and compares
 * two certificates with each other.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "web/certificate.h"

namespace orv::web {
namespace {

// Lets unique_ptr release the OpenSSL object, also when an ASSERT leaves the test early.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Gives null when the text holds no readable certificate, so callers assert on the result. The BIO
// only reads from the string's memory, and the parsed certificate does not depend on it after
// BIO_free.
CertPtr parseCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

KeyPtr parseKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// Gives the first entry of that kind. The marker "<absent>" keeps a missing entry apart from one
// that is present but empty. The entry and its data belong to the name and must not be freed.
std::string entry(X509_NAME* name, int nid) {
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return "<absent>";
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

std::tm asTm(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return tm;
}

const CertificateFields kFields{"Guangdong", "Shenzhen", "1 Example Road", "518000"};

// timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
// The tm structure counts years from 1900 and months from 0, hence the two subtractions.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(CertificateTest, FieldsKeyAndExtensions) {
    auto made = makeServerCertificate(kFields, utc(2024, 5, 17, 8, 30, 15));
    ASSERT_TRUE(made.ok()) << made.status().message();
    CertPtr cert = parseCert(made.value().certPem);
    KeyPtr key = parseKey(made.value().keyPem);
    ASSERT_TRUE(cert && key);

    EXPECT_EQ(X509_get_version(cert.get()), 2);  // v3
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1658);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    // EVP_PKEY_get_bn_param allocates the number when given a null pointer, so the test has to
    // free it.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    // A get0 function lends its result: the key stays the certificate's and is not freed here.
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed";

    X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(entry(subject, NID_organizationName), "Halcyrion");
    EXPECT_EQ(entry(subject, NID_countryName), "CN");
    EXPECT_EQ(entry(subject, NID_stateOrProvinceName), "Guangdong");
    EXPECT_EQ(entry(subject, NID_localityName), "Shenzhen");
    EXPECT_EQ(entry(subject, NID_streetAddress), "1 Example Road");
    EXPECT_EQ(entry(subject, NID_postalCode), "518000");
    EXPECT_EQ(entry(subject, NID_commonName), "<absent>");
    EXPECT_EQ(entry(subject, NID_organizationalUnitName), "<absent>");
    // Six entries are checked by value above; the count rules out any further kind.
    EXPECT_EQ(X509_NAME_entry_count(subject), 6);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

    std::tm from = asTm(X509_get0_notBefore(cert.get()));
    std::tm to = asTm(X509_get0_notAfter(cert.get()));
    EXPECT_EQ(from.tm_year + 1900, 2024);
    EXPECT_EQ(to.tm_year + 1900, 2034);
    // Months count from 0, so 4 is May. Start and end share month, day and time and differ by ten
    // years.
    EXPECT_EQ(std::make_tuple(from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec),
              std::make_tuple(4, 17, 8, 30, 15));
    EXPECT_EQ(std::make_tuple(to.tm_mon, to.tm_mday, to.tm_hour, to.tm_min, to.tm_sec),
              std::make_tuple(4, 17, 8, 30, 15));

    EXPECT_EQ(X509_get_ext_count(cert.get()), 3) << "SKI, key usage, extended key usage only";
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(ski, nullptr);
    // The length is given explicitly and all five bytes are compared, as the identifier is binary
    // data rather than text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                          static_cast<std::size_t>(ASN1_STRING_length(ski))),
              std::string("\x01\x02\x03\x04\x06", 5));
    // Equality, not a bit test: a further usage bit would fail, and so would a missing extension,
    // for which OpenSSL gives all bits set.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    int kuIndex = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
    ASSERT_GE(kuIndex, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), kuIndex)), 1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_authority_key_identifier, -1), -1);

    // X509_get_ext_d2i decodes into a new object that the caller owns, unlike the borrowed
    // pointers above. The order of the two usages is checked too.
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(eku, nullptr);
    ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
}

TEST(CertificateTest, LeapDayMovesToTheFirstOfMarch) {
    // Ten years on, 2034 has no 29 February, so the end becomes 1 March with the time of day
    // unchanged.
    auto made = makeServerCertificate(kFields, utc(2024, 2, 29, 23, 59, 59));
    ASSERT_TRUE(made.ok());
    CertPtr cert = parseCert(made.value().certPem);
    std::tm to = asTm(X509_get0_notAfter(cert.get()));
    EXPECT_EQ(std::make_tuple(to.tm_year + 1900, to.tm_mon + 1, to.tm_mday, to.tm_hour),
              std::make_tuple(2034, 3, 1, 23));
}

TEST(CertificateTest, EveryCallMakesANewKey) {
    auto a = makeServerCertificate(kFields);
    auto b = makeServerCertificate(kFields);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.value().keyPem, b.value().keyPem);
    EXPECT_NE(a.value().certPem, b.value().certPem);
    CertPtr ca = parseCert(a.value().certPem), cb = parseCert(b.value().certPem);
    // The serial number is the same for both although their keys differ, so it cannot serve to
    // tell two certificates apart.
    EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
    // Valid now, for about ten years.
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(ca.get())), 0);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())), 1);
    // Ten years are 3650 days plus two or three leap days: a start in May 2024 meets those of 2028
    // and 2032 and gives 3652, one in May 2027 also meets that of 2036 and gives 3653.
    EXPECT_GE(days, 3652);
    EXPECT_LE(days, 3653);
}

}  // namespace
}  // namespace orv::web
