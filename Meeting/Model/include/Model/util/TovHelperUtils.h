#pragma once
// The product's sibling applications and the application process itself.
//
// Sibling applications are named by their application id (reverse DNS), which is also the name of
// their program (see RunningApplications for how a running one is recognised). The ids are build
// settings (NV_SIBLING_* in CMake).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

namespace TovHelperUtils {

// The all-in-one (host) edition and its helper application; the edition guard refuses to run beside them.
MEETINGMODEL_EXPORT const std::string& hostEditionBundleId();
MEETINGMODEL_EXPORT const std::string& hostEditionHelperBundleId();
// The standard edition and its helper application.
MEETINGMODEL_EXPORT const std::string& standardEditionBundleId();
MEETINGMODEL_EXPORT const std::string& standardEditionHelperBundleId();

// Whether one of the user's running applications has that id (AppUtils::isApplicationRunning).
MEETINGMODEL_EXPORT bool isApplicationRunning(const std::string& bundleId);

// The text's JSON object; absent for any other top level or text that is not JSON (not logged).
MEETINGMODEL_EXPORT std::optional<nlohmann::json> jsonStringToDictionary(const std::string& text);
// Compact JSON text of the object; absent when it cannot be written.
MEETINGMODEL_EXPORT std::optional<std::string> dictionaryToJsonString(const nlohmann::json& dictionary);

// Asks the application (the process's default GApplication) to quit, on the main thread.
MEETINGMODEL_EXPORT void terminateApplication();
// The product application's desktop entry as installed.
MEETINGMODEL_EXPORT std::string mainApplicationPath();
// Opens the product application through the desktop: a desktop entry is launched, any other path
// goes to the desktop's default handler for it. The outcome is only logged.
MEETINGMODEL_EXPORT void openMainApplication(const std::string& path = mainApplicationPath());

}  // namespace TovHelperUtils
