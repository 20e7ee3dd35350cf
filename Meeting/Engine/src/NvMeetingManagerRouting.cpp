// Routing the computer's sound through the aggregate output (virtual device + the real output) for
// the length of a meeting, and putting the user's own devices back afterwards. Runs on the engine's
// queue, one operation at a time.
#include <sstream>
#include <thread>

#include "AudioCore/Driver.h"
#include "AudioCore/NvAggregateAudioDevice.h"
#include "Engine/NvMeetingManager.h"
#include "NvCommonLib/NvLog.h"

namespace {

// Copies each id and uid into a new shared CAudioDeviceID, the form the aggregate calls take. The
// order of the list is kept, so the virtual device put first by meetingSubList stays first.
std::vector<CAudioDeviceIDRef> toRefs(const NvMeetingManager::Devices& devices) {
    std::vector<CAudioDeviceIDRef> refs;
    refs.reserve(devices.size());
    for (const auto& d : devices) refs.push_back(std::make_shared<CAudioDeviceID>(d.id(), d.uid()));
    return refs;
}

// For log lines only: two devices give "[a, b]", an empty list gives "[]".
std::string listText(const NvMeetingManager::Devices& devices) {
    std::ostringstream os;
    os << '[';
    for (std::size_t i = 0; i < devices.size(); ++i) os << (i ? ", " : "") << devices[i].description();
    os << ']';
    return os.str();
}

// An unknown transport matches nothing, so a device without one is never taken for an aggregate,
// nor for a built-in, USB or Bluetooth device.
bool isOneOf(const std::optional<TransportType>& t, std::initializer_list<TransportType> types) {
    if (!t) return false;
    for (auto x : types) {
        if (*t == x) return true;
    }
    return false;
}

// The same device, also after the sound server gave it a new id (a sink loaded again).
bool sameDevice(const AudioDevice& a, const AudioDevice& b) {
    // With a uid on both sides the ids are ignored, since a reloaded device keeps its uid but not
    // its id. Ids decide only when at least one uid is missing.
    if (a.uid() && b.uid()) return *a.uid() == *b.uid();
    return a.id() == b.id();
}

// Returns the entry from the list, not the wanted one, so the caller gets the id that is valid now
// even if the remembered id is outdated.
std::optional<AudioDevice> findIn(const NvMeetingManager::Devices& devices, const AudioDevice& wanted) {
    for (const auto& d : devices) {
        if (sameDevice(d, wanted)) return d;
    }
    return std::nullopt;
}

}  // namespace

// Decides what may be saved, put back or played into. Transport, names and the remembered devices
// are all checked, because any one of them can be missing or differ. Letting the engine's own
// output through would make the aggregate a member of itself or restore it as the user's choice.
bool NvMeetingManager::isRealOutput(const AudioDevice& device) const {
    if (isOneOf(device.transportType(), {TransportType::aggregate})) return false;
    if (device.name() == Driver::productSpeakerName || device.name() == Driver::makerSpeakerName ||
        device.name() == Driver::virtualAudioName) {
        return false;
    }
    if (mDevices.mOutputAggregateDev && sameDevice(device, *mDevices.mOutputAggregateDev)) return false;
    if (mDevices.mVirtualDev && sameDevice(device, *mDevices.mVirtualDev)) return false;
    return true;
}

std::optional<AudioDevice> NvMeetingManager::findVirtualDevice() {
    // The remembered device is trusted only while its id still resolves; after a reload the search
    // below runs again.
    if (mDevices.mVirtualDev && AudioDevice::lookup(mDevices.mVirtualDev->id())) return mDevices.mVirtualDev;
    if (auto shown = Driver::virtualDevice()) {
        mDevices.mVirtualDev = shown;
        return mDevices.mVirtualDev;
    }
    // Not found by the device check: take the output that carries the virtual device's name.
    std::optional<AudioDevice> found;
    // There is no break, so with several outputs of that name the last one wins.
    for (const auto& d : AudioDevice::allOutputDevices()) {
        if (d.name() == Driver::virtualAudioName) found = d;
    }
    if (found) {
        mDevices.mVirtualDev = found;
        // The id is handed to Driver only when it holds none (0), so one set earlier is not
        // overwritten.
        if (Driver::virtualDeviceId() == 0) Driver::setVirtualDeviceId(found->id());
    }
    // When nothing was found this can still be the remembered device with an id that no longer
    // resolves, which is why meetingSubList looks the id up again before using it.
    return mDevices.mVirtualDev;
}

// Yields zero, one or two devices: the virtual one first, if present, then one audible output.
// Callers have to cope with an empty list.
NvMeetingManager::Devices NvMeetingManager::meetingSubList() {
    Devices list;
    const auto virtualDev = findVirtualDevice();
    if (virtualDev && AudioDevice::lookup(virtualDev->id())) list.push_back(*virtualDev);

    // The audible output: the default output when it is a real one (not the aggregate, not the
    // virtual device), else the user's output from before the meeting, else the first real output.
    std::optional<AudioDevice> real;
    const auto outputs = AudioDevice::allOutputDevices();
    if (auto def = AudioDevice::defaultOutputDevice(); def && isRealOutput(*def)) real = def;
    // The saved device is searched in the current outputs, so one unplugged since the start is
    // passed over and one loaded again is used with its new id.
    if (!real && mSavedDefaultOutput) {
        if (auto saved = findIn(outputs, *mSavedDefaultOutput); saved && isRealOutput(*saved)) real = saved;
    }
    if (!real) {
        for (const auto& d : outputs) {
            if (isRealOutput(d)) {
                real = d;
                break;
            }
        }
    }
    if (real) list.push_back(*real);
    return list;
}

// Has to run before switchAggregateOutputDevice: once the aggregate is the default output,
// isRealOutput rejects it and nothing is saved. Both values are cleared first, so a device from an
// earlier meeting can't be restored by mistake.
void NvMeetingManager::saveUserDefaults() {
    mSavedDefaultOutput.reset();
    mSavedDefaultInput.reset();
    if (auto out = AudioDevice::defaultOutputDevice(); out && isRealOutput(*out)) mSavedDefaultOutput = out;
    if (auto in = AudioDevice::defaultInputDevice(); in && in->name() != Driver::virtualAudioName &&
                                                       !isOneOf(in->transportType(), {TransportType::aggregate})) {
        mSavedDefaultInput = in;
    }
}

// Only reads and decides; restoreUserDefaults applies the result. Call it while the aggregate
// still exists, because its member list tells which real output was in use.
NvMeetingManager::UserDefaults NvMeetingManager::defaultsToPutBack() {
    UserDefaults put;
    // The output: one the user chose during the meeting stays; the engine's aggregate (or the
    // virtual device) gives way to the real output it played into, else to the one from the start.
    if (auto out = AudioDevice::defaultOutputDevice(); out && isRealOutput(*out)) {
        put.output = out;
    } else if (out && mDevices.mOutputAggregateDev && sameDevice(*out, *mDevices.mOutputAggregateDev)) {
        const auto members =
            NvAggregateAudioDevice::subDevices(std::make_shared<CAudioDeviceID>(out->id(), out->uid()));
        const auto outputs = AudioDevice::allOutputDevices();
        // Members are the outer loop, so the first real one in the aggregate's order wins. With
        // members virtual and headphones, the virtual device fails isRealOutput and the headphones
        // are taken.
        for (const auto& uid : members) {
            for (const auto& d : outputs) {
                if (d.uid() == uid && isRealOutput(d) && !put.output) put.output = d;
            }
        }
    }
    // Reached empty when the virtual device was the default, when there was no default, or when no
    // member is a real output any more. The saved value may be empty too, and then the output is
    // left alone.
    if (!put.output) put.output = mSavedDefaultOutput;
    // The input: the engine never makes its own, so the one of the moment is the user's.
    if (auto in = AudioDevice::defaultInputDevice(); in && in->name() != Driver::virtualAudioName &&
                                                     !isOneOf(in->transportType(), {TransportType::aggregate})) {
        put.input = in;
    } else {
        put.input = mSavedDefaultInput;
    }
    return put;
}

// Belongs after clearAudioAggregate, which sets defaults by its own rule and would override these.
// An empty entry, or a device that is no longer listed, leaves that default unchanged; a failed
// switch is only logged.
void NvMeetingManager::restoreUserDefaults(const UserDefaults& defaults) {
    if (defaults.output) {
        if (auto dev = findIn(AudioDevice::allOutputDevices(), *defaults.output)) {
            NvLog::i("NvMeetingManager, the default output is put back: " + dev->description());
            if (!dev->setAsDefaultOutputDevice()) NvLog::e("NvMeetingManager, putting back the default output failed");
        }
    }
    if (defaults.input) {
        if (auto dev = findIn(AudioDevice::allInputDevices(), *defaults.input)) {
            NvLog::i("NvMeetingManager, the default input is put back: " + dev->description());
            if (!dev->setAsDefaultInputDevice()) NvLog::e("NvMeetingManager, putting back the default input failed");
        }
    }
}

void NvMeetingManager::buildAudioAggregate(const std::string& tag) {
    performSync([&] {
        const auto list = meetingSubList();
        // An existing aggregate is kept and only its members are exchanged, so a default output
        // already pointing at it need not be switched again.
        if (!mDevices.mOutputAggregateDev) {
            mDevices.mOutputAggregateDev = buildAggregateOutputDevice(Driver::productSpeakerName, list);
        } else {
            changeAggregateSubList(mDevices.mOutputAggregateDev, list);
        }
        NvLog::i("NvMeetingManager buildAudioAggregate, " +
                 (mDevices.mOutputAggregateDev ? mDevices.mOutputAggregateDev->description() : std::string("unknown")) + ", tag = " + tag);
    });
}

// Returns nullopt for an empty list at once, without retries or an error event, and after all
// attempts failed with both.
std::optional<AudioDevice> NvMeetingManager::buildAggregateOutputDevice(const std::string& name, const Devices& outputs) {
    if (outputs.empty()) {
        NvLog::i("OutputDevice List is empty");
        return std::nullopt;
    }
    const auto refs = toRefs(outputs);
    CAudioDeviceIDRef made;
    // Stops at the first success. The pause after a failure blocks the calling thread, so other
    // work on the engine's queue waits for up to BUILD_AGGREGATE_ATTEMPTS times the delay.
    for (int attempt = 1; attempt <= BUILD_AGGREGATE_ATTEMPTS && !made; ++attempt) {
        made = NvAggregateAudioDevice::aggregateOutputDevice(name, refs, true);
        if (!made) {
            NvLog::e("NvMeetingManager buildAggregateOutputDevice Failed, name = " + name +
                     ", count = " + std::to_string(attempt));
            std::this_thread::sleep_for(mCollaborators.buildRetryDelay);
        }
    }
    if (!made) {
        const auto ev = events();
        if (ev.evtRecordError) ev.evtRecordError(BUILD_AGGREGATE_FAILED_CODE, "buildAggregateFailed");
        NvLog::e("NvMeetingManager buildAggregateOutputDevice Failed!!!, name = " + name);
        return std::nullopt;
    }
    auto dev = AudioDevice::lookup(made->deviceID);
    NvLog::i("NvMeetingManager buildAggregateOutputDevice Success, name = " + name +
             ", dev = " + (dev ? dev->description() : std::string("unkown")));
    return dev;
}

// One entry point for three cases: an empty list destroys the aggregate, a first list builds it, a
// later list changes its members. An empty list with no aggregate present returns false, as
// nothing was done.
bool NvMeetingManager::changeOutputAudioAggregateSubList(const std::string& tag, const Devices& outputs) {
    bool ok = false;
    performSync([&] {
        if (outputs.empty()) {
            if (mDevices.mOutputAggregateDev) {
                // Destroyed before the reset, because the remembered device is the only handle to
                // it here.
                AudioDevice::destoryAggregateDevice(*mDevices.mOutputAggregateDev);
                mDevices.mOutputAggregateDev.reset();
                ok = true;
            }
        } else if (!mDevices.mOutputAggregateDev) {
            mDevices.mOutputAggregateDev = buildAggregateOutputDevice(Driver::productSpeakerName, outputs);
            ok = mDevices.mOutputAggregateDev.has_value();
        } else {
            ok = changeAggregateSubList(mDevices.mOutputAggregateDev, outputs);
        }
        if (ok) {
            NvLog::i("NvMeetingManager changeOutputAudioAggregateSubList success [tag=" + tag +
                     "], outputs=" + listText(outputs) + " ");
        } else {
            NvLog::i("NvMeetingManager changeOutputAudioAggregateSubList Failed!!! [tag=" + tag + "]");
        }
    });
    return ok;
}

bool NvMeetingManager::changeAggregateSubList(const std::optional<AudioDevice>& device, const Devices& sublist) {
    if (!device) {
        NvLog::e("NvMeetingManager changeAggregateSubList Failed!!! device == null");
        return false;
    }
    const auto aggregate = std::make_shared<CAudioDeviceID>(device->id(), device->uid());
    const auto status = NvAggregateAudioDevice::changeAggregateSubList(aggregate, toRefs(sublist), true);
    // Zero is the success status; any other value is logged and becomes false.
    if (status == 0) {
        NvLog::i("NvMeetingManager changeAggregateSubList Success");
        return true;
    }
    NvLog::e("NvMeetingManager changeAggregateSubList Failed!!!, status = " + std::to_string(status));
    return false;
}

void NvMeetingManager::switchAggregateOutputDevice(const std::string& tag) {
    perform([this, tag] {
        // The aggregate must have been built before; without one the default output stays as it is
        // and only a warning is logged.
        if (!mDevices.mOutputAggregateDev) {
            NvLog::w("NvMeetingManager switchAggregateOutputDevice Failed!!! [tag=" + tag + "]");
            return;
        }
        if (!mDevices.mOutputAggregateDev->setAsDefaultOutputDevice()) {
            NvLog::e("NvMeetingManager switchAggregateOutputDevice: the default output could not be set [tag=" + tag +
                     "]");
        }
        NvLog::i("NvMeetingManager switchAggregateOutputDevice end. => " +
                 (mDevices.mOutputAggregateDev ? mDevices.mOutputAggregateDev->description() : std::string()) + " [tag=" + tag + "]");
    });
}

void NvMeetingManager::clearAudioAggregate(const std::string& tag) {
    performSync([&] {
        // The aggregate goes first, so it can no longer be listed when the defaults are chosen.
        // The defaults are switched whatever the result. These calls enter performSync again from
        // inside it, which therefore must run nested work directly instead of waiting for the
        // queue.
        const bool ok = changeOutputAudioAggregateSubList(tag, {});
        switchToDefaultOutput();
        switchToDefaultInput();
        if (ok) {
            NvLog::i("NvMeetingManager clearAudioAggregate success [tag=" + tag + "]");
        } else {
            NvLog::w("NvMeetingManager clearAudioAggregate Failed!!! [tag=" + tag + "]");
        }
    });
}

void NvMeetingManager::clearAudioAggregate(const std::string& tag, std::function<void()> done) {
    // Holds the engine weakly, so queued work doesn't prolong its life. If the engine is gone the
    // clearing is skipped but done still runs, so a caller waiting on it isn't left hanging.
    performAsync([weak = weak_from_this(), tag, done = std::move(done)] {
        if (auto self = weak.lock()) self->clearAudioAggregate(tag);
        if (done) done();
    });
}

namespace {
// The supported device's own, else the first built-in, USB or Bluetooth device of the list.
template <class SetDefault>
void switchToDefault(const std::optional<AudioDevice>& own, const NvMeetingManager::Devices& all, const char* label,
                     SetDefault setDefault) {
    // The own device is used without checking that it is still listed.
    std::optional<AudioDevice> chosen = own;
    if (!chosen) {
        for (const auto& d : all) {
            if (isOneOf(d.transportType(), {TransportType::builtIn, TransportType::usb, TransportType::bluetooth})) {
                chosen = d;
                break;
            }
        }
    }
    // With no match the current default stays; virtual, aggregate and unknown transports are never
    // picked from the list.
    if (!chosen) return;
    NvLog::i(std::string(label) + chosen->description());
    setDefault(*chosen);
}
}  // namespace

void NvMeetingManager::switchToDefaultOutput() {
    performSync([&] {
        // With a known speaker the list isn't needed, so an empty one is passed and the sound
        // server isn't asked for its outputs.
        switchToDefault(mDevices.mSpeakerDev, mDevices.mSpeakerDev ? Devices{} : AudioDevice::allOutputDevices(),
                        "NvMeetingManager switchToDefaultOutput ",
                        [](const AudioDevice& d) { d.setAsDefaultOutputDevice(); });
    });
}

void NvMeetingManager::switchToDefaultInput() {
    performSync([&] {
        // Same choice for the input, with the microphone in place of the speaker.
        switchToDefault(mDevices.mMicDev, mDevices.mMicDev ? Devices{} : AudioDevice::allInputDevices(),
                        "NvMeetingManager switchToDefaultInput ",
                        [](const AudioDevice& d) { d.setAsDefaultInputDevice(); });
    });
}
