/*
 * Looks up attached USB devices by their ids or location, and waits for one to appear. Questions
 * go through a replaceable registry, by default one built on libudev, which turns each device into
 * a record of ids, texts, location and parent. The lookups take a fresh list from the registry
 * each time, under one shared lock, so nothing is cached between calls. Waiting comes in two
 * forms: waitForLocationId polls the list, while waitForUSBDevice combines a scan with a udev
 * monitor on a helper thread and can be ended early by a notification.
 */
#include "Engine/CPPWrapper.h"

#include <libudev.h>
#include <poll.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "NvCommonLib/NvLog.h"
#include "NvCommonLib/NvNotificationCenter.h"

namespace {

// Texts of a lookup are kept below this many bytes, cut at a character boundary.
constexpr std::size_t kTextStorage = 128;

// The result has at most 127 bytes. The loop looks at the first byte to be dropped: if it
// continues a UTF-8 character, the cut moves back to that character's first byte. With a
// three-byte character at bytes 126 to 128, the cut moves from 127 to 126 and the whole character
// goes.
std::string fitted(std::string text) {
    if (text.size() < kTextStorage) return text;
    std::size_t end = kTextStorage - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    text.resize(end);
    return text;
}

// Reads the attribute as base 16, with or without a prefix: "046d" gives 1133. A missing or empty
// attribute, or one that does not start with a number, gives no value, which keeps it apart from a
// real 0.
std::optional<std::uint32_t> hexAttribute(udev_device* dev, const char* name) {
    const char* v = udev_device_get_sysattr_value(dev, name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 16);
    if (end == v) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::optional<std::string> textAttribute(udev_device* dev, const char* name) {
    const char* v = udev_device_get_sysattr_value(dev, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Bus number in the top byte, one nibble per port of the path ("4.2") below it.
std::uint32_t locationOf(std::uint32_t bus, const std::string& devpath, std::uint32_t* lastPort) {
    // Bus 1 with path "4.2" gives 0x01000000 | 0x00400000 | 0x00020000 = 0x01420000, and the last
    // port is 2. The shift runs from 20 down to 0, so six levels fit.
    std::uint32_t location = (bus & 0xFF) << 24;
    int shift = 20;
    std::uint32_t port = 0;
    std::size_t i = 0;
    while (i < devpath.size() && shift >= 0) {
        const std::size_t dot = devpath.find('.', i);
        const std::string part = devpath.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        port = static_cast<std::uint32_t>(std::strtoul(part.c_str(), nullptr, 10));
        // Just the low four bits of a port fit its nibble, while lastPort receives the number
        // unmasked.
        location |= (port & 0xF) << shift;
        shift -= 4;
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    if (lastPort) *lastPort = devpath == "0" ? 0 : port;
    return location;
}

std::optional<UsbDeviceRecord> recordOf(udev_device* dev) {
    const char* type = udev_device_get_devtype(dev);
    // The subsystem also holds the interfaces of a device, and these are turned away here.
    if (!type || std::string(type) != "usb_device") return std::nullopt;
    UsbDeviceRecord r;
    if (const char* n = udev_device_get_sysname(dev)) r.name = n;
    r.vendorId = hexAttribute(dev, "idVendor").value_or(0);
    r.productId = hexAttribute(dev, "idProduct").value_or(0);
    r.productName = textAttribute(dev, "product");
    r.serialNumber = textAttribute(dev, "serial");
    r.releaseNumber = hexAttribute(dev, "bcdDevice");
    const char* bus = udev_device_get_sysattr_value(dev, "busnum");
    const char* devpath = udev_device_get_sysattr_value(dev, "devpath");
    if (bus && devpath) {
        r.locationId = locationOf(static_cast<std::uint32_t>(std::strtoul(bus, nullptr, 10)), devpath, &r.portNumber);
    }
    // The parent is borrowed from dev and must not be released here, so it stays a raw pointer. A
    // device without a USB parent, such as a root hub, leaves both parent ids empty.
    if (udev_device* parent = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
        r.parentVendorId = hexAttribute(parent, "idVendor");
        r.parentProductId = hexAttribute(parent, "idProduct");
    }
    return r;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
// Owns a libudev object and drops its reference on every way out, early returns included.
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

class UdevUsbMonitor final : public UsbMonitor {
public:
    UdevUsbMonitor(UdevPtr<udev> u, UdevPtr<udev_monitor> m) : mUdev(std::move(u)), mMonitor(std::move(m)) {}

    // Returns the next "add" event that yields a record, or nothing once the time is up or poll
    // fails. Other actions are read and discarded without extending the deadline, because the time
    // left is worked out anew in each round.
    std::optional<UsbDeviceRecord> nextAdded(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{udev_monitor_get_fd(mMonitor.get()), POLLIN, 0};
            // The clamp matters: a negative time-out would make poll wait without limit. At 0 it
            // still picks up an event that is already queued.
            const int n = poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
            if (n <= 0) return std::nullopt;
            UdevPtr<udev_device> dev(udev_monitor_receive_device(mMonitor.get()));
            if (!dev) continue;
            const char* action = udev_device_get_action(dev.get());
            if (action && std::string(action) == "add") {
                if (auto r = recordOf(dev.get())) return r;
            }
        }
    }

private:
    UdevPtr<udev> mUdev;
    // Declared after mUdev, so it is destroyed before the context it was created from.
    UdevPtr<udev_monitor> mMonitor;
};

std::mutex& lookupLock() {
    static std::mutex m;
    return m;
}

// Separate from lookupLock because registry() is called while that one is held; sharing a single
// non-recursive mutex would deadlock. The order is lookupLock first, then this one.
std::mutex sRegistryLock;
std::shared_ptr<UsbRegistry> sRegistry;

// The first attached device with the ids (low 32 bits), in registry order.
std::optional<UsbDeviceRecord> lookup(std::int64_t vid, std::int64_t pid) {
    NvLog::d("Looking for devices matching vendor ID=" + std::to_string(vid) + " and product ID=" + std::to_string(pid) + ".");
    const auto v = static_cast<std::uint32_t>(vid);
    const auto p = static_cast<std::uint32_t>(pid);
    for (const UsbDeviceRecord& r : CPPWrapper::registry()->devices()) {
        if (r.vendorId != v || r.productId != p) continue;
        // 0 is what getLocationId returns for "not found", so a record with that location cannot
        // serve as a match and the search goes on.
        if (r.locationId == 0) {
            NvLog::w("GetLocationID returned 0x00000000.");
            continue;
        }
        return r;
    }
    return std::nullopt;
}

}  // namespace

// A failure in libudev gives an empty list, which callers cannot tell from having no devices
// attached.
std::vector<UsbDeviceRecord> UdevUsbRegistry::devices() {
    std::vector<UsbDeviceRecord> out;
    UdevPtr<udev> u(udev_new());
    if (!u) return out;
    UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "usb") < 0 ||
        udev_enumerate_add_match_property(en.get(), "DEVTYPE", "usb_device") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0) {
        return out;
    }
    udev_list_entry* e;
    udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en.get())) {
        UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(e)));
        // A device can be unplugged between the scan and this call; it is then left out.
        if (!dev) continue;
        if (auto r = recordOf(dev.get())) out.push_back(std::move(*r));
    }
    return out;
}

// Returns null when the monitor cannot be set up, so callers must check. The filter is installed
// before receiving is enabled, which keeps events of other subsystems out of the queue from the
// start.
std::unique_ptr<UsbMonitor> UdevUsbRegistry::monitor() {
    UdevPtr<udev> u(udev_new());
    if (!u) return nullptr;
    UdevPtr<udev_monitor> m(udev_monitor_new_from_netlink(u.get(), "udev"));
    if (!m || udev_monitor_filter_add_match_subsystem_devtype(m.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m.get()) < 0) {
        return nullptr;
    }
    return std::make_unique<UdevUsbMonitor>(std::move(u), std::move(m));
}

// Passing null drops the current registry, and the next registry() call creates the udev one
// again.
void CPPWrapper::setRegistry(std::shared_ptr<UsbRegistry> registry) {
    std::lock_guard lk(sRegistryLock);
    sRegistry = std::move(registry);
}

// Hands out a shared reference, so a registry replaced by setRegistry lives on while a caller is
// still using it.
std::shared_ptr<UsbRegistry> CPPWrapper::registry() {
    std::lock_guard lk(sRegistryLock);
    if (!sRegistry) sRegistry = std::make_shared<UdevUsbRegistry>();
    return sRegistry;
}

// Takes the product id first, unlike the other lookups. Both parameters have the same type, so the
// compiler does not notice a swap.
std::string CPPWrapper::getUSBDeviceNameWith(std::int64_t pid, std::int64_t vid) {
    std::lock_guard lk(lookupLock());
    const auto r = lookup(vid, pid);
    if (!r || !r->productName) return "";
    return fitted(*r->productName);
}

std::uint32_t CPPWrapper::getLocationId(std::int64_t vid, std::int64_t pid) {
    std::lock_guard lk(lookupLock());
    const auto r = lookup(vid, pid);
    return r ? r->locationId : 0;
}

std::string CPPWrapper::getReleaseNumber(std::int64_t vid, std::int64_t pid) {
    std::lock_guard lk(lookupLock());
    const auto r = lookup(vid, pid);
    if (!r || !r->releaseNumber) return "";
    char text[32];
    // The high byte is printed before the dot and the low byte after it with two digits, both in
    // hex: 0x0210 gives "2.10" and 0x1203 gives "12.03".
    std::snprintf(text, sizeof text, "%x.%02x", *r->releaseNumber / 256, *r->releaseNumber % 256);
    return text;
}

std::string CPPWrapper::getSerialNumber(std::int64_t vid, std::int64_t pid) {
    std::lock_guard lk(lookupLock());
    const auto r = lookup(vid, pid);
    if (!r || !r->serialNumber) return "";
    return fitted(*r->serialNumber);
}

bool CPPWrapper::isDevicePresent(std::uint32_t locationId) {
    std::vector<UsbDeviceRecord> all;
    {
        // The lock covers just the listing; the search runs on a private copy.
        std::lock_guard lk(lookupLock());
        all = registry()->devices();
    }
    for (const UsbDeviceRecord& r : all) {
        if (r.locationId == locationId) {
            NVLOG_LI("Find the special devie! with name : %s\r\n", r.name.c_str());
            return true;
        }
    }
    NvLog::d("Couldn't find the speccial device!");
    return false;
}

// Two separate scans: getLocationId has released lookupLock before the other overload takes it, as
// the mutex is not recursive.
bool CPPWrapper::isDevicePresent(std::int64_t vid, std::int64_t pid) { return isDevicePresent(getLocationId(vid, pid)); }

// Returns 0 when the device is present, -1 on time-out and -2 when cancelled. Cancelling is tested
// first in each round, so it wins over a device that is present. A null flag means the wait cannot
// be cancelled.
int CPPWrapper::waitForLocationId(std::uint32_t locationId, std::chrono::milliseconds timeout,
                                  const std::shared_ptr<const std::atomic<bool>>& cancelled) {
    // The time-out counts in whole seconds.
    const auto limit = std::chrono::seconds(timeout.count() / 1000);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled && cancelled->load()) return -2;
        if (isDevicePresent(locationId)) return 0;
        if (std::chrono::steady_clock::now() - start >= limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> CPPWrapper::listUSBDevices() {
    std::vector<UsbDeviceRecord> all;
    {
        std::lock_guard lk(lookupLock());
        all = registry()->devices();
    }
    std::vector<std::string> out;
    for (const UsbDeviceRecord& r : all) {
        // Written in decimal, so 0x01420000 appears as 21102592.
        const std::string location = std::to_string(r.locationId);
        NVLOG_LI("Location ID: %s", location.c_str());
        NVLOG_LI("Device Name: %s", r.name.c_str());
        out.push_back("device name is " + r.name + " and location id is " + location);
    }
    return out;
}

int CPPWrapper::devicesWith(std::int64_t vid, std::int64_t pid, std::int64_t portNumber, std::int64_t parentVid,
                            std::int64_t parentPid) {
    std::vector<UsbDeviceRecord> all;
    {
        std::lock_guard lk(lookupLock());
        all = registry()->devices();
    }
    int count = 0;
    for (const UsbDeviceRecord& r : all) {
        if (r.vendorId != static_cast<std::uint32_t>(vid) || r.productId != static_cast<std::uint32_t>(pid)) continue;
        // A negative port means any port, whereas 0 is a real value to match, the one locationOf
        // reports for path "0".
        if (portNumber >= 0 && r.portNumber != static_cast<std::uint32_t>(portNumber)) continue;
        // For the parent ids, 0 and below mean any. An empty optional differs from every number,
        // so a device without a USB parent is not counted once a parent id is asked for.
        if (parentVid > 0 && r.parentVendorId != static_cast<std::uint32_t>(parentVid)) continue;
        if (parentPid > 0 && r.parentProductId != static_cast<std::uint32_t>(parentPid)) continue;
        ++count;
    }
    return count;
}

// Keeps a plain pointer to the caller's data, which must stay alive until
// RemoveNotificationToCenter has returned. The object itself must be held by a shared_ptr for
// shared_from_this to work.
void NotificationScanUSB::AddNotificationToCenter(MyUSBData* data) {
    {
        std::lock_guard lk(mLock);
        usbdata = data;
    }
    NvNotificationCenter::defaultCenter().addObserver(shared_from_this(), "On_TestCancel");
}

void NotificationScanUSB::RemoveNotificationToCenter() {
    NvNotificationCenter::defaultCenter().removeObserver(this);
    std::lock_guard lk(mLock);  // a notification already on its way finds no record
    usbdata = nullptr;
}

// Wakes the waiting thread without setting a location. The lock is held during the release, so
// RemoveNotificationToCenter cannot return while the record is still in use here.
void NotificationScanUSB::OnEngineNotification() {
    std::lock_guard lk(mLock);
    if (usbdata) usbdata->semaphore.release();
}

void NotificationScanUSB::onNotification(const std::string&, const nlohmann::json&) { OnEngineNotification(); }

// Returns the location of the matching device, or 0 when the time runs out or the wait is
// cancelled before one is found. A locationId of 0 accepts the ids at any location. Two things
// release the semaphore: the helper thread on a match and the On_TestCancel notification.
std::uint32_t CPPWrapper::waitForUSBDevice(std::int64_t vid, std::int64_t pid, std::uint32_t locationId,
                                           std::chrono::milliseconds timeout) {
    MyUSBData data;
    // Just the low 16 bits of the ids are compared, so 0x1046D would look for 0x046D.
    data.vendorId = static_cast<std::uint16_t>(vid);
    data.productId = static_cast<std::uint16_t>(pid);
    data.locationId = locationId;

    // The monitor first, so that a device plugged in during the scan is not missed.
    const std::shared_ptr<UsbRegistry> reg = registry();
    data.notifyPort = reg->monitor();
    auto take = [&data](const UsbDeviceRecord& r) {
        if (r.vendorId != data.vendorId || r.productId != data.productId) return false;
        if (data.locationId != 0 && r.locationId != data.locationId) return false;
        // Stored before the release, so the location is already in place when the waiting thread
        // wakes.
        data.foundLocationId.store(r.locationId);
        data.semaphore.release();
        return true;
    };
    std::thread matching([&data, &reg, &take] {
        for (const UsbDeviceRecord& r : reg->devices()) {
            if (take(r)) return;
        }
        constexpr auto kSlice = std::chrono::milliseconds(50);  // how soon the end of the wait is seen
        while (!data.stopMatching.load()) {
            // Without a monitor there is nothing to listen to after the scan; the thread idles
            // until it is told to stop, and the caller waits out its time.
            if (!data.notifyPort) {
                std::this_thread::sleep_for(kSlice);
                continue;
            }
            if (auto r = data.notifyPort->nextAdded(kSlice); r && take(*r)) return;
        }
    });

    auto scan = std::make_shared<NotificationScanUSB>();
    scan->AddNotificationToCenter(&data);
    (void)data.semaphore.try_acquire_for(timeout);
    // From here on the order matters. The observer is detached first because it points at data,
    // then the thread is told to stop and joined, because it refers to locals of this function.
    // The join can take about one slice longer than the time-out, or longer if the first scan is
    // still running.
    scan->RemoveNotificationToCenter();
    data.stopMatching.store(true);
    matching.join();
    // Read after the join, so a device matched just after the time-out is still reported.
    return data.foundLocationId.load();
}

// Reads up to the first character that is no hex digit: "1aG" gives 26, and "0x1F" gives 0 because
// it stops at the x. Empty text gives 0 too. Beyond 16 significant digits the upper ones are
// shifted out and the low 64 bits remain.
std::uint64_t CPPWrapper::hexTextToNumber(const std::string& text) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < text.size() && i < 63; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        n = n * 16 + static_cast<std::uint64_t>(digit);
    }
    return n;
}

std::string CPPWrapper::numberToHexText(std::uint64_t number) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The body runs before the test, so 0 gives "0". Digits are added from the lowest up and stop
    // at nine, so 255 gives "FF" and 0x1234567890 gives "234567890".
    do {
        out.insert(out.begin(), kDigits[number % 16]);
        number /= 16;
    } while (number != 0 && out.size() < 9);
    return out;
}
