#include "nvtest/PrivateBus.h"

#include <algorithm>

namespace nvtest {

// When the daemon does not start or its socket does not answer, the constructor returns early:
// mAddress stays unset and mSystemBus stays empty.
PrivateBus::PrivateBus(Kind kind) {
    const std::string socket = mDir.path() + "/bus";
    const std::string config = mDir.path() + "/bus.conf";
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" + socket + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    const auto env = ChildProcess::environmentWithout({"DBUS_", "DISPLAY="});
    if (!mDaemon.start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, env, mDir.path()) ||
        !mDaemon.waitForSocket(socket)) {
        return;
    }
    mAddress = "unix:path=" + socket;
    // Comes last, once the socket answers, so that no client is pointed at a bus that is not there
    // yet.
    mSystemBus.emplace(kind == Kind::Session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS", mAddress);
}

PrivateBus::~PrivateBus() {
    mSystemBus.reset();
    mDaemon.stop();
}

GDBusConnection* PrivateBus::connect() const {
    // Blocks until the handshake is over. The message bus flag makes GLib send Hello, which the
    // daemon demands before other calls. Failure gives null; otherwise the caller owns the
    // reference.
    return g_dbus_connection_new_for_address_sync(
        mAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

namespace {

GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError** error,
                      gpointer userData) {
    const auto* d = static_cast<const BluezStandIn::Device*>(userData);
    const std::string p = property;
    if (p == "Address") return g_variant_new_string(d->address.c_str());
    if (p == "Alias") return g_variant_new_string(d->name ? d->name->c_str() : d->address.c_str());
    if (p == "Connected") return g_variant_new_boolean(d->connected);
    if (p == "Name" && d->name) return g_variant_new_string(d->name->c_str());
    if (p == "Class" && d->classic) return g_variant_new_uint32(0x240404);  // audio, headset
    // GDBus requires an error to be set when a getter returns null. Name and Class also end here
    // when the device has none.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
}

const GDBusInterfaceVTable kVTable = {nullptr, &getProperty, nullptr, {nullptr}};

// Takes the name on the bus; true when the connection is its primary owner.
bool ownName(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means primary owner. With the flag above, a name that another connection holds gives 3 at
    // once, and so false, instead of a place in the queue.
    return result == 1;
}

}  // namespace

BluezStandIn::BluezStandIn(const PrivateBus& bus) : mConnection(bus.connect()) {
    if (mConnection) mOwned = ownName(mConnection, "org.bluez");
}

BluezStandIn::~BluezStandIn() {
    // Objects are unregistered while the connection is open, and before mDevices frees the Device
    // records that the getter points to.
    for (auto& [path, d] : mDevices) {
        if (d->registration) g_dbus_connection_unregister_object(mConnection, d->registration);
        if (d->info) g_dbus_node_info_unref(d->info);
    }
    if (mConnection) {
        g_dbus_connection_close_sync(mConnection, nullptr, nullptr);
        g_object_unref(mConnection);
    }
}

std::string BluezStandIn::addDevice(const std::string& address, const std::optional<std::string>& name, bool classic) {
    std::string id = address;
    // Object paths may not contain colons: AA:BB:CC:DD:EE:FF becomes dev_AA_BB_CC_DD_EE_FF.
    std::replace(id.begin(), id.end(), ':', '_');
    const std::string path = "/org/bluez/hci0/dev_" + id;
    auto d = std::make_unique<Device>();
    d->address = address;
    d->name = name;
    d->classic = classic;
    std::string xml = "<node><interface name='org.bluez.Device1'>"
                      "<property name='Address' type='s' access='read'/>"
                      "<property name='Alias' type='s' access='read'/>"
                      "<property name='Connected' type='b' access='read'/>";
    if (name) xml += "<property name='Name' type='s' access='read'/>";
    if (classic) xml += "<property name='Class' type='u' access='read'/>";
    xml += "</interface></node>";
    d->info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // The getter receives the raw Device pointer. It stays valid when the unique_ptr moves into
    // mDevices below, since only the ownership moves.
    d->registration = g_dbus_connection_register_object(mConnection, path.c_str(), d->info->interfaces[0], &kVTable,
                                                        d.get(), nullptr, nullptr);
    mDevices[path] = std::move(d);
    return path;
}

void BluezStandIn::setConnected(const std::string& path, bool connected) {
    auto it = mDevices.find(path);
    if (it == mDevices.end()) return;
    // Stored before the signal goes out, so a client that reads the property in response gets the
    // new value.
    it->second->connected = connected;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Connected", g_variant_new_boolean(connected));
    // Without a destination it is a broadcast. The null for "as" makes an empty list, and
    // g_variant_new consumes the builder, which needs no clearing.
    g_dbus_connection_emit_signal(mConnection, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.bluez.Device1", &changed, nullptr), nullptr);
    g_dbus_connection_flush_sync(mConnection, nullptr, nullptr);
}

SecretServiceStandIn::SecretServiceStandIn(const PrivateBus& bus, std::optional<std::chrono::milliseconds> answerAfter)
    : mAnswerAfter(answerAfter), mConnection(bus.connect()) {
    if (!mConnection) return;
    // The filter and the answering thread come before the name: once clients can find the service
    // by name, its calls are already being counted.
    mFilter = g_dbus_connection_add_filter(mConnection, &SecretServiceStandIn::filter, this, nullptr);
    mAnswerer = std::thread([this] { answerLate(); });
    mOwned = ownName(mConnection, "org.freedesktop.secrets");
}

SecretServiceStandIn::~SecretServiceStandIn() {
    {
        std::lock_guard lk(mLock);
        // Set under the lock, so the thread cannot miss it between its check and its wait. The
        // join comes before the connection it sends on is closed.
        mStopping = true;
    }
    mChanged.notify_all();
    if (mAnswerer.joinable()) mAnswerer.join();
    if (mConnection) {
        g_dbus_connection_remove_filter(mConnection, mFilter);
        g_dbus_connection_close_sync(mConnection, nullptr, nullptr);
        g_object_unref(mConnection);
    }
    for (auto& [due, message] : mHeld) g_object_unref(message);
}

std::size_t SecretServiceStandIn::calls() const {
    std::lock_guard lk(mLock);
    return mCalls;
}

// On the connection's worker thread: every call made to the service is held, none is answered now.
GDBusMessage* SecretServiceStandIn::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // Returning the message lets GDBus handle it as usual, which the reply to RequestName in
    // ownName() depends on.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    auto* self = static_cast<SecretServiceStandIn*>(data);
    {
        std::lock_guard lk(self->mLock);
        ++self->mCalls;
        // Without a delay the due time is the maximum, which never comes, so the call stays
        // unanswered.
        const auto due = self->mAnswerAfter ? std::chrono::steady_clock::now() + *self->mAnswerAfter
                                            : std::chrono::steady_clock::time_point::max();
        self->mHeld.emplace_back(due, message);  // the filter owns the message
    }
    self->mChanged.notify_all();
    // Null tells GDBus that the message is used up, so it sends no error reply of its own.
    return nullptr;
}

void SecretServiceStandIn::answerLate() {
    std::unique_lock lk(mLock);
    while (!mStopping) {
        // One reading per round decides for all held calls. With calls due at 100 and 250 ms and
        // now at 120, the first is answered and the thread sleeps until 250.
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto it = mHeld.begin(); it != mHeld.end();) {
            if (it->first > now) {
                next = std::min(next, it->first);
                ++it;
                continue;
            }
            GDBusMessage* call = it->second;
            it = mHeld.erase(it);
            GDBusMessage* error = g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.Failed", "answered late");
            g_dbus_connection_send_message(mConnection, error, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(error);
            g_object_unref(call);
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            mChanged.wait(lk);
        } else {
            mChanged.wait_until(lk, next);
        }
    }
}

}  // namespace nvtest
