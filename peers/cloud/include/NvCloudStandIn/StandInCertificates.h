#pragma once
// A certificate authority and a server certificate for 127.0.0.1 and localhost, made at start.
#include <optional>
#include <string>

struct StandInCertificates {
    std::string caFile;       // the CA certificate (PEM), for the clients' trust setting
    std::string certPem;      // the server certificate followed by its private key (PEM)

    // Writes ca.pem and server.pem into dir (which must exist). Absent on failure.
    static std::optional<StandInCertificates> generate(const std::string& dir, std::string* error = nullptr);
};
