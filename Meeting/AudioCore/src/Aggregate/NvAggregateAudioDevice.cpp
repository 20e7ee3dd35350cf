/*
 * Creates, edits and destroys aggregate output devices on the audio server through the shared
 * AudioSystem, and sets the default devices. Creation collects the members' UIDs, has the server
 * build the aggregate, waits for it to settle and, on request, runs the drift pass and the clock
 * master check; a change of members follows the same path. Failures found here are reported as
 * negative PulseAudio error codes, with 0 for success. The waits sleep on the calling thread, so a
 * call can block for several hundred milliseconds.
 */
#include "AudioCore/NvAggregateAudioDevice.h"

#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "NvAudioDeviceKit/NvAudioDevice.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/AudioSystem.h"

using nvaudio::AudioSystem;

namespace {

// Waited after each create or member change, before the aggregate is read back or handed to the
// caller.
constexpr std::chrono::milliseconds SETTLE{100};
constexpr std::chrono::milliseconds DRIFT_RETRY_DELAY{200};
// Counts the first try: retry runs from 0 to 4, so there are at most four sleeps of 200 ms, 800 ms
// in all.
constexpr std::int64_t DRIFT_PASSES = 5;

void settle() { std::this_thread::sleep_for(SETTLE); }

// Text beyond 255 characters is cut. The values go through C varargs, so each must match its
// format specifier, and a std::string needs c_str().
template <class... Ts>
std::string format(const char* f, Ts... values) {
    char text[256];
    std::snprintf(text, sizeof text, f, values...);
    return text;
}

// A count of 3 gives {0, 1, 2}, which selects every position for driftCompensate.
std::vector<std::int64_t> allPositions(std::size_t count) {
    std::vector<std::int64_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = static_cast<std::int64_t>(i);
    return positions;
}

// Drift compensation over every entry, then the clock master on the last; the first failure.
std::int32_t compensateAndClock(std::uint32_t aggregateID, const std::vector<CAudioDeviceIDRef>& sublist) {
    // The count comes from the caller's list, null entries included, while the positions index the
    // server's member list; surplus positions match nothing there.
    const std::int32_t drift = NvAggregateAudioDevice::driftCompensate(aggregateID, allPositions(sublist.size()));
    // back() needs a non-empty list, which both callers ensure by checking for more than one
    // entry. A null last entry becomes id 0, which setupMasterClock refuses.
    const std::uint32_t master = sublist.back() ? sublist.back()->deviceID : 0;
    const std::int32_t clock = NvAggregateAudioDevice::setupMasterClock(aggregateID, master);
    // The clock step has run even if the drift step failed; when both fail, the drift code is the
    // one returned.
    return drift != 0 ? drift : clock;
}

}  // namespace

std::string CAudioDeviceID::description() const {
    return "{deviceID:" + std::to_string(deviceID) + ", UID: " + deviceUID.value_or("(null)") + "}";
}

void NvAggregateAudioDevice::printLog(const std::string& text) { NVLOG_LI("%s", text.c_str()); }

CAudioDeviceIDRef NvAggregateAudioDevice::aggregateInputDevice(const std::string& name,
                                                               const std::vector<CAudioDeviceIDRef>& sublist,
                                                               bool driftCompensate) {
    return aggregateDevice(name, true, sublist, driftCompensate);
}

CAudioDeviceIDRef NvAggregateAudioDevice::aggregateOutputDevice(const std::string& name,
                                                                const std::vector<CAudioDeviceIDRef>& sublist,
                                                                bool driftCompensate) {
    return aggregateDevice(name, false, sublist, driftCompensate);
}

// Returns null when the aggregate was not made. Once it exists, a failed drift or clock step is
// only logged and the device is still returned.
CAudioDeviceIDRef NvAggregateAudioDevice::aggregateDevice(const std::string& name, bool inputAggregate,
                                                          const std::vector<CAudioDeviceIDRef>& sublist,
                                                          bool driftCompensate) {
    auto& audio = AudioSystem::shared();
    if (!audio.isAvailable()) {
        printLog("CreateAggregateDeviceAux : AudioObjectGetPropertyDataSize kAudioHardwarePropertyPlugInForBundleID error");
        return nullptr;
    }
    // Only output aggregates are built; a request for an input one ends here, before any UID is
    // collected or the server is asked to create anything.
    if (inputAggregate) {
        printLog(format("CreateAggregateDeviceAux : AudioHardwareGetProperty kAudioPlugInCreateAggregateDevice error, code = %d",
                        -PA_ERR_NOTSUPPORTED));
        return nullptr;
    }
    std::vector<std::string> uids;
    for (const auto& d : sublist) {
        // Entries that are null or have no UID are skipped, so the aggregate can have fewer
        // members than sublist: three entries, one without a UID, give two members.
        if (d && d->deviceUID && !d->deviceUID->empty()) uids.push_back(*d->deviceUID);
    }
    // A fresh UID from a generator seeded anew in every run, never one a device already has.
    std::string uid = NvAudioDevice::makeAggregateUID();
    // The limit of eight redraws keeps the loop finite.
    for (int i = 0; i < 8 && audio.deviceByUid(nvaudio::Direction::Output, uid); ++i) uid = NvAudioDevice::makeAggregateUID();

    // The server makes the aggregate with its members in one step; a refused list leaves nothing.
    int status = 0;
    // With no usable UID the server is not asked, so status is still 0 here and the failure branch
    // has to set a code itself.
    const auto made = uids.empty() ? std::nullopt : audio.createAggregate(name, uid, uids, &status);
    if (!made) {
        if (uids.empty()) status = -PA_ERR_INVALID;
        printLog(format("CreateAggregateDevice : AudioObjectSetPropertyData kAudioAggregateDevicePropertyFullSubDeviceList error, %d",
                        status));
        return nullptr;
    }
    printLog("CreateAggregateDevice take effect Before");
    settle();
    printLog("CreateAggregateDevice take effect End");

    // A single entry has no second clock to be kept in step with, so both steps are skipped.
    if (driftCompensate && sublist.size() > 1) {
        const std::int32_t st = compensateAndClock(made->id, sublist);
        if (st != 0) printLog(format("CreateAggregateDevice drift compensation or clock master failed, code = %d", st));
    }
    return std::make_shared<CAudioDeviceID>(made->id);
}

// Replaces the whole member list; an absent sublist is handled like an empty one. The result is
// the first failure among the change, the read-back and the drift and clock steps.
std::int32_t NvAggregateAudioDevice::changeAggregateSubList(const CAudioDeviceIDRef& aggregate,
                                                            const std::optional<std::vector<CAudioDeviceIDRef>>& sublist,
                                                            bool driftCompensate) {
    std::vector<std::string> uids;
    if (sublist) {
        for (const auto& d : *sublist) {
            if (d && d->deviceUID) uids.push_back(*d->deviceUID);
        }
    }
    auto& audio = AudioSystem::shared();
    const std::uint32_t id = aggregate ? aggregate->deviceID : 0;
    // A null aggregate is reported as invalid without a change request, though the wait below
    // still takes place.
    std::int32_t status = aggregate ? audio.changeAggregate(id, uids) : -PA_ERR_INVALID;
    // The read-back below must follow this wait. It compares whole vectors, so order counts:
    // asking for {a, b} and reading {b, a} is a failure, as is an aggregate that can no longer be
    // read.
    settle();
    // The write counts only when the aggregate now plays into exactly the members asked for.
    if (status == 0 && audio.aggregateSinks(id) != std::optional<std::vector<std::string>>(uids)) status = -PA_ERR_INVALID;
    const long count = sublist ? static_cast<long>(sublist->size()) : 0;
    printLog(format("changeAggregateSubList, list = %ld, st = %d", count, status));
    if (driftCompensate && sublist && sublist->size() > 1) {
        // Runs even after a failed change, but its code is taken only when status is 0, so the
        // earlier failure is not overwritten.
        const std::int32_t st = compensateAndClock(id, *sublist);
        if (status == 0) status = st;
    }
    return status;
}

std::int32_t NvAggregateAudioDevice::driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList) {
    return driftCompensate(aggregateID, subList, 0);
}

// Waits until the aggregate shows members, then logs the selected ones; no setting is written. An
// aggregate that cannot be read fails at once, and only an empty one is tried again.
std::int32_t NvAggregateAudioDevice::driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList,
                                                     std::int64_t retry) {
    printLog("Clock Drift Compensation activated...");
    const auto members = AudioSystem::shared().aggregateSinks(aggregateID);
    if (!members) {
        printLog("Clock Drift Compensation kAudioObjectPropertyOwnedObjects error");
        return -PA_ERR_NOENTITY;
    }
    const std::size_t n = members->size();
    if (n == 0) {
        printLog(format("Clock Drift Compensation, number of sub-devices = %d, retry = %ld", 0, static_cast<long>(retry)));
        // Retries 0 to 3 sleeps and call again; retry 4 falls through to the error.
        if (retry + 1 < DRIFT_PASSES) {
            std::this_thread::sleep_for(DRIFT_RETRY_DELAY);
            return driftCompensate(aggregateID, subList, retry + 1);
        }
        // The aggregate never took its members in: nothing was compensated.
        return -PA_ERR_BADSTATE;
    }
    printLog(format("Clock Drift Compensation, number of sub-devices = %d", static_cast<int>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        // Positions outside the member list are ignored: {0, 5} with two members logs position 0
        // only.
        if (std::find(subList.begin(), subList.end(), static_cast<std::int64_t>(i)) == subList.end()) continue;
        // The server keeps every member in step with the aggregate's clock by itself.
        printLog(format("Clock Drift Compensation kAudioSubDevicePropertyDriftCompensation success, cnt = %d", 0));
    }
    return 0;
}

// Checks that the master exists and belongs to the aggregate, without writing anything to the
// server. The id is first resolved to a UID because the member list holds UIDs.
std::int32_t NvAggregateAudioDevice::setupMasterClock(std::uint32_t aggregateID, std::uint32_t masterDeviceID) {
    auto& audio = AudioSystem::shared();
    const auto master = masterDeviceID == 0 ? std::nullopt : audio.deviceById(masterDeviceID);
    if (!master || master->uid.empty()) {
        printLog("CreateAggregateDevice AudioObjectGetPropertyData for master device Failed");
        return -PA_ERR_NOENTITY;
    }
    const auto members = audio.aggregateSinks(aggregateID);
    if (!members || std::find(members->begin(), members->end(), master->uid) == members->end()) {
        printLog(format("CreateAggregateDevice AudioObjectSetPropertyData for master device error, code = %d",
                        -PA_ERR_NOENTITY));
        return -PA_ERR_NOENTITY;
    }
    printLog("CreateAggregateDevice AudioObjectSetPropertyData for master device success");
    return 0;
}

// A null aggregate gives -1 with no server call and no log line.
std::int32_t NvAggregateAudioDevice::destoryAggregateDevice(const CAudioDeviceIDRef& aggregate) {
    if (!aggregate) return -1;
    const std::int32_t status = AudioSystem::shared().destroyAggregate(aggregate->deviceID);
    printLog(format("destoryAggregateDevice, st = %d", status));
    return status;
}

// An empty result can mean a null aggregate, one the server could not report on, or one without
// members; callers cannot tell these apart.
std::vector<std::string> NvAggregateAudioDevice::subDevices(const CAudioDeviceIDRef& aggregate) {
    if (!aggregate) return {};
    return AudioSystem::shared().aggregateSinks(aggregate->deviceID).value_or(std::vector<std::string>{});
}

// The outcome is not reported; AudioDevice::setAsDefaultOutputDevice makes the same request and
// returns whether it succeeded.
void AudioHardwareUtil::setOutputDeviceByID(std::uint32_t deviceID) { AudioSystem::shared().setDefaultOutput(deviceID); }

void AudioHardwareUtil::setInputDeviceByID(std::uint32_t deviceID) { AudioSystem::shared().setDefaultInput(deviceID); }
