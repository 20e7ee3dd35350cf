#pragma once
// Application-wide helpers: the application's name and version, whether an application runs, and the
// helper application's close notification. Stateless; any thread. The desktop's dialogs (the save
// dialog, alerts, the edition guard) are AppDialogs in the shell kit.
#include <cstdint>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

class MEETINGMODEL_EXPORT AppUtils {
public:
    // "<short version>.<build number>" (e.g. "0.1.0.7"), fixed at build time. The build refuses a
    // version with a part of 100 or more, so every version has its own code.
    static std::string getAppVersion();
    // The version text as one number: split at ".", each part a decimal number, the last part weighted
    // 1, the one before it 100, the next 10000 and so on (1.2.3.45 gives 1020345). 0 (and a log line)
    // when the build's version text is not of that form.
    static std::int64_t getVersionCode();
    // The display name of the application.
    static std::string getAppName();

    // The code of a version text; absent when a part is empty or not decimal digits, or the number
    // does not fit.
    static std::optional<std::int64_t> versionCodeOf(const std::string& versionText);

    // ---- running applications ----
    // Whether one of the user's running applications has exactly this id.
    static bool isApplicationRunning(const std::string& bundleId);

    // ---- helper application ----
    // The session-bus interface and object path on which the application and its helper signal each
    // other, and the helper's bus name (the build setting NV_HELPER_BUS_NAME).
    static constexpr const char* HELPER_BUS_INTERFACE = "com.cantoradesk.HelperApplication";
    static constexpr const char* HELPER_BUS_OBJECT_PATH = "/com/cantoradesk/HelperApplication";
    static constexpr const char* CloseHelperApplicationNotification = "CloseHelperApplicationNotification";
    static std::string helperBusName();
    // Emits "CloseHelperApplicationNotification" on the session bus and returns at once; false when
    // the bus cannot be reached.
    static bool closeHelperApplication();
};
