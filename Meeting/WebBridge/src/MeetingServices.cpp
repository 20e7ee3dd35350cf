/*
 * Builds a MeetingServices whose members are lambdas over the running application: the meeting
 * engine, the meeting kit, the floating subtitle window, the device manager, the microphone check
 * and the process itself. Code that holds the struct goes through these functions rather than
 * calling the singletons directly. No state is kept here: each lambda looks its target up when it
 * is called, so building the struct touches none of them. Most entries pass arguments and results
 * straight through; the others cover an absent device, list or manager.
 */
#include "WebBridge/MeetingServices.h"

#include <gio/gio.h>

#include "AutoTest/AutoTestManager.h"
#include "Engine/NvMeetingManager.h"
#include "Model/util/AppUtils.h"
#include "Model/util/TovHelperUtils.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceManager.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "Shell/InputSource.h"
#include "Subtitle/FloatWindowManager.h"

// The lambdas capture nothing, so the returned struct can be copied or moved freely and refers to
// nothing local to this function.
MeetingServices MeetingServices::system() {
    MeetingServices s;
    s.startEngine = [](const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
                       const std::string& deviceId, const std::string& recordId, const std::string& objectId,
                       std::int32_t duration, const std::string& language, const std::string& translateLanguage) {
        return NvMeetingManager::shared().start(wss, otWss, token, userId, deviceId, recordId, objectId, duration, language,
                                                translateLanguage);
    };
    s.stopEngine = [] { return NvMeetingManager::shared().stop(); };
    s.pauseEngine = [](RECORDER_STATE_CHANGE_REASON reason) { return NvMeetingManager::shared().pause(reason); };
    s.resumeEngine = [](RECORDER_STATE_CHANGE_REASON reason) { return NvMeetingManager::shared().resume(reason); };
    s.destroyEngine = [] { NvMeetingManager::shared().destroy(); };
    s.isDeviceConnect = [] { return NvMeetingManager::shared().isDeviceConnect(); };
    // Neither a missing device nor a device without a model is an error here: both give an empty
    // string.
    s.deviceModel = [] {
        const auto device = NvMeetingManager::shared().getCurrentSupportDevice();
        return device && device->deviceModel ? *device->deviceModel : std::string();
    };
    // The parser takes JSON text, so the parsed list is dumped back to a string first. A call
    // without a list still reaches the manager, as nullopt.
    s.updateSupportDeviceList = [](const std::optional<nlohmann::json>& list) {
        NvMeetingManager::shared().updateSupportDeviceList(list ? supportDeviceListFromJson(list->dump()) : std::nullopt);
    };
    s.setSoftInMute = [](bool mute) { NvMeetingManager::shared().setIsSoftInMute(mute); };
    s.setPauseStateDisconnectDevice = [](std::function<void()> hook) {
        NvMeetingManager::shared().setPauseStateDisconnectDevice(std::move(hook));
    };
    s.meetingState = [] { return NvMeetingKit::getInstance().getMeetingState(); };
    s.meetingDuration = [] { return NvMeetingKit::getInstance().getMeetingDuration(); };
    s.showFloatWindow = [] { FloatWindowManager::getInstance()->start(); };
    s.hideFloatWindow = [] { FloatWindowManager::getInstance()->stop(); };
    s.switchScreenIndex = [](std::int64_t index) { FloatWindowManager::getInstance()->switchScreenIndex(index); };
    s.screenCount = [] { return FloatWindowManager::getInstance()->getScreenCount(); };
    s.screenIndex = [] { return FloatWindowManager::getInstance()->getScreenIndex(); };
    // The manager takes an 8-bit state, so only values from -128 to 127 arrive unchanged. Without
    // a manager the call does nothing, and the completion callback is empty because nobody here
    // waits for the result.
    s.syncLightState = [](int state) {
        if (auto manager = DeviceManager::sharedInst()) manager->syncLightState(static_cast<std::int8_t>(state), [] {});
    };
    // No device manager counts as not cascaded.
    s.isCascaded = [] {
        auto manager = DeviceManager::sharedInst();
        return manager && manager->isConnectMinorDevice();
    };
    s.hasMicrophone = [] { return InputSource::checkMicrophonePermission(); };
    s.announceLaunch = [] {
        // A signal on the session bus, beside the application's other signals to the helper.
        GError* error = nullptr;
        // Both this call and the flush below block the calling thread. The connection is shared
        // within the process, and the reference obtained here is given back at the end.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // The null destination makes this a broadcast to whoever listens on the bus. If there is
        // no connection the emit is skipped, and the same error variable then holds the reason
        // from either step.
        if (!bus || !g_dbus_connection_emit_signal(bus, nullptr, AppUtils::HELPER_BUS_OBJECT_PATH, AppUtils::HELPER_BUS_INTERFACE,
                                                   "MainApplicationDidLaunchNotification", nullptr, &error)) {
            NvLog::w(std::string("JSBridgeImpl the launch signal was not sent: ") + (error ? error->message : "no session bus"));
        } else {
            // Emitting only queues the message; flushing waits until it is written out, so it is
            // not lost if the process ends soon afterwards.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        if (error) g_error_free(error);
        if (bus) g_object_unref(bus);
    };
    s.closeApplication = [] { TovHelperUtils::terminateApplication(); };
    s.isAutoTestMode = [] { return AutoTestManager::shared().isAutoTestMode(); };
    return s;
}
