#pragma once
// Passes the application's lifecycle events to any number of weakly held listeners.
#include <memory>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT AppLifeCircleDelegate {
public:
    virtual ~AppLifeCircleDelegate() = default;
    virtual void onApplicationActive(bool isActive) = 0;
    virtual void onApplicationWillTerminate() = 0;
};

class NVCOMMONLIB_EXPORT AppLifeCircle {
public:
    static AppLifeCircle& getInstance();

    virtual void registerDelegate(const std::shared_ptr<AppLifeCircleDelegate>& delegate);
    virtual void unregisterDelegate(const std::shared_ptr<AppLifeCircleDelegate>& delegate);
    virtual WeakListenerSet<AppLifeCircleDelegate>& getDelegateList();
    virtual void applicationBecomeActive();
    virtual void applicationResignActive();
    virtual void applicationWillTerminate();
    // A copy of the fan-out is the fan-out.
    AppLifeCircle& mutableCopy() { return *this; }

    AppLifeCircle(const AppLifeCircle&) = delete;
    AppLifeCircle& operator=(const AppLifeCircle&) = delete;

protected:
    AppLifeCircle() = default;
    virtual ~AppLifeCircle() = default;

private:
    WeakListenerSet<AppLifeCircleDelegate> mDelegateList;
};

struct NvColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

class NVCOMMONLIB_EXPORT ColorUtils {
public:
    // A colour from 0xRRGGBB; bits above the lowest 24 have no effect.
    static NvColor UIColor(long long color, double alpha = 1.0);
};
