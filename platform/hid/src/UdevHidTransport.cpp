/*
 * Finds hidraw nodes through libudev, opens those whose USB ids match the wanted identities and
 * turns arrivals, removals and input reports into listener calls on the main queue. Opening the
 * transport installs a GLib watch on the udev monitor and then scans the nodes present; both
 * routes end in the same add step, which drops duplicates by syspath. Each attached device has a
 * reader thread that polls the node and posts what it reads. One mutex guards the device list, the
 * listener and a generation number, and a queued event runs only if its generation is still the
 * current one. Blocking steps, such as opening a node or joining a reader, happen outside that
 * mutex.
 */
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformHid/HidTransport.h"

namespace nvhid {
namespace {

// Size of the reader's buffer, so one read hands over at most this many bytes.
constexpr std::size_t kReportMax = 1024;

// One deleter for the four libudev types: overload resolution picks the matching unref. Each call
// drops one reference, so these pointers must hold only references the code owns, not a parent
// device borrowed from its child.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Sole owner of a descriptor, closed on destruction. It can't be copied, so the same number is not
// closed twice; sharing goes through a shared_ptr to this object. A negative value means no
// descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    ~UniqueFd() {
        if (mFd >= 0) ::close(mFd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return mFd; }

private:
    int mFd = -1;
};

// Maps an errno to the transport's result codes. Several causes fold into one code: ENODEV, ENXIO,
// ESHUTDOWN and ENOENT all mean the device is gone. An errno not listed becomes kError, so a
// caller still sees a failure.
std::int32_t resultFromErrno(int err) {
    switch (err) {
        case 0: return result::kSuccess;
        case ETIMEDOUT:
        case EAGAIN: return result::kTimeout;
        case ENODEV:
        case ENXIO:
        case ESHUTDOWN:
        case ENOENT: return result::kNoDevice;
        case EACCES:
        case EPERM: return result::kNotPermitted;
        case EINVAL:
        case EFAULT: return result::kBadArgument;
        case EBUSY: return result::kBusy;
        case ENOMEM: return result::kNoMemory;
        case EPIPE:
        case EPROTO: return result::kNotResponding;
        case EIO: return result::kIOError;
        case EINTR: return result::kAborted;
        case ENOSYS:
        case EOPNOTSUPP: return result::kUnsupported;
        default: return result::kError;
    }
}

// Reads a sysfs attribute as hexadecimal without needing a 0x prefix: "1a2b" gives 6699. A null
// device or a missing attribute gives 0, which lets nodeOf pass on a missing USB parent unchecked.
std::int32_t hexAttr(udev_device* dev, const char* name) {
    const char* v = dev ? udev_device_get_sysattr_value(dev, name) : nullptr;
    if (!v) return 0;
    return static_cast<std::int32_t>(std::strtol(v, nullptr, 16));
}

// Copies everything into strings and integers, because the pointers libudev returns belong to the
// device and end with it. The result can outlive dev.
HidrawNode nodeOf(udev_device* dev) {
    HidrawNode n;
    if (const char* s = udev_device_get_devnode(dev)) n.devnode = s;
    if (const char* s = udev_device_get_syspath(dev)) n.syspath = s;
    // The parent is owned by the child; no unref.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    n.vendorId = hexAttr(usb, "idVendor");
    n.productId = hexAttr(usb, "idProduct");
    return n;
}

// One opened hidraw node. The descriptor stays open while anybody holds the device, so a writer on
// another thread never writes to a recycled descriptor.
class HidrawDevice final : public HidDevice {
public:
    // Null when the node cannot be opened (logged): a device nobody can write to is no device.
    static std::shared_ptr<HidrawDevice> open(HidrawNode node) {
        // Opened for both directions, since the same descriptor serves writeReport and the reader
        // thread. O_CLOEXEC keeps it from leaking into programs this process starts.
        const int fd = ::open(node.devnode.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            NVLOG_LW("%s", hidrawOpenFailure(node, errno).c_str());
            return nullptr;
        }
        // The constructor is private, so std::make_shared can't reach it; the object is created
        // with new here.
        return std::shared_ptr<HidrawDevice>(new HidrawDevice(std::move(node), fd));
    }
    ~HidrawDevice() override { stopReading(); }

    std::int32_t productId() const override { return mNode.productId; }
    std::int32_t vendorId() const override { return mNode.vendorId; }
    std::string path() const override { return mNode.devnode; }
    const std::string& syspath() const { return mNode.syspath; }
    // The descriptor is set once in the constructor and never replaced, so this can be asked from
    // another thread without a lock.
    bool isOpen() const { return mFd->get() >= 0; }

    // Builds the whole report in one buffer because hidraw takes one report per write call. For
    // report id 5 and data {1, 2} it writes the three bytes {5, 1, 2}; for id 0 it writes just {1,
    // 2}. A non-zero id with no data is still a valid one-byte write, while id 0 with no data is
    // refused as a bad argument.
    std::int32_t writeReport(std::uint8_t reportId, const std::uint8_t* data, std::size_t length) override {
        if (!isOpen()) return result::kNotOpen;
        if (!data && length) return result::kBadArgument;
        std::vector<std::uint8_t> buf;
        if (reportId != 0) {
            buf.reserve(length + 1);
            buf.push_back(reportId);
        }
        buf.insert(buf.end(), data, data + length);
        if (buf.empty()) return result::kBadArgument;
        ssize_t n;
        // A signal can interrupt the call before anything was written, so it is simply repeated
        // with the same buffer.
        do {
            n = ::write(mFd->get(), buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return resultFromErrno(errno);
        // A partial write is reported as kUnderrun and the rest is not sent: a second write would
        // begin a new report.
        if (static_cast<std::size_t>(n) != buf.size()) return result::kUnderrun;
        return result::kSuccess;
    }

    // Starts the reader thread; each report goes to onReport (on the reader thread).
    template <class F>
    void startReading(F onReport) {
        // A second call while a reader exists does nothing, so two threads never compete for
        // reports from the same descriptor.
        if (!isOpen() || mReader.joinable()) return;
        // The eventfd is how stopReading ends a poll that has no timeout. Without it the thread
        // could sleep until the device next sends something, and the join would wait as long.
        mWake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (mWake->get() < 0) return;
        // The thread keeps its own references to both descriptors: it never touches this object.
        mReader = std::thread([fd = mFd, wake = mWake, onReport = std::move(onReport)] {
            std::vector<std::uint8_t> buf(kReportMax);
            for (;;) {
                pollfd fds[2] = {{fd->get(), POLLIN, 0}, {wake->get(), POLLIN, 0}};
                const int r = ::poll(fds, 2, -1);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                // The wake descriptor is checked before the node, so a stop request wins over
                // reports still waiting to be read. The counter is never read back, so once
                // written it stays signalled.
                if (fds[1].revents) return;
                // An unplugged node shows up as an error or hangup. Leaving here avoids a busy
                // loop, because poll would return at once each time.
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
                if (!(fds[0].revents & POLLIN)) continue;
                const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
                if (n < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return;  // the node went away; udev reports the removal
                }
                if (n == 0) continue;
                // Each report gets its own copy of exactly n bytes, since buf is overwritten by
                // the next read while the report may still be queued.
                onReport(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
            }
        });
    }

    // Returns after the reader has ended, except when called on the reader itself. After a join no
    // further onReport call can come from this device. Calling it again, or without a reader, does
    // nothing.
    void stopReading() {
        if (!mReader.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(mWake->get(), &one, sizeof one);
        // The reader's callback briefly holds a strong reference to the transport. If that is the
        // last one, the transport's destructor runs on this very thread and arrives here; joining
        // itself would fail, so the thread is detached and leaves at its next poll.
        if (mReader.get_id() == std::this_thread::get_id()) {
            mReader.detach();
        } else {
            mReader.join();
        }
    }

private:
    HidrawDevice(HidrawNode node, int fd) : mNode(std::move(node)), mFd(std::make_shared<UniqueFd>(fd)) {}

    HidrawNode mNode;
    // Shared with the reader thread, so the descriptor closes only when both the device and the
    // thread have let go of it.
    std::shared_ptr<UniqueFd> mFd;
    std::shared_ptr<UniqueFd> mWake;
    std::thread mReader;
};

// Must be owned by a shared_ptr: the watch, the readers and the queued events reach it through
// weak_from_this(), so none of them keeps it alive.
class UdevHidTransport final : public HidTransport, public std::enable_shared_from_this<UdevHidTransport> {
public:
    ~UdevHidTransport() override { close(); }

    std::int32_t open(const std::vector<HidIdentity>& identities,
                      const std::shared_ptr<HidTransportListener>& listener) override {
        // Opening again starts from scratch: the old watch, readers and devices go first. The
        // generation rises in close() and again below, so a first open goes from 0 to 2 and a
        // second one to 4, and events queued under 2 are then dropped.
        close();
        {
            std::lock_guard lk(mMutex);
            mIdentities = identities;
            mListener = listener;
            ++mGeneration;
        }
        UdevPtr<udev> u(udev_new());
        if (!u) return result::kError;

        // Watch first, then enumerate, so nothing plugged in between is missed (duplicates are dropped).
        UdevPtr<udev_monitor> mon(udev_monitor_new_from_netlink(u.get(), "udev"));
        if (mon && udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "hidraw", nullptr) == 0 &&
            udev_monitor_enable_receiving(mon.get()) == 0) {
            // The GLib source owns this heap-allocated weak pointer and deletes it through the
            // destroy callback when the source is removed. The callback locks it on each wake-up,
            // so the transport stays alive while onMonitor runs.
            auto* weak = new std::weak_ptr<UdevHidTransport>(weak_from_this());
            mWatchId = g_unix_fd_add_full(
                G_PRIORITY_DEFAULT, udev_monitor_get_fd(mon.get()), G_IO_IN,
                [](gint, GIOCondition, gpointer data) -> gboolean {
                    if (auto self = static_cast<std::weak_ptr<UdevHidTransport>*>(data)->lock()) self->onMonitor();
                    return G_SOURCE_CONTINUE;
                },
                weak, [](gpointer data) { delete static_cast<std::weak_ptr<UdevHidTransport>*>(data); });
        } else {
            NVLOG_LW("%s", "no udev monitor: devices plugged in later are not seen");
            // Without a monitor the open carries on with the devices present now; only later
            // arrivals and removals go unnoticed.
            mon.reset();
        }

        auto nodes = scan(u.get());
        {
            std::lock_guard lk(mMutex);
            mUdev = std::move(u);
            mMonitor = std::move(mon);
        }
        if (!nodes) return result::kError;
        // Called without the mutex, because added() takes it itself and std::mutex is not
        // recursive.
        for (auto& n : *nodes) added(std::move(n));
        return result::kSuccess;
    }

    std::vector<std::shared_ptr<HidDevice>> devices() override {
        std::lock_guard lk(mMutex);
        return {mDevices.begin(), mDevices.end()};
    }

    // Clears the state under the lock first, which makes queued events stale, then does the slow
    // work outside it. Repeated calls are harmless, and the destructor relies on that.
    void close() override {
        std::vector<std::shared_ptr<HidrawDevice>> devs;
        guint watch = 0;
        {
            std::lock_guard lk(mMutex);
            ++mGeneration;
            devs.swap(mDevices);
            watch = mWatchId;
            mWatchId = 0;
            mListener.reset();
        }
        // The source polls the monitor's descriptor, so it has to go before the monitor is
        // released below.
        if (watch) g_source_remove(watch);
        // Joining can wait for a report callback in progress, so the mutex is not held here. The
        // local list keeps the devices alive until their readers have stopped.
        for (auto& d : devs) d->stopReading();
        std::lock_guard lk(mMutex);
        mMonitor.reset();
        mUdev.reset();
    }

    // Lists the hidraw nodes without filtering by identity or opening any. Absent means the query
    // failed; an empty list means it worked and found nothing. An entry that vanished since the
    // scan, or has no device node, is skipped.
    static std::optional<std::vector<HidrawNode>> scan(udev* u) {
        UdevPtr<udev_enumerate> en(udev_enumerate_new(u));
        if (!en || udev_enumerate_add_match_subsystem(en.get(), "hidraw") < 0 ||
            udev_enumerate_scan_devices(en.get()) < 0) {
            return std::nullopt;
        }
        std::vector<HidrawNode> out;
        udev_list_entry* e;
        udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en.get())) {
            UdevPtr<udev_device> dev(udev_device_new_from_syspath(u, udev_list_entry_get_name(e)));
            if (dev && udev_device_get_devnode(dev.get())) out.push_back(nodeOf(dev.get()));
        }
        return out;
    }

private:
    // The caller holds mMutex, which guards mIdentities. Both ids must agree with the same entry,
    // and an empty list matches nothing.
    bool matches(const HidrawNode& n) const {
        return std::any_of(mIdentities.begin(), mIdentities.end(), [&](const HidIdentity& id) {
            return id.productID == n.productId && id.vendorID == n.vendorId;
        });
    }

    void onMonitor() {
        UdevPtr<udev_device> dev;
        {
            std::lock_guard lk(mMutex);
            // Takes one event per call; if more are waiting, the descriptor stays readable and
            // GLib calls again. The lock keeps close() from releasing the monitor in the middle of
            // the receive.
            if (mMonitor) dev.reset(udev_monitor_receive_device(mMonitor.get()));
        }
        if (!dev) return;
        const char* action = udev_device_get_action(dev.get());
        if (!action || !udev_device_get_devnode(dev.get())) return;
        // A change (for one, `udevadm trigger` after the rule was installed) may have made a node
        // that could not be opened before usable; one already attached is kept as it is.
        if (std::strcmp(action, "add") == 0 || std::strcmp(action, "change") == 0) {
            added(nodeOf(dev.get()));
        } else if (std::strcmp(action, "remove") == 0) {
            // Removal goes by syspath alone, so it does not depend on USB attributes that may no
            // longer be readable once the device is gone.
            removed(udev_device_get_syspath(dev.get()));
        }
    }

    // Attaches a node in three steps: check under the lock, open without it, then check again and
    // insert. It serves both the first scan and the monitor, so a node seen by both is attached
    // once.
    void added(HidrawNode node) {
        std::shared_ptr<HidrawDevice> dev;
        std::uint64_t gen;
        {
            std::lock_guard lk(mMutex);
            if (!matches(node)) return;
            for (auto& d : mDevices) {
                if (d->syspath() == node.syspath) return;
            }
            gen = mGeneration;
        }
        // Opened outside the lock; a node that cannot be opened is not attached.
        dev = HidrawDevice::open(std::move(node));
        if (!dev) return;
        {
            std::lock_guard lk(mMutex);
            // The transport may have been closed or reopened, or the same node added, while the
            // lock was free. Returning here drops the only reference to the new device, which
            // closes its descriptor.
            if (gen != mGeneration) return;
            for (auto& d : mDevices) {
                if (d->syspath() == dev->syspath()) return;
            }
            mDevices.push_back(dev);
        }
        std::weak_ptr<UdevHidTransport> weakSelf = weak_from_this();
        std::weak_ptr<HidrawDevice> weakDev = dev;
        // The match is posted before the reader starts, so the listener hears of a device before
        // its first input report.
        post(gen, [dev](HidTransportListener& l) { l.onDeviceMatched(dev); });
        // The callback holds weak references only. A strong one to the device would form a cycle,
        // since the device owns the thread that owns this callback.
        dev->startReading([weakSelf, weakDev, gen](std::vector<std::uint8_t> bytes) {
            auto self = weakSelf.lock();
            if (!self) return;
            self->post(gen, [weakDev, bytes = std::move(bytes)](HidTransportListener& l) {
                auto d = weakDev.lock();
                if (!d) return;
                // The first byte is passed as the report id whether or not the device numbers its
                // reports. For bytes {3, 10, 20} the listener gets id 3 and all three bytes.
                l.onInputReport(d, bytes.empty() ? 0u : bytes[0], bytes.data(), bytes.size());
            });
        });
    }

    // A syspath that isn't attached is ignored, which covers devices that never matched or
    // couldn't be opened.
    void removed(const char* syspath) {
        if (!syspath) return;
        std::shared_ptr<HidrawDevice> dev;
        std::uint64_t gen;
        {
            std::lock_guard lk(mMutex);
            auto it = std::find_if(mDevices.begin(), mDevices.end(),
                                   [&](const auto& d) { return d->syspath() == syspath; });
            if (it == mDevices.end()) return;
            dev = *it;
            mDevices.erase(it);
            gen = mGeneration;
        }
        // The reader is stopped before the removal is posted, so none of its reports can be queued
        // behind the removal event. The posted closure holds the device, so the listener still
        // receives a valid object.
        dev->stopReading();
        post(gen, [dev](HidTransportListener& l) { l.onDeviceRemoved(dev); });
    }

    // Every event goes through the main queue in order; events of an earlier open are dropped.
    template <class F>
    void post(std::uint64_t gen, F f) {
        std::weak_ptr<UdevHidTransport> weakSelf = weak_from_this();
        MainQueue::post([weakSelf, gen, f = std::move(f)] {
            auto self = weakSelf.lock();
            if (!self) return;
            std::shared_ptr<HidTransportListener> l;
            {
                std::lock_guard lk(self->mMutex);
                // Checked when the event runs, not when it is posted, so a close() in between
                // cancels it. The listener is then called with the mutex released, which lets it
                // call back into devices() or close().
                if (gen != self->mGeneration) return;
                l = self->mListener.lock();
            }
            if (l) f(*l);
        });
    }

    std::mutex mMutex;
    std::vector<HidIdentity> mIdentities;
    std::weak_ptr<HidTransportListener> mListener;
    // Raised by each open and close; an event or a half-finished add carrying an older value is
    // discarded.
    std::uint64_t mGeneration = 0;
    UdevPtr<udev> mUdev;
    UdevPtr<udev_monitor> mMonitor;
    guint mWatchId = 0;
    std::vector<std::shared_ptr<HidrawDevice>> mDevices;
};

}  // namespace

std::shared_ptr<HidTransport> makeUdevHidTransport() { return std::make_shared<UdevHidTransport>(); }

// The device comes back without a reader thread: it can be written to, but its input reports are
// not read.
std::shared_ptr<HidDevice> openHidraw(const HidrawNode& node) { return HidrawDevice::open(node); }

std::string hidrawOpenFailure(const HidrawNode& node, int error) {
    char ids[32];
    // The ids are cut to 16 bits and printed as four hex digits each, so 6699 and 1 give
    // "1a2b:0001". That is nine characters plus the terminator, well within the buffer.
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(node.vendorId) & 0xFFFFu,
                  static_cast<unsigned>(node.productId) & 0xFFFFu);
    std::string text = "cannot open the HID device " + node.devnode + " (USB " + ids + "): " + std::strerror(error) +
                       "; the device is not used.";
    // Only a permission error gets the advice about the rule; for other causes, such as a node
    // that is gone, installing it would not help.
    if (error == EACCES || error == EPERM) {
        text += std::string(" The udev rule ") + kUdevRuleName +
                " gives the logged-in user access: install it in /etc/udev/rules.d (or /usr/lib/udev/rules.d),"
                " then run `udevadm control --reload-rules && udevadm trigger` as root.";
    }
    return text;
}

// Uses a udev context of its own, released on return; the nodes hold copies of their strings and
// stay valid. Needs no open transport.
std::optional<std::vector<HidrawNode>> enumerateHidraw() {
    UdevPtr<udev> u(udev_new());
    if (!u) return std::nullopt;
    return UdevHidTransport::scan(u.get());
}

}  // namespace nvhid
