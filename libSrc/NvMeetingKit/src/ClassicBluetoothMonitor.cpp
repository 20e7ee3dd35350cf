/*
 * Watches BlueZ on the system bus and reports when a classic Bluetooth device connects or
 * disconnects. listen opens a Registration on the main thread, which follows the current owner of
 * the BlueZ name and its property signals. A change of "Connected" leads to a GetAll call for the
 * device's name and class; the reply passes through actionBluetoothConnection to onStateChange,
 * which stores the state and calls the delegate. mLock guards the stored state, the delegate and
 * the current registration.
 */
#include "NvMeetingKit/ClassicBluetoothMonitor.h"

#include <gio/gio.h>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {
constexpr const char* kBluez = "org.bluez";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace

// One registration with the system bus: its own connection, the subscriptions and BlueZ's current
// unique name. Lives on the main thread; replies for a registration that has gone are dropped.
struct ClassicBluetoothMonitor::Registration : std::enable_shared_from_this<Registration> {
    // Not owned. The monitor's destructor ends the registration through unlisten, so this pointer
    // must not be used from anything that outlives it.
    ClassicBluetoothMonitor* monitor = nullptr;
    GDBusConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    // Zero means no subscription; the destructor skips those.
    guint propertiesSignal = 0;
    guint ownerSignal = 0;
    // Empty while nobody owns the BlueZ name; property signals are then ignored.
    std::string owner;

    // A GetAll under way, carrying the state the signal reported.
    struct PendingCall {
        // Weak, so a call under way does not keep an ended registration alive.
        std::weak_ptr<Registration> registration;
        bool connected;
    };

    // Cancelling makes calls under way finish with an error, and their callbacks then free their
    // PendingCall. The signals are unsubscribed before the connection closes, because their
    // handlers hold a plain pointer to this object.
    ~Registration() {
        if (cancellable) {
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
        if (connection) {
            if (propertiesSignal) g_dbus_connection_signal_unsubscribe(connection, propertiesSignal);
            if (ownerSignal) g_dbus_connection_signal_unsubscribe(connection, ownerSignal);
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
    }

    // Runs on the main thread and blocks it while connecting and asking for the owner. Returns
    // false only when there is no bus connection; a missing BlueZ is not a failure.
    bool open() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address) {
            // A private connection, so closing it in the destructor does not disturb other users
            // of the system bus in this process. The message-bus flag makes GIO register with the
            // bus and obtain a unique name.
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        // Also covers a failed address lookup, since connection is then still null.
        if (!connection) {
            NvLog::w(std::string("ClassicBluetoothMonitor no system bus: ") + (error ? error->message : "?"));
            g_clear_error(&error);
            return false;
        }
        cancellable = g_cancellable_new();
        // Who owns the name now, and whenever that changes: only its signals count.
        ownerSignal = g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                         "NameOwnerChanged", "/org/freedesktop/DBus", kBluez,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &Registration::onOwnerChanged, this,
                                                         nullptr);
        // No object path is given, so one subscription covers all devices; the last filter, on the
        // signal's first argument, keeps only changes of the device interface.
        propertiesSignal = g_dbus_connection_signal_subscribe(connection, kBluez, kPropertiesInterface,
                                                              "PropertiesChanged", nullptr, kDeviceInterface,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, &Registration::onPropertiesChanged,
                                                              this, nullptr);
        // The bus answers in order: once this reply is in, both subscriptions are in place there.
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBluez),
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // No reply means that BlueZ has no owner yet or the call failed within its two seconds.
        // owner then stays empty until onOwnerChanged fills it.
        if (reply) {
            const gchar* name = nullptr;
            g_variant_get(reply, "(&s)", &name);
            owner = name ? name : "";
            g_variant_unref(reply);
        }
        return true;
    }

    static void onOwnerChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer userData) {
        auto* self = static_cast<Registration*>(userData);
        if (g_strcmp0(sender, "org.freedesktop.DBus") != 0 ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
            return;
        }
        const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        // The new owner is an empty string when BlueZ leaves the bus, which mutes property signals
        // until it returns under a new unique name.
        if (g_strcmp0(name, kBluez) == 0) self->owner = newOwner ? newOwner : "";
    }

    static void onPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                                    const gchar*, GVariant* parameters, gpointer userData) {
        auto* self = static_cast<Registration*>(userData);
        // A signal counts only when it comes from BlueZ itself (not from a peer using its name).
        if (self->owner.empty() || g_strcmp0(sender, self->owner.c_str()) != 0) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* interface = nullptr;
        GVariant* changed = nullptr;
        // "&s" borrows the string from parameters, while "@a{sv}" hands over a reference that must
        // be released below. The null skips the list of invalidated properties.
        g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
        gboolean connected = FALSE;
        const bool hasConnected =
            g_strcmp0(interface, kDeviceInterface) == 0 && g_variant_lookup(changed, "Connected", "b", &connected);
        g_variant_unref(changed);
        // Changes of other properties end here, without a call to the device.
        if (!hasConnected) return;
        // The state is kept from the signal, since the device may have changed again by the time
        // the reply arrives.
        auto call = std::make_unique<PendingCall>(PendingCall{self->weak_from_this(), connected != FALSE});
        // GIO runs the callback on success, timeout and cancellation alike, so ownership of the
        // PendingCall passes to it. The call goes to the unique name, so the process that sent the
        // signal is the one that answers.
        g_dbus_connection_call(self->connection, self->owner.c_str(), path, kPropertiesInterface, "GetAll",
                               g_variant_new("(s)", kDeviceInterface), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
                               5000, self->cancellable, &Registration::onDeviceProperties, call.release());
    }

    static void onDeviceProperties(GObject* source, GAsyncResult* result, gpointer userData) {
        // Takes ownership first, so every return below frees the call.
        std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(userData));
        // The reply is fetched even if the registration has gone, because it has to be released
        // either way.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        auto self = call->registration.lock();
        if (!reply) return;
        GVariant* props = g_variant_get_child_value(reply, 0);
        const gchar* name = nullptr;
        guint32 deviceClass = 0;
        ClassicBluetoothDevice device;
        device.connected = call->connected;
        // The name points into props, so it is copied before props is released.
        if (g_variant_lookup(props, "Name", "&s", &name)) device.name = name;
        // Classic (BR/EDR) devices carry a device class; LE-only devices do not.
        const bool classic = g_variant_lookup(props, "Class", "u", &deviceClass);
        g_variant_unref(props);
        g_variant_unref(reply);
        if (!self || !classic) return;
        self->monitor->actionBluetoothConnection(device);
    }
};

ClassicBluetoothMonitor::ClassicBluetoothMonitor() = default;

ClassicBluetoothMonitor::~ClassicBluetoothMonitor() { unlisten(); }

bool ClassicBluetoothMonitor::isListening() const {
    std::lock_guard lk(mLock);
    return mIOBluetoothUserNotification != nullptr;
}

ClassicBluetoothMonitor::Delegate ClassicBluetoothMonitor::getDelegate() const {
    std::lock_guard lk(mLock);
    return mDelegate;
}

void ClassicBluetoothMonitor::setDelegate(Delegate delegate) {
    std::lock_guard lk(mLock);
    mDelegate = std::move(delegate);
}

bool ClassicBluetoothMonitor::getIsConnect() const {
    std::lock_guard lk(mLock);
    return isConnect;
}

void ClassicBluetoothMonitor::setIsConnect(bool connected) {
    std::lock_guard lk(mLock);
    isConnect = connected;
}

std::string ClassicBluetoothMonitor::getDeviceName() const {
    std::lock_guard lk(mLock);
    return mDeviceName;
}

void ClassicBluetoothMonitor::setDeviceName(const std::string& name) {
    std::lock_guard lk(mLock);
    mDeviceName = name;
}

// The delegate is stored first, so the first event already finds it. The registration is opened on
// the main thread because GIO delivers signals to the context of the thread that subscribed. If
// the bus cannot be reached, isListening stays false and the delegate stays set.
void ClassicBluetoothMonitor::listen(Delegate delegate) {
    NvLog::i("ClassicBluetoothMonitor listen");
    setDelegate(std::move(delegate));
    MainQueue::dispatchSync([this] {
        std::shared_ptr<Registration> old;
        {
            std::lock_guard lk(mLock);
            old = std::move(mIOBluetoothUserNotification);  // a second listen replaces the first
        }
        // The old registration is closed outside the lock and before the new one opens, so the two
        // never report side by side.
        old.reset();
        auto registration = std::make_shared<Registration>();
        registration->monitor = this;
        if (!registration->open()) return;
        std::lock_guard lk(mLock);
        mIOBluetoothUserNotification = std::move(registration);
    });
}

// Ends the registration only; the delegate and the last known state remain.
void ClassicBluetoothMonitor::unlisten() {
    // Nothing to end: no need to wait for the main thread (it may be waiting for this one).
    if (!isListening()) return;
    MainQueue::dispatchSync([this] {
        std::shared_ptr<Registration> registration;
        {
            std::lock_guard lk(mLock);
            registration = std::move(mIOBluetoothUserNotification);
        }
        // Another call may have ended it between the check above and this point.
        if (!registration) return;
        registration.reset();
        NvLog::i("ClassicBluetoothMonitor unlisten");
    });
}

// Clears the stored flag only: no device is contacted, the delegate is not called and the device
// name remains.
void ClassicBluetoothMonitor::btDisconnect() {
    NvLog::i("ClassicBluetoothMonitor btDisconnect");
    setIsConnect(false);
}

void ClassicBluetoothMonitor::actionBluetoothConnection(const ClassicBluetoothDevice& device) {
    // A device without a name changes neither the stored state nor reaches the delegate.
    if (!device.name) return;
    NvLog::i(std::string("ClassicBluetoothMonitor isConnect:") + boolText(device.connected) + ", dev: " + *device.name);
    onStateChange(device.connected, *device.name);
}

// State and name are set together under one lock. The delegate is copied there but called after
// the lock is released, so it can call back into this object and already sees the new values.
void ClassicBluetoothMonitor::onStateChange(bool connected, const std::string& name) {
    Delegate delegate;
    {
        std::lock_guard lk(mLock);
        isConnect = connected;
        mDeviceName = name;
        delegate = mDelegate;
    }
    NvLog::i(std::string("ClassicBluetoothMonitor onStateChange:") + boolText(connected) + ", dev: " + name);
    if (delegate) delegate(connected, name);
}
