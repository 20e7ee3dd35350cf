#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "Model/NvStoreUtil.h"
#include "ModelTestSupport.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"

using modeltest::intEntry;
using modeltest::plistWith;

namespace {

constexpr const char* kConfig = "Config/ConfigInfo.plist";

TEST(NvStoreUtil, WithoutAnyFileReadsNothingAndWritesNothing) {
    modeltest::StoreFixture store;
    EXPECT_FALSE(NvStoreUtil::fileExists(kConfig));
    EXPECT_FALSE(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"));
    EXPECT_FALSE(NvStoreUtil::setConfigInfoVaule(1, "CURRENT_ENV"));
    EXPECT_FALSE(store.exists(store.userConfig()));
    EXPECT_FALSE(store.exists(store.shippedConfig()));
}

TEST(NvStoreUtil, WriteKeepsOtherKeysAndNeverTouchesTheShippedFile) {
    modeltest::StoreFixture store;
    const std::string shipped =
        plistWith(intEntry("CURRENT_ENV", 3) + "<key>SupportDevices</key><string>[{\"a\":1}]</string>\n" +
                  "<key>flag</key><true/>\n");
    store.ship(shipped);
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(3));
    EXPECT_FALSE(NvStoreUtil::getConfigInfoValue("meetingStartCount")) << "an absent key reads as none, not 0";

    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(5, "meetingStartCount"));
    EXPECT_EQ(nvtest::readFile(store.shippedConfig()), shipped);
    EXPECT_EQ(store.mode(store.userConfig()), 0600u);
    EXPECT_EQ(NvStoreUtil::filePath(kConfig), store.userConfig());
    auto dict = NvStoreUtil::loadDictionary(kConfig);
    ASSERT_TRUE(dict);
    EXPECT_EQ(*dict, (nlohmann::json{{"CURRENT_ENV", 3}, {"SupportDevices", "[{\"a\":1}]"}, {"flag", true},
                                     {"meetingStartCount", 5}}));

    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule("[]", "SupportDevices"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("SupportDevices"), nlohmann::json("[]"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(5));
}

TEST(NvStoreUtil, NegativeIntegersSurviveARewrite) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", -1)));
    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(1, "meetingStartCount"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(-1));
}

// A file that cannot be read must not be replaced by a dictionary holding only the new key: that
// would throw away every other setting in it.
TEST(NvStoreUtil, UnreadableFileIsNotReplaced) {
    struct Case {
        const char* what;
        std::string content;
    };
    for (const Case& c : {Case{"text", "this is not a property list"},
                          Case{"array", "<plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
                          Case{"truncated", plistWith(intEntry("CURRENT_ENV", 2)).substr(0, 150)}}) {
        modeltest::StoreFixture store;
        store.writeUser(c.content);
        EXPECT_FALSE(NvStoreUtil::setConfigInfoVaule(1, "CURRENT_ENV")) << c.what;
        EXPECT_EQ(nvtest::readFile(store.userConfig()), c.content) << c.what;
        EXPECT_FALSE(NvStoreUtil::getConfigInfoValue("CURRENT_ENV")) << c.what;
    }
}

TEST(NvStoreUtil, EmptyFileCountsAsEmptyDictionary) {
    modeltest::StoreFixture store;
    ASSERT_TRUE(NvStoreUtil::createFile(kConfig));
    EXPECT_TRUE(NvStoreUtil::fileExists(kConfig));
    EXPECT_FALSE(NvStoreUtil::loadDictionary(kConfig));
    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(2, "CURRENT_ENV"));
    EXPECT_EQ(NvStoreUtil::loadDictionary(kConfig), (nlohmann::json{{"CURRENT_ENV", 2}}));
}

TEST(NvStoreUtil, NamesLeavingTheFoldersAreRefused) {
    modeltest::StoreFixture store;
    for (const char* name : {"../x.plist", "/etc/passwd", "Config/../../x", ""}) {
        EXPECT_FALSE(NvStoreUtil::filePath(name)) << name;
        EXPECT_FALSE(NvStoreUtil::setValue(name, "k", 1)) << name;
    }
}

// Read-modify-write cycles of several writers: without one lock around each cycle, a writer
// rewrites the file from a copy that misses another's key.
TEST(NvStoreUtil, ConcurrentWritersInThreadsLoseNothing) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    constexpr int kThreads = 6;
    constexpr int kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k) {
                EXPECT_TRUE(NvStoreUtil::setConfigInfoVaule(k, "t" + std::to_string(t) + "_" + std::to_string(k)));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto dict = NvStoreUtil::loadDictionary(kConfig);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->size(), static_cast<std::size_t>(kThreads * kKeys + 1));
}

// The writer of the two-process test: active only when started by it.
TEST(NvStoreUtil, WriterProcess) {
    const char* prefix = std::getenv("NV_MODEL_STORE_WRITER");
    if (!prefix) GTEST_SKIP() << "started by ConcurrentWritersInProcessesLoseNothing";
    for (int k = 0; k < 30; ++k) NvStoreUtil::setConfigInfoVaule(k, std::string(prefix) + std::to_string(k));
    std::cout << "WRITER DONE" << std::endl;
}

TEST(NvStoreUtil, ConcurrentWritersInProcessesLoseNothing) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    std::optional<std::string> outA;
    std::optional<std::string> outB;
    std::thread a([&] { outA = nvtest::runThisTest("NvStoreUtil.WriterProcess", "NV_MODEL_STORE_WRITER", "a"); });
    std::thread b([&] { outB = nvtest::runThisTest("NvStoreUtil.WriterProcess", "NV_MODEL_STORE_WRITER", "b"); });
    for (int k = 0; k < 30; ++k) NvStoreUtil::setConfigInfoVaule(k, "main" + std::to_string(k));
    a.join();
    b.join();
    ASSERT_TRUE(outA && outA->find("WRITER DONE") != std::string::npos);
    ASSERT_TRUE(outB && outB->find("WRITER DONE") != std::string::npos);
    auto dict = NvStoreUtil::loadDictionary(kConfig);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->size(), 91u);
}

TEST(NvStoreUtil, MigrateOldConfig) {
    struct Case {
        long long oldEnv;
        long long newEnv;
        long long expected;
    };
    for (const Case& c : {Case{1, 0, 1}, Case{1, 3, 3}, Case{2, 3, 2}}) {
        modeltest::StoreFixture store;
        store.writeUser(plistWith(intEntry("CURRENT_ENV", c.newEnv) + intEntry("meetingStartCount", 1) +
                                  intEntry("keep", 9)));
        const std::string old = store.dirs().configHome() + "/Qola/Config/ConfigInfo_old.plist";
        store.write(old, plistWith(intEntry("CURRENT_ENV", c.oldEnv) + intEntry("meetingStartCount", 4)));
        NvStoreUtil::migrateOldConfig();
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(c.expected)) << c.oldEnv << c.newEnv;
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(4));
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("keep"), nlohmann::json(9));
        EXPECT_FALSE(store.exists(old));
    }
}

// The old file may carry a user record; its token must not reach the log with the migration's lines.
TEST(NvStoreUtil, MigrateOldConfigKeepsTheUserRecordOutOfTheLog) {
    modeltest::StoreFixture store;
    nvtest::TempDir logs;
    LogWrapper::resetForTests();
    LogWrapper::logInit(100000, 1, 1 << 20, logs.path(), 0x1F);
    store.writeUser(plistWith(intEntry("CURRENT_ENV", 3)));
    store.write(store.dirs().configHome() + "/Qola/Config/ConfigInfo_old.plist",
                plistWith(intEntry("CURRENT_ENV", 3) +
                          "<key>userInfo</key><string>{\"QOLA-VESK-AUTH\":\"tok-old-77\"}</string>\n"));
    NvStoreUtil::migrateOldConfig();
    LogWrapper::flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs.path())) all += nvtest::readFile(e.path().string());
    LogWrapper::resetForTests();
    EXPECT_NE(all.find("oldConfig->"), std::string::npos);
    EXPECT_EQ(all.find("tok-old-77"), std::string::npos) << all;
}

TEST(NvStoreUtil, MigrateUserDefaultsMovesOnlyWhatWasWritten) {
    {
        modeltest::StoreFixture store;  // no configuration file: the key stays in the preferences
        LmPrefManager::setObject(nlohmann::json(6), "meetingStartCount");
        NvStoreUtil::migrateUserDefaults(NvStoreUtil::userDefaultsKeys());
        EXPECT_EQ(LmPrefManager::objectForKey("meetingStartCount"), nlohmann::json(6));
    }
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    LmPrefManager::setObject(nlohmann::json(6), "meetingStartCount");
    NvStoreUtil::migrateUserDefaults(NvStoreUtil::userDefaultsKeys());
    EXPECT_FALSE(LmPrefManager::objectForKey("meetingStartCount"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(6));
}

}  // namespace
