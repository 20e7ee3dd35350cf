#pragma once
// Reads the kit's own HTTP replies: a three-way result from the reply's "code", or the reply as a
// dictionary. (The application has its own reply checker with other codes.)
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include "NvMeetingKit/NvMeetingKitExport.h"

enum class ResponseResult : std::int64_t {
    Success = 0,
    MeetingFinished = 201725,  // the meeting has been finished on the server
    Error = -1,
};

// The case of a raw value; nothing for any other number.
NVMEETINGKIT_EXPORT std::optional<ResponseResult> ResponseResultFromRaw(std::int64_t raw);

class NVMEETINGKIT_EXPORT NetworkResponseCheckUtils {
public:
    // body: the reply's bytes, or nothing when there is no body. The "code" must be a text: "0" is
    // Success, "201725" MeetingFinished; anything else (no body, not UTF-8, not a JSON object, no
    // text code, another code) is Error.
    static ResponseResult checkCode(std::optional<std::string_view> body);
    // The reply as a JSON object; nothing where checkCode fails before looking at the code.
    static std::optional<nlohmann::json> parserDict(std::optional<std::string_view> body);
};
