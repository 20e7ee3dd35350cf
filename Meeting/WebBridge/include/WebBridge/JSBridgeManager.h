#pragma once
// The hub between the web UI page and native code: hands the JavaScript bridge to every page bridge
// set into its slots (file, meeting, data statistics, monitoring, device, playback detail, in this
// order; a bridge set after the hub's registration gets the JavaScript bridge at once) and registers
// the eight common page handlers: "initWebView", "sendSoftInfo", "getSoftInfo", "printLog",
// "openBrowser", "sendFeedback", "putString", "getString". Main thread. "sendFeedback" packs the logs
// with the text and uploads them to the back end (Feedback); an accepted upload shows "提交成功".
//
// The page's strings live in their own namespace: in memory, or persistently under one entry of the
// preference store ("webPageStrings"), never among the application's own preferences.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "NvPlatformWeb/NvJSBridge.h"
#include "WebBridge/IBridge.h"
#include "WebBridge/WebBridgeExport.h"

// The places of the page bridges, in the order in which they receive the JavaScript bridge.
enum class PageBridgeSlot { File, Meeting, DataStatistics, Monitor, Device, Detail };

class MEETINGWEBBRIDGE_EXPORT JSBridgeManager {
public:
    using Json = nlohmann::json;
    using Respond = NvJSBridge::Respond;

    static constexpr std::int64_t LOW_DISK_BYTES = 1073741824;
    static constexpr const char* PAGE_STRINGS_KEY = "webPageStrings";

    // Where the system values come from (the system by default; tests give their own).
    struct SystemInfo {
        std::function<std::string()> model;
        std::function<std::string()> osVersion;
        std::function<std::int64_t()> freeDisk;
    };

    JSBridgeManager();
    ~JSBridgeManager();
    JSBridgeManager(const JSBridgeManager&) = delete;
    JSBridgeManager& operator=(const JSBridgeManager&) = delete;

    // Once, on the main thread.
    void registerBridge(const std::shared_ptr<NvJSBridge>& bridge);
    // Puts a page bridge into its place (replacing the one there, whose page handlers are removed so
    // that the new one can register the same names). After the hub's registration the bridge is
    // registered with the JavaScript bridge at once. Main thread.
    void setPageBridge(PageBridgeSlot slot, std::shared_ptr<IBridge> bridge);
    std::shared_ptr<IBridge> pageBridge(PageBridgeSlot slot) const;

    void setSystemInfo(SystemInfo info) { mSystemInfo = std::move(info); }
    // Shows a toast in the main window (set by the view controller).
    void setToastPresenter(std::function<void(const std::string&)> presenter) { mToastPresenter = std::move(presenter); }

    void actionSendSoftInfo(const Json& data, const Respond& respond);
    void actionGetSoftInfo(const Respond& respond);
    void actionOpenBrowser(const Json& data);
    void actionFeedback(const Json& data);
    void actionPutString(const Json& data, const Respond& respond);
    void actionGetString(const Json& data, const Respond& respond);

    // The application version: the short version, a point and the build number.
    static std::string appVersion();

    std::shared_ptr<NvJSBridge> mBridge;
    std::map<std::string, std::string> mMemoryCacheDict;
    std::optional<std::string> mSys_Model;
    std::optional<std::string> mSys_OSVersion;
    std::optional<std::int64_t> mSys_FreeDisk = -1;

private:
    static std::optional<std::string> pageString(const std::string& key);
    static void putPageString(const std::string& key, const std::string& value);

    // Registers the slot's bridge with the JavaScript bridge and notes the handler names it added.
    void connectPageBridge(std::size_t index);

    static constexpr std::size_t PAGE_BRIDGE_SLOTS = 6;
    std::array<std::shared_ptr<IBridge>, PAGE_BRIDGE_SLOTS> mPageBridges;  // in registration order
    std::array<std::vector<std::string>, PAGE_BRIDGE_SLOTS> mPageHandlers;  // the names each registered
    bool mRegistered = false;
    SystemInfo mSystemInfo;
    std::function<void(const std::string&)> mToastPresenter;
};
