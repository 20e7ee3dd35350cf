#pragma once
// The in-process notification centre: observers (held weakly) register for a name; a post calls
// every live observer of that name synchronously on the posting thread, with the poster's user info.
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT NvNotificationObserver {
public:
    virtual ~NvNotificationObserver() = default;
    virtual void onNotification(const std::string& name, const nlohmann::json& userInfo) = 0;
};

class NVCOMMONLIB_EXPORT NvNotificationCenter {
public:
    static NvNotificationCenter& defaultCenter();

    void addObserver(const std::shared_ptr<NvNotificationObserver>& observer, const std::string& name);
    // Removes the observer from one name, or from every name when name is empty.
    void removeObserver(const NvNotificationObserver* observer, const std::string& name = {});
    void post(const std::string& name, const nlohmann::json& userInfo = nlohmann::json::object());

private:
    std::mutex mMutex;
    std::map<std::string, std::shared_ptr<WeakListenerSet<NvNotificationObserver>>> mObservers;
};

// Posted by the meeting engine with the user info {"info": <device notice JSON text>}; the speech
// socket sends that text to the speech service.
inline constexpr const char* DeviceChangedNotification = "deviceChangedNotification";
