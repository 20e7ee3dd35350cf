/*
 * Passes application state changes to weakly held delegates, on the calling thread and outside the
 * list's lock, and turns packed colour numbers into colour components.
 */
#include "NvCommonLib/AppLifeCircle.h"

AppLifeCircle& AppLifeCircle::getInstance() {
    // Allocated once and never deleted, so calls made during static destruction still find a live
    // object.
    static auto* instance = new AppLifeCircle();
    return *instance;
}

void AppLifeCircle::registerDelegate(const std::shared_ptr<AppLifeCircleDelegate>& delegate) { mDelegateList.add(delegate); }
void AppLifeCircle::unregisterDelegate(const std::shared_ptr<AppLifeCircleDelegate>& delegate) { mDelegateList.remove(delegate); }
WeakListenerSet<AppLifeCircleDelegate>& AppLifeCircle::getDelegateList() { return mDelegateList; }

void AppLifeCircle::applicationBecomeActive() {
    mDelegateList.forEach([](AppLifeCircleDelegate& d) { d.onApplicationActive(true); });
}
void AppLifeCircle::applicationResignActive() {
    mDelegateList.forEach([](AppLifeCircleDelegate& d) { d.onApplicationActive(false); });
}
void AppLifeCircle::applicationWillTerminate() {
    mDelegateList.forEach([](AppLifeCircleDelegate& d) { d.onApplicationWillTerminate(); });
}

NvColor ColorUtils::UIColor(long long color, double alpha) {
    NvColor c;
    // The number is packed as 0xRRGGBB: 0xFF8000 gives red 1.0, green 128/255 (about 0.502) and
    // blue 0. Bits above the lowest 24 are ignored; alpha comes separately.
    c.red = static_cast<double>((color & 0xFF0000) >> 16) / 255.0;
    c.green = static_cast<double>((color >> 8) & 0xFF) / 255.0;
    c.blue = static_cast<double>(color & 0xFF) / 255.0;
    c.alpha = alpha;
    return c;
}
