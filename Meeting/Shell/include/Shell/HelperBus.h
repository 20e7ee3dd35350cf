#pragma once
// Where the application and its helper application signal each other on the session bus: one
// interface on one object path, signals named after the notifications ("CloseHelperApplicationNotification",
// the meeting bridge's launch signal), and the helper's bus name (build setting NV_HELPER_BUS_NAME).
// Receivers check the sender.
#include <string>

#include "Model/util/AppUtils.h"
#include "Shell/ShellKitExport.h"

namespace HelperBus {
inline constexpr const char* INTERFACE = AppUtils::HELPER_BUS_INTERFACE;
inline constexpr const char* OBJECT_PATH = AppUtils::HELPER_BUS_OBJECT_PATH;
inline constexpr const char* CLOSE_HELPER_APPLICATION = AppUtils::CloseHelperApplicationNotification;
inline std::string busName() { return AppUtils::helperBusName(); }
}  // namespace HelperBus
