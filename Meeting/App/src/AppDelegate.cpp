#include "App/AppDelegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>
#include <unistd.h>

#include <thread>

#include "App/CloseFlow.h"
#include "DisplayWatch.h"
#include "App/MeetingWindow.h"
#include "App/MeetingWiring.h"
#include "AutoTest/AutoTestManager.h"
#include "AutoTest/AutoTestSocketServer.h"
#include "DeviceBridge/DeviceBridge.h"
#include "DeviceBridge/FileBridge.h"
#include "DeviceBridge/WindowAdapter.h"
#include "Engine/NvMeetingManager.h"
#include "Model/util/AppUtils.h"
#include "Model/store/MeetingHistoryDB.h"
#include "Model/cloud/NetworkResponseCheckUtils.h"
#include "Model/store/SecureStore.h"
#include "Model/util/TovHelperUtils.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCommonLib/AppLifeCircle.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "Shell/AppDialogs.h"
#include "Shell/CrashHandler.h"
#include "Subtitle/FloatWindowManager.h"
#include "WebBridge/DataStatisticsBridge.h"
#include "WebBridge/DetailBridge.h"
#include "WebBridge/JSBridgeManager.h"
#include "WebBridge/MeetingBridge.h"
#include "WebBridge/MeetingViewCtrl.h"
#include "WebBridge/MonitorBridge.h"

namespace {

// The engine's reports to the device bridge.
class DeviceEvents final : public DeviceDelegate {
public:
    explicit DeviceEvents(std::weak_ptr<DeviceBridge> bridge) : mBridge(std::move(bridge)) {}
    void DeviceChange(bool isExist) override {
        if (auto b = mBridge.lock()) b->DeviceChange(isExist);
    }
    void onVirtualAudioDetect(bool hasWriter, bool hasReader) override {
        if (auto b = mBridge.lock()) b->onVirtualAudioDetect(hasWriter, hasReader);
    }
    void VirtualAudioChange(bool isExist) override {
        if (auto b = mBridge.lock()) b->VirtualAudioChange(isExist);
    }

private:
    std::weak_ptr<DeviceBridge> mBridge;
};

// Sees the end of a meeting's speech stream; the meeting bridge, told before it, has then written
// the meeting's history row.
class MeetingEndWatch final : public NvMeetingKitDelegate {
public:
    void onMeetingStopWithRoute(std::int64_t route) override {
        if (route == 0) ended = true;
    }
    bool ended = false;  // main thread
};

// How long the end of a running meeting may hold up the end of the process.
constexpr auto MEETING_END_LIMIT = std::chrono::seconds(10);

// When the application terminates its main loop has stopped, but the end of a running meeting needs
// it: the recording's last upload and the speech stream's end run there, and the history row is
// written once the stream has ended. So a running meeting is ended first, with the main context
// turning, for at most the limit; the engine's destroy then finds nothing left to stop.
void endRunningMeeting() {
    if (NvMeetingKit::getInstance().getMeetingState() == MeetingState::IDLE) return;
    NvLog::i("AppDelegate: a meeting runs at termination; it is ended and saved first");
    auto watch = std::make_shared<MeetingEndWatch>();
    NvMeetingKit::getInstance().registerDelegate(watch);
    NvMeetingManager::shared().stop();
    const auto deadline = std::chrono::steady_clock::now() + MEETING_END_LIMIT;
    // The ticks wake the loop to look at the time.
    const guint tick = g_timeout_add(50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!watch->ended && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    NvMeetingKit::getInstance().unregisterDelegate(watch);
    if (!watch->ended) NvLog::w("AppDelegate: the meeting did not end in time; terminating all the same");
}

}  // namespace

struct AppDelegate::Impl {
    std::unique_ptr<WindowAdapter> mWindowAdapter;
    std::unique_ptr<CrashHandler> crash;
    std::unique_ptr<MeetingWindow> mMettingWindow;
    std::shared_ptr<DeviceEvents> deviceEvents;
    std::unique_ptr<HelperObserver> helper;
    bool launched = false;
    bool displayLost = false;  // the X display went away: the process ends after the meeting
    bool terminating = false;  // the end has begun

    MeetingViewCtrl* controller() const { return mMettingWindow ? mMettingWindow->viewCtrl() : nullptr; }
    GtkWindow* window() const { return mMettingWindow ? mMettingWindow->window() : nullptr; }
};

namespace {

AppDelegate::Impl* gImpl = nullptr;  // main thread only; set while the delegate runs

void toast(const std::string& text) {
    MainQueue::dispatch([text] {
        if (gImpl && gImpl->controller()) gImpl->controller()->showToast(text);
    });
}

void connectEngine() {
    NvMeetingManager::Events events;
    events.evtRecordStart = [](double cost) { MonitorBridge::evtRecordStart(cost); };
    events.evtRecordError = [](std::int64_t code, const std::string& message) { MonitorBridge::evtRecordError(code, message); };
    events.evtMediaDeviceChanged = [] { MeetingBridge::evtMediaDeviceChanged(); };
    events.isAutoTestMode = [] { return AutoTestManager::shared().isAutoTestMode(); };
    events.isLocalAudioOn = [] { return AutoTestManager::shared().isLocalAudioOn(); };
    events.isRemoteAudioOn = [] { return AutoTestManager::shared().isRemoteAudioOn(); };
    NvMeetingManager::shared().setEvents(std::move(events));
}

void connectDeviceBridge(AppDelegate::Impl& app) {
    DeviceEngineHooks hooks;
    hooks.isDeviceConnect = [] { return NvMeetingManager::shared().isDeviceConnect(); };
    hooks.getCurrentSupportDevice = []() -> std::optional<SupDeviceModel> {
        const auto device = NvMeetingManager::shared().getCurrentSupportDevice();
        return device ? std::optional<SupDeviceModel>(*device) : std::nullopt;
    };
    hooks.isBluetoothConnected = [] { return NvMeetingManager::shared().isBluetoothConnected(); };
    hooks.isSupportDevice = [](const std::string& name) { return NvMeetingManager::shared().isSupportDevice(name); };
    hooks.setSoftInMute = [](bool mute) { NvMeetingManager::shared().setIsSoftInMute(mute); };
    hooks.setSoftOutMute = [](bool mute) { NvMeetingManager::shared().setIsSoftOutMute(mute); };
    hooks.switchAggregateOutputDevice = [](const std::string& tag) { NvMeetingManager::shared().switchAggregateOutputDevice(tag); };
    hooks.setDeviceDelegateAndCreate = [&app](const std::shared_ptr<DeviceBridge>& bridge) {
        app.deviceEvents = std::make_shared<DeviceEvents>(bridge);
        NvMeetingManager::shared().setDeviceDelegate(app.deviceEvents);
        NvMeetingManager::shared().create();
    };
    DeviceBridge::setEngineHooks(std::move(hooks));
    DeviceBridge::setToastPresenter(toast);
}

std::shared_ptr<FileBridge> makeFileBridge() {
    auto bridge = std::make_shared<FileBridge>();
    FileBridge::Hooks hooks;
    hooks.showSavePanel = [](const std::string& name, std::function<void(bool, const std::string&, const std::string&)> done) {
        AppDialogs::showSavePanel(name, done);
    };
    hooks.closeHelperApplication = [] { AppUtils::closeHelperApplication(); };
    hooks.showAlert = [](const std::string& text, std::function<void(bool)> done) {
        GtkWindow* window = gImpl ? gImpl->window() : nullptr;
        if (!window) return false;
        MeetingWindow::showAlert(window, text, std::move(done));
        return true;
    };
    // The alert's "Exit" has already started the close flow; a second request is dropped there.
    hooks.closeApplication = [] { CloseFlow::closeApplication(); };
    hooks.hideApplication = [] { MeetingWindow::hideApplication(); };
    hooks.toast = toast;
    bridge->setHooks(std::move(hooks));
    return bridge;
}

// The page bridges into the window's hub, in the hub's order.
void connectPageBridges(MeetingViewCtrl& controller) {
    JSBridgeManager* hub = controller.bridgeManager();
    hub->setPageBridge(PageBridgeSlot::File, makeFileBridge());
    hub->setPageBridge(PageBridgeSlot::Meeting, std::make_shared<MeetingBridge>());
    hub->setPageBridge(PageBridgeSlot::DataStatistics, std::make_shared<DataStatisticsBridge>());
    hub->setPageBridge(PageBridgeSlot::Monitor, std::make_shared<MonitorBridge>());
    hub->setPageBridge(PageBridgeSlot::Device, DeviceBridge::create());
    hub->setPageBridge(PageBridgeSlot::Detail, std::make_shared<DetailBridge>());
}

}  // namespace

// ---- the display ----

void AppDelegate::watchDisplay() {
    // Losing the display ends the process as a termination request does: a running meeting is
    // stopped and saved within the same bound, then the process ends.
    Impl* app = mImpl.get();
    DisplayWatch::install([this, app] {
        NvLog::i("AppDelegate: the display is gone, terminate.");
        app->displayLost = true;
        CloseFlow::endApplication();
        // A dialog's own loop may be the one turning, and it need not return without a display: the
        // end runs from whichever loop turns next.
        MainQueue::post([this] { applicationWillTerminate(); });
    });
}

// ---- helper requests ----

std::optional<AppDelegate::StartRequest> AppDelegate::parseStartRequest(const std::string& text) {
    const auto dictionary = TovHelperUtils::jsonStringToDictionary(text);
    if (!dictionary) return std::nullopt;
    const auto device = dictionary->find("device");
    if (device == dictionary->end() || !device->is_number_integer()) return std::nullopt;
    const auto raw = device->get<std::int64_t>();
    if (raw == 1) {
        const auto data = dictionary->find("data");
        if (data == dictionary->end() || !data->is_boolean()) return std::nullopt;
        return StartRequest{!data->get<bool>(), 1};
    }
    if (raw == 0) return StartRequest{false, 0};
    return std::nullopt;
}

AppDelegate::HelperHooks AppDelegate::systemHelperHooks() {
    HelperHooks hooks;
    hooks.userToken = [] { return TovUserInfoManager::getUserToken(); };
    hooks.isMeeting = [] { return NvMeetingKit::getInstance().isMeeting(); };
    hooks.stopMeeting = [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_CLOSE_APP, [](bool, const MeetingInfo&) {}); };
    hooks.startMeeting = [](std::int64_t reason) {
        const auto r = MeetingBridge::startReasonFromRaw(reason);
        if (r) MeetingBridge::evtStartMeeting(*r, [](bool, const std::string&, const std::string&) {}, [] {});
    };
    hooks.closeApplication = [] { CloseFlow::closeApplication(); };
    hooks.later = [](std::chrono::milliseconds delay, std::function<void()> task) {
        MainQueue::postDelayed(delay, [task = std::move(task)] { std::thread(task).detach(); });
    };
    return hooks;
}

AppDelegate::HelperObserver::HelperObserver(GDBusConnection* bus, const std::string& busName, HelperHooks hooks)
    : mBus(bus), mHooks(std::move(hooks)) {
    if (!mBus) return;
    g_object_ref(mBus);
    // The bus matches the sender against the current owner of the helper's name, so no other
    // program can speak for the helper.
    mStart = g_dbus_connection_signal_subscribe(
        mBus, busName.c_str(), AppUtils::HELPER_BUS_INTERFACE, StartMeetingNotification, AppUtils::HELPER_BUS_OBJECT_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            std::string text;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
                const gchar* s = nullptr;
                g_variant_get(parameters, "(&s)", &s);
                text = s ? s : "";
            }
            static_cast<HelperObserver*>(data)->onStartRequest(text);
        },
        this, nullptr);
    mClose = g_dbus_connection_signal_subscribe(
        mBus, busName.c_str(), AppUtils::HELPER_BUS_INTERFACE, CloseMainApplicationNotification, AppUtils::HELPER_BUS_OBJECT_PATH,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            static_cast<HelperObserver*>(data)->onCloseRequest();
        },
        this, nullptr);
}

AppDelegate::HelperObserver::~HelperObserver() {
    if (!mBus) return;
    if (mStart) g_dbus_connection_signal_unsubscribe(mBus, mStart);
    if (mClose) g_dbus_connection_signal_unsubscribe(mBus, mClose);
    g_object_unref(mBus);
}

void AppDelegate::HelperObserver::onStartRequest(const std::string& text) {
    if (!mHooks.userToken || mHooks.userToken().empty()) return;
    NvLog::i("Heron QuickStart: Main App had received  helper's message---" + std::string(StartMeetingNotification) + " " + text);
    const auto request = parseStartRequest(text);
    if (!request) return;
    const HelperHooks hooks = mHooks;
    const StartRequest r = *request;
    hooks.later(std::chrono::milliseconds(500), [hooks, r] {
        if (r.finish) {
            NvLog::i("Heron QuickStart: action is Finish,finish meeting");
            if (hooks.stopMeeting) hooks.stopMeeting();
            return;
        }
        if (hooks.isMeeting && hooks.isMeeting()) {
            NvLog::i("Heron QuickStart: action is Start,but meeting is running");
            if (hooks.stopMeeting) hooks.stopMeeting();
        } else {
            NvLog::i("Heron QuickStart: action is Start,startmeeting");
            if (hooks.startMeeting) hooks.startMeeting(r.reason);
        }
    });
}

void AppDelegate::HelperObserver::onCloseRequest() {
    if (mHooks.closeApplication) mHooks.closeApplication();
}

// ---- URIs and menu ----

std::optional<std::string> AppDelegate::openedUrlLine(const std::string& uri) {
    if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
    const auto parameters = urlParameters(uri);
    std::string line = "applicationOpenUrl----";
    if (!parameters || parameters->empty()) return line + "no query parameters";
    // Only the names: a value may carry a token.
    line += "{";
    bool first = true;
    for (const auto& [name, value] : *parameters) {
        line += (first ? "" : ", ") + name;
        first = false;
    }
    return line + "}";
}

GMenu* AppDelegate::buildApplicationMenu(bool driverInstalled) {
    GMenu* menu = g_menu_new();
    if (driverInstalled) g_menu_append(menu, "Uninstall Driver", "app.uninstall-driver");
    g_menu_append(menu, "Quit", "app.quit");
    return menu;
}

// ---- the delegate ----

AppDelegate::AppDelegate(std::string appId) : mAppId(std::move(appId)), mImpl(std::make_unique<Impl>()) {}

AppDelegate::~AppDelegate() {
    if (gImpl == mImpl.get()) gImpl = nullptr;
    DisplayWatch::clear();
    mImpl->helper.reset();
    mImpl->mMettingWindow.reset();
    if (mApplication) g_object_unref(mApplication);
}

void AppDelegate::applicationDidBecomeActive() {
    NvLog::i("--------applicationDidBecomeActive--------");
    AppLifeCircle::getInstance().applicationBecomeActive();
}

void AppDelegate::applicationWillResignActive() { AppLifeCircle::getInstance().applicationResignActive(); }

void AppDelegate::applicationWillTerminate() {
    if (mImpl->terminating) return;
    mImpl->terminating = true;
    NvLog::i("--------applicationWillTerminate--------");
    // Saving the meeting turns the main loop, where a page whose process ended (with the display, say)
    // would be loaded again.
    if (MeetingViewCtrl* controller = mImpl->controller()) controller->endPageReloads();
    endRunningMeeting();
    // The meeting bridge destroys the engine here.
    AppLifeCircle::getInstance().applicationWillTerminate();
    // The user's record and the reports' tokens handed to the background reach their store.
    SecureStore::flush();
    if (mImpl->displayLost) {
        // Nothing of the windows can be taken down without their display.
        NvLog::i("AppDelegate: ended after the loss of the display");
        LogWrapper::flush();
        ::_exit(0);
    }
}

void AppDelegate::openUrl(const std::string& uri) {
    if (const auto line = openedUrlLine(uri)) NvLog::i(*line);
}

void AppDelegate::applicationDidFinishLaunching() {
    Impl& app = *mImpl;
    if (app.launched) {
        if (GtkWindow* window = app.window()) gtk_window_present(window);
        return;
    }
    app.launched = true;
    watchDisplay();
    // The window class (GTK sets its own when it opens the display, so this comes after).
    gdk_set_program_class(AppUtils::getAppName().c_str());
    // 1. Not beside the host edition.
    if (AppDialogs::exitIfHostEditionRunning()) return;
    // 2-3. The log and its first line.
    NvLog::logInit(172800000, 52428800);
    NvLog::i("========applicationDidFinishLaunching========" + AppUtils::getAppVersion() + ", " +
             FileUtils::createCacheLogDir().value_or(""));
    // Where secrets are kept is settled in the background before the page first asks for the user.
    SecureStore::prepare();
    NvLog::i("AppDelegate: resources in " + FileUtils::resourcesDir() + ", desktop entry " + TovHelperUtils::mainApplicationPath());
    // 4. The report of an earlier crash and the capture of the next.
    app.crash = std::make_unique<CrashHandler>();
    app.crash->installCrashUnit();

    // 5. The main window, with the engine, the device bridge and the subtitle panel connected first.
    connectEngine();
    connectDeviceBridge(app);
    FloatWindowManager::getInstance()->registerDelegate(MeetingBridge::floatWindowEvents());
    MeetingBridge::setServices(systemMeetingServices([] { MeetingWindow::closeApplication(); }));
    app.mWindowAdapter = std::make_unique<WindowAdapter>();
    GtkApplication* application = mApplication;
    app.mWindowAdapter->setMeetingWindowPresenter([this, &app, application] {
        app.mMettingWindow = std::make_unique<MeetingWindow>(application);
        app.mMettingWindow->awakeFromNib();
        // The application is active while its main window is.
        g_signal_connect(app.window(), "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                             auto* self = static_cast<AppDelegate*>(d);
                             if (gtk_window_is_active(GTK_WINDOW(o))) {
                                 self->applicationDidBecomeActive();
                             } else {
                                 self->applicationWillResignActive();
                             }
                         }),
                         this);
        if (MeetingViewCtrl* controller = app.controller()) connectPageBridges(*controller);
        gtk_widget_show(GTK_WIDGET(app.window()));
    });
    app.mWindowAdapter->showMeetingWindow();

    // 6-7. The history database and the app-open report.
    MeetingHistoryDB::MigrationDataBaseVersion();
    MonitorBridge::evtUserAppOpen();
    // 8. The application menu, with the driver removal only when the driver is installed.
    GMenu* menu = buildApplicationMenu(AudioEnv::getInstance().checkResourceExist());
    gtk_application_set_app_menu(mApplication, G_MENU_MODEL(menu));
    g_object_unref(menu);
    // 9. The auto-test control.
    connectAutoTest(AutoTestManager::shared(), toast);
    AutoTestManager::shared().checkAutoTestMode();
    // 10. URIs arrive through "open". 11. The helper's requests on the session bus.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(mApplication))) {
        app.helper = std::make_unique<HelperObserver>(bus, AppUtils::helperBusName(), systemHelperHooks());
    }
}

int AppDelegate::run(int argc, char** argv) {
    // The panel's hints (always on top, on every workspace, click-through) hold on X11; under
    // Wayland the application runs on XWayland.
    gdk_set_allowed_backends("x11");
    // How window managers, docks and the desktop entry know the program: its name, the window class
    // (the entry's StartupWMClass) and the icon installed under the application id.
    g_set_prgname("cantoradesk");
    g_set_application_name(AppUtils::getAppName().c_str());
    gtk_window_set_default_icon_name(mAppId.c_str());
    // The panel and the shell kit's views are gtkmm widgets: its wrappers are set up once.
    Gtk::Main::init_gtkmm_internals();
    MainQueue::bindToCurrentThread();
    gImpl = mImpl.get();
    mApplication = gtk_application_new(mAppId.c_str(), G_APPLICATION_HANDLES_OPEN);
    GApplication* app = G_APPLICATION(mApplication);
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) { CloseFlow::closeApplication(); }), nullptr);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    g_object_unref(quit);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<AppDelegate*>(d)->applicationDidFinishLaunching(); }),
                     this);
    g_signal_connect(app, "open",
                     G_CALLBACK(+[](GApplication*, GFile** files, gint count, const gchar*, gpointer d) {
                         auto* self = static_cast<AppDelegate*>(d);
                         self->applicationDidFinishLaunching();
                         for (gint i = 0; i < count; ++i) {
                             gchar* uri = g_file_get_uri(files[i]);
                             if (uri) self->openUrl(uri);
                             g_free(uri);
                         }
                     }),
                     this);
    g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer d) { static_cast<AppDelegate*>(d)->applicationWillTerminate(); }),
                     this);
    // A request to end from outside (the session's end, a service manager, Ctrl-C) ends the process
    // the orderly way, as Quit does without a page to ask: "shutdown" first saves a running meeting.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, +[](gpointer) -> gboolean {
            NvLog::i("AppDelegate: asked to end by a signal, terminate.");
            CloseFlow::endApplication();
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
    const int status = g_application_run(app, argc, argv);
    mImpl->helper.reset();
    mImpl->mMettingWindow.reset();
    gImpl = nullptr;
    LogWrapper::flush();
    return status;
}
