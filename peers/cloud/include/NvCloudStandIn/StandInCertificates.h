#pragma once
// A certificate authority and a server certificate for 127.0.0.1 and localhost, made at start, and
// under the same authority two code-signing certificates for packages: the expected signer and another.
#include <optional>
#include <string>

struct StandInCertificates {
    std::string caFile;       // the CA certificate (PEM), for the clients' trust setting
    std::string certPem;      // the server certificate followed by its private key (PEM)
    std::string signerPem;       // the package signer's certificate followed by its key (PEM)
    std::string otherSignerPem;  // the other signer's, the same way

    static constexpr const char* SIGNER_COMMON_NAME = "CantoraDesk stand-in package signer";
    static constexpr const char* OTHER_SIGNER_COMMON_NAME = "CantoraDesk stand-in other signer";
    // The signer's subject as RFC 2253 text, the form the application's signer setting takes.
    static constexpr const char* SIGNER_SUBJECT = "CN=CantoraDesk stand-in package signer,O=CantoraDesk stand-in";
    static constexpr const char* SIGNER_FILE = "signer.pem";
    static constexpr const char* OTHER_SIGNER_FILE = "other-signer.pem";

    // Writes ca.pem, server.pem and the two signer files into dir (which must exist). Absent on failure.
    static std::optional<StandInCertificates> generate(const std::string& dir, std::string* error = nullptr);
};
