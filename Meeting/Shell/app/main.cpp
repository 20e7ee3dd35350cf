// cantoradesk: opens the main window on the web UI page of the configured environment and connects
// the page's bridges to the meeting engine, the subtitle panel, the conference devices and the
// auto-test control.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <memory>

#include "AutoTest/AutoTestManager.h"
#include "DeviceBridge/DeviceBridge.h"
#include "DeviceBridge/FileBridge.h"
#include "Engine/NvMeetingManager.h"
#include "Model/AppUtils.h"
#include "Model/MeetingHistoryDB.h"
#include "Model/TovHelperUtils.h"
#include "NvCommonLib/AppLifeCircle.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "Shell/CrashHandler.h"
#include "Subtitle/FloatWindowManager.h"
#include "WebBridge/AutoTestWiring.h"
#include "WebBridge/DataStatisticsBridge.h"
#include "WebBridge/DetailBridge.h"
#include "WebBridge/JSBridgeManager.h"
#include "WebBridge/MeetingBridge.h"
#include "WebBridge/MeetingViewCtrl.h"
#include "WebBridge/MonitorBridge.h"

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;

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

struct App {
    std::unique_ptr<MeetingViewCtrl> controller;
    CrashHandler crash;
    std::shared_ptr<DeviceEvents> deviceEvents;
};

void toast(const std::string& text) {
    MainQueue::dispatch([text] {
        if (auto* app = static_cast<App*>(g_object_get_data(G_OBJECT(g_application_get_default()), "app")); app && app->controller) {
            app->controller->showToast(text);
        }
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

void connectDeviceBridge(App& app) {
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
        AppUtils::showSavePanel(name, done);
    };
    hooks.closeHelperApplication = [] { AppUtils::closeHelperApplication(); };
    hooks.closeApplication = [] { TovHelperUtils::terminateApplication(); };
    hooks.hideApplication = [] {
        if (GApplication* a = g_application_get_default()) {
            for (GList* w = gtk_application_get_windows(GTK_APPLICATION(a)); w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
        }
    };
    hooks.toast = toast;
    bridge->setHooks(std::move(hooks));
    return bridge;
}

// What the auto-test commands drive.
void activate(GtkApplication* application, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (app->controller) {
        if (GtkWindow* window = gtk_application_get_active_window(application)) gtk_window_present(window);
        return;
    }
    // Not beside the host edition; then the report of an earlier crash and the capture of the next.
    if (AppUtils::exitIfHostEditionRunning()) return;
    NvLog::i("========applicationDidFinishLaunching========" + AppUtils::getAppVersion() + ", " +
             FileUtils::createCacheLogDir().value_or(""));
    app->crash.installCrashUnit();

    connectEngine();
    connectDeviceBridge(*app);
    FloatWindowManager::getInstance()->registerDelegate(MeetingBridge::floatWindowEvents());

    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "CantoraDesk");
    gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
    app->controller = std::make_unique<MeetingViewCtrl>();
    app->controller->setup([](MeetingViewCtrl::SystemAppearanceMode) {}, {WIDTH, HEIGHT});
    JSBridgeManager* hub = app->controller->bridgeManager();
    hub->setPageBridge(PageBridgeSlot::File, makeFileBridge());
    hub->setPageBridge(PageBridgeSlot::Meeting, std::make_shared<MeetingBridge>());
    hub->setPageBridge(PageBridgeSlot::DataStatistics, std::make_shared<DataStatisticsBridge>());
    hub->setPageBridge(PageBridgeSlot::Monitor, std::make_shared<MonitorBridge>());
    hub->setPageBridge(PageBridgeSlot::Device, DeviceBridge::create());
    hub->setPageBridge(PageBridgeSlot::Detail, std::make_shared<DetailBridge>());
    gtk_container_add(GTK_CONTAINER(window), app->controller->view());
    gtk_widget_show_all(window);

    MeetingHistoryDB::MigrationDataBaseVersion();
    MonitorBridge::evtUserAppOpen();
    connectAutoTest(AutoTestManager::shared(), toast);
    AutoTestManager::shared().checkAutoTestMode();
}

}  // namespace

int main(int argc, char** argv) {
    // The panel's hints (always on top, on every workspace, click-through) hold on X11; under
    // Wayland the application runs on XWayland.
    gdk_set_allowed_backends("x11");
    MainQueue::bindToCurrentThread();
    App app;
    GtkApplication* application = gtk_application_new("com.cantoradesk.cantoradesk", G_APPLICATION_DEFAULT_FLAGS);
    g_object_set_data(G_OBJECT(application), "app", &app);
    g_signal_connect(application, "activate", G_CALLBACK(activate), &app);
    g_signal_connect(application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) { AppLifeCircle::getInstance().applicationWillTerminate(); }),
                     nullptr);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    app.controller.reset();
    g_object_unref(application);
    LogWrapper::flush();
    return status;
}
