#include "Engine/MeetingDevices.h"

#include <algorithm>
#include <charconv>

#include "AudioCore/Driver.h"
#include "AudioCore/NvAggregateAudioDevice.h"
#include "Engine/CPPWrapper.h"
#include "NvCommonLib/NvLog.h"

namespace {

constexpr const char* kBluetoothAlias = "BT";

}  // namespace

std::string MeetingDevices::describe(const Devices& devices) {
    std::string text = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i) text += ", ";
        text += devices[i].description();
    }
    return text + "]";
}

namespace {

// A decimal 64-bit integer, the whole text; 0 otherwise.
std::int64_t decimalValue(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool containsId(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The camera rule: a record that names no USB name (or this one) and whose ids are the camera's,
// for the device named like the camera. A match writes the name into the record.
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

auto supportedName(const std::string& name) {
    return [&name](const SupDeviceModel& record) {
        if (!record.usbName || record.usbName->empty()) return false;
        const bool bluetooth = record.aliasName && *record.aliasName == kBluetoothAlias;
        return bluetooth ? startsWith(name, *record.usbName) : name == *record.usbName;
    };
}

// A record with both names: the name begins with either.
auto eitherNamePrefix(const std::string& name) {
    return [&name](const SupDeviceModel& record) {
        if (!record.btName || !record.usbName) return false;
        return (!record.btName->empty() && startsWith(name, *record.btName)) ||
               (!record.usbName->empty() && startsWith(name, *record.usbName));
    };
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Name matching

SupDeviceModelRef MeetingDevices::findSupportDevice(const std::string& name, const SupportDeviceList& list) {
    return firstMatch(list, name, cameraInfo, supportedName(name));
}

SupDeviceModelRef MeetingDevices::findSupportDeviceReadOnly(const std::string& name, const SupportDeviceList& list,
                                                            const std::shared_ptr<CameraInfo>& camera) {
    return firstMatchReadOnly(list, name, camera, supportedName(name));
}

bool MeetingDevices::isSupportDevice(const std::string& name, const SupportDeviceList& list) {
    return firstMatch(list, name, cameraInfo, eitherNamePrefix(name)) != nullptr;
}

bool MeetingDevices::isSupportDeviceReadOnly(const std::string& name, const SupportDeviceList& list,
                                             const std::shared_ptr<CameraInfo>& camera) {
    return firstMatchReadOnly(list, name, camera, eitherNamePrefix(name)) != nullptr;
}

bool MeetingDevices::isBluetoothDevice(const std::optional<std::string>& name) const {
    return name && mBluetoothDeviceName && *name == *mBluetoothDeviceName;
}

bool MeetingDevices::isCachedBluetoothDevice(const std::optional<std::string>& name) const {
    return name && mCacheBluetoothDeviceName && *name == *mCacheBluetoothDeviceName;
}

bool MeetingDevices::isOwnAggregate(const AudioDevice& device) { return device.name() == Driver::productSpeakerName; }

// ---------------------------------------------------------------------------------------------------
// The steps of the device check

void MeetingDevices::findCamera(const SupportDeviceArray& list) {
    if (!cameraInfo) cameraInfo = std::make_shared<CameraInfo>();
    if (!list) return;
    for (const SupDeviceModelRef& record : *list) {
        if (!record || !record->usbPid || !record->usbVid || !record->usbName || !record->usbName->empty()) continue;
        const std::string name = CPPWrapper::getUSBDeviceNameWith(decimalValue(*record->usbPid), decimalValue(*record->usbVid));
        cameraInfo = std::make_shared<CameraInfo>();
        if (!name.empty()) {
            cameraInfo->name = name;
            cameraInfo->pid = *record->usbPid;
            cameraInfo->vid = *record->usbVid;
            break;
        }
    }
}

std::string MeetingDevices::Picture::describe() const {
    return "inputs=" + MeetingDevices::describe(inputs) + ", outputs=" + MeetingDevices::describe(outputs);
}

MeetingDevices::Picture MeetingDevices::takePicture() {
    return {AudioDevice::allInputDevices(), AudioDevice::allOutputDevices()};
}

MeetingDevices::InputScan MeetingDevices::scanInputs(const Devices& inputs, const SupportDeviceArray& list) {
    InputScan scan;
    for (const AudioDevice& device : inputs) {
        if (device.name() == Driver::virtualAudioName) {
            mVirtualDev = device;
            scan.virtualSeen = true;
            continue;
        }
        const SupDeviceModelRef record = list ? findSupportDevice(device.name(), *list) : nullptr;
        if (!record) continue;
        NvLog::i("NvMeetingManager checkMeetingDevice, name = " + device.name());
        if (mBluetoothDeviceName) {
            scan.mic = device;
            if (isBluetoothDevice(device.name())) {
                NvLog::i("NvMeetingManager bluetooth device is connected, name is " + device.name());
                break;
            }
        } else if (record->isCamera) {
            scan.camera = device;
        } else {
            scan.mic = device;
        }
    }
    return scan;
}

bool MeetingDevices::placeMicAndVirtual(InputScan scan, bool idle) {
    mMicDev = scan.mic ? scan.mic : scan.camera;
    // During a meeting the virtual device is shown: one that is hidden (by this launch or an
    // earlier one on the same sound server) comes back under its drop-in's name.
    if (!scan.virtualSeen && !idle) {
        Driver::setShown(true);
        if (auto shown = Driver::virtualDevice()) {
            mVirtualDev = shown;
            scan.virtualSeen = true;
        }
    }
    // A virtual device that is gone is forgotten; one the engine hid outside a meeting is still there.
    if (!scan.virtualSeen && mVirtualDev && !(Driver::virtualDeviceId() == mVirtualDev->id() && !Driver::isShown())) {
        NvLog::i("NvMeetingManager virtual device is gone: " + mVirtualDev->description());
        mVirtualDev.reset();
    }
    // Outside a meeting the device is hidden; with its drop-in installed, or kept by the launch that
    // hid it, it is there all the same (the next start shows it), also when this launch has never seen it.
    return mVirtualDev.has_value() || (idle && Driver::canBeShown());
}

MeetingDevices::StaleAggregateResult MeetingDevices::clearStaleAggregates(const Devices& outputs) {
    StaleAggregateResult result;
    // A leftover of an earlier run (one that was killed before it could remove its aggregate) is no
    // aggregate of this run: the first check of the engine removes every one of them.
    if (!mLeftoverAggregatesCleared) {
        mLeftoverAggregatesCleared = true;
        for (const AudioDevice& device : outputs) {
            if (!isOwnAggregate(device)) continue;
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
        if (!isOwnAggregate(device)) continue;
        if (!result.retained) {
            const auto subs = NvAggregateAudioDevice::subDevices(std::make_shared<CAudioDeviceID>(device.id(), device.uid()));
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

MeetingDevices::OutputScan MeetingDevices::scanOutputs(const Devices& outputs, const SupportDeviceArray& list,
                                                       const StaleAggregateResult& stale) {
    OutputScan scan;
    std::optional<AudioDevice> oldAggregate;
    const std::string cameraName = cameraInfo ? cameraInfo->name : std::string();
    for (const AudioDevice& device : outputs) {
        if (list && findSupportDevice(device.name(), *list)) {
            if (!mBluetoothDeviceName || isBluetoothDevice(device.name())) scan.speaker = device;
        } else if (!cameraName.empty() && device.name() == cameraName && !scan.speaker) {
            scan.speaker = device;
        } else if (isOwnAggregate(device)) {
            if (!scan.aggregate && !containsId(stale.destroyed, device.id())) scan.aggregate = device;
        } else if (device.name() == Driver::makerSpeakerName) {
            oldAggregate = device;
        }
    }
    if (stale.retained) scan.aggregate = stale.retained;
    mOutputAggregateDev_Old = oldAggregate;
    return scan;
}

bool MeetingDevices::bluetoothLost(const InputScan& inputs, const OutputScan& outputs) const {
    return mBluetoothDeviceName && !isBluetoothDevice(inputs.mic ? std::optional(inputs.mic->name()) : std::nullopt) &&
           !isBluetoothDevice(outputs.speaker ? std::optional(outputs.speaker->name()) : std::nullopt);
}

void MeetingDevices::placeOutputs(const OutputScan& outputs) {
    mSpeakerDev = outputs.speaker;
    mOutputAggregateDev = outputs.aggregate;
}

MeetingDevices::Verdict MeetingDevices::decideState(bool virtualPresent, bool isMeeting, const Picture& picture) {
    Verdict verdict;
    const bool wasConnected = mDeviceState == DEVICE_STATE::CONNECTED;
    if (mMicDev && mSpeakerDev && !virtualPresent) {
        verdict.state = DEVICE_STATE::NONE;
        NvLog::i(std::string("NvMeetingManager checkDevice isConnect = ") + boolText(wasConnected) +
                 ", isMeeting = " + boolText(isMeeting) + "), " + picture.describe() + ", but No VirtualDevice ");
        if (isVirtualDevExist.value_or(false)) {
            NvLog::i("NvMeetingManager Notify VirtualDevice Not Exist!!!");
            isVirtualDevExist = false;
            verdict.virtualNotice = false;
        }
    } else if (mMicDev && mSpeakerDev) {
        verdict.state = DEVICE_STATE::CONNECTED;
        if (!isVirtualDevExist.value_or(false)) {
            NvLog::i("NvMeetingManager Notify VirtualDevice Exist!!!");
            isVirtualDevExist = true;
            verdict.virtualNotice = true;
        }
    }
    return verdict;
}

void MeetingDevices::showVirtualDevice(bool meeting) {
    if (!mVirtualDev) return;
    Driver::setVirtualDeviceId(mVirtualDev->id());
    Driver::setShown(meeting);
}
