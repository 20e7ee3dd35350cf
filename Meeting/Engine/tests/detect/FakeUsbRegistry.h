/*
 * Keeps two lists under one mutex: the devices present now, and a log of plugged devices that only
 * grows. A monitor is a cursor into that log, so several monitors can each hear of the same plug.
 * plug() feeds both lists and wakes the waiters, while setDevices() replaces only the first, so
 * monitors hear nothing of it.
 */
#pragma once
// A scripted USB registry: no USB device can be plugged into the machines the tests run on.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "Engine/CPPWrapper.h"

class FakeUsbRegistry final : public UsbRegistry, public std::enable_shared_from_this<FakeUsbRegistry> {
public:
    std::vector<UsbDeviceRecord> devices() override {
        std::lock_guard lk(mLock);
        return mDevices;
    }
    // The registry must already be owned by a shared_ptr, or shared_from_this() throws; the
    // monitor then keeps it alive.
    std::unique_ptr<UsbMonitor> monitor() override { return std::make_unique<Monitor>(shared_from_this()); }

    void setDevices(std::vector<UsbDeviceRecord> devices) {
        std::lock_guard lk(mLock);
        mDevices = std::move(devices);
    }
    // Plugs a device in: it joins the registry and every monitor hears of it.
    void plug(const UsbDeviceRecord& record) {
        {
            std::lock_guard lk(mLock);
            mDevices.push_back(record);
            mAdded.push_back(record);
        }
        mCv.notify_all();
    }

private:
    class Monitor final : public UsbMonitor {
    public:
        explicit Monitor(std::shared_ptr<FakeUsbRegistry> registry) : mRegistry(std::move(registry)) {
            std::lock_guard lk(mRegistry->mLock);
            // Starts at the log's end: with two earlier plugs, the first one reported is index 2.
            mSeen = mRegistry->mAdded.size();
        }
        std::optional<UsbDeviceRecord> nextAdded(std::chrono::milliseconds timeout) override {
            std::unique_lock lk(mRegistry->mLock);
            // The predicate is tested before sleeping, so a plug made between two calls is
            // returned at once; a timeout leaves the cursor where it was.
            if (!mRegistry->mCv.wait_for(lk, timeout, [&] { return mRegistry->mAdded.size() > mSeen; })) return std::nullopt;
            return mRegistry->mAdded[mSeen++];
        }

    private:
        std::shared_ptr<FakeUsbRegistry> mRegistry;
        std::size_t mSeen = 0;
    };

    std::mutex mLock;
    std::condition_variable mCv;
    std::vector<UsbDeviceRecord> mDevices;
    std::deque<UsbDeviceRecord> mAdded;
};

inline UsbDeviceRecord usbRecord(std::uint32_t vid, std::uint32_t pid, std::uint32_t location,
                                 std::optional<std::string> product) {
    UsbDeviceRecord r;
    // The shift binds before the mask: location 0x14200000 gives 0x142, then 2, so the name is
    // "1-2".
    r.name = "1-" + std::to_string(location >> 20 & 0xF);
    r.vendorId = vid;
    r.productId = pid;
    r.locationId = location;
    r.productName = std::move(product);
    return r;
}
