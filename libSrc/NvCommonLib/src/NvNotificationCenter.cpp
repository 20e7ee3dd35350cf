/*
 * Delivers named events with a JSON payload to the observers registered under that name. One mutex
 * guards the map of listener sets, and callbacks run on the posting thread.
 */
#include "NvCommonLib/NvNotificationCenter.h"

NvNotificationCenter& NvNotificationCenter::defaultCenter() {
    static auto* center = new NvNotificationCenter();
    return *center;
}

void NvNotificationCenter::addObserver(const std::shared_ptr<NvNotificationObserver>& observer, const std::string& name) {
    std::lock_guard lk(mMutex);
    auto& set = mObservers[name];
    if (!set) set = std::make_shared<WeakListenerSet<NvNotificationObserver>>();
    set->add(observer);
}

void NvNotificationCenter::removeObserver(const NvNotificationObserver* observer, const std::string& name) {
    std::lock_guard lk(mMutex);
    for (auto& [n, set] : mObservers) {
        // An empty name takes the observer out of every set.
        if (name.empty() || n == name) set->remove(observer);
    }
}

void NvNotificationCenter::post(const std::string& name, const nlohmann::json& userInfo) {
    // Holding the set by shared pointer lets the callbacks below run after the lock is released.
    std::shared_ptr<WeakListenerSet<NvNotificationObserver>> set;
    {
        std::lock_guard lk(mMutex);
        auto it = mObservers.find(name);
        if (it == mObservers.end()) return;
        set = it->second;
    }
    for (auto& o : set->snapshot()) o->onNotification(name, userInfo);
}
