/*
 * Sits between the HID facade and the device models: it routes requests to the model that is
 * connected and passes events on to the registered listeners. An attach event picks the model by
 * its ids, counts it and makes it the target of later requests; received bytes are routed by
 * report id instead. The model objects are created on first use and kept, so they outlive a
 * detach. mMutex guards the slots, the attach counts and order, and the model an upgrade is tied
 * to. registDevice has to run before the facade is given any ids to look for.
 */
#include "NvDevice/DeviceManager.h"

#include <algorithm>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {

// Both ids must match the same entry. A missing key reads as -1, so it cannot match a real id.
bool inList(const nlohmann::json& list, std::int32_t pid, std::int32_t vid) {
    for (const auto& id : list) {
        if (id.value("vendorID", std::int64_t{-1}) == vid && id.value("productID", std::int64_t{-1}) == pid) return true;
    }
    return false;
}

}  // namespace

// The shared pointer is never freed, so the manager is not torn down with the other statics at
// exit.
std::shared_ptr<DeviceManager> DeviceManager::sharedInst() {
    static auto* instance = new std::shared_ptr<DeviceManager>(create(NvHIDManager::sharedInstance()));
    return *instance;
}

std::shared_ptr<DeviceManager> DeviceManager::create(std::shared_ptr<NvHIDManager> hid) {
    std::shared_ptr<DeviceManager> m(new DeviceManager(std::move(hid)));
    // Registration needs an owning shared pointer, so it happens here and not in the constructor.
    m->mHid->registerDelegate(m);
    return m;
}

DeviceManager::DeviceManager(std::shared_ptr<NvHIDManager> hid) : mHid(std::move(hid)) {}

// Creates the model on its first request and returns the same object afterwards. The lock covers
// the setup too, so no other thread can get a model that lacks its HID manager or event sink.
template <class T>
std::shared_ptr<T> DeviceManager::model(std::shared_ptr<T>& slot) {
    std::lock_guard lk(mMutex);
    if (!slot) {
        slot = std::make_shared<T>();
        slot->setHidManager(mHid);
        // A weak link: the manager owns the models, and a strong one back would keep both alive
        // forever.
        slot->setEventSink(weak_from_this());
    }
    return slot;
}

std::shared_ptr<HeronDevice> DeviceManager::heronDevice() { return model(mHeronDevice); }
std::shared_ptr<WrenDevice> DeviceManager::wrenDevice() { return model(mWrenDevice); }
std::shared_ptr<DongleDevice> DeviceManager::dongleDevice() { return model(mDongleDevice); }

std::shared_ptr<LarkDevice> DeviceManager::larkDevice() {
    std::lock_guard lk(mMutex);
    if (!mLarkDevice) mLarkDevice = std::make_shared<LarkDevice>();
    return mLarkDevice;
}

// Gathers the ids of all three models and registers each model as a delegate before connecting, so
// that none misses an event the connection brings. A model without ids is skipped.
void DeviceManager::registDevice() {
    nlohmann::json ids = nlohmann::json::array();
    auto add = [&](const nlohmann::json& list, const std::shared_ptr<NvBaseDevice>& device) {
        if (list.empty()) return;
        for (const auto& id : list) ids.push_back(id);
        mHid->registerDelegate(device);
    };
    add(HeronDevice::getHeronInfoArray(), heronDevice());
    add(WrenDevice::getWrenInfoArray(), wrenDevice());
    add(DongleDevice::getDongleInfoArray(), dongleDevice());
    mHid->createWithDeviceWith(ids, 0);
    mHid->connect();
}

void DeviceManager::registerDelegate(const std::shared_ptr<NvMeetingUsbHidDelegate>& listener) {
    mUsbHidDelegateList.add(listener);
}

void DeviceManager::unregisterDelegate(const std::shared_ptr<NvMeetingUsbHidDelegate>& listener) {
    mUsbHidDelegateList.remove(listener);
}

std::vector<std::shared_ptr<NvMeetingUsbHidDelegate>> DeviceManager::getDelegateList() const {
    return mUsbHidDelegateList.snapshot();
}

std::uint64_t DeviceManager::getTypeWith(std::int32_t pid, std::int32_t vid) {
    if (inList(HeronDevice::getHeronInfoArray(), pid, vid)) return DEVICE_MODEL_HERON;
    if (inList(WrenDevice::getWrenInfoArray(), pid, vid)) return DEVICE_MODEL_WREN;
    if (inList(DongleDevice::getDongleInfoArray(), pid, vid)) return DEVICE_MODEL_DONGLE;
    return DEVICE_MODEL_UNKNOWN;
}

std::shared_ptr<NvBaseDevice> DeviceManager::deviceOfType(std::uint64_t type) {
    switch (type) {
        case DEVICE_MODEL_HERON: return heronDevice();
        case DEVICE_MODEL_WREN: return wrenDevice();
        case DEVICE_MODEL_DONGLE: return dongleDevice();
        default: return nullptr;
    }
}

// The connected type can still name a model after its last device has gone, so isConnected decides
// as well. Null tells the caller to answer the request itself.
std::shared_ptr<NvBaseDevice> DeviceManager::routed() {
    auto d = deviceOfType(connectDeviceType());
    return d && d->isConnected() ? d : nullptr;
}

std::shared_ptr<WrenDevice> DeviceManager::routedWren() {
    if (connectDeviceType() != DEVICE_MODEL_WREN) return nullptr;
    auto w = wrenDevice();
    return w->isConnected() ? w : nullptr;
}

// ---- requests ----

void DeviceManager::queryVersion(VersionBlock block) {
    if (auto d = routed()) {
        d->queryVersion(std::move(block));
    } else if (block) {
        block(false, {});
    }
}

// Finds the device for the feed and end steps: the model upgradeStart chose, even if another has
// since become the connected type, so an image cannot drift to a different model. Without an
// earlier start the connected type is used. When the device is not connected, null is returned and
// `fail` receives its model object, or null if there is none.
std::shared_ptr<NvBaseDevice> DeviceManager::upgradeTarget(std::shared_ptr<NvBaseDevice>* fail) {
    std::optional<std::uint64_t> model;
    {
        // Released before deviceOfType, which takes the same mutex.
        std::lock_guard lk(mMutex);
        model = mUpgradeModel;
    }
    auto d = deviceOfType(model.value_or(connectDeviceType()));
    if (d && d->isConnected()) return d;
    *fail = d;
    return nullptr;
}

void DeviceManager::upgradeStart(const std::shared_ptr<HIDUpgradeProtocol>& listener) {
    const std::uint64_t type = connectDeviceType();
    auto d = routed();
    {
        std::lock_guard lk(mMutex);
        // A start without a device stores NONE, so later feed and end calls cannot fall back to a
        // device attached in the meantime.
        mUpgradeModel = d ? type : DEVICE_MODEL_NONE;
    }
    if (d) {
        d->upgradeStart(listener);
        return;
    }
    if (!listener) return;
    std::weak_ptr<HIDUpgradeProtocol> weak = listener;
    // Posted, so the listener hears of the failure after this call and on the main queue, as with
    // the other upgrade notices. The weak reference does not keep it alive until then.
    MainQueue::post([weak] {
        if (auto l = weak.lock()) l->onUpgradeFailed();
    });
}

void DeviceManager::upgradeFeedFile(const std::string& path) {
    std::shared_ptr<NvBaseDevice> gone;
    if (auto d = upgradeTarget(&gone)) {
        d->upgradeFeedFile(path);
    } else if (gone) {
        gone->failUpgrade(false);  // the device went away: its upgrade cannot go on
    }
}

void DeviceManager::upgradeFeedData(Bytes image) {
    std::shared_ptr<NvBaseDevice> gone;
    if (auto d = upgradeTarget(&gone)) {
        d->upgradeFeedData(std::move(image));
    } else if (gone) {
        gone->failUpgrade(false);
    }
}

void DeviceManager::upgradeEnd(const std::string& md5) {
    std::shared_ptr<NvBaseDevice> gone;
    if (auto d = upgradeTarget(&gone)) {
        d->upgradeEnd(md5);
    } else if (gone) {
        // The end is the last step, so the listener is dropped along with the failure; the feeds
        // above keep it for a later end.
        gone->failUpgrade(true);
    }
}

void DeviceManager::syncLightState(std::int8_t state, Runnable runnable) {
    auto heron = heronDevice();
    auto wren = wrenDevice();
    bool sent = false;
    if (heron->isConnected()) {
        heron->syncLightState(state, runnable);
        sent = true;
    }
    if (wren->isConnected()) {
        wren->syncLightState(state, runnable);
        sent = true;
    }
    // With neither connected nobody else would call it, so a waiting caller is released here.
    if (!sent && runnable) runnable();
}

void DeviceManager::getDeviceBatteryWith(WrenDevice::BatteryBlock block) {
    if (auto w = routedWren()) {
        w->getDeviceBattery(std::move(block));
    } else if (block) {
        block(0, 0);
    }
}

void DeviceManager::getStreamANCWith(WrenDevice::ANCBlock block) {
    if (auto w = routedWren()) {
        w->getStreamANCWith(std::move(block));
    } else if (block) {
        block(0, 0, 0);
    }
}

// Completion gets 0 when the level is out of range or no Wren is connected; nothing is sent then.
void DeviceManager::setANC(std::uint8_t type, std::int32_t level, WrenDevice::ANCSetBlock completion) {
    if (level < 0 || level > 255) {
        NVLOG_LW("ANC level %d is outside 0 to 255, not sent", level);
        if (completion) completion(0);
        return;
    }
    if (auto w = routedWren()) {
        // The level travels as its bit pattern: 200 becomes -56 here, and createDataWith turns
        // that back into the byte 200.
        w->sendStreamANCWith(type, static_cast<std::int8_t>(static_cast<std::uint8_t>(level)), std::move(completion));
    } else if (completion) {
        completion(0);
    }
}

void DeviceManager::setUpANCStreamWith(std::int32_t level, WrenDevice::ANCSetBlock completion) {
    setANC(WREN_SET_UP_ANC, level, std::move(completion));
}

void DeviceManager::setDownANCStreamWith(std::int32_t level, WrenDevice::ANCSetBlock completion) {
    setANC(WREN_SET_DOWN_ANC, level, std::move(completion));
}

bool DeviceManager::isConnectMinorDevice() {
    if (connectDeviceType() != DEVICE_MODEL_HERON) return false;
    return heronDevice()->isConnectMinorDevice();
}

void DeviceManager::clearAllCommand() {
    heronDevice()->clearAllCommand();
    wrenDevice()->clearAllCommand();
    dongleDevice()->clearAllCommand();
}

// ---- from the device objects ----

void DeviceManager::onUsbHidRespCMD(std::uint8_t type, const std::optional<Bytes>& body) {
    fanOut([&](NvMeetingUsbHidDelegate& l) { l.onNvDeviceRespCMD(type, body); });
}

void DeviceManager::onUsbHidCMDTimeout(std::uint8_t type) {
    NVLOG_LI("%s", "onUsbHidErrorInfo");
    fanOut([&](NvMeetingUsbHidDelegate& l) { l.onNvDeviceCMDTimeout(type); });
}

// ---- events of the HID facade (main thread) ----

void DeviceManager::onUsbHidAttachWith(std::int32_t pid, std::int32_t vid) {
    const std::uint64_t type = getTypeWith(pid, vid);
    if (type == DEVICE_MODEL_UNKNOWN) {
        mConnectDeviceType = DEVICE_MODEL_UNKNOWN;
        return;
    }
    bool first;
    {
        std::lock_guard lk(mMutex);
        // Counts devices per model; only the step from 0 to 1 is a first attach.
        first = mAttached[type]++ == 0;
        // Erased before being appended, so a model stands in the order once, at its latest
        // arrival: Heron, Wren, Heron leaves Wren, Heron.
        std::erase(mAttachOrder, type);
        mAttachOrder.push_back(type);
    }
    // A second device of a model already attached shares its model object: no reset under it.
    if (first) deviceOfType(type)->didConnected();
    // Set after didConnected, so requests are not routed to a newly attached model before it is
    // set up.
    mConnectDeviceType = type;
    fanOut([](NvMeetingUsbHidDelegate& l) { l.onNvDeviceAttach(); });
}

void DeviceManager::onUsbHidDetachWith(std::int32_t pid, std::int32_t vid) {
    NVLOG_LI("%s", "onUsbHidDetachWith");
    const std::uint64_t type = getTypeWith(pid, vid);
    if (type >= DEVICE_MODEL_HERON && type <= DEVICE_MODEL_DONGLE) {
        bool last = false;
        std::optional<std::uint64_t> remaining;
        {
            std::lock_guard lk(mMutex);
            // The check for 0 keeps a detach without a matching attach from pushing the count
            // below zero; `last` then stays false and the model is left alone.
            if (mAttached[type] > 0) last = --mAttached[type] == 0;
            if (last) std::erase(mAttachOrder, type);
            // Read after the erase, so it cannot name the model that has just lost its last
            // device. If Heron, then Wren attached and Wren leaves, it is Heron.
            if (!mAttachOrder.empty()) remaining = mAttachOrder.back();
        }
        if (last) {
            // The dongle's spelling is disConnect; the work is the same.
            if (type == DEVICE_MODEL_DONGLE) {
                dongleDevice()->disConnect();
            } else {
                deviceOfType(type)->disconnect();
            }
            // Requests go on to a device that is still attached (the last one to arrive).
            if (remaining && connectDeviceType() == type) mConnectDeviceType = *remaining;
        }
    }
    // Listeners hear of every detach, also of an unknown device or one of several of the same
    // model.
    fanOut([](NvMeetingUsbHidDelegate& l) { l.onNvDeviceDetach(); });
}

void DeviceManager::onUsbHidDidRecvData(const std::uint8_t* data, std::int64_t length, std::uint32_t reportID) {
    // A length of zero or less gives an empty copy instead of a huge range.
    const Bytes bytes(data, data + (length > 0 ? length : 0));
    NVLOG_LI("onUsbHidDidRecvData----%s", HexUtils::HexString(bytes).c_str());
    // The report id picks the model, not the connected type, so replies still reach the right one
    // when several models are attached.
    switch (reportID) {
        case HERON_REPORT_ID: heronDevice()->parser(bytes); break;
        case WREN_REPORT_ID: wrenDevice()->parser(bytes); break;
        case DONGLE_REPORT_ID: dongleDevice()->parser(bytes); break;
        default: NVLOG_LI("unknown report id %u, dropped", reportID); break;
    }
}

void DeviceManager::onUsbHidDidSendData(std::int64_t length, const std::string& description) {
    NVLOG_LI("%s", "onUsbHidDidSendData");
    fanOut([&](NvMeetingUsbHidDelegate& l) { l.onNvDeviceDidSendData(length, description); });
}

void DeviceManager::onUsbHidErrorInfo(const std::string& error) {
    NVLOG_LI("%s", "onUsbHidErrorInfo");
    fanOut([&](NvMeetingUsbHidDelegate& l) { l.onNvDeviceErrorInfo(error); });
}

void DeviceManager::onUsbHidException(std::int32_t code) {
    NVLOG_LI("%s", "onUsbHidErrorInfo");
    fanOut([&](NvMeetingUsbHidDelegate& l) { l.onNvDeviceException(code); });
}
