/*
 * Builds and sends the request that tells the server a meeting has ended. forMeeting fills the
 * model, to_json turns it into the body, headers adds the record and the user, and send posts them
 * through the shared HTTP client. from_json reads the same keys back and tolerates missing or
 * mistyped ones.
 */
#include "Model/cloud/FinishMeetingModel.h"

#include "NvAudioDeviceKit/AudioUtils.h"

FinishMeetingModel FinishMeetingModel::forMeeting(std::int64_t durationMs, const std::string& objectId) {
    FinishMeetingModel m;
    m.duration = durationMs;
    // The size is calculated from the duration; no file is measured here.
    m.fileSize = AudioUtils::calDataByDuration(durationMs, 16000, 2, 16);
    m.objectId = objectId;
    m.needNoticeWs = true;
    m.accurateConvert = false;
    return m;
}

void to_json(nlohmann::json& j, const FinishMeetingModel& m) {
    j = nlohmann::json::object();
    // Optional fields without a value give no key at all instead of a null. The test is for
    // presence, so a size of 0 is still written.
    if (m.fileSize) j["fileSize"] = *m.fileSize;
    j["voiceFormat"] = m.voiceFormat;
    if (m.duration) j["duration"] = *m.duration;
    j["objectId"] = m.objectId;
    j["needNoticeWs"] = m.needNoticeWs;
    j["mediaSource"] = m.mediaSource;
    j["sourceVoiceFormat"] = m.sourceVoiceFormat;
    if (m.accurateConvert) j["accurateConvert"] = *m.accurateConvert;
    j["storageType"] = m.storageType;
}

void from_json(const nlohmann::json& j, FinishMeetingModel& m) {
    // Resets first, so a key missing from the JSON ends with the default and not with a value the
    // model held before.
    m = FinishMeetingModel{};
    if (!j.is_object()) return;
    // The helper takes any field type, so it serves optional and plain fields alike. A value of
    // another type is skipped: "duration": "5" leaves duration unset.
    auto integer = [&](const char* key, auto& field) {
        if (auto it = j.find(key); it != j.end() && it->is_number_integer()) field = it->template get<std::int64_t>();
    };
    auto text = [&](const char* key, std::string& field) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) field = it->get<std::string>();
    };
    auto boolean = [&](const char* key, auto& field) {
        if (auto it = j.find(key); it != j.end() && it->is_boolean()) field = it->template get<bool>();
    };
    integer("fileSize", m.fileSize);
    text("voiceFormat", m.voiceFormat);
    integer("duration", m.duration);
    text("objectId", m.objectId);
    boolean("needNoticeWs", m.needNoticeWs);
    text("mediaSource", m.mediaSource);
    text("sourceVoiceFormat", m.sourceVoiceFormat);
    boolean("accurateConvert", m.accurateConvert);
    integer("storageType", m.storageType);
}

NvHttpHeaders FinishMeetingRequest::headers(const std::string& recordId, const std::optional<UserInfoModel>& meetingUser) {
    NvHttpHeaders h;
    h.add("recordId", recordId);
    h.add("recordContentType", "json");
    // Token and user id are added independently; without a user only the two record headers go
    // out.
    if (meetingUser && meetingUser->token) h.add("QOLA-VESK-AUTH", *meetingUser->token);
    if (meetingUser && meetingUser->userId) h.add("userId", std::to_string(*meetingUser->userId));
    return h;
}

void FinishMeetingRequest::send(const FinishMeetingModel& model, const std::string& recordId,
                                const std::optional<UserInfoModel>& meetingUser, TovHttpSuccess success,
                                TovHttpFailure failure) {
    // The user is the one the caller passes in; none is looked up here. The conversion to JSON
    // runs to_json above.
    HttpRequest::shared().post(TovAPI::finishMeeting, nlohmann::json(model), headers(recordId, meetingUser),
                               std::move(success), std::move(failure));
}
