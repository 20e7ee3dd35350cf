#pragma once
// The application process's root: a GtkApplication that runs the start-up sequence, forwards
// activation and termination to AppLifeCircle, logs opened cantoradesk: URIs (a second instance
// hands its URI to the first) and turns the helper application's signals into page events or into
// the close flow. Main thread only, except the delayed part of a helper start request.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/AppExport.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkApplication GtkApplication;
typedef struct _GMenu GMenu;
class WindowAdapter;
class CrashHandler;

class MEETINGAPP_EXPORT AppDelegate {
public:
    static constexpr const char* APP_ID = "com.cantoradesk.cantoradesk";
    static constexpr const char* StartMeetingNotification = "StartMeetingNotification";
    static constexpr const char* CloseMainApplicationNotification = "CloseMainApplicationNotification";
    static constexpr const char* MainApplicationDidLaunchNotification = "MainApplicationDidLaunchNotification";
    static constexpr const char* CloseHelperApplicationNotification = "CloseHelperApplicationNotification";
    static constexpr const char* GetHelperApplicationEnv = "GetHelperApplicationEnv";

    // What a helper start request asks for: finish the meeting, or start one (stop it when one runs)
    // with the start reason (0 normal, 1 the device key).
    struct StartRequest {
        bool finish = false;
        std::int64_t reason = 0;
        bool operator==(const StartRequest&) const = default;
    };
    // Reads the request's JSON text; absent when it asks for nothing.
    static std::optional<StartRequest> parseStartRequest(const std::string& text);

    // What the helper's requests drive; the process's own by default.
    struct HelperHooks {
        std::function<std::string()> userToken;
        std::function<bool()> isMeeting;
        std::function<void()> stopMeeting;  // "stopMeeting" with the close-application reason
        std::function<void(std::int64_t reason)> startMeeting;
        std::function<void()> closeApplication;
        // Runs the task after the delay off the main thread.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
    };
    static HelperHooks systemHelperHooks();

    // Listens on the bus for the helper's requests, accepted only from the owner of busName.
    // Returns false when the subscription failed.
    class MEETINGAPP_EXPORT HelperObserver {
    public:
        HelperObserver(GDBusConnection* bus, const std::string& busName, HelperHooks hooks);
        ~HelperObserver();
        HelperObserver(const HelperObserver&) = delete;
        HelperObserver& operator=(const HelperObserver&) = delete;
        void onStartRequest(const std::string& text);
        void onCloseRequest();

    private:
        GDBusConnection* mBus = nullptr;
        unsigned mStart = 0;
        unsigned mClose = 0;
        HelperHooks mHooks;
    };

    // The line logged for an opened URI: its query names (never their values); absent when the
    // text is no URI.
    static std::optional<std::string> openedUrlLine(const std::string& uri);

    // The application menu: "Quit", and the driver removal only when the driver is installed.
    static GMenu* buildApplicationMenu(bool driverInstalled);

    explicit AppDelegate(std::string appId = APP_ID);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    int run(int argc, char** argv);
    GtkApplication* application() const { return mApplication; }

    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationWillResignActive();
    void applicationWillTerminate();
    void openUrl(const std::string& uri);
    // From now on the loss of the X display ends the process in order (a running meeting stopped and
    // saved first) instead of at once.
    void watchDisplay();

    struct Impl;

private:
    std::string mAppId;
    GtkApplication* mApplication = nullptr;
    std::unique_ptr<Impl> mImpl;
};
