/*
 * Exercises two process-wide publishers, application life-cycle events and named notifications,
 * together with the splitting of a colour number into components. Listeners are shared objects
 * that append what they receive to a vector, and the tests compare that vector with the exact
 * expected sequence. Both publishers outlive a single test, so a listener has to be unregistered
 * or destroyed before the test ends, or later events would still reach it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NvCommonLib/AppLifeCircle.h"
#include "NvCommonLib/NvNotificationCenter.h"

namespace {
struct Recorder : AppLifeCircleDelegate {
    explicit Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void onApplicationActive(bool isActive) override { log.push_back(name + (isActive ? ":active" : ":inactive")); }
    void onApplicationWillTerminate() override { log.push_back(name + ":terminate"); }
    // A reference, so several recorders write into one log and their relative order shows; the log
    // must outlive them.
    std::vector<std::string>& log;
    std::string name;
};
}  // namespace

TEST(AppLifeCircle, FansOutToLiveListenersOnce) {
    auto& life = AppLifeCircle::getInstance();
    EXPECT_EQ(&life, &AppLifeCircle::getInstance());
    EXPECT_EQ(&life.mutableCopy(), &life);
    std::vector<std::string> log;
    life.applicationBecomeActive();  // nobody listens
    EXPECT_TRUE(log.empty());

    auto a = std::make_shared<Recorder>(log, "a");
    auto b = std::make_shared<Recorder>(log, "b");
    life.registerDelegate(a);
    life.registerDelegate(a);  // one membership
    life.registerDelegate(b);
    life.applicationBecomeActive();
    life.applicationResignActive();
    EXPECT_EQ(log, (std::vector<std::string>{"a:active", "b:active", "a:inactive", "b:inactive"}));

    log.clear();
    // The missing b:terminate below shows that registration does not keep a listener alive.
    b.reset();  // destroyed without unregistering
    auto stranger = std::make_shared<Recorder>(log, "s");
    life.unregisterDelegate(stranger);  // not a member: nothing changes
    life.applicationWillTerminate();
    EXPECT_EQ(log, (std::vector<std::string>{"a:terminate"}));
    life.unregisterDelegate(a);
    log.clear();
    life.applicationWillTerminate();
    EXPECT_TRUE(log.empty());
}

TEST(AppLifeCircle, ListenerRegisteringDuringAnEventDoesNotChangeThatEvent) {
    std::vector<std::string> log;
    struct Adder : Recorder {
        using Recorder::Recorder;
        std::shared_ptr<Recorder> late;
        void onApplicationWillTerminate() override {
            Recorder::onApplicationWillTerminate();
            // Registers in the middle of the fan-out, which would disturb a loop running directly
            // over the live list.
            AppLifeCircle::getInstance().registerDelegate(late);
        }
    };
    auto adder = std::make_shared<Adder>(log, "adder");
    adder->late = std::make_shared<Recorder>(log, "late");
    AppLifeCircle::getInstance().registerDelegate(adder);
    AppLifeCircle::getInstance().applicationWillTerminate();
    EXPECT_EQ(log, (std::vector<std::string>{"adder:terminate"}));
    AppLifeCircle::getInstance().unregisterDelegate(adder);
    // The adder still owns late, so late is alive and would stay registered for later tests
    // without this.
    AppLifeCircle::getInstance().unregisterDelegate(adder->late);
}

TEST(ColorUtils, ComponentsFromTheLowThreeBytes) {
    // 0x1A is 26, 0x2B is 43 and 0x3C is 60, each divided by 255.
    const auto c = ColorUtils::UIColor(0x1A2B3C);
    EXPECT_DOUBLE_EQ(c.red, 26 / 255.0);
    EXPECT_DOUBLE_EQ(c.green, 43 / 255.0);
    EXPECT_DOUBLE_EQ(c.blue, 60 / 255.0);
    EXPECT_DOUBLE_EQ(c.alpha, 1.0);
    // The extra 0x7F lies above the low 24 bits and changes nothing; alpha comes from the second
    // argument alone.
    const auto high = ColorUtils::UIColor(0x7F1A2B3CLL, 0.5);
    EXPECT_DOUBLE_EQ(high.red, c.red);
    EXPECT_DOUBLE_EQ(high.blue, c.blue);
    EXPECT_DOUBLE_EQ(high.alpha, 0.5);
}

TEST(NvNotificationCenter, PostsReachLiveObserversOfThatNameOnly) {
    struct Obs : NvNotificationObserver {
        std::vector<std::string> got;
        void onNotification(const std::string& name, const nlohmann::json& userInfo) override { got.push_back(name + "=" + userInfo.dump()); }
    };
    auto& center = NvNotificationCenter::defaultCenter();
    auto o1 = std::make_shared<Obs>();
    auto o2 = std::make_shared<Obs>();
    center.addObserver(o1, DeviceChangedNotification);
    // Adding the same observer twice for one name still gives a single delivery, as the one entry
    // in got shows.
    center.addObserver(o1, DeviceChangedNotification);
    center.addObserver(o2, "Other");
    center.post(DeviceChangedNotification, {{"info", R"({"code":"20"})"}});
    // The value of info is a string that itself holds JSON, so dump escapes its inner quotes.
    EXPECT_EQ(o1->got, (std::vector<std::string>{R"(deviceChangedNotification={"info":"{\"code\":\"20\"}"})"}));
    EXPECT_TRUE(o2->got.empty());
    // Removal takes the raw pointer and no name; the count staying at 1 after the next post proves
    // it took effect.
    center.removeObserver(o1.get());
    center.post(DeviceChangedNotification, {{"info", "x"}});
    EXPECT_EQ(o1->got.size(), 1u);
    o2.reset();
    center.post("Other");  // a destroyed observer is simply gone
    center.post("nobody");
}
