/*
 * Builds the client token: the user id and a time in whole seconds, encrypted with an RSA public
 * key as Base64 and, on request, encoded for use in a URL. A key given to setPublicKey() takes
 * precedence over the PEM file in the resources. Failures come back as nullopt and a log line.
 */
#include "NvMeetingKit/NvClientToken.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/NvRSA.h"
#include "NvCommonLib/StringUtils.h"

namespace {
std::mutex gKeyMutex;
std::optional<std::string> gKey;

// Returns an empty string when the file cannot be opened. The result is not kept, so each call
// without a set key reads the file again.
std::string installedKey() {
    std::ifstream in(FileUtils::resourcesDir() + "/Config/speech-public-key.pem", std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r' || pem.back() == ' ')) pem.pop_back();
    return pem;
}
}  // namespace

std::string NvClientToken::publicKey() {
    {
        std::lock_guard lk(gKeyMutex);
        if (gKey) return *gKey;
    }
    return installedKey();
}

// Passing nullopt removes the set key and brings the installed file back into use.
void NvClientToken::setPublicKey(std::optional<std::string> pem) {
    std::lock_guard lk(gKeyMutex);
    gKey = std::move(pem);
}

std::optional<std::string> NvClientToken::signa(std::chrono::system_clock::time_point date, const std::string& userId,
                                                bool encode) {
    // Whole seconds, truncated toward zero.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    // The last second accepted is 2147483647, in January 2038.
    if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
        NvLog::w("NvMeetingKit signa: date outside the token's range");
        return std::nullopt;
    }
    const std::string plain = "#" + userId + "#" + std::to_string(seconds) + "#";
    auto cipher = NvRSA::encryptRSABase64WithKey(publicKey(), plain);
    if (!cipher) {
        NvLog::w("NvMeetingKit signa: the client token could not be made (public key missing or unusable)");
        return std::nullopt;
    }
    if (encode) return StringUtils::encodeURIComponent(*cipher);
    return cipher;
}
