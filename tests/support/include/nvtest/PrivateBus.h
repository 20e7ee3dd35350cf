#pragma once
// A private D-Bus daemon for one test process, made this process's system bus, and a stand-in for
// BlueZ on it (the name "org.bluez" and its org.bluez.Device1 objects).
#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

namespace nvtest {

class PrivateBus {
public:
    // Starts the daemon and points DBUS_SYSTEM_BUS_ADDRESS at it (restored on destruction).
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return mDaemon.running(); }
    const std::string& address() const { return mAddress; }
    // A new connection to the bus (nullptr on failure); the caller owns it.
    GDBusConnection* connect() const;

private:
    TempDir mDir;
    std::string mAddress;
    ChildProcess mDaemon;
    std::optional<ScopedEnv> mSystemBus;
};

// Owns "org.bluez" on the bus and serves org.bluez.Device1 objects with the properties Address,
// Alias, Connected and, when given, Name and Class (Class marks a classic device). Calls are
// answered on the main context: tests drive it with runUntil.
class BluezStandIn {
public:
    explicit BluezStandIn(const PrivateBus& bus);
    ~BluezStandIn();
    BluezStandIn(const BluezStandIn&) = delete;
    BluezStandIn& operator=(const BluezStandIn&) = delete;

    bool ok() const { return mOwned; }
    // Adds a device; its object path.
    std::string addDevice(const std::string& address, const std::optional<std::string>& name, bool classic = true);
    // Changes Connected and emits PropertiesChanged for it.
    void setConnected(const std::string& path, bool connected);

    struct Device {
        std::string address;
        std::optional<std::string> name;
        bool classic = true;
        bool connected = false;
        guint registration = 0;
        GDBusNodeInfo* info = nullptr;
    };

private:
    GDBusConnection* mConnection = nullptr;
    bool mOwned = false;
    std::map<std::string, std::unique_ptr<Device>> mDevices;
};

}  // namespace nvtest
