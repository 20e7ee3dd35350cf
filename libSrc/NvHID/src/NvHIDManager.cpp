/*
 * Passes frames down to the current UsbHid and its events up to the registered listeners. A send
 * turns the device type into a list of USB identities and goes to the first one present; events
 * arrive because this object is set as the UsbHid's delegate, and they fan out over a snapshot of
 * the listeners. The mutex covers the UsbHid pointer and the transport factory, while calls on the
 * UsbHid use a copied pointer outside the lock. Sends return false until createWithDeviceWith or
 * setHid has supplied a UsbHid.
 */
#include "NvHID/NvHIDManager.h"

#include <utility>

#include "NvCommonLib/NvLog.h"

namespace {

// Product id comes first, as in the initialisers below and in getDeviceRefWith. Both fields have
// the same type, so swapped values would compile and match nothing.
struct Identity {
    std::int64_t pid;
    std::int64_t vid;
};

// The identities tried for a device type, in order; the first device present wins.
std::vector<Identity> identitiesOfType(std::uint64_t type) {
    switch (type) {
        case 1: return {{primaryProductID, primaryVendorID}, {secondProductID, secondVendorID}};
        case 2: return {{WrenProductID, WrenVendorID}, {WrenProProductID, WrenProVendorID}};
        case 3: return {{DongleProductID, DongleVendorID}};
        default: return {};
    }
}

}  // namespace

std::shared_ptr<NvHIDManager> NvHIDManager::sharedInstance() {
    static auto* instance = new std::shared_ptr<NvHIDManager>(std::make_shared<NvHIDManager>());
    return *instance;
}

void NvHIDManager::setTransportFactory(HidTransportFactory factory) {
    std::lock_guard lk(mMutex);
    mTransportFactory = std::move(factory);
}

void NvHIDManager::createWithDeviceWith(const nlohmann::json& deviceIDs, std::int64_t reportID) {
    NVLOG_LI("%s", "create");
    std::shared_ptr<nvhid::HidTransport> transport;
    {
        std::lock_guard lk(mMutex);
        if (mHid) return;
        if (mTransportFactory) transport = mTransportFactory();
    }
    auto hid = UsbHid::initWithDeviceIDs(deviceIDs, reportID, std::move(transport));
    // Needs the manager to be owned by a shared_ptr; on a plain local object shared_from_this()
    // throws.
    hid->setDelegate(shared_from_this());
    std::lock_guard lk(mMutex);
    // Checked again because the lock was released while the UsbHid was built. If another caller
    // stored one meanwhile, that one stays and this one is destroyed on return.
    if (!mHid) mHid = std::move(hid);
}

void NvHIDManager::connect() {
    auto h = hid();
    NVLOG_LI("connect, _hid = %s", h ? h->description().c_str() : "(null)");
    if (h) h->connectHID();
}

void NvHIDManager::disconnect() {
    auto h = hid();
    NVLOG_LI("disconnect, _hid = %s", h ? h->description().c_str() : "(null)");
    if (h) h->closeHID();
}

void NvHIDManager::destory() {
    std::shared_ptr<UsbHid> h;
    {
        std::lock_guard lk(mMutex);
        // Moved out under the lock so that logging, detaching and a possible destruction run
        // without it. Clearing the delegate also silences a UsbHid that another holder keeps
        // alive.
        h = std::move(mHid);
        mHid.reset();
    }
    NVLOG_LI("destory, _hid = %s", h ? h->description().c_str() : "(null)");
    if (h) h->setDelegate(nullptr);
}

bool NvHIDManager::sendData(const Bytes& data, std::uint64_t type, const std::string& description) {
    // Logs the bytes and writes synchronously, unlike the short overload of UsbHid, which writes
    // in the background.
    return sendData(data, type, description, true, false);
}

bool NvHIDManager::sendData(const Bytes& data, std::uint64_t type, const std::string& description,
                            bool printOriginData, bool isAsync) {
    auto h = hid();
    if (!h) return false;
    for (const auto& id : identitiesOfType(type)) {
        // Presence alone decides: with both type 2 devices attached the frame goes to product
        // 0x364D, and a failed write is not tried on the next identity.
        if (auto dev = h->getDeviceRefWith(id.pid, id.vid)) {
            return h->sendData(data, dev, description, printOriginData, isAsync);
        }
    }
    return false;
}

void NvHIDManager::registerDelegate(const std::shared_ptr<UsbHidDelegate>& listener) {
    mUsbHidDelegateList.add(listener);
}

void NvHIDManager::unregisterDelegate(const std::shared_ptr<UsbHidDelegate>& listener) {
    mUsbHidDelegateList.remove(listener);
}

std::vector<std::shared_ptr<UsbHidDelegate>> NvHIDManager::getDelegateList() const {
    return mUsbHidDelegateList.snapshot();
}

std::shared_ptr<UsbHid> NvHIDManager::hid() const {
    std::lock_guard lk(mMutex);
    return mHid;
}

void NvHIDManager::setHid(std::shared_ptr<UsbHid> hid) {
    std::lock_guard lk(mMutex);
    mHid = std::move(hid);
}

void NvHIDManager::onUsbHidAttachWith(std::int32_t pid, std::int32_t vid) {
    // Set before the fan-out, so a listener that asks isConnected() during the callback sees true.
    mIsConnected = true;
    fanOut([&](UsbHidDelegate& l) { l.onUsbHidAttachWith(pid, vid); });
}

void NvHIDManager::onUsbHidDetachWith(std::int32_t pid, std::int32_t vid) {
    mIsConnected = false;
    disconnect();
    // Republishes the device list before listeners hear of the removal, so a send made from their
    // callback searches the refreshed list.
    connect();
    fanOut([&](UsbHidDelegate& l) { l.onUsbHidDetachWith(pid, vid); });
}

void NvHIDManager::onUsbHidDidRecvData(const std::uint8_t* data, std::int64_t length, std::uint32_t reportID) {
    NVLOG_LI("onUsbHidDidRecvData----%ld", static_cast<long>(length));
    fanOut([&](UsbHidDelegate& l) { l.onUsbHidDidRecvData(data, length, reportID); });
}

void NvHIDManager::onUsbHidDidSendData(std::int64_t length, const std::string& description) {
    fanOut([&](UsbHidDelegate& l) { l.onUsbHidDidSendData(length, description); });
}

void NvHIDManager::onUsbHidErrorInfo(const std::string& error) {
    fanOut([&](UsbHidDelegate& l) { l.onUsbHidErrorInfo(error); });
}

void NvHIDManager::onUsbHidException(std::int32_t code) {
    fanOut([&](UsbHidDelegate& l) { l.onUsbHidException(code); });
}
