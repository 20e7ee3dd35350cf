#pragma once
// Reports when a classic Bluetooth device connects or disconnects, with its name, to one callback.
// It follows BlueZ on the system bus: the "Connected" property of org.bluez.Device1 objects, from
// the bus name "org.bluez" only. Devices without a name and Bluetooth LE devices (no device class)
// are not reported.
//
// Threads: the bus is watched on the main thread and the callback runs there. listen and unlisten
// may be called from any thread; from another thread they wait for the main thread to do the work
// (unlisten, and so the destructor, only when there is a registration to end).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "NvMeetingKit/NvMeetingKitExport.h"

// What a connection notice says about the device.
struct ClassicBluetoothDevice {
    std::optional<std::string> name;
    bool connected = false;
};

class NVMEETINGKIT_EXPORT ClassicBluetoothMonitor : public std::enable_shared_from_this<ClassicBluetoothMonitor> {
public:
    using Delegate = std::function<void(bool connected, const std::string& name)>;

    ClassicBluetoothMonitor();
    // A monitor that still listens stops first.
    virtual ~ClassicBluetoothMonitor();
    ClassicBluetoothMonitor(const ClassicBluetoothMonitor&) = delete;
    ClassicBluetoothMonitor& operator=(const ClassicBluetoothMonitor&) = delete;

    // True while a registration with the bus is held.
    bool isListening() const;
    Delegate getDelegate() const;
    void setDelegate(Delegate delegate);
    bool getIsConnect() const;
    void setIsConnect(bool connected);
    std::string getDeviceName() const;
    void setDeviceName(const std::string& name);

    // Starts reporting to the delegate; a registration held from an earlier listen is ended first.
    virtual void listen(Delegate delegate);
    // Ends the registration (the delegate stays stored). Does nothing when not listening.
    virtual void unlisten();
    // Only clears isConnect; the callback is not called and notices keep coming.
    virtual void btDisconnect();
    // A device's connection state changed.
    virtual void actionBluetoothConnection(const ClassicBluetoothDevice& device);

    struct Registration;

protected:
    // Records the state and name, logs them and calls the delegate.
    virtual void onStateChange(bool connected, const std::string& name);

private:
    mutable std::mutex mLock;
    std::shared_ptr<Registration> mIOBluetoothUserNotification;
    Delegate mDelegate;
    bool isConnect = false;
    std::string mDeviceName;
};
