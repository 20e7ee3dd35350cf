#pragma once
// Reply codes of the cloud back end, the verdict on a reply, and the check that turns a reply body
// into that verdict. Stateless; any thread.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

enum class TovNetErrorCode : std::int64_t {
    Error = -1,
    Success = 0,
    NoExist = 201602,
    NoExistOrFinish = 201694,
    UserInvalid = 4011,
    ShortTokenInvalid = 201630,
    TokenInvalid = 201632,
    AuthTimeout = 201633,
};

// The code of a raw value; absent for a value that is not in the list.
MEETINGMODEL_EXPORT std::optional<TovNetErrorCode> tovNetErrorCodeFromRaw(std::int64_t raw);

struct TovNetworkResult {
    bool success = false;
    TovNetErrorCode code = TovNetErrorCode::Error;
    bool operator==(const TovNetworkResult&) const = default;
};

// The speech kit has a reply check of the same name for its own replies; this is the application's.
namespace app {

class MEETINGMODEL_EXPORT NetworkResponseCheckUtils {
public:
    // The reply's JSON object must hold "code" as a text spelling a decimal integer (optional sign,
    // digits only). That number is looked up once: `code` is its entry (Error when unknown), and
    // `success` is whether that entry is Success, so the two never disagree. Every unusable reply
    // (none, not UTF-8, not JSON, not an object, no text "code") gives {false, Error}.
    static TovNetworkResult checkCode(const std::optional<std::string>& data);
};

}  // namespace app

// The empty base of the application's JSON-mapped reply and record models.
struct ResponseBaseModel {};
inline void to_json(nlohmann::json& j, const ResponseBaseModel&) { j = nlohmann::json::object(); }
inline void from_json(const nlohmann::json&, ResponseBaseModel&) {}

// The query items of a URL as a map (percent-decoded): a later item of the same name replaces an
// earlier one, and an item without "=" removes the name. Absent when the text is not a URL or it has
// no query.
MEETINGMODEL_EXPORT std::optional<std::map<std::string, std::string>> urlParameters(const std::string& url);
