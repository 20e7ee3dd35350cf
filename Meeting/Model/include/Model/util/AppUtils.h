#pragma once
// Application-wide helpers: the application's name and version, the save dialog with a name that does
// not clash, the guard against the host edition, the helper application's close notification and
// modal alerts. Stateless. The version helpers run on any thread; the dialogs on the main thread.
#include <cstdint>
#include <functional>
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

    // ---- save dialog ----
    using SavePanelCallback = std::function<void(bool success, const std::string& path, const std::string& name)>;
    // Runs a modal save dialog opened on the folder saveCheckDirectory() with a proposed name that
    // does not clash there. Confirmed: (true, chosen path, its file name); cancelled: (false, "nil",
    // the proposed name). Main thread.
    static void showSavePanel(const std::string& fileName, const SavePanelCallback& callback);
    // The folder the save dialog opens on and checks names in: the user's Downloads folder.
    static std::string saveCheckDirectory();
    // fileName, or "<stem>(n)<.extension>" with the smallest n from 1 on whose name nothing in the
    // folder has. The extension is what follows the last "." (none for a name without one or with a
    // dot only in front).
    static std::string nonClashingName(const std::string& directory, const std::string& fileName);

    // ---- running applications ----
    // Whether one of the user's running applications has exactly this id.
    static bool isApplicationRunning(const std::string& bundleId);
    // When the host edition or its helper runs: a modal warning, then the application is asked to
    // quit. True when that happened (start-up must not go on). Main thread.
    [[nodiscard]] static bool exitIfHostEditionRunning();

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

    // ---- alerts ----
    enum class AlertStyle { Informational, Warning, Critical };
    // A modal message dialog over the active window with the message and one button; returns when it
    // has been answered. Main thread.
    static void showAlert(const std::string& message, const std::string& button, AlertStyle style = AlertStyle::Warning);
};
