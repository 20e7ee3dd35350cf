/*
 * Turns device ids of the sound server into wrapper objects and answers their queries through
 * AudioSystem. A wrapper holds just the id and the last UID read; names, ports, channels and
 * latency come from a new lookup, and a device that lookup does not find yields an empty or zero
 * answer. Listings and default devices are wrapped with their UID already known, while
 * deviceWithID leaves it unset until deviceUID is called. That stored UID decides in the
 * destructor whether an aggregate is destroyed along with its wrapper.
 */
#include "NvAudioDeviceKit/NvAudioDevice.h"

#include <pulse/def.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/AudioSystem.h"

using nvaudio::AudioSystem;
using nvaudio::Device;

namespace {

constexpr std::int32_t kOutput = 1;
// Searched for anywhere in a UID. The UIDs from makeAggregateUID do not contain it, so aggregates
// created under them outlive their wrappers and have to be ended with destoryAggregateDevice.
constexpr const char* kReleaseMarker = "org.Nv.aggregatedevice";

bool isOutputDirection(std::int32_t direction) { return direction == kOutput; }

// Two calls may see different states of the same device, so a method that needs several properties
// to agree should take them from one result.
std::optional<Device> lookup(std::uint32_t id) { return AudioSystem::shared().deviceById(id); }

// Whether the device plays (output) or records (input) in the asked direction.
bool matches(const Device& d, bool output) { return d.isOutput() == output; }

// An absent text sorts after a present one. The result of compare can be of any size, so it is
// reduced to -1, 0 or 1, the range _compare promises.
int compareText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a) return 1;
    if (!b) return -1;
    const int c = a->compare(*b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The UID decides only between equal names, which gives two devices of the same model a fixed
// order from one listing to the next.
int compareDevices(const std::optional<std::string>& nameA, const std::optional<std::string>& uidA,
                   const std::optional<std::string>& nameB, const std::optional<std::string>& uidB) {
    const int byName = compareText(nameA, nameB);
    if (byName != 0 || !nameA || !nameB) return byName;
    return compareText(uidA, uidB);
}

// Searches by the port's internal name, not by the description shown to users. The index found
// serves as the source id that DataSourceNameForID takes.
std::optional<int> portPosition(const Device& d, const std::string& portName) {
    for (std::size_t i = 0; i < d.ports.size(); ++i) {
        if (d.ports[i].name == portName) return static_cast<int>(i);
    }
    return std::nullopt;
}

}  // namespace

NvAudioDevice::NvAudioDevice(std::uint32_t deviceID) : mDeviceID(deviceID) {}

NvAudioDeviceRef NvAudioDevice::wrapListed(std::uint32_t deviceID, const std::string& uid) {
    auto w = std::make_shared<NvAudioDevice>(deviceID);
    w->mKnownUID = uid;
    return w;
}

// Works from the stored UID alone. A wrapper from deviceWithID whose UID was never read therefore
// destroys nothing, even if its device carries the marker. Two wrappers of one marked aggregate
// are not counted together: the first to go ends it for both.
NvAudioDevice::~NvAudioDevice() {
    // An aggregate marked for release goes with its wrapper.
    if (mKnownUID && mKnownUID->find(kReleaseMarker) != std::string::npos) {
        AudioSystem::shared().destroyAggregate(mDeviceID);
    }
}

// ---- class operations ----

std::optional<NvAudioDeviceList> NvAudioDevice::allDevices() {
    auto devices = AudioSystem::shared().devices();
    if (!devices) {
        NVLOG_LE("Can't obtain device list");
        return std::nullopt;
    }
    // Sorting the plain records before wrapping them avoids the lookups that _compare would make
    // for every pair.
    std::stable_sort(devices->begin(), devices->end(), [](const Device& a, const Device& b) {
        return compareDevices(a.name, a.uid, b.name, b.uid) < 0;
    });
    NvAudioDeviceList out;
    out.reserve(devices->size());
    for (const auto& d : *devices) out.push_back(wrapListed(d.id, d.uid));
    return out;
}

// An absent list becomes an empty one here, so a caller that must tell a missing server from a
// server without devices has to use allDevices.
NvAudioDeviceList NvAudioDevice::inputDevices() { return allDevices().value_or(NvAudioDeviceList{}); }

NvAudioDeviceList NvAudioDevice::outputDevices() { return allDevices().value_or(NvAudioDeviceList{}); }

NvAudioDeviceList NvAudioDevice::devicesWithName(const std::string& name, std::int32_t direction) {
    NvAudioDeviceList out;
    for (auto& d : allDevices().value_or(NvAudioDeviceList{})) {
        // The name is looked up again for each listed device, and the channels too where the name
        // fits. A device that vanished since the listing has no name and so never matches. The
        // channel count does the filtering by direction, as it is 0 for the other one.
        if (d->deviceName() == name && d->channelsForDirection(direction) != 0) out.push_back(d);
    }
    return out;
}

// The id is not checked: the caller gets a non-null wrapper even for an unknown device, and
// notices only when its queries come back empty.
NvAudioDeviceRef NvAudioDevice::deviceWithID(std::uint32_t deviceID) { return std::make_shared<NvAudioDevice>(deviceID); }

NvAudioDeviceRef NvAudioDevice::_defaultDevice(NvAudioDefaultSelector selector) {
    auto& audio = AudioSystem::shared();
    const auto d = selector == NvAudioDefaultSelector::DefaultInputDevice ? audio.defaultInput() : audio.defaultOutput();
    if (!d) {
        // The status serves the log line only: it separates a server without a default device from
        // a server that cannot be reached. The caller sees nullptr in both cases.
        const long status = audio.isAvailable() ? -PA_ERR_NOENTITY : -PA_ERR_CONNECTIONREFUSED;
        NVLOG_LE("Can't init defaultDevice %d (%ld)", static_cast<int>(selector), status);
        return nullptr;
    }
    return wrapListed(d->id, d->uid);
}

NvAudioDeviceRef NvAudioDevice::defaultSystemOutputDevice() {
    return _defaultDevice(NvAudioDefaultSelector::DefaultSystemOutputDevice);
}

// A null device is ignored, and the outcome of the switch is not reported; a caller that needs to
// know must read the default device again.
void NvAudioDevice::switchOutputDevice(const NvAudioDeviceRef& device) {
    if (device) AudioSystem::shared().setDefaultOutput(device->deviceID());
}

void NvAudioDevice::switchInputDevice(const NvAudioDeviceRef& device) {
    if (device) AudioSystem::shared().setDefaultInput(device->deviceID());
}

NvAudioDeviceRef NvAudioDevice::aggregateInputDevice(const std::string& name, const NvAudioDeviceList& sublist,
                                                     bool driftCompensate) {
    return aggregateDevice(name, true, sublist, driftCompensate);
}

NvAudioDeviceRef NvAudioDevice::aggregateOutputDevice(const std::string& name, const NvAudioDeviceList& sublist,
                                                      bool driftCompensate) {
    return aggregateDevice(name, false, sublist, driftCompensate);
}

std::string NvAudioDevice::makeAggregateUID() {
    // Drawing a number changes the generator, which all callers share, so the lock has to cover
    // the draw. Numbers can repeat, which is why aggregateDevice checks each UID against the
    // existing outputs.
    static std::mutex m;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lk(m);
    // The range of the C library's random(): 0 .. 2^31 - 1.
    std::uniform_int_distribution<long> pick(0, 0x7FFFFFFFL);
    return "com.nuvoro.aggregatedevice." + std::to_string(pick(generator));
}

NvAudioDeviceRef NvAudioDevice::aggregateDevice(const std::string& name, bool inputAggregate,
                                                const NvAudioDeviceList& sublist, bool driftCompensate) {
    auto& audio = AudioSystem::shared();
    if (!audio.isAvailable()) {
        NVLOG_LE("CreateAggregateDeviceAux : AudioObjectGetPropertyDataSize kAudioHardwarePropertyPlugInForBundleID error");
        return nullptr;
    }
    if (inputAggregate) {
        // The server combines outputs only.
        NVLOG_LE("CreateAggregateDeviceAux : AudioHardwareGetProperty kAudioPlugInCreateAggregateDevice error");
        return nullptr;
    }
    std::vector<std::string> uids;
    // Null entries and devices that no longer have a UID are left out, so the aggregate may get
    // fewer members than the list has entries.
    for (const auto& sub : sublist) {
        if (!sub) continue;
        if (auto uid = sub->deviceUID()) uids.push_back(*uid);
    }
    std::string uid = makeAggregateUID();
    // At most eight redraws keep this loop finite. If the first UID and the next seven are all
    // taken, the eighth redraw goes to createAggregate without a check of its own.
    for (int i = 0; i < 8 && audio.deviceByUid(nvaudio::Direction::Output, uid); ++i) uid = makeAggregateUID();
    int status = 0;
    const auto made = audio.createAggregate(name, uid, uids, &status);
    if (!made) {
        NVLOG_LE("CreateAggregateDeviceAux : AudioHardwareGetProperty outAggregateDevice error");
        NVLOG_LI("create aggregate %s failed, st = %d", uid.c_str(), status);
        return nullptr;
    }
    NVLOG_LI("CreateAggregateDevice take effect Before");
    NVLOG_LI("CreateAggregateDevice take effect End");
    // Positions count the list as given, skipped entries included: three entries give 0, 1 and 2,
    // and the last one is named as master clock. A single device has nothing to be aligned with.
    if (driftCompensate && sublist.size() > 1) {
        std::vector<std::int64_t> positions;
        for (std::size_t i = 0; i < sublist.size(); ++i) positions.push_back(static_cast<std::int64_t>(i));
        NvAudioDevice::driftCompensate(made->id, positions);
        if (sublist.back()) setupMasterClock(made->id, sublist.back()->deviceID());
    }
    // Wraps the id and UID reported back by the creation, not the ones asked for.
    return wrapListed(made->id, made->uid);
}

// An absent list, an empty one and one holding only null or vanished devices all reach
// changeAggregate as an empty set of UIDs. The logged count is the length of the list as given, so
// it can exceed the number of members passed on.
std::int32_t NvAudioDevice::changeAggregateSubList(const NvAudioDeviceRef& aggregate,
                                                   const std::optional<NvAudioDeviceList>& sublist,
                                                   bool driftCompensate) {
    std::vector<std::string> uids;
    if (sublist) {
        for (const auto& sub : *sublist) {
            if (!sub) continue;
            if (auto uid = sub->deviceUID()) uids.push_back(*uid);
        }
    }
    const std::int32_t status =
        aggregate ? AudioSystem::shared().changeAggregate(aggregate->deviceID(), uids) : -PA_ERR_INVALID;
    const long count = sublist ? static_cast<long>(sublist->size()) : 0;
    NVLOG_LI("changeAggregateSubList, list = %ld, st = %d", count, status);
    if (aggregate && driftCompensate && count > 1) {
        std::vector<std::int64_t> positions;
        for (long i = 0; i < count; ++i) positions.push_back(i);
        NvAudioDevice::driftCompensate(aggregate->deviceID(), positions);
        // The list can be dereferenced here because a count above 1 implies that it is present and
        // not empty.
        if (sublist->back()) setupMasterClock(aggregate->deviceID(), sublist->back()->deviceID());
    }
    return status;
}

std::int32_t NvAudioDevice::destoryAggregateDevice(const NvAudioDeviceRef& aggregate) {
    if (!aggregate) return -1;
    const std::int32_t status = AudioSystem::shared().destroyAggregate(aggregate->deviceID());
    NVLOG_LI("destoryAggregateDevice, st = %d", status);
    return status;
}

std::int32_t NvAudioDevice::driftCompensate(std::uint32_t aggregateID, const std::vector<std::int64_t>& subList) {
    return driftCompensate(aggregateID, subList, 0);
}

std::int32_t NvAudioDevice::driftCompensate(std::uint32_t, const std::vector<std::int64_t>&, std::int64_t) { return 0; }

std::int32_t NvAudioDevice::setupMasterClock(std::uint32_t, std::uint32_t) { return 0; }

std::vector<std::string> NvAudioDevice::subDevices(const NvAudioDeviceRef& aggregate) {
    // A null wrapper and a device that is no aggregate give the same empty result.
    if (!aggregate) return {};
    return AudioSystem::shared().aggregateSinks(aggregate->deviceID()).value_or(std::vector<std::string>{});
}

// The text goes in as an argument, not as the format, so percent signs in it are printed as they
// are.
void NvAudioDevice::printLog(const std::string& text) { NVLOG_LI("%s", text.c_str()); }

// ---- instance operations ----

std::optional<std::string> NvAudioDevice::deviceUID() const {
    auto d = lookup(mDeviceID);
    if (!d) return std::nullopt;
    // When the device is gone the method returns before this line, so the earlier UID survives for
    // the destructor. The write happens in a const method without a lock: threads sharing a
    // wrapper must not call it at the same time.
    mKnownUID = d->uid;
    return d->uid;
}

std::optional<std::string> NvAudioDevice::deviceName() const {
    auto d = lookup(mDeviceID);
    return d ? std::optional<std::string>(d->name) : std::nullopt;
}

std::string NvAudioDevice::description() const {
    // Appended piece by piece: GCC 12 at -O3 (a Release build) reports a false overlap for "<" + std::string.
    std::string text = "<";
    text += deviceName().value_or("(null)");
    text += " (";
    text += std::to_string(mDeviceID);
    text += ")>";
    return text;
}

int NvAudioDevice::_compare(const NvAudioDevice& other) const {
    // Costs four separate lookups, and reading the UIDs also refreshes the stored UID of both
    // wrappers.
    return compareDevices(deviceName(), deviceUID(), other.deviceName(), other.deviceUID());
}

std::optional<std::string> NvAudioDevice::dataSourceForDirection(std::int32_t direction) const {
    auto d = lookup(mDeviceID);
    if (!d || !matches(*d, isOutputDirection(direction))) return std::nullopt;
    const auto position = portPosition(*d, d->activePort);
    if (!position) return std::nullopt;
    // This looks the device up a second time. If its ports changed in between, the position is
    // applied to the newer list, where the range check in DataSourceNameForID turns a position
    // past the end into nullopt.
    return DataSourceNameForID(mDeviceID, direction, 0, static_cast<std::uint32_t>(*position));
}

std::vector<std::string> NvAudioDevice::dataSourcesForDirection(std::int32_t direction) const {
    std::vector<std::string> out;
    auto d = lookup(mDeviceID);
    if (!d || !matches(*d, isOutputDirection(direction))) return out;
    for (const auto& p : d->ports) out.push_back(p.description);
    return out;
}

bool NvAudioDevice::canSetDataSourceForDirection(std::int32_t direction) const {
    auto d = lookup(mDeviceID);
    // One port is enough for true, even though there is then nothing else to choose.
    return d && matches(*d, isOutputDirection(direction)) && !d->ports.empty();
}

// Translates the description a user picked into the port name the server expects. An unknown
// description or the wrong direction changes nothing, and the caller is not told. The loop does
// not stop at the first match: ports that share a description are each requested, in list order.
void NvAudioDevice::setDataSource(const std::optional<std::string>& source, std::int32_t direction) {
    if (!source) return;
    auto d = lookup(mDeviceID);
    if (!d || !matches(*d, isOutputDirection(direction))) return;
    for (const auto& p : d->ports) {
        if (p.description == *source) AudioSystem::shared().setActivePort(mDeviceID, p.name);
    }
}

std::optional<std::string> NvAudioDevice::clockSourceForChannel(std::uint32_t, std::int32_t) const {
    return std::nullopt;
}

std::optional<std::vector<std::string>> NvAudioDevice::clockSourcesForChannel(std::uint32_t, std::int32_t) const {
    return std::nullopt;
}

void NvAudioDevice::setClockSource(const std::optional<std::string>&, std::uint32_t, std::int32_t) {}

std::uint32_t NvAudioDevice::deviceBufferSizeInFrames() const { return 0; }

void NvAudioDevice::setDeviceBufferSizeInFrames(std::uint32_t) {}

std::uint32_t NvAudioDevice::deviceMaxVariableBufferSizeInFrames() const { return deviceBufferSizeInFrames(); }

std::uint32_t NvAudioDevice::deviceMinBufferSizeInFrames() const { return 0; }

std::uint32_t NvAudioDevice::deviceMaxBufferSizeInFrames() const { return 0; }

std::uint32_t NvAudioDevice::deviceLatencyFramesForDirection(std::int32_t direction) const {
    auto d = lookup(mDeviceID);
    if (!d || !matches(*d, isOutputDirection(direction))) return 0;
    // Microseconds times frames per second, divided by a million: 20000 µs at 48000 Hz is 960
    // frames. Dividing first would lose latencies below one second if the operands are integers.
    return static_cast<std::uint32_t>(d->latencyUsec * d->sampleRate / 1000000u);
}

std::uint32_t NvAudioDevice::deviceSafetyOffsetFramesForDirection(std::int32_t) const { return 0; }

std::vector<std::uint32_t> NvAudioDevice::channelsByStreamForDirection(std::int32_t direction) const {
    auto d = lookup(mDeviceID);
    if (!d || !matches(*d, direction != 0)) return {};
    return {d->channels};
}

std::uint32_t NvAudioDevice::channelsForDirection(std::int32_t direction) const {
    // Here 1 is output and every other value input, unlike channelsByStreamForDirection.
    const std::int32_t byStream = isOutputDirection(direction) ? kOutput : 0;
    std::uint32_t sum = 0;
    for (std::uint32_t c : channelsByStreamForDirection(byStream)) sum += c;
    return sum;
}

// The direction is not checked, so the name comes back whichever way the device works. The id is
// only meaningful against the current port list: with two ports, 0 and 1 are valid and 2 gives
// nullopt.
std::optional<std::string> DataSourceNameForID(std::uint32_t deviceID, std::int32_t, std::uint32_t,
                                               std::uint32_t sourceID) {
    auto d = lookup(deviceID);
    if (!d || sourceID >= d->ports.size()) return std::nullopt;
    return d->ports[sourceID].description;
}

std::optional<std::string> ClockSourceNameForID(std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t) {
    return std::nullopt;
}
