#pragma once
// The application's desktop dialogs (GTK): the save dialog with a name that does not clash, the modal
// alert, and the edition guard that shows one. The other application-wide helpers (version, name,
// running applications, the helper application's close notification) are AppUtils in the model.
// Stateless; main thread.
#include <functional>
#include <string>

#include "Shell/ShellKitExport.h"

class MEETINGSHELLKIT_EXPORT AppDialogs {
public:
    // ---- save dialog ----
    using SavePanelCallback = std::function<void(bool success, const std::string& path, const std::string& name)>;
    // Runs a modal save dialog opened on the folder saveCheckDirectory() with a proposed name that
    // does not clash there. Confirmed: (true, chosen path, its file name); cancelled: (false, "nil",
    // the proposed name).
    static void showSavePanel(const std::string& fileName, const SavePanelCallback& callback);
    // The folder the save dialog opens on and checks names in: the user's Downloads folder. Any thread.
    static std::string saveCheckDirectory();
    // fileName, or "<stem>(n)<.extension>" with the smallest n from 1 on whose name nothing in the
    // folder has. The extension is what follows the last "." (none for a name without one or with a
    // dot only in front). Any thread.
    static std::string nonClashingName(const std::string& directory, const std::string& fileName);

    // ---- edition guard ----
    // When the host edition or its helper runs: a modal warning, then the application is asked to
    // quit. True when that happened (start-up must not go on).
    [[nodiscard]] static bool exitIfHostEditionRunning();

    // ---- alerts ----
    enum class AlertStyle { Informational, Warning, Critical };
    // A modal message dialog over the active window with the message and one button; returns when it
    // has been answered.
    static void showAlert(const std::string& message, const std::string& button, AlertStyle style = AlertStyle::Warning);

    // ---- the end of the application ----
    // A modal dialog runs a main loop of its own, which a request to quit cannot end. For the end of
    // the application: every dialog shown is answered as cancelled (or closed), and the dialogs of
    // this class asked for from then on answer at once as cancelled, unshown. Main thread.
    static void closeModalDialogs();
};
