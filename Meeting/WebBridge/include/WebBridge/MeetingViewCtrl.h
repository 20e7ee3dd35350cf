#pragma once
// The main window's content: the web UI page in a web view with the bridge hub attached, a white
// launch screen until the page has loaded, the network-error overlay with Retry when it cannot be
// loaded, a toast, and the desktop's appearance (dark or light) reported to the owner.
//
// Only the top frame of the configured page's origin (scheme, host and port) may drive native code;
// the main frame never leaves that origin (http(s) links open in the browser). A certificate that
// verifies against the configured extra CA is allowed for its host and the page loaded again. The
// page request gives up after the page time-out (CANTORADESK_PAGE_TIMEOUT_SECONDS, else the preference
// "pageTimeoutSeconds", else 60 s). Main thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "NvPlatformWeb/NvJSBridge.h"
#include "WebBridge/JSBridgeManager.h"
#include "WebBridge/WebBridgeExport.h"

class NetworkErrorView;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

class MEETINGWEBBRIDGE_EXPORT MeetingViewCtrl {
public:
    enum class SystemAppearanceMode { Unknow, Dark, Light };
    struct Frame {
        int width = 0;
        int height = 0;
    };

    MeetingViewCtrl();
    ~MeetingViewCtrl();
    MeetingViewCtrl(const MeetingViewCtrl&) = delete;
    MeetingViewCtrl& operator=(const MeetingViewCtrl&) = delete;

    // Builds the views, the bridge and the hub, and starts the page request; then sizes the view.
    void setup(std::function<void(SystemAppearanceMode)> onSystemAppearanceChange, Frame frame);
    void updateFrame(Frame frame);
    // The root widget to put into the window.
    GtkWidget* view() const;
    // Loads the page again (what Retry does).
    void reload();
    // The application is ending: a page whose process ends from now on is not loaded again (at the loss
    // of the display the page's process goes with it, and nothing may be drawn any more).
    void endPageReloads();
    void showToast(const std::string& message);
    void checkSystemAppearanceMode();
    // Removes every cookie of the web view's data store, without waiting for the removal.
    void deleteAllCookies();

    static std::chrono::milliseconds pageTimeout();

    // State, for the window and for tests.
    WebKitWebView* webView() const;
    std::shared_ptr<NvJSBridge> bridge() const;
    JSBridgeManager* bridgeManager() const;
    bool canLoadWebView() const;
    bool isLaunchScreenShown() const;
    bool isErrorViewShown() const;
    bool isActivityShown() const;
    int launchScreenFades() const;
    int pageLoadsFinished() const;
    std::string lastToast() const;
    SystemAppearanceMode systemAppearanceMode() const;
    GtkWidget* retryButton() const;
    NetworkErrorView* networkErrorView() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};
