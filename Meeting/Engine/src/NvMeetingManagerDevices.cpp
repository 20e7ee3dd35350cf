// The engine's audio-device side: the device check (its steps are MeetingDevices'), device arrival
// and removal during a meeting, the reaction to default-device and device-list changes, and the
// device-changed report.
// Every body runs on the engine's queue: an operation called from another thread is run there and
// waited for; the listeners queue their bodies there in arrival order.
#include <sstream>
#include <thread>

#include "AudioCore/Driver.h"
#include "Engine/AudioDeviceEvents.h"
#include "Engine/MeetingDevices.h"
#include "Engine/NvMeetingManager.h"
#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/NvNotificationCenter.h"

namespace {

// How long a changed device list settles before it is looked at.
constexpr auto kDeviceSettleTime = std::chrono::milliseconds(500);
// How long a Bluetooth microphone gets before the engine routes to it.
constexpr auto kBluetoothSettleTime = std::chrono::milliseconds(1000);

std::string describe(const std::optional<AudioDevice>& device) { return device ? device->description() : "unknown"; }

std::string describe(const std::vector<AudioDevice>& devices) { return MeetingDevices::describe(devices); }

// Used for log text only. The return after the switch answers for a value outside the three cases,
// so such a value is logged as IDLE.
const char* stateName(RecorderState state) {
    switch (state) {
        case RecorderState::IDLE: return "IDLE";
        case RecorderState::RUNNING: return "RUNNING";
        case RecorderState::PAUSE: return "PAUSE";
    }
    return "IDLE";
}

std::string meetingStateName(MeetingState state) { return std::string(toString(state)); }

// A device that reports no transport type counts as neither aggregate nor virtual, so
// outputChanged treats it as a real output.
bool isAggregateOrVirtual(const AudioDevice& device) {
    const auto& t = device.transportType();
    return t && (*t == TransportType::aggregate || *t == TransportType::virtual_);
}

bool isAggregate(const AudioDevice& device) {
    return device.transportType() && *device.transportType() == TransportType::aggregate;
}

// A listener that hands the event to the engine's queue and returns at once; the body runs there,
// in arrival order, while the engine exists.
template <class Value, class Body>
std::function<void(const Value&)> onEngineQueue(std::weak_ptr<NvMeetingManager> weak, Body body) {
    // The engine is locked twice on purpose. The first lock lasts only long enough to queue the
    // body; the second is needed because the engine may be destroyed while the body waits its
    // turn. The value is captured by copy, since the caller's reference may be gone by then.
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
    // On the queue the live device state is used. Any other thread takes the read-only variant
    // with the last published camera, so it neither waits for the queue nor touches mDevices. The
    // other lookups that test isOnQueue() follow the same split.
    if (isOnQueue()) return mDevices.findSupportDevice(name, list);
    return MeetingDevices::findSupportDeviceReadOnly(name, list, published().camera);
}

// A missing name and a missing support list both give {false, nullptr}. The flag is true exactly
// when the record is not null, so callers may test either one.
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
    if (isOnQueue()) return mDevices.isSupportDevice(name, *list);
    return MeetingDevices::isSupportDeviceReadOnly(name, *list, published().camera);
}

bool NvMeetingManager::isBluetoothDevice(const std::optional<std::string>& name) {
    if (isOnQueue()) return mDevices.isBluetoothDevice(name);
    const auto bt = published().bluetoothName;
    // Two missing names do not match: without a known Bluetooth name the answer is false, even for
    // a missing argument.
    return name && bt && *name == *bt;
}

// Compares with the name that outlives a disconnect: btDisconnect clears only the current name.
// deviceListRemove depends on this, because the check that runs before it may already have cleared
// the current one.
bool NvMeetingManager::isCachedBluetoothDevice(const std::optional<std::string>& name) {
    if (isOnQueue()) return mDevices.isCachedBluetoothDevice(name);
    const auto bt = published().cachedBluetoothName;
    return name && bt && *name == *bt;
}

bool NvMeetingManager::isBluetoothConnected() {
    const auto name = bluetoothDeviceName();
    NvLog::i(std::string("bluetooth state is ") + (name ? "true" : "false") + ", name " + (name ? *name : "nil"));
    return name.has_value();
}

// Two absent devices count as the same, one absent and one present as different. Present devices
// are compared by id, not by name or uid.
bool NvMeetingManager::isSameDevice(const std::optional<AudioDevice>& a, const std::optional<AudioDevice>& b) {
    if (!a && !b) return true;
    return a && b && a->id() == b->id();
}

// ---------------------------------------------------------------------------------------------------
// The device check

void NvMeetingManager::clearStaleAggregateDevices(const Devices& outputs) {
    // Capturing the argument by reference is sound only because performSync waits for the body to
    // finish.
    performSync([&] { mDevices.clearStaleAggregates(outputs); });
}

void NvMeetingManager::checkDevice() {
    if (!isOnQueue()) {
        perform([this] { checkDevice(); });
        return;
    }
    // The list is fetched once, so that the camera, the inputs and the outputs are all judged
    // against the same list within one check.
    const SupportDeviceArray list = supportDeviceArray();
    // 1.
    mDevices.findCamera(list);
    // 2.
    const MeetingDevices::Picture picture = MeetingDevices::takePicture();
    NvLog::d("NvMeetingManager checkDevice Begin, " + picture.describe() + ", " + mDevices.mBluetoothDeviceName.value_or(""));
    // 3.
    const bool isMeeting = mCollaborators.kit->getMeetingState() != MeetingState::IDLE;
    // 4.
    const MeetingDevices::InputScan inputs = mDevices.scanInputs(picture.inputs, list);
    // 5.
    const bool idle = mRecorderState.load() == RecorderState::IDLE;
    // The result is held until step 10, where decideState weighs it together with the meeting flag
    // and the same picture of the devices.
    const bool virtualPresent = mDevices.placeMicAndVirtual(inputs, idle);
    // 6.
    const MeetingDevices::StaleAggregateResult stale = mDevices.clearStaleAggregates(picture.outputs);
    // 7.
    const MeetingDevices::OutputScan outputs = mDevices.scanOutputs(picture.outputs, list, stale);
    // 8.
    if (mDevices.bluetoothLost(inputs, outputs)) {
        NvLog::i("NvMeetingManager bluetooth disconnect");
        // btDisconnect clears the current Bluetooth name and itself calls for a device check, so
        // one check can lead to another. The cached name stays for the removal event.
        btDisconnect();
    }
    // 9.
    mDevices.placeOutputs(outputs);
    // 10.
    const MeetingDevices::Verdict verdict = mDevices.decideState(virtualPresent, isMeeting, picture);
    if (verdict.virtualNotice) {
        // The delegate is told before the new state is stored below, so a call to
        // isDeviceConnect() from inside this callback still answers with the old state.
        if (auto delegate = deviceDelegate()) delegate->VirtualAudioChange(*verdict.virtualNotice);
    }
    // 11.
    mDevices.showVirtualDevice(mRecorderState.load() != RecorderState::IDLE);
    // 12.
    if (mDevices.mSpeakerDev && !mDevices.mOutputAggregateDev) NvLog::w("NvMeetingManager OutputAggregateDev is null!!! ");
    // 13.
    if (mDevices.mDeviceState == verdict.state) {
        // An unchanged connection state still has to be published: the steps above may have
        // changed the microphone, the speaker or the camera, and other threads see those only
        // through the published copy.
        publish();
        return;
    }
    // Stored before publish(), so that the copy other threads read carries the new state.
    mDevices.mDeviceState = verdict.state;
    publish();
    NvLog::i(std::string("NvMeetingManager checkDevice isConnect = ") + boolText(verdict.state == DEVICE_STATE::CONNECTED) +
             ", isMeeting = " + boolText(isMeeting) + "), " + picture.describe() + " ");
}

// ---------------------------------------------------------------------------------------------------
// Arrival and removal

void NvMeetingManager::deviceListAdd(const Devices& added, const Devices&) {
    // The second list plays no part in handling an arrival, so an empty one is passed on.
    if (!isOnQueue()) {
        performSync([&] { deviceListAdd(added, {}); });
        return;
    }
    // The loop looks for one recognised device while microphone, virtual device and speaker are
    // all set. Those three come from a device check, which is why onDeviceListChanged runs
    // checkDevice before calling this method.
    std::string tag = "deviceListAdd";
    bool ready = false;
    bool bluetooth = false;
    for (const AudioDevice& device : added) {
        const std::string& name = device.name();
        bool matched = false;
        // Bluetooth is tested first because it selects the slower route below. A device that is
        // both the Bluetooth one and on the support list is therefore handled as Bluetooth.
        if (isBluetoothDevice(name)) {
            tag = "add-bt-device=" + name;
            NvLog::i("NvMeetingManager add bt device: " + device.description() + " , mic = " + describe(mDevices.mMicDev) +
                     " , speaker = " + describe(mDevices.mSpeakerDev));
            bluetooth = true;
            matched = true;
        } else if (checkSupportDevice(name).first ||
                   name == (mDevices.cameraInfo ? mDevices.cameraInfo->name : std::string())) {
            tag = "add-device=" + name;
            NvLog::i("NvMeetingManager add device: " + device.description() + " , mic = " + describe(mDevices.mMicDev) +
                     " , speaker = " + describe(mDevices.mSpeakerDev));
            matched = true;
        }
        if (matched && mDevices.mMicDev && mDevices.mVirtualDev && mDevices.mSpeakerDev) {
            ready = true;
            // An idle recorder only earns a warning here. The event still counts as ready, and the
            // branch for an idle recorder below then returns without switching anything.
            if (mRecorderState.load() == RecorderState::IDLE) {
                NvLog::w(std::string("NvMeetingManager add bt device, isAllDeviceReady, But No Meeting!! recorderState = ") +
                         stateName(mRecorderState.load()));
            }
            // One match with complete routing is enough. Devices later in the list are not looked
            // at, and the tag names this one.
            break;
        }
    }
    // Reached when no arrival was recognised or when one of the three devices is missing. A paused
    // meeting is not resumed here; it stays paused until a later event finds everything in place.
    if (!ready) {
        NvLog::w("NvMeetingManager ignore add device Event, mic = " + describe(mDevices.mMicDev) + " , speaker = " +
                 describe(mDevices.mSpeakerDev) + ", virtual = " + describe(mDevices.mVirtualDev));
        return;
    }

    // Read once, so that the pause test and the branches below agree on one state even if the
    // recorder changes meanwhile.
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
    // Without Bluetooth only a paused meeting needs work. For example, a supported USB microphone
    // arriving while the recorder is RUNNING is logged and nothing else happens here.
    if (!bluetooth || state == RecorderState::IDLE) {
        NvLog::i(std::string("NvMeetingManager add device, recorderState = ") + stateName(state));
        if (state == RecorderState::PAUSE) {
            // The output is switched before the resume, so that the meeting continues on the new
            // routing.
            switchAggregateOutputDevice(tag);
            resumeIfDeviceLoss();
        }
        return;
    }
    NvLog::i(std::string("NvMeetingManager add bt device, recorderState = ") + stateName(state));
    if (state == RecorderState::PAUSE) {
        // This sleeps on the engine's queue, so events behind it wait as well. Through
        // onDeviceListChanged the 500 ms settling time has already passed, which makes at least
        // 1500 ms from the start of handling to the switch.
        std::this_thread::sleep_for(kBluetoothSettleTime);
        switchAggregateOutputDevice(tag);
        resumeIfDeviceLoss();
    } else if (state == RecorderState::RUNNING) {
        NvLog::i("NvMeetingManager add bt device, usb -> bt");
        // A running recorder is stopped before the wait and started only after the switch, so that
        // it does not record across the change and opens on the new routing.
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
        // The cached name is needed here: the check in onDeviceListChanged may already have
        // noticed the loss and cleared the current name, and the removed device would then go
        // unrecognised.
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
            // The check must come before the tests below, since they read the state and the
            // speaker that remain after the removal.
            checkDevice();
            if (mRecorderState.load() == RecorderState::PAUSE && mDevices.mDeviceState != DEVICE_STATE::CONNECTED) {
                // Paused and now without its device: the pause lasts until the device is back.
                NvLog::i("NvMeetingManager remove device during a pause: the meeting resumes when it is back");
                // This is the value deviceListAdd looks for. With it, the returning device resumes
                // the meeting; with another reason the arrival only switches the output and the
                // pause stays.
                mPauseReason = static_cast<std::int64_t>(RECORDER_STATE_CHANGE_REASON::REASON_DEVICE_DISCONNECT);
            }
        }
        // Still connected means that usable devices remain, so the aggregate is rebuilt from the
        // virtual device and the speaker the check has just placed. Otherwise the empty list below
        // lets the output fall back to the system default.
        if (mDevices.mDeviceState == DEVICE_STATE::CONNECTED) {
            if (mDevices.mVirtualDev && mDevices.mSpeakerDev) changeOutputAudioAggregateSubList(tag, {*mDevices.mVirtualDev, *mDevices.mSpeakerDev});
        } else {
            changeOutputAudioAggregateSubList(tag, {});
            NvLog::i("NvMeetingManager Change To Default System Output end");
        }
        // The first recognised device settles the matter, because checkDevice looks at the whole
        // device picture and not at this one device.
        break;
    }
}

// Both names are set before the check, so that the scan already knows the device. The current name
// lasts until btDisconnect, the cached one beyond it.
void NvMeetingManager::btConnected(const std::string& name) {
    perform([this, name] {
        NvLog::i("NvMeetingManager, btConnected: " + name);
        mDevices.mBluetoothDeviceName = name;
        mDevices.mCacheBluetoothDeviceName = name;
        checkDevice();
    });
}

// Only the current name is cleared. Clearing the cached one too would keep deviceListRemove from
// recognising the device when its removal is reported.
void NvMeetingManager::btDisconnect() {
    perform([this] {
        NvLog::i("NvMeetingManager, btDisconnect");
        mDevices.mBluetoothDeviceName.reset();
        checkDevice();
    });
}

std::optional<std::string> NvMeetingManager::bluetoothDeviceName() {
    return isOnQueue() ? mDevices.mBluetoothDeviceName : published().bluetoothName;
}

std::optional<std::string> NvMeetingManager::cacheBluetoothDeviceName() {
    return isOnQueue() ? mDevices.mCacheBluetoothDeviceName : published().cachedBluetoothName;
}

// The record is looked up by the microphone's name at each call. The result is null without a
// microphone, without a support list, or when the name matches no entry.
SupDeviceModelRef NvMeetingManager::getCurrentSupportDevice() {
    const auto mic = isOnQueue() ? mDevices.mMicDev : published().mic;
    const SupportDeviceArray list = supportDeviceArray();
    if (!mic || !list) return nullptr;
    return findSupportDevice(mic->name(), *list);
}

std::optional<std::string> NvMeetingManager::getMicDeviceName() {
    const auto mic = isOnQueue() ? mDevices.mMicDev : published().mic;
    if (!mic) return std::nullopt;
    return mic->name();
}

bool NvMeetingManager::isDeviceConnect() {
    if (isOnQueue()) return mDevices.mDeviceState == DEVICE_STATE::CONNECTED;
    return published().deviceState == DEVICE_STATE::CONNECTED;
}

void NvMeetingManager::onMeetingStateChangeFrom(MeetingState, MeetingState to, RECORDER_STATE_CHANGE_REASON reason) {
    // The kit reports its changes while the engine pauses or resumes it: remember why it is paused.
    mPauseReason = to == MeetingState::PAUSE ? static_cast<std::int64_t>(reason) : -1;
}

// ---------------------------------------------------------------------------------------------------
// Device change handling

void NvMeetingManager::addOutputChangedListener() {
    // The listener holds the engine weakly and does not keep it alive. The engine must already be
    // owned by a shared_ptr here; otherwise weak_from_this() is empty and each event is dropped.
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
    // Asked before anything else, so that no check or switch runs on devices that are still coming
    // back.
    if (soundServerComingBack()) return;
    const MeetingState meetingState = mCollaborators.kit->getMeetingState();
    checkDevice();
    // A paused meeting counts as well, unlike in inputChanged, which acts only while the recorder
    // is RUNNING.
    const bool meeting = mRecorderState.load() != RecorderState::IDLE;
    // An event about the engine's own aggregate must not reach the sub-list change, or the
    // aggregate would be treated as an output the user picked. Only the switch at the end runs for
    // it.
    if (device && meeting && !MeetingDevices::isOwnAggregate(*device)) {
        // The default a sound server that started afresh picked for itself, heard after the routing
        // was made again: no choice of the user's to follow.
        const auto fresh = std::exchange(mFreshServerOutput, std::nullopt);
        // The exchange has emptied the member, so the remembered uid is compared with one event
        // only. A later change to the same device is followed as the user's choice.
        if (fresh && device->uid() == fresh) {
            NvLog::i("NvMeetingManager outputChanged: " + describe(device) + " is the restarted sound server's own default");
            switchAggregateOutputDevice("listen: change  output ");
            return;
        }
        // The sub-list needs the virtual device as its first entry. Without it there is nothing to
        // build, and the final switch is skipped too.
        if (!mDevices.mVirtualDev) return;
        if (isAggregateOrVirtual(*device)) {
            // An aggregate or virtual default cannot be paired itself, so the first real output in
            // list order stands in. With aggregate, virtual, headphones and display, the
            // headphones are taken. If there is no real output, the sub-list stays as it was.
            for (const AudioDevice& output : AudioDevice::allOutputDevices()) {
                if (isAggregateOrVirtual(output)) continue;
                changeOutputAudioAggregateSubList("change", {*mDevices.mVirtualDev, output});
                break;
            }
        } else {
            changeOutputAudioAggregateSubList("change", {*mDevices.mVirtualDev, *device});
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
    if (soundServerComingBack()) return;
    // Heard late, after the default input had changed again (the routing made again on a sound
    // server that started afresh puts the recorded microphone back): nothing to follow.
    if (const auto current = AudioDevice::defaultInputDevice(); device && current && current->uid() != device->uid()) {
        // Reached only when both devices are known and their uids differ. If either is missing,
        // the event is followed and the recorder restarts.
        NvLog::i("NvMeetingManager inputChanged: " + describe(device) + " is no longer the default input");
        return;
    }
    checkDevice();
    // The start is handed over as the stop's callback, not called on the next line, so that it
    // follows the stop. The check above comes first so that the restart finds the devices already
    // placed.
    stopRecorder([this] { startRecorder(); });
    NvLog::i("NvMeetingManager inputChanged: " + describe(device) + ", meetingState:" + meetingStateName(meetingState));
}

void NvMeetingManager::onDeviceListChanged(const Devices& added, const Devices& removed) {
    if (!isOnQueue()) {
        performSync([&] { onDeviceListChanged(added, removed); });
        return;
    }
    // The wait holds the engine's queue, so later events and calls that wait for the queue are
    // delayed by it. The device picture is taken afterwards and may already be newer than the two
    // lists.
    std::this_thread::sleep_for(kDeviceSettleTime);
    const MeetingState meetingState = mCollaborators.kit->getMeetingState();
    if (meetingState != MeetingState::IDLE) {
        NvLog::i("NvMeetingManager onDeviceListChanged: added=" + describe(added) + ", removed=" + describe(removed) +
                 ", meetingState:" + meetingStateName(meetingState));
    }
    NvLog::i("NvMeetingManager onDeviceListChanged, before: " + describe(mDevices.mSpeakerDev));
    // Must precede the arrival and removal handling, which rely on the microphone, virtual device
    // and speaker this check places.
    checkDevice();
    if (!added.empty()) restoreMicAfterLoss();
    // A change that holds both arrivals and removals is handled as an arrival. With one device
    // added and one removed, only deviceListAdd runs; the check above has already taken the
    // removal into account.
    if (!added.empty()) {
        deviceListAdd(added, removed);
    } else if (!removed.empty()) {
        deviceListRemove(added, removed);
    }
    audioDeviceDidChanged(added, removed);
    // Read after the routing work, so the delegate learns whether a speaker is there now, not
    // whether there was one when the event came.
    const bool hasSpeaker = mDevices.mSpeakerDev.has_value();
    NvLog::i("NvMeetingManager onDeviceListChanged, after: " + describe(mDevices.mSpeakerDev));
    if (auto delegate = deviceDelegate()) delegate->DeviceChange(hasSpeaker);
}

void NvMeetingManager::audioDeviceDidChanged(const Devices& added, const Devices& removed) {
    if (!isOnQueue()) {
        performSync([&] { audioDeviceDidChanged(added, removed); });
        return;
    }
    // A change of exactly one aggregate device is only logged, since the engine's own routing
    // creates such changes. An aggregate arriving together with a microphone makes two added
    // devices and is reported.
    const bool ownAggregate = (added.size() == 1 && isAggregate(added[0])) || (removed.size() == 1 && isAggregate(removed[0]));
    if (ownAggregate) {
        NvLog::i("audioDeviceDidChanged device changed: add: " + std::to_string(added.size()) +
                 " name: " + (added.empty() ? std::string("nil") : added[0].name()));
        NvLog::i("audioDeviceDidChanged device changed: removed: " + std::to_string(removed.size()) +
                 " name: " + (removed.empty() ? std::string("nil") : removed[0].name()));
        return;
    }
    // The event goes out whatever the meeting's state. The report that follows makes its own test
    // and is dropped unless the meeting is RUNNING.
    if (const auto ev = events(); ev.evtMediaDeviceChanged) ev.evtMediaDeviceChanged();
    sendDeviceChangedToAsr();
}

// ---------------------------------------------------------------------------------------------------
// Device-changed report

std::string NvMeetingManager::deviceChangedReport(const SupDeviceModelRef& device, const std::string& name) {
    // Builds a compact JSON text. A supported device gives the OwnDevice code and, if known, its
    // model next to the name; a null record gives the Normal code and the name alone.
    nlohmann::json data = nlohmann::json::object();
    nlohmann::json report = nlohmann::json::object();
    if (device) {
        if (device->deviceModel) data["deviceModel"] = *device->deviceModel;
        report["code"] = rawValue(MicDeviceType::OwnDevice);
    } else {
        report["code"] = rawValue(MicDeviceType::Normal);
    }
    data["deviceName"] = name;
    report["data"] = std::move(data);
    // The replace handler matters because device names come from outside: with the default
    // handler, dump() throws on bytes that are not valid UTF-8. Here they become replacement
    // characters, so the later dump() of the notification can also take the text.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void NvMeetingManager::sendDeviceChangedNotification(const SupDeviceModelRef& device, const std::string& name) {
    // The report is stored under "info" as a string, not as a nested object, so a receiver has to
    // parse it separately.
    const nlohmann::json userInfo = {{"info", deviceChangedReport(device, name)}};
    NvLog::i("NvMeetingManager: sendDeviceChangedNotification value:" + userInfo.dump());
    NvNotificationCenter::defaultCenter().post(DeviceChangedNotification, userInfo);
}

// Prefers the microphone being recorded, then the one the device check placed, then an empty name.
// It reads the live members without a queue test, so it must be called on the engine's queue.
std::string NvMeetingManager::recordedMicName() const {
    if (mRecordedMicDev) return mRecordedMicDev->name();
    return mDevices.mMicDev ? mDevices.mMicDev->name() : std::string();
}

void NvMeetingManager::sendDeviceChangedToAsr() {
    perform([this] {
        if (mCollaborators.kit->getMeetingState() != MeetingState::RUNNING) {
            NvLog::i("sendDeviceChangedToAsr: current meeting is not running");
            return;
        }
        // The report names the microphone the recorder records, not merely the first supported input.
        const std::string name = recordedMicName();
        const auto list = supportDeviceArray();
        // Without a support list the report is still sent, with a null record and therefore the
        // Normal code. onConnectWithRoute differs here: it sends nothing in that case.
        sendDeviceChangedNotification(list ? findSupportDevice(name, *list) : nullptr, name);
    });
}

void NvMeetingManager::onConnectWithRoute(std::int64_t, std::int64_t, NvWebSocketType type) {
    if (type == NvWebSocketType::OT) return;
    std::weak_ptr<NvMeetingManager> weak = weak_from_this();
    // Queued without waiting, so the connection callback returns at once. The microphone is looked
    // up when the body runs, so the report names the one in use then. Unlike
    // sendDeviceChangedToAsr, this path does not test the meeting state.
    performAsync([weak] {
        auto self = weak.lock();
        if (!self) return;
        const auto list = self->supportDeviceArray();
        if (!list) return;
        const std::string name = self->recordedMicName();
        self->sendDeviceChangedNotification(self->findSupportDevice(name, *list), name);
    });
}
