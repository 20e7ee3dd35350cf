/*
 * Simulates a HID transport in memory: devices are plugged and unplugged by call, and the listener
 * given to open() hears of those whose vendor and product ids match. State sits behind mMutex,
 * while notifications go through post() to the main queue and so arrive after the call that caused
 * them. Each open() and close() starts a new generation, which cuts off notifications still queued
 * from the one before.
 */
#include "NvSimHidDevice/SimHidTransport.h"

#include <algorithm>

#include "NvCommonLib/MainQueue.h"

namespace nvsim {

template <class F>
void SimHidTransport::post(F f) {
    // The stamp ties the task to the current session. If open() made it 5, a close() and reopen
    // make it 7, so a task stamped 5 is dropped although mOpen is true again.
    std::uint64_t gen;
    {
        std::lock_guard lk(mMutex);
        gen = mGeneration;
    }
    std::weak_ptr<SimHidTransport> weak = weak_from_this();
    MainQueue::post([weak, gen, f = std::move(f)] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<nvhid::HidTransportListener> l;
        {
            std::lock_guard lk(self->mMutex);
            if (!self->mOpen || gen != self->mGeneration) return;
            l = self->mListener.lock();
        }
        // Runs with mMutex released, so the listener can call back into the transport.
        if (l) f(*l);
    });
}

// Reads mIdentities without locking, so callers hold mMutex. An empty identity list matches
// nothing.
bool SimHidTransport::matches(const SimHidDevice& device) const {
    return std::any_of(mIdentities.begin(), mIdentities.end(), [&](const nvhid::HidIdentity& id) {
        return id.productID == device.productId() && id.vendorID == device.vendorId();
    });
}

std::int32_t SimHidTransport::open(const std::vector<nvhid::HidIdentity>& identities,
                                   const std::shared_ptr<nvhid::HidTransportListener>& listener) {
    std::vector<std::shared_ptr<SimHidDevice>> present;
    std::int32_t rc;
    {
        std::lock_guard lk(mMutex);
        ++mGeneration;
        mIdentities = identities;
        mListener = listener;
        mOpen = true;
        // The preset code is only returned: whatever its value, the transport is open and matching
        // devices are announced.
        rc = mOpenResult;
        for (auto& d : mPlugged) {
            if (matches(*d)) present.push_back(d);
        }
    }
    for (auto& d : present) post([d](nvhid::HidTransportListener& l) { l.onDeviceMatched(d); });
    return rc;
}

std::vector<std::shared_ptr<nvhid::HidDevice>> SimHidTransport::devices() {
    std::lock_guard lk(mMutex);
    std::vector<std::shared_ptr<nvhid::HidDevice>> out;
    if (!mOpen) return out;
    for (auto& d : mPlugged) {
        if (matches(*d)) out.push_back(d);
    }
    return out;
}

void SimHidTransport::close() {
    std::lock_guard lk(mMutex);
    mOpen = false;
    ++mGeneration;
    mListener.reset();
}

void SimHidTransport::plug(const std::shared_ptr<SimHidDevice>& device) {
    bool announce;
    {
        std::lock_guard lk(mMutex);
        // Compares pointers, so plugging the same object twice has no effect, while two objects
        // with equal ids both count.
        if (std::find(mPlugged.begin(), mPlugged.end(), device) != mPlugged.end()) return;
        mPlugged.push_back(device);
        announce = mOpen && matches(*device);
    }
    device->setTransport(shared_from_this());
    if (announce) post([device](nvhid::HidTransportListener& l) { l.onDeviceMatched(device); });
}

void SimHidTransport::unplug(const std::shared_ptr<SimHidDevice>& device) {
    bool announce;
    {
        std::lock_guard lk(mMutex);
        auto it = std::find(mPlugged.begin(), mPlugged.end(), device);
        if (it == mPlugged.end()) return;
        mPlugged.erase(it);
        announce = mOpen && matches(*device);
    }
    device->setTransport(nullptr);
    if (announce) post([device](nvhid::HidTransportListener& l) { l.onDeviceRemoved(device); });
}

void SimHidTransport::setOpenResult(std::int32_t code) {
    std::lock_guard lk(mMutex);
    mOpenResult = code;
}

bool SimHidTransport::isOpen() const {
    std::lock_guard lk(mMutex);
    return mOpen;
}

std::vector<nvhid::HidIdentity> SimHidTransport::identities() const {
    std::lock_guard lk(mMutex);
    return mIdentities;
}

void SimHidTransport::deliver(const std::shared_ptr<SimHidDevice>& device, const Bytes& bytes) {
    post([device, bytes](nvhid::HidTransportListener& l) {
        // The first byte is passed separately and also stays in the data; an empty report gives 0
        // and size 0.
        l.onInputReport(device, bytes.empty() ? 0u : bytes[0], bytes.data(), bytes.size());
    });
}

}  // namespace nvsim
