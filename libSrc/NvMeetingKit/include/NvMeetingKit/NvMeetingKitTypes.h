#pragma once
// The enumerations the speech kit shares with the application, and the states of its sockets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "NvMeetingKit/NvMeetingKitExport.h"

// Which socket a connect or disconnect callback is about.
enum class NvWebSocketType : std::int64_t { ASR = 0, OT = 1 };

// The meeting's kind, given with its start (MeetingStartInfo::type) and kept in
// NvMeetingKit::meetingType for the next meeting that names none. TRANSLATE opens the translation
// socket, streams translation on the speech socket and keeps recognition results from the
// delegates; NORMAL and OTHER are handled alike.
enum class NvMeetingType : std::int64_t { NORMAL = 0, TRANSLATE = 1, OTHER = 2 };

// One meeting's start, as one record from the page's request through the meeting engine to the
// speech kit and its socket: where to connect, who records which recording, the meeting's kind and
// its languages.
struct MeetingStartInfo {
    std::string wss;    // the speech socket's base address
    std::string otWss;  // the translation socket's base address
    std::string token;  // the user's auth token
    std::string userId;
    std::string deviceId;
    std::string recordId;
    std::string objectId;       // the recording's object in storage (the engine's upload)
    std::int32_t duration = 0;  // milliseconds already recorded in this meeting
    // None: the kind of the meeting before (NvMeetingKit::meetingType).
    std::optional<NvMeetingType> type;
    std::string language;
    std::string translateLanguage;
};

// The record of a start given value by value; it names no kind.
NVMEETINGKIT_EXPORT MeetingStartInfo meetingStartOf(const std::string& wss, const std::string& otWss, const std::string& token,
                                                    const std::string& userId, const std::string& deviceId,
                                                    const std::string& recordId, const std::string& objectId,
                                                    std::int32_t duration, const std::string& language,
                                                    const std::string& translateLanguage);

// The facade's meeting state.
enum class MeetingState : std::int64_t { IDLE = 0, RUNNING = 1, PAUSE = 2 };

// Why a meeting was paused or resumed.
enum class RECORDER_STATE_CHANGE_REASON : std::int64_t { REASON_USER = 0, REASON_DEVICE_DISCONNECT = 1, REASON_OTHER = 2 };

// A socket's connection state.
enum class WebSocketState { IDLE, CONNECT, READY, USER_DISCONNECT, WAITING_CLOSE_RESPONSE, UNEXPECT_DISCONNECT };

// Progress of the speech socket's resume-offset request.
enum class ReconnectState { IDLE, INIT, REQUESTING, SUCCESS, FAILED };

// Raw-value conversions: nothing for a value outside the listed cases.
NVMEETINGKIT_EXPORT std::optional<NvWebSocketType> NvWebSocketTypeFromRaw(std::int64_t raw);
NVMEETINGKIT_EXPORT std::optional<NvMeetingType> NvMeetingTypeFromRaw(std::int64_t raw);
NVMEETINGKIT_EXPORT std::optional<MeetingState> MeetingStateFromRaw(std::int64_t raw);
NVMEETINGKIT_EXPORT std::optional<RECORDER_STATE_CHANGE_REASON> RecorderStateChangeReasonFromRaw(std::int64_t raw);

template <class E>
constexpr std::int64_t rawValue(E e) {
    return static_cast<std::int64_t>(e);
}

// Case names, as logs print them.
NVMEETINGKIT_EXPORT std::string_view toString(WebSocketState state);
NVMEETINGKIT_EXPORT std::string_view toString(ReconnectState state);
NVMEETINGKIT_EXPORT std::string_view toString(MeetingState state);
NVMEETINGKIT_EXPORT std::string_view toString(RECORDER_STATE_CHANGE_REASON reason);
