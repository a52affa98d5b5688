#pragma once
// The server's self-signed certificate, made in memory at every start.

#include <chrono>
#include <string>

#include "base/status.h"

namespace orv::web {

// The maker's address in the certificate subject (organisation and country are fixed).
struct CertificateFields {
    std::string province;
    std::string locality;
    std::string streetAddress;
    std::string postalCode;
};

struct ServerCertificate {
    std::string certPem;
    std::string keyPem;  // PKCS#8, unencrypted
};

// A new RSA key and a certificate valid from now until the same moment ten calendar years on.
Result<ServerCertificate> makeServerCertificate(
    const CertificateFields& fields,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orv::web
