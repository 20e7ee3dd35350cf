#pragma once
// The auto-test command server's hooks into the meeting and playback-detail bridges: its meeting
// commands go through the page like the device key's, its player commands to the detail player.
#include <functional>
#include <string>

#include "WebBridge/WebBridgeExport.h"

class AutoTestManager;

// Sets the commander's hooks of `manager` and the toast that announces auto-test mode.
MEETINGWEBBRIDGE_EXPORT void connectAutoTest(AutoTestManager& manager, std::function<void(const std::string&)> toast);
