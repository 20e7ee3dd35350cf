#pragma once
// The client token by which the application tells the cloud service which user sends a request and
// when: "#<user id>#<Unix seconds>#" encrypted (RSA PKCS#1 v1.5) with the service's public key, as
// Base64 text.
#include <chrono>
#include <optional>
#include <string>
#include "NvMeetingKit/NvMeetingKitExport.h"

class NVMEETINGKIT_EXPORT NvClientToken {
public:
    // The token for the user at that date; percent-encoded for use inside a URL when encode is true.
    // Two calls give different tokens (random padding). Nothing when the token cannot be made: no
    // usable key, or a date outside the signed 32-bit range of Unix seconds.
    static std::optional<std::string> signa(std::chrono::system_clock::time_point date, const std::string& userId,
                                            bool encode = true);

    // The service's public key (X.509 "PUBLIC KEY" PEM): the one set here, else the file
    // <resources>/Config/speech-public-key.pem installed from the build option
    // NV_SPEECH_PUBLIC_KEY_FILE; empty when neither exists.
    static std::string publicKey();
    // Sets the key from the application's configuration; nothing returns to the installed file.
    static void setPublicKey(std::optional<std::string> pem);
};
