#pragma once
// A private D-Bus daemon for one test process, made this process's system (or session) bus, a stand-in
// for BlueZ on it (the name "org.bluez" and its org.bluez.Device1 objects) and one for a Secret
// Service that does not answer in time.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nvtest/ChildProcess.h"
#include "nvtest/NvTest.h"

namespace nvtest {

class PrivateBus {
public:
    enum class Kind { System, Session };
    // Starts the daemon and points DBUS_SYSTEM_BUS_ADDRESS (or DBUS_SESSION_BUS_ADDRESS) at it
    // (restored on destruction). A process keeps the session bus it first connected to.
    explicit PrivateBus(Kind kind = Kind::System);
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

// Owns "org.freedesktop.secrets" on the bus and answers every call made to it late (with an error,
// after `answerAfter`) or, without a delay, never: a desktop keyring that hangs.
class SecretServiceStandIn {
public:
    SecretServiceStandIn(const PrivateBus& bus, std::optional<std::chrono::milliseconds> answerAfter);
    ~SecretServiceStandIn();
    SecretServiceStandIn(const SecretServiceStandIn&) = delete;
    SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;

    bool ok() const { return mOwned; }
    // Calls received so far.
    std::size_t calls() const;

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self);
    void answerLate();

    const std::optional<std::chrono::milliseconds> mAnswerAfter;
    GDBusConnection* mConnection = nullptr;
    guint mFilter = 0;
    bool mOwned = false;
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mStopping = false;
    std::size_t mCalls = 0;
    std::vector<std::pair<std::chrono::steady_clock::time_point, GDBusMessage*>> mHeld;
    std::thread mAnswerer;
};

}  // namespace nvtest
