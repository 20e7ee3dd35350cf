/*
 * Turns raw integers into enum values, fills a meeting's start record and gives enum values
 * printable names. The FromRaw functions share one range check and return an empty optional
 * outside it, so callers must handle that case. The toString overloads return views of string
 * literals, which stay valid for the whole run. No state is kept, so calls may come in any order.
 */
#include "NvMeetingKit/NvMeetingKitTypes.h"

namespace {
template <class E>
std::optional<E> fromRaw(std::int64_t raw, std::int64_t last) {
    // Both ends are inclusive, and the test runs on the full 64-bit number before the cast, so a
    // large value cannot be cut down into a valid one. With last 1, raw 0 and 1 pass while -1 and
    // 2 give nullopt. An enum that gains a value needs its last raised too.
    if (raw < 0 || raw > last) return std::nullopt;
    return static_cast<E>(raw);
}
}  // namespace

std::optional<NvWebSocketType> NvWebSocketTypeFromRaw(std::int64_t raw) { return fromRaw<NvWebSocketType>(raw, 1); }
std::optional<NvMeetingType> NvMeetingTypeFromRaw(std::int64_t raw) { return fromRaw<NvMeetingType>(raw, 2); }
std::optional<MeetingState> MeetingStateFromRaw(std::int64_t raw) { return fromRaw<MeetingState>(raw, 2); }
std::optional<RECORDER_STATE_CHANGE_REASON> RecorderStateChangeReasonFromRaw(std::int64_t raw) {
    return fromRaw<RECORDER_STATE_CHANGE_REASON>(raw, 2);
}

// Neighbouring strings have the same type, so swapped arguments still compile; check the order at
// each call.
MeetingStartInfo meetingStartOf(const std::string& wss, const std::string& otWss, const std::string& token,
                                const std::string& userId, const std::string& deviceId, const std::string& recordId,
                                const std::string& objectId, std::int32_t duration, const std::string& language,
                                const std::string& translateLanguage) {
    MeetingStartInfo start;
    start.wss = wss;
    start.otWss = otWss;
    start.token = token;
    start.userId = userId;
    start.deviceId = deviceId;
    start.recordId = recordId;
    start.objectId = objectId;
    start.duration = duration;
    start.language = language;
    start.translateLanguage = translateLanguage;
    return start;
}

std::string_view toString(WebSocketState state) {
    switch (state) {
        case WebSocketState::IDLE: return "IDLE";
        case WebSocketState::CONNECT: return "CONNECT";
        case WebSocketState::READY: return "READY";
        case WebSocketState::USER_DISCONNECT: return "USER_DISCONNECT";
        case WebSocketState::WAITING_CLOSE_RESPONSE: return "WAITING_CLOSE_RESPONSE";
        case WebSocketState::UNEXPECT_DISCONNECT: return "UNEXPECT_DISCONNECT";
    }
    // Reached only by a value with no case above. Leaving out a default label lets compilers warn
    // when a new enumerator has no case.
    return "?";
}

std::string_view toString(ReconnectState state) {
    switch (state) {
        case ReconnectState::IDLE: return "IDLE";
        case ReconnectState::INIT: return "INIT";
        case ReconnectState::REQUESTING: return "REQUESTING";
        case ReconnectState::SUCCESS: return "SUCCESS";
        case ReconnectState::FAILED: return "FAILED";
    }
    return "?";
}

std::string_view toString(MeetingState state) {
    switch (state) {
        case MeetingState::IDLE: return "IDLE";
        case MeetingState::RUNNING: return "RUNNING";
        case MeetingState::PAUSE: return "PAUSE";
    }
    return "?";
}

std::string_view toString(RECORDER_STATE_CHANGE_REASON reason) {
    switch (reason) {
        case RECORDER_STATE_CHANGE_REASON::REASON_USER: return "REASON_USER";
        case RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT: return "REASON_DEVICE_DISCONNECT";
        case RECORDER_STATE_CHANGE_REASON::REASON_OTHER: return "REASON_OTHER";
    }
    return "?";
}
