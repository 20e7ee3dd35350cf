#pragma once
// The Lark, reached through the adb tool shipped in the application's resources (<resources>/Tools/adb):
// its information is read from the text adb prints, and it is upgraded by pushing a firmware zip and
// running the device's own upgrade script. Calls block their thread; run them off the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "NvDevice/DeviceInfo.h"
#include "NvDevice/NvDeviceExport.h"

class NVDEVICE_EXPORT LarkDevice {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    static constexpr const char* ADB_SERIAL = "0123456789ABCDEF";
    static constexpr std::chrono::milliseconds UPGRADE_SETTLE_TIME{20000};

    LarkDevice();

    std::string adbPath() const;
    // The query line: six adb shell commands with "======" separators, joined by "; ".
    std::string adbQueryAllInfoCmd() const;
    // Reads the device once and keeps the record; later calls answer the kept record. An answer that
    // cannot be read (null) is not kept, so the next call asks the device again.
    std::shared_ptr<DeviceInfo> queryDeviceInfo();
    // Pushes the zip to the device, runs its upgrade script, waits 20 s and reads the device again.
    // Null when adb failed, the device did not answer, or its version did not change.
    std::shared_ptr<DeviceInfo> upgrade(const std::string& zipPath);

    static std::shared_ptr<DeviceInfo> parserData(const std::string& output, std::int64_t offset);
    static std::shared_ptr<DeviceInfo> parserUpgradeData(const std::string& output);
    static bool parseDisk(const std::string& part, DeviceInfo& info);
    static bool parsePower(const std::string& part, DeviceInfo& info);
    static bool parseVersion(const std::string& part, DeviceInfo& info);
    static bool parseMac(const std::string& part, DeviceInfo& info);
    static bool parseSN(const std::string& part, DeviceInfo& info);
    static bool parseDeviceName(const std::string& part, DeviceInfo& info);
    // Blanks and full-width commas become line breaks, then every run of line breaks one blank.
    static std::string formatString(const std::string& text);

    std::shared_ptr<DeviceInfo> deviceInfo() const;
    void setDeviceInfo(std::shared_ptr<DeviceInfo> info);
    // How the upgrade waits for the device (virtual time in tests).
    void setSleeper(Sleeper sleeper);

private:
    std::string adbCommand(const std::string& args) const;
    std::shared_ptr<DeviceInfo> runQuery(bool retryOnEmpty);

    mutable std::mutex mMutex;
    std::mutex mAdbMutex;  // one adb conversation at a time
    std::shared_ptr<DeviceInfo> mDeviceInfo;
    Sleeper mSleeper;
};
