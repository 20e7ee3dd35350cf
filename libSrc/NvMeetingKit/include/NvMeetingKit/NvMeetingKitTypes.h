#pragma once
// The enumerations the speech kit shares with the application, and the states of its sockets.
#include <cstdint>
#include <optional>
#include <string_view>
#include "NvMeetingKit/NvMeetingKitExport.h"

// Which socket a connect or disconnect callback is about.
enum class NvWebSocketType : std::int64_t { ASR = 0, OT = 1 };

// The meeting's kind, set in NvMeetingKit::meetingType before start. TRANSLATE opens the
// translation socket, streams translation on the speech socket and keeps recognition results from
// the delegates; NORMAL and OTHER are handled alike.
enum class NvMeetingType : std::int64_t { NORMAL = 0, TRANSLATE = 1, OTHER = 2 };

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
