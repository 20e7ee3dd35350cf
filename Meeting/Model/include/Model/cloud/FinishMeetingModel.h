#pragma once
// The finished-meeting report to the back end: the request model and the request as it goes out.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/cloud/HttpRequest.h"
#include "Model/ModelExport.h"
#include "Model/store/TovUserInfoManager.h"

// The empty base of the application's JSON-mapped request models.
struct RequestBaseModel {};

struct FinishMeetingModel : RequestBaseModel {
    std::optional<std::int64_t> fileSize;
    std::string voiceFormat = "wav";
    std::optional<std::int64_t> duration;
    std::string objectId;
    bool needNoticeWs = false;
    std::string mediaSource = "oss";
    std::string sourceVoiceFormat = "mp3";
    std::optional<bool> accurateConvert;
    std::int64_t storageType = 2;

    // The report of a meeting: its duration in milliseconds and the object holding its recording;
    // fileSize is the byte count of 16 kHz 2-channel 16-bit PCM of that duration.
    MEETINGMODEL_EXPORT static FinishMeetingModel forMeeting(std::int64_t durationMs, const std::string& objectId);
};
// Every field by its name; a field without a value is left out.
MEETINGMODEL_EXPORT void to_json(nlohmann::json& j, const FinishMeetingModel& m);
MEETINGMODEL_EXPORT void from_json(const nlohmann::json& j, FinishMeetingModel& m);

class MEETINGMODEL_EXPORT FinishMeetingRequest {
public:
    // The report's own header fields: "recordId", "recordContentType" "json", and from the user stored
    // with the meeting "QOLA-VESK-AUTH" (when it has a token) and "userId" (when it has an id; without
    // one the HTTP client adds the logged-in user's).
    static NvHttpHeaders headers(const std::string& recordId, const std::optional<UserInfoModel>& meetingUser);
    // Sends the report through HttpRequest::shared(); the callbacks as there.
    static void send(const FinishMeetingModel& model, const std::string& recordId,
                     const std::optional<UserInfoModel>& meetingUser, TovHttpSuccess success, TovHttpFailure failure);
};
