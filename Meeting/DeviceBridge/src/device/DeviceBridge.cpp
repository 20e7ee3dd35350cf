/*
 * Connects a web page to the device manager, the engine and the system's audio devices.
 * Registration prepares the firmware folder, attaches the bridge as a delegate, installs one
 * handler per action and starts a battery timer. Requests then pass from the handler table to an
 * action method, which answers through the responder it was given, at once or when the device
 * replies; events go the other way through deliverEvent. Engine functions come from one
 * process-wide set of hooks, and each may be absent. The bridge must be owned by a shared_ptr
 * before registration, because its callbacks are built from weak references to it.
 */
#include "DeviceBridge/DeviceBridge.h"

#include <gtk/gtk.h>

#include <charconv>
#include <future>
#include <limits>

#include "AudioCore/AudioDevice.h"
#include "AudioCore/Driver.h"
#include "AudioCore/NvAggregateAudioDevice.h"
#include "DeviceBridge/AudioDeviceModel.h"
#include "DeviceBridge/MeetingSoftUtils.h"
#include "Model/util/TovGCDTimerTool.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/Locked.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/LmGCDTimer.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvDevice/DeviceManager.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvPlatformAudio/AudioSystem.h"

namespace {

// The reverse lookup by name searches this list, so a new action has to be added here as well as
// to the switch in deviceActionRawValue. Otherwise its name is not recognised.
constexpr DeviceAction kAllActions[] = {
    DeviceAction::GetDeviceInfo,  DeviceAction::SendFirmwareInfo, DeviceAction::DownLoadFirmware,
    DeviceAction::InstallFirmware, DeviceAction::DeviceConnect,   DeviceAction::DownStreamANC,
    DeviceAction::UpStreamANC,    DeviceAction::AudioDeviceList,  DeviceAction::SetInputDevice,
    DeviceAction::SetOutputDevice,
};

// Kept as ready JSON text because answerText sends text, not an object.
const std::string kNotConnected = R"({"isConnect": false})";

Locked<DeviceEngineHooks>& engineHookSlot() {
    static auto* slot = new Locked<DeviceEngineHooks>();  // lives for the process: late callbacks read it
    return *slot;
}

// A text as a JSON string literal, quotes included.
std::string quoted(const std::string& text) {
    // The replace handler substitutes invalid UTF-8 bytes. With the default handler, dump would
    // throw on a device name that is not valid UTF-8.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"isConnect": true, "deviceModel": "MODEL", "data": LIST, "deviceExtra": RECORD}
std::string connectedAnswer(const std::string& model, const std::string& list, const std::string& extra) {
    // Only the model is quoted here. The list and the extra record are pasted in as they are, so
    // callers must pass text that is already valid JSON, or the whole answer becomes unreadable.
    return R"({"isConnect": true, "deviceModel": )" + quoted(model) + R"(, "data": )" + list +
           R"(, "deviceExtra": )" + extra + "}";
}

// Builds a list of one record without asking the device. It goes through the same serializer as
// queried records, so both kinds of answer have the same shape.
std::string fixedRecordList(const std::string& name) {
    auto info = std::make_shared<DeviceInfo>();
    info->mDeviceName = name;
    info->isMajor = true;
    return DeviceBridge::deviceInfosToJson({info});
}

// The answer goes out as a single JSON string whose content may itself be JSON, so the receiver
// has to parse it once more. An empty responder is tolerated.
void answerText(const DeviceBridge::Respond& respond, const std::string& text) {
    if (respond) respond(nlohmann::json(text));
}

void logAnswer(const std::string& answer) { NvLog::i("JSBridgeImpl actionGetDeviceInfo response: " + answer); }

// An unsigned 32-bit decimal number, the whole text.
std::optional<std::uint32_t> parseDeviceId(const std::string& text) {
    // from_chars skips no spaces, accepts no sign for an unsigned type and reports overflow. "42"
    // gives 42; "42a" stops before the end, "-1" is no match and "4294967296" is out of range, so
    // all three give nullopt.
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return value;
}

// Tells whether a character can still belong to an address inside a log line or JSON text. Quotes,
// white space, angle brackets, backslash, comma and closing brackets end it, so removing a query
// leaves the JSON around it intact.
bool isUrlChar(char c) {
    return !(c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<' || c == '>' ||
             c == '\\' || c == ',' || c == '}' || c == ']');
}

}  // namespace

// These texts are the handler names registered with the page. Some differ from the enumerator,
// such as "isDeviceConnect" for DeviceConnect and "setMediaSinkDevice" for SetOutputDevice, so
// changing one breaks the page's calls.
const char* deviceActionRawValue(DeviceAction action) {
    switch (action) {
        case DeviceAction::GetDeviceInfo: return "getDeviceInfo";
        case DeviceAction::SendFirmwareInfo: return "sendFirmwareInfo";
        case DeviceAction::DownLoadFirmware: return "downLoadFirmware";
        case DeviceAction::InstallFirmware: return "installFirmware";
        case DeviceAction::DeviceConnect: return "isDeviceConnect";
        case DeviceAction::DownStreamANC: return "downStreamANC";
        case DeviceAction::UpStreamANC: return "upStreamANC";
        case DeviceAction::AudioDeviceList: return "getMediaEnumerateDevices";
        case DeviceAction::SetInputDevice: return "setMediaSourceDevice";
        case DeviceAction::SetOutputDevice: return "setMediaSinkDevice";
    }
    return "";
}

std::optional<DeviceAction> deviceActionFromRawValue(const std::string& name) {
    for (DeviceAction a : kAllActions) {
        if (name == deviceActionRawValue(a)) return a;
    }
    return std::nullopt;
}

std::string stripUrlQueries(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t scheme = text.find("://", i);
        if (scheme == std::string::npos) {
            // No further address: the rest is copied unchanged.
            out.append(text, i, std::string::npos);
            break;
        }
        // Copy up to the end of the address's authority and path, then skip its query and fragment.
        std::size_t j = scheme + 3;
        while (j < text.size() && isUrlChar(text[j]) && text[j] != '?' && text[j] != '#') ++j;
        out.append(text, i, j - i);
        if (j < text.size() && (text[j] == '?' || text[j] == '#')) {
            while (j < text.size() && isUrlChar(text[j])) ++j;
        }
        // The next search starts where this address ended. That is at least three characters past
        // the scheme's start, so the loop always moves forward.
        i = j;
    }
    return out;
}

// Replaces the whole set at once. Hooks left empty in the new set are absent afterwards, even if
// the old set had them.
void DeviceBridge::setEngineHooks(DeviceEngineHooks hooks) { engineHookSlot().set(std::move(hooks)); }

// Returns a snapshot. An action that took one keeps working with it even if the set is replaced
// meanwhile.
DeviceEngineHooks DeviceBridge::engineHooks() { return engineHookSlot().get(); }

// A null manager selects the shared one. The result is held by a shared_ptr from the start, which
// registerBridge needs for shared_from_this.
std::shared_ptr<DeviceBridge> DeviceBridge::create(std::shared_ptr<DeviceManager> manager) {
    return std::shared_ptr<DeviceBridge>(new DeviceBridge(manager ? std::move(manager) : DeviceManager::sharedInst()));
}

DeviceBridge::DeviceBridge(std::shared_ptr<DeviceManager> manager)
    : mManager(std::move(manager)), mRepairQueue(std::make_shared<LmGCDQueue>("DeviceBridge.AudioRepair")) {}

DeviceBridge::~DeviceBridge() = default;

// ---- registration ----

void DeviceBridge::registerBridge(const std::shared_ptr<NvJSBridge>& bridge) {
    IBridge::registerBridge(bridge);
    // The page is stored before the delegates are attached, so an event raised by a device
    // callback during registration already finds its target.
    mPage.set(bridge);
    // Without a cache folder there is no firmware folder: firmware requests then find no file.
    if (const auto cache = FileUtils::createCacheDir()) {
        const std::string root = *cache + "/Firmware";
        FileUtils::createDir(root);
        mFirmwareRoot.set(root);
    }
    // Has to follow the assignment of the firmware root, since the cleaning reads that path and
    // does nothing without it.
    cleanFirmwareCache();
    {
        std::lock_guard lk(mLock);
        mGCDTimer = std::make_unique<LmGCDTimer>();
    }
    mManager->registDevice();
    // shared_from_this throws std::bad_weak_ptr if no shared_ptr owns the bridge, so registration
    // cannot run from the constructor.
    mManager->registerDelegateWith(shared_from_this());
    if (auto attach = engineHooks().setDeviceDelegateAndCreate) attach(shared_from_this());
    registerHandlers(bridge);
    startBatteryTimer();
}

// Builds the handlers as a table separate from the page, with each entry holding the bridge
// weakly. The page can therefore keep its handlers without keeping the bridge alive.
std::vector<std::pair<DeviceAction, DeviceBridge::Handler>> DeviceBridge::handlerTable() {
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    // Wraps a body with the two steps common to all requests: log the data, then lock the weak
    // reference. The lock also keeps the bridge alive while the body runs. The tag is kept as a
    // bare pointer, so it has to be a string literal or something that lives as long.
    auto bind = [weak](const char* tag, std::function<void(DeviceBridge&, const nlohmann::json&, const Respond&)> body) {
        return [weak, tag, body](const nlohmann::json& data, const Respond& respond) {
            logRecv(tag, data);
            if (auto self = weak.lock()) body(*self, data, respond);
        };
    };
    // Data that is no object becomes an empty one, so the actions see missing keys and follow
    // their normal path for incomplete input.
    auto dictionary = [](const nlohmann::json& data) { return data.is_object() ? data : nlohmann::json::object(); };
    return {
        {DeviceAction::DeviceConnect, bind("isDeviceConnect",
                                           [](DeviceBridge&, const nlohmann::json&, const Respond& respond) {
                                               // Without an engine hook the answer is false rather
                                               // than no answer, so the page is not left waiting.
                                               auto hook = engineHooks().isDeviceConnect;
                                               if (respond) respond(hook ? hook() : false);
                                           })},
        {DeviceAction::GetDeviceInfo,
         bind("getDeviceInfo", [](DeviceBridge& b, const nlohmann::json&, const Respond& r) { b.actionGetDeviceInfo(r); })},
        {DeviceAction::SendFirmwareInfo, bind("sendFirmwareInfo",
                                              [dictionary](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                                  // The responder is copied into the completion
                                                  // because it may be needed after this handler has
                                                  // returned.
                                                  b.actionSendFirmwareInfo(dictionary(d), [r](bool ok) {
                                                      if (r) r(ok);
                                                  });
                                              })},
        {DeviceAction::DownLoadFirmware, bind("downLoadFirmware",
                                              [dictionary](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                                  b.actionDownloadFirmware(dictionary(d), [r](bool ok) {
                                                      if (r) r(ok);
                                                  });
                                              })},
        {DeviceAction::InstallFirmware, bind("installFirmware",
                                             [dictionary](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                                 b.actionInstallFirmware(dictionary(d), [r](bool ok) {
                                                     if (r) r(ok);
                                                 });
                                             })},
        {DeviceAction::DownStreamANC, bind("DownStreamANC",
                                           [dictionary](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                               b.actionDownStreamANC(dictionary(d), r);
                                           })},
        {DeviceAction::UpStreamANC, bind("UpStreamANC",
                                         [dictionary](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                             b.actionUpStreamANC(dictionary(d), r);
                                         })},
        {DeviceAction::AudioDeviceList, bind("AudioDeviceList", [](DeviceBridge& b, const nlohmann::json&,
                                                                   const Respond& r) { b.actionAudioDeviceList(r); })},
        {DeviceAction::SetInputDevice, bind("SetInputDevice",
                                            [](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                                // The device is switched first and the outcome sent
                                                // afterwards, so the switch happens even when no
                                                // responder was given.
                                                const bool ok = b.setInputDevice(d);
                                                if (r) r(ok);
                                            })},
        {DeviceAction::SetOutputDevice, bind("SetOutputDevice",
                                             [](DeviceBridge& b, const nlohmann::json& d, const Respond& r) {
                                                 const bool ok = b.setOutputDevice(d);
                                                 if (r) r(ok);
                                             })},
    };
}

void DeviceBridge::registerHandlers(const std::shared_ptr<NvJSBridge>& bridge) {
    // Registration with a null page still sets up the devices and the timer; only the handlers are
    // skipped.
    if (!bridge) return;
    for (auto& [action, handler] : handlerTable()) bridge->registerHandler(deviceActionRawValue(action), handler);
}

void DeviceBridge::logRecv(const char* tag, const nlohmann::json& data) {
    // Requests can contain download addresses, so their queries are removed before the text
    // reaches the log.
    const std::string text = data.is_null() ? "nil" : stripUrlQueries(IBridge::printable(data));
    NvLog::i(std::string("JSBridgeImpl recv>>> ") + tag + "---data: " + text);
}

// ---- fields ----

std::optional<std::string> DeviceBridge::mFirmwareRootPath() const { return mFirmwareRoot.get(); }
bool DeviceBridge::isUsbHidAttach() const { return mIsUsbHidAttach.get(); }
void DeviceBridge::setIsUsbHidAttach(bool attached) { mIsUsbHidAttach.set(attached); }
// Copies the list under the lock, but the entries are pointers: the caller shares the records
// themselves with the bridge, and changes to a record are visible to both.
DeviceInfoList DeviceBridge::mDeviceInfos() const {
    std::lock_guard lk(mLock);
    return mInfos;
}
void DeviceBridge::setMDeviceInfos(DeviceInfoList list) {
    std::lock_guard lk(mLock);
    mInfos = std::move(list);
}
bool DeviceBridge::upgradeInterrupt() const { return mUpgradeInterrupt.get(); }
void DeviceBridge::setUpgradeInterrupt(bool interrupt) { mUpgradeInterrupt.set(interrupt); }
std::shared_ptr<NvJSBridge> DeviceBridge::pageBridge() const { return mPage.get(); }

// ---- device information ----

void DeviceBridge::actionGetDeviceInfo(Respond respond) {
    // One snapshot of the hooks serves the whole request, so the device lookup and the Bluetooth
    // test below come from the same set.
    const auto hooks = engineHooks();
    const auto current = hooks.getCurrentSupportDevice ? hooks.getCurrentSupportDevice() : std::nullopt;
    NvLog::i("JSBridgeImpl deviceType: " + (current ? current->toJSONString() : std::string("nil")));
    if (!current) {
        answerText(respond, kNotConnected);
        logAnswer(kNotConnected);
        return;
    }
    const std::string extra = current->toJSONString();
    const std::string model = current->deviceModel.value_or("");
    const std::uint64_t type = mManager->connectDeviceType();
    const bool bluetooth = hooks.isBluetoothConnected && hooks.isBluetoothConnected();

    // Used when the model is known but cannot be queried over the current connection. The page
    // then gets a record with a fixed name in place of live data.
    auto answerFixed = [&](const std::string& name) {
        const std::string answer = connectedAnswer(model, fixedRecordList(name), extra);
        answerText(respond, answer);
        logAnswer(answer);
    };
    // The pattern for the named models: the device is queried only when the manager's connected
    // type matches the model the engine reports and Bluetooth is not in use. A Heron over
    // Bluetooth, for instance, gets the fixed "Vocari-Heron" record.
    if (model == "Heron") {
        if (type == DEVICE_MODEL_HERON && !bluetooth) return queryDeviceInfos({respond, model, extra}, false);
        return answerFixed("Vocari-Heron");
    }
    if (model == "Wren" || model == "WrenPro") {
        // The flag true adds noise cancellation and battery values to the query, which the other
        // models do without.
        if (type == DEVICE_MODEL_WREN && !bluetooth) return queryDeviceInfos({respond, model, extra}, true);
        return answerFixed("Vocari-Wren");
    }
    if (model == "Vocari-BT") {
        if (type == DEVICE_MODEL_DONGLE && !bluetooth) return queryDeviceInfos({respond, model, extra}, false);
        // Without the dongle there is nothing to show: the page is told so instead of waiting forever.
        answerText(respond, kNotConnected);
        logAnswer(kNotConnected);
        return;
    }
    // Any other model is answered from the engine's record alone, with its display name as the
    // only field of the entry. A missing name becomes an empty text, not a missing key.
    const std::string answer = connectedAnswer(
        model, "[{\"name\": " + quoted(current->displayName.value_or("")) + "}]", extra);
    answerText(respond, answer);
    logAnswer(answer);
}

// Collects requests that arrive while a query is running and answers them all from its result.
// Each waiter carries its own model and extra record, because these were read when its request
// came in.
void DeviceBridge::queryDeviceInfos(InfoWaiter waiter, bool wren) {
    {
        std::lock_guard lk(mLock);
        // The waiter list doubles as the running flag: it is filled here and emptied only in
        // finishDeviceInfos. The test must come before the push, or the first request would take
        // itself for a running query and never start one.
        const bool running = !mInfoWaiters.empty();
        mInfoWaiters.push_back(std::move(waiter));
        // The device answers only the newest query of a kind: a second one would take the first's answer.
        if (running) return;
    }
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    auto manager = mManager;
    if (!wren) {
        // The completion holds the bridge weakly, so a pending query does not extend the bridge's
        // life.
        manager->queryVersion([weak](bool ok, DeviceInfoList list) {
            if (auto self = weak.lock()) self->finishDeviceInfos(ok, std::move(list));
        });
        return;
    }
    // The device keeps the latest completion of each kind: they hold the manager weakly.
    std::weak_ptr<DeviceManager> weakManager = manager;
    // Three queries run one after the other: version, then noise cancellation, then battery. Each
    // starts in the completion of the one before, and only the last calls finishDeviceInfos, so
    // waiters get one complete answer.
    manager->queryVersion([weak, weakManager](bool ok, DeviceInfoList list) {
        auto m = weakManager.lock();
        if (!m) return;
        // The device answers (up, down, a third value) and (power, battery state).
        m->getStreamANCWith([weak, weakManager, ok, list](std::uint8_t up, std::uint8_t down, std::uint8_t) {
            auto m2 = weakManager.lock();
            if (!m2) return;
            m2->getDeviceBatteryWith([weak, ok, list, up, down](std::uint8_t power, std::uint8_t state) {
                auto self = weak.lock();
                if (!self) return;
                // The extra values go into the first record only, and only when the version query
                // succeeded with a non-null entry. After a failure they are dropped, and
                // finishDeviceInfos falls back to the stored list.
                if (ok && !list.empty() && list.front()) {
                    auto& first = *list.front();
                    first.upANC = up;
                    first.downANC = down;
                    first.batteryState = state;
                    first.mPower = power;
                }
                self->finishDeviceInfos(ok, list);
            });
        });
    });
}

// The common end of each query. It stores the result and answers everyone who waited.
void DeviceBridge::finishDeviceInfos(bool ok, DeviceInfoList list) {
    std::vector<InfoWaiter> waiters;
    DeviceInfoList infos;
    {
        std::lock_guard lk(mLock);
        // A failed query leaves the earlier list in place, so the page gets the last known data,
        // or an empty list if no list was ever stored.
        if (ok) mInfos = std::move(list);
        infos = mInfos;
        // Swapping empties the list under the same lock that stores the result, so a request
        // arriving afterwards starts a new query. The responders run after the lock is released;
        // one that asks for device information again would otherwise block on it.
        waiters.swap(mInfoWaiters);
    }
    const std::string json = deviceInfosToJson(infos);
    if (!ok) NvLog::w("JSBridgeImpl actionGetDeviceInfo queryVersion Failed! use last cache data~~~" + json);
    for (const auto& w : waiters) {
        // The device list is shared by all waiters, while model and extra come from each request.
        const std::string answer = connectedAnswer(w.model, json, w.extra);
        answerText(w.respond, answer);
        logAnswer(answer);
    }
}

// Null entries are skipped. If building the text throws, the result is "[]", which still fits into
// connectedAnswer as a valid list.
std::string DeviceBridge::deviceInfosToJson(const DeviceInfoList& list) {
    try {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& info : list) {
            if (info) array.push_back(info->toDict());
        }
        return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "[]";
    }
}

void DeviceBridge::sendUpdateDeviceInfo() { deliverEvent(IBridge::eventEnvelope("updateDeviceInfo", std::nullopt)); }

void DeviceBridge::deliverEvent(const std::string& envelope) {
    // Events can carry download addresses: the log gets them without their queries.
    NvLog::i("JSBridgeImpl setEvent: " + stripUrlQueries(envelope));
    // The page is looked up for each event. When it is no longer there, the event is logged and
    // dropped.
    if (auto bridge = pageBridge()) bridge->callHandler("setEvent", envelope, [](const nlohmann::json&) {});
}

// ---- noise cancellation ----

void DeviceBridge::actionDownStreamANC(const nlohmann::json& data, Respond respond) { setANC(false, data, std::move(respond)); }

void DeviceBridge::actionUpStreamANC(const nlohmann::json& data, Respond respond) { setANC(true, data, std::move(respond)); }

// Reads the level and sends it to one of two streams. A missing level, a text or a fraction such
// as 1.5 leaves it at 0.
void DeviceBridge::setANC(bool up, const nlohmann::json& data, Respond respond) {
    std::int32_t level = 0;
    if (data.is_object()) {
        auto it = data.find("level");
        // The JSON library stores non-negative parsed integers as unsigned, so both forms need a
        // branch. 3000000000 fits 64 bits but not a signed 32-bit number; cast directly it would
        // wrap to another value, so it becomes -1 here.
        if (it != data.end() && it->is_number_unsigned()) {
            // A number beyond 32 bits is no level: the device manager refuses -1 as out of range.
            const auto v = it->get<std::uint64_t>();
            level = v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? -1 : static_cast<std::int32_t>(v);
        } else if (it != data.end() && it->is_number_integer()) {
            // Reached for negative numbers in parsed data. -5 passes through unchanged, while
            // -3000000000 lies below the 32-bit range and becomes -1.
            const auto v = it->get<std::int64_t>();
            level = v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()
                        ? -1
                        : static_cast<std::int32_t>(v);
        }
    }
    auto completion = [respond](std::uint8_t status) {
        // The status is sent as a text inside the object: status 1 gives {"status":"1"}. to_string
        // widens the byte to an integer, so its digits are written, not the character with that
        // code.
        answerText(respond, "{\"status\":\"" + std::to_string(status) + "\"}");
    };
    if (up) {
        mManager->setUpANCStreamWith(level, completion);
    } else {
        mManager->setDownANCStreamWith(level, completion);
    }
}

// ---- battery ----

void DeviceBridge::startBatteryTimer() {
    // The timer's work runs on a queue of its own; the bridge keeps a reference to it under the
    // lock.
    auto queue = std::make_shared<LmGCDQueue>(WREN_BATTERY_QUEUE);
    {
        std::lock_guard lk(mLock);
        mBatteryQueue = queue;
    }
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    TovGCDTimerTool::shared().scheduleTimer(
        std::string(WREN_BATTERY_NAME), queue, true,
        [weak] {
            // The connected type is checked at every tick, so the timer can run all the time and
            // sends events only while a Wren is connected.
            auto self = weak.lock();
            if (self && self->mManager->connectDeviceType() == DEVICE_MODEL_WREN) self->sendUpdateDeviceInfo();
        },
        GetWrenBatteryTimeInterval);
}

// ---- audio devices ----

void DeviceBridge::actionAudioDeviceList(Respond respond) {
    // Builds the page's list in a fixed order: inputs, an empty choice for input, an empty choice
    // for output, then outputs. The two empty choices have no device id, and chooseDevice
    // recognises them by that.
    const auto hooks = engineHooks();
    auto supported = [&](const std::string& name) { return hooks.isSupportDevice && hooks.isSupportDevice(name); };
    auto entry = [&](const AudioDevice& d, bool output) {
        AudioDeviceModel m;
        // The id travels as decimal text, which parseDeviceId turns back into a number when the
        // page chooses the entry.
        m.deviceId = std::to_string(d.id());
        m.label = d.name();
        const auto t = d.transportType();
        // An aggregate device counts as virtual only on the output side; as an input it keeps the
        // kind INPUT.
        const bool isVirtual = t == TransportType::virtual_ || (output && t == TransportType::aggregate);
        m.kind = isVirtual ? KindType::VIRTUAL : (output ? KindType::OUTPUT : KindType::INPUT);
        // Set only when true. For other devices the key is missing from the JSON, so the page
        // never sees false here.
        if (supported(d.name())) m.isNvDevice = true;
        if (t == TransportType::builtIn) m.isDefault = 1;
        return m;
    };
    std::string answer;
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : AudioDevice::allInputDevices()) list.push_back(entry(d, false));
        AudioDeviceModel noInput;
        noInput.label = "无";
        noInput.kind = KindType::INPUT;
        list.push_back(noInput);
        AudioDeviceModel noOutput;
        noOutput.label = "无";
        noOutput.kind = KindType::OUTPUT;
        list.push_back(noOutput);
        for (const auto& d : AudioDevice::allOutputDevices()) list.push_back(entry(d, true));
        answer = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        NvLog::w(std::string("JSBridgeImpl AudioDeviceList failed: ") + e.what());
        // After a failure the page receives an empty text, not a partial list.
        answer.clear();
    }
    answerText(respond, answer);
}

bool DeviceBridge::setInputDevice(const nlohmann::json& data) { return chooseDevice(true, data); }

bool DeviceBridge::setOutputDevice(const nlohmann::json& data) { return chooseDevice(false, data); }

// Handles both directions: an entry with a device id unmutes and switches, one without an id
// mutes. The result is false when nothing was changed.
bool DeviceBridge::chooseDevice(bool input, const nlohmann::json& data) {
    // Only an entry of the page's list is a choice: a dictionary naming a device or one of "无".
    if (!data.is_object() || (!data.contains("deviceId") && !data.contains("label") && !data.contains("kind"))) {
        NvLog::w("JSBridgeImpl set device: the data is no device entry, nothing changed");
        return false;
    }
    const auto model = AudioDeviceModel::fromJSON(data);
    const auto hooks = engineHooks();
    // Choosing "no device" works through the engine's soft mute; the system's current device stays
    // as it is.
    const auto mute = input ? hooks.setSoftInMute : hooks.setSoftOutMute;
    if (!model.deviceId) {
        if (mute) mute(true);
        return true;
    }
    const auto id = parseDeviceId(*model.deviceId);
    bool exists = false;
    // The id is compared with the devices present now, because the page's list may be older than
    // the last unplugging. Text that is no valid number skips the search and is refused the same
    // way.
    if (id) {
        for (const auto& d : input ? AudioDevice::allInputDevices() : AudioDevice::allOutputDevices()) {
            exists = exists || d.id() == *id;
        }
    }
    if (!exists) {
        NvLog::w("JSBridgeImpl set device: no device with the id " + *model.deviceId + ", nothing changed");
        return false;
    }
    // Lifts the mute that an earlier choice of "无" may have set. It comes only after the id was
    // found, so a refused choice leaves the mute as it was.
    if (mute) mute(false);
    if (input) {
        AudioHardwareUtil::setInputDeviceByID(*id);
    } else {
        AudioHardwareUtil::setOutputDeviceByID(*id);
        // Runs after the output was switched, so the engine rebinds its aggregate to the new
        // device and not the previous one.
        if (hooks.switchAggregateOutputDevice) hooks.switchAggregateOutputDevice("rebind AggregateOutput");
    }
    return true;
}

// ---- the engine's device callbacks ----

void DeviceBridge::DeviceChange(bool isExist) {
    NvLog::i(std::string("JSBridgeImpl DeviceChange, isExist = ") + boolText(isExist));
    // While the upgrade flag is set, device changes are logged but not passed to the page.
    if (upgradeInterrupt()) return;
    // The same holds while the firmware record says the device is rebooting, when a disconnect and
    // a reconnect are part of the installation.
    if (auto record = mFirmwareFileInfo(); record && record->mInstallState == UState::REBOOT) return;
    sendUpdateDeviceInfo();
}


void DeviceBridge::onVirtualAudioDetect(bool hasWriter, bool hasReader) {
    NvLog::i(std::string("JSBridgeImpl onVirtualAudioDetect, hasWriter = ") + boolText(hasWriter) +
             ", hasReader = " + boolText(hasReader));
    // The list of running meeting programs is gathered only when the virtual device has no writer,
    // and it is used for the log alone.
    if (hasWriter) return;
    NvLog::i("liveMeetingSofts: " + MeetingSoftUtils::describe(MeetingSoftUtils::getLiveMeetingSofts()));
}
