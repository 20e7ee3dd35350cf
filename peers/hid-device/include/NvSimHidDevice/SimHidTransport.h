#pragma once
// A transport whose devices are simulated: plugging and unplugging is in the test's hands, and
// events reach the listener on the main thread like those of the real transport.
#include <memory>
#include <mutex>
#include <vector>

#include "NvPlatformHid/HidTransport.h"
#include "NvSimHidDevice/SimHidDevice.h"

namespace nvsim {

class SimHidTransport : public nvhid::HidTransport, public std::enable_shared_from_this<SimHidTransport> {
public:
    std::int32_t open(const std::vector<nvhid::HidIdentity>& identities,
                      const std::shared_ptr<nvhid::HidTransportListener>& listener) override;
    std::vector<std::shared_ptr<nvhid::HidDevice>> devices() override;
    void close() override;

    // The device arrives / leaves (any thread); the event follows on the main thread.
    void plug(const std::shared_ptr<SimHidDevice>& device);
    void unplug(const std::shared_ptr<SimHidDevice>& device);
    // open() answers this code (and still watches).
    void setOpenResult(std::int32_t code);
    bool isOpen() const;
    std::vector<nvhid::HidIdentity> identities() const;

private:
    friend class SimHidDevice;
    void deliver(const std::shared_ptr<SimHidDevice>& device, const Bytes& bytes);
    bool matches(const SimHidDevice& device) const;
    template <class F>
    void post(F f);

    mutable std::mutex mMutex;
    std::vector<nvhid::HidIdentity> mIdentities;
    std::weak_ptr<nvhid::HidTransportListener> mListener;
    std::vector<std::shared_ptr<SimHidDevice>> mPlugged;
    std::int32_t mOpenResult = nvhid::result::kSuccess;
    std::uint64_t mGeneration = 0;
    bool mOpen = false;
};

}  // namespace nvsim
