#pragma once
// What the meeting bridge drives besides the page: the meeting engine, the speech kit's meeting
// state, the floating subtitle window, the conference device, the helper application's launch
// signal and the application's close flow. The application hands the process's own to the bridge
// (Meeting/App's systemMeetingServices); tests hand their own. One not set is not driven: its query
// answers "no" (nothing, zero, not connected, IDLE).
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "WebBridge/WebBridgeExport.h"

struct MEETINGWEBBRIDGE_EXPORT MeetingServices {
    // The meeting engine.
    // The meeting's start, as one record from the page's request to the engine and the speech kit.
    std::function<bool(const MeetingStartInfo& start)> startEngine;
    std::function<bool()> stopEngine;
    // Whether the engine is still finishing its last stop (the recording's last upload, then the end
    // of the speech session).
    std::function<bool()> isStopping;
    std::function<bool(RECORDER_STATE_CHANGE_REASON)> pauseEngine;
    std::function<bool(RECORDER_STATE_CHANGE_REASON)> resumeEngine;
    std::function<void()> destroyEngine;
    std::function<bool()> isDeviceConnect;
    // The model of the supported device in use; empty without one.
    std::function<std::string()> deviceModel;
    // The page's list (a JSON array) or nothing.
    std::function<void(const std::optional<nlohmann::json>& list)> updateSupportDeviceList;
    std::function<void(bool)> setSoftInMute;
    std::function<void(std::function<void()>)> setPauseStateDisconnectDevice;
    // The speech kit.
    std::function<MeetingState()> meetingState;
    std::function<std::int64_t()> meetingDuration;  // milliseconds
    // The floating subtitle window.
    std::function<void()> showFloatWindow;
    std::function<void()> hideFloatWindow;
    std::function<void(std::int64_t)> switchScreenIndex;
    std::function<std::int64_t()> screenCount;
    std::function<std::int64_t()> screenIndex;
    // The conference device: its light (1 on, 0 off) and whether it is cascaded.
    std::function<void(int)> syncLightState;
    std::function<bool()> isCascaded;
    // Whether a capture stream opens on an input; none set: not checked.
    std::function<bool()> hasMicrophone;
    // Tells the helper application that the user is signed in.
    std::function<void()> announceLaunch;
    // The close flow for an environment switch.
    std::function<void()> closeApplication;
    std::function<bool()> isAutoTestMode;
};
