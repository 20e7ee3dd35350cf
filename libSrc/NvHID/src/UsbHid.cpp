/*
 * Keeps a published list of matched HID devices, relays the transport's events to one delegate and
 * writes output reports. Creation stores the transport, then opens it with a listener that leads
 * back to this object; arrivals and removals first replace the list and then notify the delegate.
 * Senders look a device up in that list and pass it to sendData, whose synchronous path reports to
 * the delegate and maintains the run of time-outs. The list, transport and delegate sit in
 * separate locked holders, so each is read as a copy and used without a lock held.
 */
#include "NvHID/UsbHid.h"

#include <cstdio>
#include <map>

#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/NvLog.h"

// Relays the transport's events (main thread) to the object while it lives.
class UsbHid::Listener final : public nvhid::HidTransportListener {
public:
    // The owner holds this listener through mListener, so a strong pointer back would form a cycle
    // and the destructor, which closes the transport, would not run.
    explicit Listener(std::weak_ptr<UsbHid> owner) : mOwner(std::move(owner)) {}
    void onDeviceMatched(const std::shared_ptr<nvhid::HidDevice>& device) override {
        if (auto o = mOwner.lock()) o->handleDeviceMatching(device);
    }
    void onDeviceRemoved(const std::shared_ptr<nvhid::HidDevice>& device) override {
        if (auto o = mOwner.lock()) o->handleDeviceRemoval(device);
    }
    void onInputReport(const std::shared_ptr<nvhid::HidDevice>&, std::uint32_t reportId, const std::uint8_t* data,
                       std::size_t length) override {
        if (auto o = mOwner.lock()) o->inputCallback(reportId, data, length);
    }

private:
    std::weak_ptr<UsbHid> mOwner;
};

namespace {

// Yields 0 for a non-object, a missing key or a non-numeric value. A floating-point number is cut
// towards zero, so 165.0 gives 165.
std::int64_t idOf(const nlohmann::json& dict, const char* key) {
    if (!dict.is_object()) return 0;
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_number()) return 0;
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

}  // namespace

std::shared_ptr<UsbHid> UsbHid::initWithDeviceIDs(const nlohmann::json& deviceIDs, std::int64_t reportID,
                                                  std::shared_ptr<nvhid::HidTransport> transport) {
    // The object must belong to a shared_ptr before configWithDeivceIds runs, since
    // weak_from_this() would otherwise be empty and the listener would drop every event. Plain new
    // is used because make_shared cannot reach the private constructor.
    std::shared_ptr<UsbHid> self(new UsbHid());
    self->mReportID = reportID;
    self->managerRef.set(transport ? std::move(transport) : nvhid::makeUdevHidTransport());
    self->configWithDeivceIds(deviceIDs);
    return self;
}

UsbHid::~UsbHid() {
    // By now the listener's weak pointer has expired, so an event that arrives during the close is
    // dropped instead of reaching a half-destroyed object.
    if (const auto transport = managerRef.get()) transport->close();
}

void UsbHid::configWithDeivceIds(const nlohmann::json& deviceIDs) {
    std::vector<nvhid::HidIdentity> matching;
    if (deviceIDs.is_array()) {
        // Every array entry yields an identity, a malformed one with zeros for its ids; anything
        // but an array leaves the list empty.
        for (const auto& d : deviceIDs) matching.push_back({idOf(d, "productID"), idOf(d, "vendorID")});
    }
    mListener = std::make_shared<Listener>(weak_from_this());
    const auto transport = managerRef.get();
    const auto before = transport->devices();
    const std::int32_t rc = transport->open(matching, mListener);
    // A failed open is only logged: the caller still receives an object.
    if (rc != nvhid::result::kSuccess) {
        NVLOG_LW("%s", "打开HID设备失败!");
    } else {
        NVLOG_LI("%s", "打开HID设备成功!");
    }
    if (before.empty()) NVLOG_LI("初始化 - 连接设备  设备列表  -- %lu", static_cast<unsigned long>(before.size()));
}

void UsbHid::connectHID() {
    updateConnectHidDeviceArray();
    NVLOG_LI("连接设备  设备列表  -- %lu", static_cast<unsigned long>(hidDeviceArray().size()));
}

void UsbHid::updateConnectHidDeviceArray() {
    auto transport = getManageRef();
    // A new list is built and swapped in whole, so a reader holding the previous one can finish
    // iterating over it. Without a transport an empty list is published.
    auto list = std::make_shared<const std::vector<HidDeviceRef>>(transport ? transport->devices()
                                                                            : std::vector<HidDeviceRef>{});
    mHidDeviceArray.set(std::move(list));
}

void UsbHid::closeHID() { NVLOG_LI("%s", "close hid"); }

std::int64_t UsbHid::USBDeviceCount(const std::shared_ptr<nvhid::HidTransport>& transport) {
    return transport ? static_cast<std::int64_t>(transport->devices().size()) : 0;
}

void UsbHid::handleDeviceMatching(const HidDeviceRef& device) {
    // The list holds the device before anybody hears of it, so a send made at once finds it.
    updateConnectHidDeviceArray();
    if (auto d = delegate()) d->onUsbHidAttachWith(device->productId(), device->vendorId());
    NVLOG_LI("%p \n设备插入,现在usb设备数量:%ld", static_cast<const void*>(device.get()),
             static_cast<long>(USBDeviceCount(getManageRef())));
}

void UsbHid::handleDeviceRemoval(const HidDeviceRef& device) {
    // A removal ends the run of time-outs: after nine of them, the next one counts as the first
    // again.
    mSendMsgFailedCount = 0;
    updateConnectHidDeviceArray();
    // The device has normally left the list already, but the reference passed in keeps it alive
    // for reading its ids.
    if (auto d = delegate()) d->onUsbHidDetachWith(device->productId(), device->vendorId());
    NVLOG_LI("%p \n设备拔出,现在usb设备数量:%ld", static_cast<const void*>(device.get()),
             static_cast<long>(USBDeviceCount(getManageRef())));
}

void UsbHid::inputCallback(std::uint32_t reportID, const std::uint8_t* data, std::size_t length) {
    NVLOG_LI("%s", "inputCallback");
    if (auto d = delegate()) d->onUsbHidDidRecvData(data, static_cast<std::int64_t>(length), reportID);
}

bool UsbHid::sendData(const Bytes& data, const HidDeviceRef& device, const std::string& description,
                      bool printOriginData, bool isAsync) {
    if (!device) {
        NVLOG_LI("%s", "没有找到设备 - ");
        if (auto d = delegate()) d->onUsbHidErrorInfo("没有找到设备");
        return false;
    }
    // Keeps the low eight bits of the report id, so 0x101 would be sent as 0x01. Reading it here
    // also fixes the id for a queued write, whatever setReportID does later.
    const auto rid = static_cast<std::uint8_t>(mReportID.load());
    if (isAsync) {
        std::weak_ptr<UsbHid> weak = weak_from_this();
        // The device reference and the bytes are captured by value, so both outlive the caller
        // until the write has run. Its result goes to the log alone: neither the delegate nor the
        // time-out counter is touched.
        LmGCDQueue::dispatchGlobal([weak, device, data, rid, description] {
            const std::int32_t rc = device->writeReport(rid, data.data(), data.size());
            if (rc != nvhid::result::kSuccess) {
                NVLOG_LI("async send failed! %s, %s", stringFromError(static_cast<std::uint32_t>(rc)).c_str(),
                         description.c_str());
            }
        });
        return true;
    }
    const std::int32_t rc = device->writeReport(rid, data.data(), data.size());
    if (rc == nvhid::result::kSuccess) {
        // One successful synchronous write ends the run of time-outs.
        mSendMsgFailedCount = 0;
        const std::string hex = printOriginData ? HexUtils::HexString(data) : std::string();
        NVLOG_LI("send >>> %s, %s", description.c_str(), hex.c_str());
        if (auto d = delegate()) d->onUsbHidDidSendData(static_cast<std::int64_t>(data.size()), description);
        return true;
    }
    NVLOG_LI("发送数据失败! %s, %s, %ld", stringFromError(static_cast<std::uint32_t>(rc)).c_str(), description.c_str(),
             static_cast<long>(mSendMsgFailedCount.load()));
    auto d = delegate();
    if (d) d->onUsbHidErrorInfo("发送数据失败!");
    if (rc == kIOReturnTimeout) {
        // fetch_add returns the old value, so the exception fires when it was 9, on the tenth
        // time-out, and not on the eleventh, when the sum is 11. Other errors neither add to the
        // run nor end it: five time-outs, an I/O error and five more time-outs still raise it.
        // With no delegate at the tenth, the exception is not raised later in the same run.
        if (mSendMsgFailedCount.fetch_add(1) + 1 == 10 && d) d->onUsbHidException(rc);
    }
    return false;
}

HidDeviceRef UsbHid::getDeviceRefWith(std::int64_t pid, std::int64_t vid) const {
    // Walks a copy of the list, so a refresh on another thread cannot invalidate the loop. The
    // result is a strong reference, which stays valid after the device leaves the list.
    for (const auto& dev : hidDeviceArray()) {
        if (static_cast<std::int64_t>(dev->productId()) == pid && static_cast<std::int64_t>(dev->vendorId()) == vid) {
            return dev;
        }
    }
    return nullptr;
}

std::string UsbHid::stringFromError(std::uint32_t code) {
    static const std::map<std::uint32_t, const char*> kTexts = {
        {0x00000000u, "success"},
        {0xE00002BCu, "general error"},
        {0xE00002BDu, "memory allocation error"},
        {0xE00002BEu, "resource shortage"},
        {0xE00002BFu, "Mach IPC failure"},
        {0xE00002C0u, "no such device"},
        {0xE00002C1u, "privilege violation"},
        {0xE00002C2u, "invalid argument"},
        {0xE00002C3u, "device is read locked"},
        {0xE00002C4u, "device is write locked"},
        {0xE00002C5u, "device is exclusive access"},
        {0xE00002C6u, "bad IPC message ID"},
        {0xE00002C7u, "unsupported function"},
        {0xE00002C8u, "virtual memory error"},
        {0xE00002C9u, "internal driver error"},
        {0xE00002CAu, "I/O error"},
        {0xE00002CCu, "cannot acquire lock"},
        {0xE00002CDu, "device is not open"},
        {0xE00002CEu, "device is not readable"},
        {0xE00002CFu, "device is not writeable"},
        {0xE00002D0u, "alignment error"},
        {0xE00002D1u, "media error"},
        {0xE00002D2u, "device is still open"},
        {0xE00002D3u, "rld failure"},
        {0xE00002D4u, "DMA failure"},
        {0xE00002D5u, "device is busy"},
        {0xE00002D6u, "I/O timeout"},
        {0xE00002D7u, "device is offline"},
        {0xE00002D8u, "device is not ready"},
        {0xE00002D9u, "device/channel is not attached"},
        {0xE00002DAu, "no DMA channels available"},
        {0xE00002DBu, "no space for data"},
        {0xE00002DDu, "device port already exists"},
        {0xE00002DEu, "cannot wire physical memory"},
        {0xE00002DFu, "no interrupt attached"},
        {0xE00002E0u, "no DMA frames enqueued"},
        {0xE00002E1u, "message is too large"},
        {0xE00002E2u, "operation is not permitted"},
        {0xE00002E3u, "device is without power"},
        {0xE00002E4u, "media is not present"},
        {0xE00002E5u, "media is not formatted"},
        {0xE00002E6u, "unsupported mode"},
        {0xE00002E7u, "data underrun"},
        {0xE00002E8u, "data overrun"},
        {0xE00002E9u, "device error"},
        {0xE00002EAu, "no completion routine"},
        {0xE00002EBu, "operation was aborted"},
        {0xE00002ECu, "bus bandwidth would be exceeded"},
        {0xE00002EDu, "device is not responding"},
        {0xE00002EEu, "isochronous I/O request for distant past"},
        {0xE00002EFu, "isochronous I/O request for distant future"},
        {0xE00002F0u, "data was not found"},
        {0xE0000001u, "unanticipated driver error"},
    };
    auto it = kTexts.find(code);
    if (it != kTexts.end()) return it->second;
    // An unlisted code is printed as a signed number: 0xE00002CB gives "errId = -536870197".
    return "errId = " + std::to_string(static_cast<std::int32_t>(code));
}

std::shared_ptr<nvhid::HidTransport> UsbHid::getManageRef() const { return managerRef.get(); }

void UsbHid::setManageRef(std::shared_ptr<nvhid::HidTransport> transport) { managerRef.set(std::move(transport)); }

// Null once the delegate is gone, hence the test at each use; otherwise the returned pointer keeps
// it alive through the callback. Holding it weakly also avoids a cycle with NvHIDManager, which
// owns this object and is its delegate.
std::shared_ptr<UsbHidDelegate> UsbHid::delegate() const { return mDelegate.get().lock(); }

void UsbHid::setDelegate(const std::shared_ptr<UsbHidDelegate>& delegate) { mDelegate.set(delegate); }

// The stored pointer can be dereferenced unchecked: it starts as an empty list and each refresh
// stores a new one.
std::vector<HidDeviceRef> UsbHid::hidDeviceArray() const { return *mHidDeviceArray.get(); }

std::string UsbHid::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<UsbHid: %p>", static_cast<const void*>(this));
    return buf;
}
