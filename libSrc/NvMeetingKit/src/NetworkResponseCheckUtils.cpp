/*
 * Reads the status of a server reply, turning a raw number or a JSON body into a ResponseResult,
 * with an unreadable body counted as Error.
 */
#include "NvMeetingKit/NetworkResponseCheckUtils.h"

#include <glib.h>

#include "NvCommonLib/JsonUtils.h"

std::optional<ResponseResult> ResponseResultFromRaw(std::int64_t raw) {
    switch (raw) {
        case 0: return ResponseResult::Success;
        case 201725: return ResponseResult::MeetingFinished;
        case -1: return ResponseResult::Error;
        default: return std::nullopt;
    }
}

std::optional<nlohmann::json> NetworkResponseCheckUtils::parserDict(std::optional<std::string_view> body) {
    if (!body) return std::nullopt;
    // Bytes that are not valid UTF-8 are turned away before the JSON parser sees them.
    if (!g_utf8_validate_len(body->data(), body->size(), nullptr)) return std::nullopt;
    auto value = jsonObjectFromText(*body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

ResponseResult NetworkResponseCheckUtils::checkCode(std::optional<std::string_view> body) {
    auto dict = parserDict(body);
    if (!dict) return ResponseResult::Error;
    auto it = dict->find("code");
    // Only a string counts: "code":"0" gives Success, while the number 0 gives Error.
    if (it == dict->end() || !it->is_string()) return ResponseResult::Error;
    const auto& code = it->get_ref<const std::string&>();
    if (code == "0") return ResponseResult::Success;
    if (code == "201725") return ResponseResult::MeetingFinished;
    return ResponseResult::Error;
}
