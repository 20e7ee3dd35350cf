// The engine's audio-device side: the device check (which input is the meeting microphone, which
// output the device's speaker, where the virtual device and the engine's aggregate are), device
// arrival and removal during a meeting, and the reaction to default-device and device-list changes.
// Every body runs on the engine's queue: an operation called from another thread is run there and
// waited for; the listeners queue their bodies there in arrival order.
#include <charconv>
#include <sstream>
#include <thread>

#include "AudioCore/Driver.h"
#include "AudioCore/NvAggregateAudioDevice.h"
#include "Engine/AudioDeviceEvents.h"
#include "Engine/CPPWrapper.h"
#include "Engine/NvMeetingManager.h"
#include "NvCommonLib/NvLog.h"

namespace {

// How long a changed device list settles before it is looked at.
constexpr auto kDeviceSettleTime = std::chrono::milliseconds(500);
// How long a Bluetooth microphone gets before the engine routes to it.
constexpr auto kBluetoothSettleTime = std::chrono::milliseconds(1000);

constexpr const char* kBluetoothAlias = "BT";

std::string describe(const std::optional<AudioDevice>& device) { return device ? device->description() : "unknown"; }

std::string describe(const std::vector<AudioDevice>& devices) {
    std::string text = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i) text += ", ";
        text += devices[i].description();
    }
    return text + "]";
}

const char* stateName(RecorderState state) {
    switch (state) {
        case RecorderState::IDLE: return "IDLE";
        case RecorderState::RUNNING: return "RUNNING";
        case RecorderState::PAUSE: return "PAUSE";
    }
    return "IDLE";
}

std::string meetingStateName(MeetingState state) { return std::string(toString(state)); }

// A decimal 64-bit integer, the whole text; 0 otherwise.
std::int64_t decimalValue(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool isAggregateOrVirtual(const AudioDevice& device) {
    const auto& t = device.transportType();
    return t && (*t == TransportType::aggregate || *t == TransportType::virtual_);
}

bool isAggregate(const AudioDevice& device) {
    return device.transportType() && *device.transportType() == TransportType::aggregate;
}

bool isOwnAggregateName(const AudioDevice& device) { return device.name() == Driver::productSpeakerName; }

bool containsId(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The camera rule: a record that names no USB name (or this one) and whose ids are the camera's,
// for the device named like the camera. A match writes the name into the record, so that the device
// matches it by name from then on.
bool matchesCamera(SupDeviceModel& record, const std::string& name, const std::shared_ptr<CameraInfo>& camera) {
    const std::string cameraName = camera ? camera->name : std::string();
    if (name != cameraName || !record.usbName || !(record.usbName->empty() || *record.usbName == name)) return false;
    if (!record.usbPid || !record.usbVid || !camera || *record.usbPid != camera->pid || *record.usbVid != camera->vid) {
        return false;
    }
    record.usbName = name;
    return true;
}

// The first record that the name matches by the given rule, else by the camera rule; empty entries
// match nothing.
template <class ByName>
SupDeviceModelRef firstMatch(const SupportDeviceList& list, const std::string& name,
                             const std::shared_ptr<CameraInfo>& camera, ByName byName) {
    for (const SupDeviceModelRef& record : list) {
        if (record && (byName(*record) || matchesCamera(*record, name, camera))) return record;
    }
    return nullptr;
}

// The same match off the engine's queue: the camera rule is tried on a copy, so that the records the
// queue works with are not written (the queue's own check records the camera's name).
template <class ByName>
SupDeviceModelRef firstMatchReadOnly(const SupportDeviceList& list, const std::string& name,
                                     const std::shared_ptr<CameraInfo>& camera, ByName byName) {
    for (const SupDeviceModelRef& record : list) {
        if (!record) continue;
        SupDeviceModel copy = *record;
        if (byName(copy) || matchesCamera(copy, name, camera)) return record;
    }
    return nullptr;
}

// A listener that hands the event to the engine's queue and returns at once; the body runs there,
// in arrival order, while the engine exists.
template <class Value, class Body>
std::function<void(const Value&)> onEngineQueue(std::weak_ptr<NvMeetingManager> weak, Body body) {
    return [weak, body](const Value& value) {
        if (auto self = weak.lock()) {
            self->performAsync([weak, body, value] {
                if (auto engine = weak.lock()) body(*engine, value);
            });
        }
    };
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Name matching

SupDeviceModelRef NvMeetingManager::findSupportDevice(const std::string& name, const SupportDeviceList& list) {
    const auto byName = [&](const SupDeviceModel& record) {
        if (!record.usbName || record.usbName->empty()) return false;
        const bool bluetooth = record.aliasName && *record.aliasName == kBluetoothAlias;
        return bluetooth ? startsWith(name, *record.usbName) : name == *record.usbName;
    };
    if (isOnQueue()) return firstMatch(list, name, cameraInfo, byName);
    return firstMatchReadOnly(list, name, published().camera, byName);
}

std::pair<bool, SupDeviceModelRef> NvMeetingManager::checkSupportDevice(const std::optional<std::string>& name) {
    if (!name) return {false, nullptr};
    const SupportDeviceArray list = supportDeviceArray();
    if (!list) return {false, nullptr};
    SupDeviceModelRef record = findSupportDevice(*name, *list);
    return {record != nullptr, record};
}

bool NvMeetingManager::isSupportDevice(const std::string& name) {
    const SupportDeviceArray list = supportDeviceArray();
    if (!list) return false;
    // A record with both names: the name begins with either.
    const auto byName = [&](const SupDeviceModel& record) {
        if (!record.btName || !record.usbName) return false;
        return (!record.btName->empty() && startsWith(name, *record.btName)) ||
               (!record.usbName->empty() && startsWith(name, *record.usbName));
    };
    if (isOnQueue()) return firstMatch(*list, name, cameraInfo, byName) != nullptr;
    return firstMatchReadOnly(*list, name, published().camera, byName) != nullptr;
}

bool NvMeetingManager::isBluetoothDevice(const std::optional<std::string>& name) {
    const auto bt = isOnQueue() ? mBluetoothDeviceName : published().bluetoothName;
    return name && bt && *name == *bt;
}

bool NvMeetingManager::isCachedBluetoothDevice(const std::optional<std::string>& name) {
    const auto bt = isOnQueue() ? mCacheBluetoothDeviceName : published().cachedBluetoothName;
    return name && bt && *name == *bt;
}

bool NvMeetingManager::isBluetoothConnected() {
    const auto name = bluetoothDeviceName();
    NvLog::i(std::string("bluetooth state is ") + (name ? "true" : "false") + ", name " + (name ? *name : "nil"));
    return name.has_value();
}

bool NvMeetingManager::isSameDevice(const std::optional<AudioDevice>& a, const std::optional<AudioDevice>& b) {
    if (!a && !b) return true;
    return a && b && a->id() == b->id();
}

// ---------------------------------------------------------------------------------------------------
// The device check

void NvMeetingManager::clearStaleAggregateDevices(const Devices& outputs) {
    performSync([&] { clearStaleAggregates(outputs); });
}

NvMeetingManager::StaleAggregateResult NvMeetingManager::clearStaleAggregates(const Devices& outputs) {
    StaleAggregateResult result;
    // A leftover of an earlier run (one that was killed before it could remove its aggregate) is no
    // aggregate of this run: the first check of the engine removes every one of them.
    if (!mLeftoverAggregatesCleared) {
        mLeftoverAggregatesCleared = true;
        for (const AudioDevice& device : outputs) {
            if (!isOwnAggregateName(device)) continue;
            AudioDevice::destoryAggregateDevice(device);
            result.destroyed.push_back(device.id());
            NvLog::i("AggregateAudioDevice left from an earlier run, destory! " + device.description());
        }
        return result;
    }
    if (mVirtualDev && mVirtualDev->name().empty()) {
        NvLog::i("check virtual audio device is not exist!!!");
        return result;
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const AudioDevice& device = outputs[i];
        if (!isOwnAggregateName(device)) continue;
        if (!result.retained) {
            const auto subs =
                NvAggregateAudioDevice::subDevices(std::make_shared<CAudioDeviceID>(device.id(), device.uid()));
            if (subs.size() == 2) {
                NvLog::i("AggregateAudioDevice is beautiful! index => " + std::to_string(i));
                result.retained = device;
                continue;
            }
            AudioDevice::destoryAggregateDevice(device);
            result.destroyed.push_back(device.id());
            NvLog::i("AggregateAudioDevice sublist is error, destory!index => " + std::to_string(i));
        } else {
            AudioDevice::destoryAggregateDevice(device);
            result.destroyed.push_back(device.id());
            NvLog::i("AggregateAudioDevice destory other");
        }
    }
    return result;
}

void NvMeetingManager::checkDevice() {
    if (!isOnQueue()) {
        perform([this] { checkDevice(); });
        return;
    }
    const SupportDeviceArray list = supportDeviceArray();

    // 1. The camera: the USB registry's name for the ids of a record that names no USB name yet.
    if (!cameraInfo) cameraInfo = std::make_shared<CameraInfo>();
    if (list) {
        for (const SupDeviceModelRef& record : *list) {
            if (!record || !record->usbPid || !record->usbVid || !record->usbName || !record->usbName->empty()) continue;
            const std::string name =
                CPPWrapper::getUSBDeviceNameWith(decimalValue(*record->usbPid), decimalValue(*record->usbVid));
            cameraInfo = std::make_shared<CameraInfo>();
            if (!name.empty()) {
                cameraInfo->name = name;
                cameraInfo->pid = *record->usbPid;
                cameraInfo->vid = *record->usbVid;
                break;
            }
        }
    }

    // 2. One picture of the devices for the whole check.
    const Devices inputs = AudioDevice::allInputDevices();
    const Devices outputs = AudioDevice::allOutputDevices();
    NvLog::d("NvMeetingManager checkDevice Begin, inputs=" + describe(inputs) + ", outputs=" + describe(outputs) +
             ", " + mBluetoothDeviceName.value_or(""));
    const bool isMeeting = mCollaborators.kit->getMeetingState() != MeetingState::IDLE;

    // 4. Inputs: the virtual device, and the supported microphone (a camera's only when no other).
    std::optional<AudioDevice> mic;
    std::optional<AudioDevice> camera;
    bool virtualSeen = false;
    for (const AudioDevice& device : inputs) {
        if (device.name() == Driver::virtualAudioName) {
            mVirtualDev = device;
            virtualSeen = true;
            continue;
        }
        const auto [supported, record] = checkSupportDevice(device.name());
        if (!supported) continue;
        NvLog::i("NvMeetingManager checkMeetingDevice, name = " + device.name());
        if (mBluetoothDeviceName) {
            mic = device;
            if (isBluetoothDevice(device.name())) {
                NvLog::i("NvMeetingManager bluetooth device is connected, name is " + device.name());
                break;
            }
        } else if (record && record->isCamera) {
            camera = device;
        } else {
            mic = device;
        }
    }
    // 5.
    mMicDev = mic ? mic : camera;
    const bool idle = mRecorderState.load() == RecorderState::IDLE;
    // During a meeting the virtual device is shown: one that is hidden (by this launch or an
    // earlier one on the same sound server) comes back under its drop-in's name.
    if (!virtualSeen && !idle) {
        Driver::setShown(true);
        if (auto shown = Driver::virtualDevice()) {
            mVirtualDev = shown;
            virtualSeen = true;
        }
    }
    // A virtual device that is gone is forgotten; one the engine hid outside a meeting is still there.
    if (!virtualSeen && mVirtualDev && !(Driver::virtualDeviceId() == mVirtualDev->id() && !Driver::isShown())) {
        NvLog::i("NvMeetingManager virtual device is gone: " + mVirtualDev->description());
        mVirtualDev.reset();
    }
    // Outside a meeting the device is hidden; with its drop-in installed it is there all the same
    // (the next start shows it), also when this launch has never seen it.
    const bool virtualPresent = mVirtualDev.has_value() || (idle && Driver::isInstalled());

    // 6. Broken, duplicate and leftover aggregates go.
    const StaleAggregateResult stale = clearStaleAggregates(outputs);

    // 7. Outputs: the supported speaker (a camera's loudspeaker only when no other), the aggregate
    // the clean-up kept, and one left from an earlier release.
    std::optional<AudioDevice> speaker;
    std::optional<AudioDevice> aggregate;
    std::optional<AudioDevice> oldAggregate;
    const std::string cameraName = cameraInfo->name;
    for (const AudioDevice& device : outputs) {
        if (checkSupportDevice(device.name()).first) {
            if (!mBluetoothDeviceName || isBluetoothDevice(device.name())) speaker = device;
        } else if (!cameraName.empty() && device.name() == cameraName && !speaker) {
            speaker = device;
        } else if (isOwnAggregateName(device)) {
            if (!aggregate && !containsId(stale.destroyed, device.id())) aggregate = device;
        } else if (device.name() == Driver::makerSpeakerName) {
            oldAggregate = device;
        }
    }
    if (stale.retained) aggregate = stale.retained;
    mOutputAggregateDev_Old = oldAggregate;

    // 8. The Bluetooth microphone went away.
    if (mBluetoothDeviceName && !isBluetoothDevice(mic ? std::optional(mic->name()) : std::nullopt) &&
        !isBluetoothDevice(speaker ? std::optional(speaker->name()) : std::nullopt)) {
        NvLog::i("NvMeetingManager bluetooth disconnect");
        btDisconnect();
    }

    // 9.
    mSpeakerDev = speaker;
    mOutputAggregateDev = aggregate;

    // 10. The new state, and what the delegate hears of the virtual device.
    const bool wasConnected = mDeviceState == DEVICE_STATE::CONNECTED;
    DEVICE_STATE state = DEVICE_STATE::DISCONNECTED;
    std::optional<bool> virtualNotice;
    if (mMicDev && mSpeakerDev && !virtualPresent) {
        state = DEVICE_STATE::NONE;
        NvLog::i(std::string("NvMeetingManager checkDevice isConnect = ") + boolText(wasConnected) +
                 ", isMeeting = " + boolText(isMeeting) + "), inputs=" + describe(inputs) +
                 ", outputs=" + describe(outputs) + ", but No VirtualDevice ");
        if (isVirtualDevExist.value_or(false)) {
            NvLog::i("NvMeetingManager Notify VirtualDevice Not Exist!!!");
            isVirtualDevExist = false;
            virtualNotice = false;
        }
    } else if (mMicDev && mSpeakerDev) {
        state = DEVICE_STATE::CONNECTED;
        if (!isVirtualDevExist.value_or(false)) {
            NvLog::i("NvMeetingManager Notify VirtualDevice Exist!!!");
            isVirtualDevExist = true;
            virtualNotice = true;
        }
    }
    if (virtualNotice) {
        if (auto delegate = deviceDelegate()) delegate->VirtualAudioChange(*virtualNotice);
    }

    // 11. The virtual device is shown during a meeting only.
    if (mVirtualDev) {
        Driver::setVirtualDeviceId(mVirtualDev->id());
        Driver::setShown(mRecorderState.load() != RecorderState::IDLE);
    }
    // 12.
    if (mSpeakerDev && !mOutputAggregateDev) NvLog::w("NvMeetingManager OutputAggregateDev is null!!! ");
    // 13.
    if (mDeviceState == state) {
        publish();
        return;
    }
    mDeviceState = state;
    publish();
    NvLog::i(std::string("NvMeetingManager checkDevice isConnect = ") + boolText(state == DEVICE_STATE::CONNECTED) +
             ", isMeeting = " + boolText(isMeeting) + "), inputs=" + describe(inputs) + ", outputs=" + describe(outputs) +
             " ");
}

// ---------------------------------------------------------------------------------------------------
// Arrival and removal

void NvMeetingManager::deviceListAdd(const Devices& added, const Devices&) {
    if (!isOnQueue()) {
        performSync([&] { deviceListAdd(added, {}); });
        return;
    }
    std::string tag = "deviceListAdd";
    bool ready = false;
    bool bluetooth = false;
    for (const AudioDevice& device : added) {
        const std::string& name = device.name();
        bool matched = false;
        if (isBluetoothDevice(name)) {
            tag = "add-bt-device=" + name;
            NvLog::i("NvMeetingManager add bt device: " + device.description() + " , mic = " + describe(mMicDev) +
                     " , speaker = " + describe(mSpeakerDev));
            bluetooth = true;
            matched = true;
        } else if (checkSupportDevice(name).first ||
                   name == (cameraInfo ? cameraInfo->name : std::string())) {
            tag = "add-device=" + name;
            NvLog::i("NvMeetingManager add device: " + device.description() + " , mic = " + describe(mMicDev) +
                     " , speaker = " + describe(mSpeakerDev));
            matched = true;
        }
        if (matched && mMicDev && mVirtualDev && mSpeakerDev) {
            ready = true;
            if (mRecorderState.load() == RecorderState::IDLE) {
                NvLog::w(std::string("NvMeetingManager add bt device, isAllDeviceReady, But No Meeting!! recorderState = ") +
                         stateName(mRecorderState.load()));
            }
            break;
        }
    }
    if (!ready) {
        NvLog::w("NvMeetingManager ignore add device Event, mic = " + describe(mMicDev) + " , speaker = " +
                 describe(mSpeakerDev) + ", virtual = " + describe(mVirtualDev));
        return;
    }

    const RecorderState state = mRecorderState.load();
    // Only a pause that a device's loss caused ends when the device is back: the user's stays.
    const bool pausedByDeviceLoss =
        state == RecorderState::PAUSE &&
        mPauseReason.load() == static_cast<std::int64_t>(RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
    auto resumeIfDeviceLoss = [&] {
        if (pausedByDeviceLoss) {
            resume(RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
        } else {
            NvLog::i("NvMeetingManager add device, paused by the user: the meeting stays paused");
        }
    };
    if (!bluetooth || state == RecorderState::IDLE) {
        NvLog::i(std::string("NvMeetingManager add device, recorderState = ") + stateName(state));
        if (state == RecorderState::PAUSE) {
            switchAggregateOutputDevice(tag);
            resumeIfDeviceLoss();
        }
        return;
    }
    NvLog::i(std::string("NvMeetingManager add bt device, recorderState = ") + stateName(state));
    if (state == RecorderState::PAUSE) {
        std::this_thread::sleep_for(kBluetoothSettleTime);
        switchAggregateOutputDevice(tag);
        resumeIfDeviceLoss();
    } else if (state == RecorderState::RUNNING) {
        NvLog::i("NvMeetingManager add bt device, usb -> bt");
        stopRecorder({});
        std::this_thread::sleep_for(kBluetoothSettleTime);
        switchAggregateOutputDevice(tag);
        startRecorder();
    }
}

void NvMeetingManager::deviceListRemove(const Devices&, const Devices& removed) {
    if (!isOnQueue()) {
        performSync([&] { deviceListRemove({}, removed); });
        return;
    }
    std::string tag = "deviceListRemove";
    bool checked = false;
    for (const AudioDevice& device : removed) {
        const std::string& name = device.name();
        bool matched = false;
        if (isCachedBluetoothDevice(name)) {
            tag = "remove-bt-device=" + name;
            NvLog::i("NvMeetingManager remove bt device: " + name);
            btDisconnect();
            matched = true;
        } else if (checkSupportDevice(name).first) {
            tag = "remove-device=" + name;
            NvLog::i("NvMeetingManager remove device: " + name);
            matched = true;
        }
        if (!matched) continue;
        if (!checked) {
            checked = true;
            checkDevice();
            if (mRecorderState.load() == RecorderState::PAUSE && mDeviceState != DEVICE_STATE::CONNECTED) {
                // Paused and now without its device: the pause lasts until the device is back.
                NvLog::i("NvMeetingManager remove device during a pause: the meeting resumes when it is back");
                mPauseReason = static_cast<std::int64_t>(RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
            }
        }
        if (mDeviceState == DEVICE_STATE::CONNECTED) {
            if (mVirtualDev && mSpeakerDev) changeOutputAudioAggregateSubList(tag, {*mVirtualDev, *mSpeakerDev});
        } else {
            changeOutputAudioAggregateSubList(tag, {});
            NvLog::i("NvMeetingManager Change To Default System Output end");
        }
        break;
    }
}

void NvMeetingManager::btConnected(const std::string& name) {
    perform([this, name] {
        NvLog::i("NvMeetingManager, btConnected: " + name);
        mBluetoothDeviceName = name;
        mCacheBluetoothDeviceName = name;
        checkDevice();
    });
}

void NvMeetingManager::btDisconnect() {
    perform([this] {
        NvLog::i("NvMeetingManager, btDisconnect");
        mBluetoothDeviceName.reset();
        checkDevice();
    });
}

std::optional<std::string> NvMeetingManager::bluetoothDeviceName() {
    return isOnQueue() ? mBluetoothDeviceName : published().bluetoothName;
}

std::optional<std::string> NvMeetingManager::cacheBluetoothDeviceName() {
    return isOnQueue() ? mCacheBluetoothDeviceName : published().cachedBluetoothName;
}

SupDeviceModelRef NvMeetingManager::getCurrentSupportDevice() {
    const auto mic = isOnQueue() ? mMicDev : published().mic;
    const SupportDeviceArray list = supportDeviceArray();
    if (!mic || !list) return nullptr;
    return findSupportDevice(mic->name(), *list);
}

std::optional<std::string> NvMeetingManager::getMicDeviceName() {
    const auto mic = isOnQueue() ? mMicDev : published().mic;
    if (!mic) return std::nullopt;
    return mic->name();
}

bool NvMeetingManager::isDeviceConnect() {
    if (isOnQueue()) return mDeviceState == DEVICE_STATE::CONNECTED;
    return published().deviceState == DEVICE_STATE::CONNECTED;
}

void NvMeetingManager::onMeetingStateChangeFrom(MeetingState, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) {
    // The kit reports its changes while the engine pauses or resumes it: remember why it is paused.
    mPauseReason = to == MeetingState::PAUSE ? static_cast<std::int64_t>(reason) : -1;
}

// ---------------------------------------------------------------------------------------------------
// Device change handling

void NvMeetingManager::addOutputChangedListener() {
    AudioDeviceEvents::addListener(AudioDeviceEventType::outputChanged, true,
                                   onEngineQueue<AudioDevice>(weak_from_this(), [](NvMeetingManager& e, const AudioDevice& d) {
                                       e.outputChanged(d);
                                   }));
}

void NvMeetingManager::addInputChangedListener() {
    AudioDeviceEvents::addListener(AudioDeviceEventType::inputChanged, true,
                                   onEngineQueue<AudioDevice>(weak_from_this(), [](NvMeetingManager& e, const AudioDevice& d) {
                                       e.inputChanged(d);
                                   }));
}

void NvMeetingManager::addDeviceListChangedListener() {
    AudioDeviceEvents::addDeviceListListener(onEngineQueue<ListChangedDevices>(
        weak_from_this(),
        [](NvMeetingManager& e, const ListChangedDevices& change) { e.onDeviceListChanged(change.added, change.removed); }));
}

void NvMeetingManager::outputChanged(const std::optional<AudioDevice>& device) {
    if (!isOnQueue()) {
        performSync([&] { outputChanged(device); });
        return;
    }
    const MeetingState meetingState = mCollaborators.kit->getMeetingState();
    checkDevice();
    const bool meeting = mRecorderState.load() != RecorderState::IDLE;
    if (device && meeting && !isOwnAggregateName(*device)) {
        if (!mVirtualDev) return;
        if (isAggregateOrVirtual(*device)) {
            for (const AudioDevice& output : AudioDevice::allOutputDevices()) {
                if (isAggregateOrVirtual(output)) continue;
                changeOutputAudioAggregateSubList("change", {*mVirtualDev, output});
                break;
            }
        } else {
            changeOutputAudioAggregateSubList("change", {*mVirtualDev, *device});
        }
    }
    // Outside a meeting the user's choice of output stands.
    if (meeting) switchAggregateOutputDevice("listen: change  output ");
    NvLog::i("NvMeetingManager outputChanged: " + describe(device) + ", meetingState:" + meetingStateName(meetingState));
}

void NvMeetingManager::inputChanged(const std::optional<AudioDevice>& device) {
    if (!isOnQueue()) {
        performSync([&] { inputChanged(device); });
        return;
    }
    const MeetingState meetingState = mCollaborators.kit->getMeetingState();
    // Only a recording meeting moves to the new microphone: a paused one records nothing until it is
    // resumed, and then starts on the default input of that moment.
    if (meetingState == MeetingState::IDLE || mRecorderState.load() != RecorderState::RUNNING) return;
    checkDevice();
    stopRecorder([this] { startRecorder(); });
    NvLog::i("NvMeetingManager inputChanged: " + describe(device) + ", meetingState:" + meetingStateName(meetingState));
}

void NvMeetingManager::onDeviceListChanged(const Devices& added, const Devices& removed) {
    if (!isOnQueue()) {
        performSync([&] { onDeviceListChanged(added, removed); });
        return;
    }
    std::this_thread::sleep_for(kDeviceSettleTime);
    const MeetingState meetingState = mCollaborators.kit->getMeetingState();
    if (meetingState != MeetingState::IDLE) {
        NvLog::i("NvMeetingManager onDeviceListChanged: added=" + describe(added) + ", removed=" + describe(removed) +
                 ", meetingState:" + meetingStateName(meetingState));
    }
    NvLog::i("NvMeetingManager onDeviceListChanged, before: " + describe(mSpeakerDev));
    checkDevice();
    if (!added.empty()) {
        deviceListAdd(added, removed);
    } else if (!removed.empty()) {
        deviceListRemove(added, removed);
    }
    audioDeviceDidChanged(added, removed);
    const bool hasSpeaker = mSpeakerDev.has_value();
    NvLog::i("NvMeetingManager onDeviceListChanged, after: " + describe(mSpeakerDev));
    if (auto delegate = deviceDelegate()) delegate->DeviceChange(hasSpeaker);
}

void NvMeetingManager::audioDeviceDidChanged(const Devices& added, const Devices& removed) {
    if (!isOnQueue()) {
        performSync([&] { audioDeviceDidChanged(added, removed); });
        return;
    }
    const bool ownAggregate = (added.size() == 1 && isAggregate(added[0])) || (removed.size() == 1 && isAggregate(removed[0]));
    if (ownAggregate) {
        NvLog::i("audioDeviceDidChanged device changed: add: " + std::to_string(added.size()) +
                 " name: " + (added.empty() ? std::string("nil") : added[0].name()));
        NvLog::i("audioDeviceDidChanged device changed: removed: " + std::to_string(removed.size()) +
                 " name: " + (removed.empty() ? std::string("nil") : removed[0].name()));
        return;
    }
    if (const auto ev = events(); ev.evtMediaDeviceChanged) ev.evtMediaDeviceChanged();
    sendDeviceChangedToAsr();
}
