/*
 * Checks the typed settings helpers that sit on top of two stores: the preferences, and the
 * configuration file, which holds the meeting start count. PrefHelper keeps values in a cache that
 * the first read fills and the setters update, so the tests compare what a getter returns with
 * what the store below holds, also while threads race. TovMeetingInfoManager is taken through
 * saving, reading and clearing a meeting. Stored values have to be in place before the first
 * getter runs, since the cache hides later changes made directly in the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "Model/store/NvStoreUtil.h"
#include "Model/store/PrefHelper.h"
#include "Model/store/TovMeetingInfoManager.h"
#include "ModelTestSupport.h"
#include "NvCommonLib/LmPrefManager.h"

using modeltest::intEntry;
using modeltest::plistWith;

namespace {

// Each test runs in a process of its own, so the caches start unread.
TEST(PrefHelper, DefaultsWithNothingStored) {
    modeltest::StoreFixture store;
    // Translation is the one switch here that is on by default. An absent value therefore cannot
    // simply be read as false.
    EXPECT_TRUE(PrefHelper::isTransOn());
    EXPECT_FALSE(PrefHelper::isFullScreenOn());
    EXPECT_FALSE(PrefHelper::isSettingBoot());
    EXPECT_EQ(PrefHelper::getMeetingStartCount(), 0);
    EXPECT_EQ(PrefHelper::getShowLines(), 1);
    EXPECT_EQ(PrefHelper::getFontSize(), 20);
    EXPECT_FALSE(PrefHelper::getDeviceId());
    EXPECT_FALSE(PrefHelper::getMeetingInfo());
    EXPECT_EQ(PrefHelper::getMeetingDuration(), 0);
}

TEST(PrefHelper, StoredValuesAreReadAndCached) {
    modeltest::StoreFixture store;
    // Both stores are filled before any getter is called, and with values that differ from the
    // defaults, so a getter that ignored its store would be noticed.
    store.ship(plistWith(intEntry("CURRENT_ENV", 3) + intEntry("meetingStartCount", 4)));
    LmPrefManager::setObject(nlohmann::json(false), "transOn");
    LmPrefManager::setObject(nlohmann::json(true), "fullScreenOn");
    EXPECT_FALSE(PrefHelper::isTransOn());
    EXPECT_TRUE(PrefHelper::isFullScreenOn());
    EXPECT_EQ(PrefHelper::getMeetingStartCount(), 4);

    // Cached: a change behind the helper's back is not seen until the next start.
    LmPrefManager::setObject(nlohmann::json(true), "transOn");
    EXPECT_FALSE(PrefHelper::isTransOn());
    PrefHelper::setTransOn(true);
    EXPECT_TRUE(PrefHelper::isTransOn());

    // The setter reaches both places: the cached 4 becomes 1, and so does the value in the user's
    // configuration file.
    PrefHelper::setMeetingStartCount(1);
    EXPECT_EQ(PrefHelper::getMeetingStartCount(), 1);
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(1));
}

TEST(PrefHelper, SetterWritesTheStoreAndTheCache) {
    modeltest::StoreFixture store;
    PrefHelper::setTransOn(false);
    EXPECT_FALSE(PrefHelper::isTransOn());
    EXPECT_EQ(LmPrefManager::objectForKey("transOn"), nlohmann::json(false));
    PrefHelper::saveSettingBoot(true);
    EXPECT_TRUE(PrefHelper::isSettingBoot());
    // 3 and 28 differ from the defaults of 1 and 20, so a setter without effect would fail the
    // checks below.
    PrefHelper::setShowLines(3);
    PrefHelper::setFontSize(28);
    PrefHelper::saveDeviceId("mac_abc");
    EXPECT_EQ(PrefHelper::getShowLines(), 3);
    EXPECT_EQ(PrefHelper::getFontSize(), 28);
    EXPECT_EQ(PrefHelper::getDeviceId(), "mac_abc");
}

TEST(PrefHelper, MeetingCountStaysCachedWhenTheStoreCannotBeWritten) {
    modeltest::StoreFixture store;  // no configuration file
    // Without a configuration file the store refuses the write. The count must still hold for the
    // rest of this run, so the cache is updated even though nothing was saved.
    PrefHelper::setMeetingStartCount(1);
    EXPECT_EQ(PrefHelper::getMeetingStartCount(), 1);
    EXPECT_FALSE(store.exists(store.userConfig()));
}

// Setters and getters on several threads: the cache must end with what the store holds, and a
// getter filling the cache must not overwrite a newer set.
TEST(PrefHelper, CachesAgreeWithTheStoreAcrossThreads) {
    modeltest::StoreFixture store;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &go] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 15; ++i) {
                // Neighbouring threads start with opposite values: for i = 0, thread 0 sets true
                // and thread 1 sets false. Each thread also alternates, so a stale cache is likely
                // to differ from the store.
                PrefHelper::setFullScreenOn(((t + i) % 2) == 0);
                (void)PrefHelper::isFullScreenOn();
            }
        });
        threads.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 30; ++i) (void)PrefHelper::isFullScreenOn();
        });
    }
    // Releases the spinning threads together, so that the first read, which fills the cache,
    // competes with the first sets.
    go = true;
    for (auto& th : threads) th.join();
    // Which setter comes last is not known, so the test compares cache and store with each other
    // and not with a fixed value.
    EXPECT_EQ(LmPrefManager::objectForKey("fullScreenOn"), nlohmann::json(PrefHelper::isFullScreenOn()));
}

// Setters racing each other: the cache must end with the value the store ended with.
TEST(PrefHelper, ConcurrentSettersLeaveCacheAndStoreAlike) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    for (int round = 0; round < 8; ++round) {
        // Counts the threads that have started; none sets its value before all six are there. The
        // threads use it by reference, so they are joined before the round ends.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < 6) std::this_thread::yield();
                // Every write has a number of its own, from 1 in round 0 to 7 * 6 + 5 + 1 = 48 in
                // the last round. Any mismatch between cache and store is thus visible, and the
                // values fit into 8 bits.
                PrefHelper::setMeetingStartCount(static_cast<std::uint8_t>(round * 6 + t + 1));
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"),
                  nlohmann::json(static_cast<int>(PrefHelper::getMeetingStartCount())))
            << "round " << round;
    }
}

TEST(PrefHelper, PutAndGetString) {
    modeltest::StoreFixture store;
    // Without a key nothing can be stored, so the call reports false. Without a value the key is
    // removed, which counts as success.
    EXPECT_FALSE(PrefHelper::putString(std::nullopt, "x"));
    EXPECT_TRUE(PrefHelper::putString("firmwareDate", "2024-01-01"));
    EXPECT_EQ(PrefHelper::getString("firmwareDate"), "2024-01-01");
    EXPECT_TRUE(PrefHelper::putString("firmwareDate", std::nullopt));
    EXPECT_FALSE(PrefHelper::getString("firmwareDate"));
}

TEST(TovMeetingInfoManager, MeetingCycle) {
    modeltest::StoreFixture store;
    // Here an absent meeting reads as empty text, while PrefHelper::getMeetingInfo returns none
    // for it.
    EXPECT_EQ(TovMeetingInfoManager::getMeetingInfo(), "");
    EXPECT_EQ(TovMeetingInfoManager::getMeetingDuration(), 0);
    const nlohmann::json info = {{"objectId", "o1"}, {"recordId", "r1"}};
    EXPECT_TRUE(TovMeetingInfoManager::saveMeetingInfo(info));
    EXPECT_EQ(nlohmann::json::parse(TovMeetingInfoManager::getMeetingInfo()), info);
    // The meeting is stored as JSON text, not as a dictionary: PrefHelper sees a string equal to
    // the dump.
    EXPECT_EQ(PrefHelper::getMeetingInfo(), nlohmann::json(info.dump()));
    // No map: false, and the stored meeting stays.
    EXPECT_FALSE(TovMeetingInfoManager::saveMeetingInfo(std::nullopt));
    EXPECT_EQ(nlohmann::json::parse(TovMeetingInfoManager::getMeetingInfo()), info);
    // A map without a JSON form clears the key.
    EXPECT_TRUE(TovMeetingInfoManager::saveMeetingInfo(nlohmann::json{{"x", std::nan("")}}));
    EXPECT_EQ(TovMeetingInfoManager::getMeetingInfo(), "");

    EXPECT_TRUE(TovMeetingInfoManager::saveMeetingDuration(61000));
    EXPECT_EQ(TovMeetingInfoManager::getMeetingDuration(), 61000);
    EXPECT_TRUE(TovMeetingInfoManager::removeMeetingDuration());
    EXPECT_EQ(TovMeetingInfoManager::getMeetingDuration(), 0);
    // The key was already cleared by the NaN save above: removing what is not there still reports
    // success.
    EXPECT_TRUE(TovMeetingInfoManager::removeMeetingInfo());
}

}  // namespace
