#include "nvtest/PrivateBus.h"

#include <algorithm>

namespace nvtest {

PrivateBus::PrivateBus() {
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
    mSystemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", mAddress);
}

PrivateBus::~PrivateBus() {
    mSystemBus.reset();
    mDaemon.stop();
}

GDBusConnection* PrivateBus::connect() const {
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
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
}

const GDBusInterfaceVTable kVTable = {nullptr, &getProperty, nullptr, {nullptr}};

}  // namespace

BluezStandIn::BluezStandIn(const PrivateBus& bus) : mConnection(bus.connect()) {
    if (!mConnection) return;
    GVariant* reply = g_dbus_connection_call_sync(
        mConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.bluez", 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (!reply) return;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    mOwned = result == 1;  // primary owner
}

BluezStandIn::~BluezStandIn() {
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
    d->registration = g_dbus_connection_register_object(mConnection, path.c_str(), d->info->interfaces[0], &kVTable,
                                                        d.get(), nullptr, nullptr);
    mDevices[path] = std::move(d);
    return path;
}

void BluezStandIn::setConnected(const std::string& path, bool connected) {
    auto it = mDevices.find(path);
    if (it == mDevices.end()) return;
    it->second->connected = connected;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Connected", g_variant_new_boolean(connected));
    g_dbus_connection_emit_signal(mConnection, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.bluez.Device1", &changed, nullptr), nullptr);
    g_dbus_connection_flush_sync(mConnection, nullptr, nullptr);
}

}  // namespace nvtest
