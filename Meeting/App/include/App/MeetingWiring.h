#pragma once
// How the application connects the page bridges to the parts they drive: the meeting bridge's
// services on the process's meeting engine, speech kit, subtitle panel and conference device, and the
// auto-test command server's hooks on the meeting and playback-detail bridges. The bridges find none
// of these themselves; the application hands them over at start-up (tests of the whole stack do the
// same).
#include <functional>
#include <string>

#include "App/AppExport.h"
#include "WebBridge/MeetingServices.h"

class AutoTestManager;

// The meeting bridge's services on the process's own parts. closeApplication runs the close flow of
// an environment switch (none: the switch closes nothing).
MEETINGAPP_EXPORT MeetingServices systemMeetingServices(std::function<void()> closeApplication);

// Sets the commander's hooks of `manager` and the toast that announces auto-test mode: its meeting
// commands go through the page like the device key's, its player commands to the detail player.
MEETINGAPP_EXPORT void connectAutoTest(AutoTestManager& manager, std::function<void(const std::string&)> toast);
