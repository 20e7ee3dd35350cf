/*
 * Exercises the configuration store through its public calls and then checks the files left on
 * disk. The store has two layers: an installed default file that is only read, and a user copy
 * that receives the writes and takes over from then on. The tests cover that handover, damaged and
 * duplicate content, refused values and names, writers competing in threads and processes, and the
 * two migrations into the store. Apart from WriterProcess, each test builds its own StoreFixture
 * before touching the store.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "Model/store/NvStoreUtil.h"
#include "ModelTestSupport.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"

using modeltest::intEntry;
using modeltest::plistWith;

namespace {

constexpr const char* kConfig = "Config/ConfigInfo.plist";

// With neither a user copy nor defaults, a write has nothing to start from: it reports false and
// creates no file. A damaged or empty user file is treated differently, as later tests show: there
// the write succeeds.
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

    // The first write creates the user copy from the shipped content plus the new key. All four
    // entries are therefore expected below, with text and boolean types intact, while the shipped
    // file stays the same byte for byte.
    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(5, "meetingStartCount"));
    EXPECT_EQ(nvtest::readFile(store.shippedConfig()), shipped);
    EXPECT_EQ(store.mode(store.userConfig()), 0600u);
    // Once the user copy exists, the name resolves to it and no longer to the shipped file.
    EXPECT_EQ(NvStoreUtil::filePath(kConfig), store.userConfig());
    auto dict = NvStoreUtil::loadDictionary(kConfig);
    ASSERT_TRUE(dict);
    EXPECT_EQ(*dict, (nlohmann::json{{"CURRENT_ENV", 3}, {"SupportDevices", "[{\"a\":1}]"}, {"flag", true},
                                     {"meetingStartCount", 5}}));

    // The value is text that happens to look like JSON. It must come back as the string, not as an
    // empty array, and the second write must keep the count stored by the first.
    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule("[]", "SupportDevices"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("SupportDevices"), nlohmann::json("[]"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(5));
}

TEST(NvStoreUtil, NegativeIntegersSurviveARewrite) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", -1)));
    // The key written is not the negative one: -1 has to pass through the read of the defaults and
    // the writing of the user copy as a bystander.
    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(1, "meetingStartCount"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(-1));
}

// Binary property lists (as another writer may leave them).
// {"CURRENT_ENV": 1, "CURRENT_ENV": 2, "meetingStartCount": 5}: one key twice, the second value last.
const std::string kBinaryDuplicateKey(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x5b\x43\x55\x52\x52\x45\x4e\x54\x5f\x45"
    "\x4e\x56\x5b\x43\x55\x52\x52\x45\x4e\x54\x5f\x45\x4e\x56\x5f\x10\x11\x6d\x65\x65\x74\x69\x6e\x67\x53"
    "\x74\x61\x72\x74\x43\x6f\x75\x6e\x74\x10\x01\x10\x02\x10\x05\x08\x0f\x1b\x27\x3b\x3d\x3f\x00\x00\x00"
    "\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x41",
    104);
// {"CURRENT_ENV": 1, "k\0\u00e9": "v"}: a UTF-16 key holding U+0000.
const std::string kBinaryNulInKey(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5b\x43\x55\x52\x52\x45\x4e\x54\x5f\x45\x4e\x56"
    "\x63\x00\x6b\x00\x00\x00\xe9\x10\x01\x51\x76\x08\x0d\x19\x20\x22\x00\x00\x00\x00\x00\x00\x01\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24",
    73);
// {"CURRENT_ENV": 1, "s": "x\0\u00e9"}: a UTF-16 text holding U+0000.
const std::string kBinaryNulInText(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5b\x43\x55\x52\x52\x45\x4e\x54\x5f\x45\x4e\x56"
    "\x51\x73\x10\x01\x63\x00\x78\x00\x00\x00\xe9\x08\x0d\x19\x1b\x1d\x00\x00\x00\x00\x00\x00\x01\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x24",
    73);

// Matches by prefix, because the tests leave open what follows "damaged-"; the live
// ConfigInfo.plist does not match. The user's Config folder must exist, or directory_iterator
// throws, so call this only after something was written there.
std::vector<std::string> setAsideCopies(const modeltest::StoreFixture& store) {
    std::vector<std::string> out;
    const std::filesystem::path dir = std::filesystem::path(store.userConfig()).parent_path();
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("ConfigInfo.plist.damaged-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
}

// A damaged user copy is kept beside itself under another name, the installed defaults serve, and
// writes succeed again; the other settings of the defaults are kept.
TEST(NvStoreUtil, DamagedUserCopyIsSetAsideAndDefaultsServe) {
    struct Case {
        const char* what;
        std::string content;
    };
    // The cases fail at different stages. Text and truncated content do not parse: the first two
    // lines of plistWith take 142 characters, so a cut at 150 ends 8 characters into the plist
    // start tag. The array is a well-formed list whose root is not a dictionary. The last two are
    // binary lists refused for the U+0000 they hold.
    const Case cases[] = {
        {"text", "this is not a property list"},
        {"array", "<plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
        {"truncated", plistWith(intEntry("CURRENT_ENV", 2)).substr(0, 150)},
        {"U+0000 in a key", kBinaryNulInKey},
        {"U+0000 in a text", kBinaryNulInText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The damage can be met first by a read or by a write. Both orders must end alike, and a
        // read followed by a write must not set the file aside twice.
        for (bool readFirst : {true, false}) {
            modeltest::StoreFixture store;
            store.ship(plistWith(intEntry("CURRENT_ENV", 3) + intEntry("meetingStartCount", 4)));
            store.writeUser(c.content);
            if (readFirst) {
                EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(3));
            }
            ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(1, "CURRENT_ENV"));
            // CURRENT_ENV is the value just written and meetingStartCount the 4 of the defaults,
            // which shows that the new user copy was seeded from the shipped file and took nothing
            // from the damaged one.
            EXPECT_EQ(NvStoreUtil::loadDictionary(kConfig),
                      (nlohmann::json{{"CURRENT_ENV", 1}, {"meetingStartCount", 4}}));
            const auto aside = setAsideCopies(store);
            // One copy, with the bytes unchanged, so the user's data can still be recovered by
            // hand.
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(nvtest::readFile(aside.front()), c.content);
        }
    }
}

// With no installed defaults the damaged copy is still set aside and the written key starts a new one,
// also when a read came first.
TEST(NvStoreUtil, DamagedUserCopyWithoutDefaultsStartsFromTheWrittenKey) {
    for (const std::string& content : {std::string("garbage"), kBinaryNulInKey, kBinaryNulInText}) {
        for (bool readFirst : {true, false}) {
            SCOPED_TRACE(content.substr(0, 8) + (readFirst ? ", read first" : ""));
            modeltest::StoreFixture store;
            store.writeUser(content);
            if (readFirst) {
                EXPECT_FALSE(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"));
            }
            // Unlike the case with no file at all, this write succeeds: the damaged file counts as
            // a store that existed, and the new dictionary holds just the written key.
            ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(2, "CURRENT_ENV"));
            EXPECT_EQ(NvStoreUtil::loadDictionary(kConfig), (nlohmann::json{{"CURRENT_ENV", 2}}));
            const auto aside = setAsideCopies(store);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(nvtest::readFile(aside.front()), content);
        }
    }
}

// A key held twice reads as its last value, and a write changes what the next read sees without
// losing the other keys.
TEST(NvStoreUtil, DuplicateKeysReadAsOneAndWritesReadBack) {
    modeltest::StoreFixture store;
    store.writeUser(kBinaryDuplicateKey);
    EXPECT_EQ(NvStoreUtil::loadDictionary(kConfig), (nlohmann::json{{"CURRENT_ENV", 2}, {"meetingStartCount", 5}}));
    // CURRENT_ENV, the doubled key, is written twice with another key in between. If a write
    // replaced one of the two entries and left the other, a later read could still return the old
    // 2. The dictionary ends as CURRENT_ENV 3, meetingStartCount 6 and SupportDevices "[]".
    const std::pair<const char*, nlohmann::json> writes[] = {
        {"CURRENT_ENV", 0}, {"meetingStartCount", 6}, {"CURRENT_ENV", 3}, {"SupportDevices", "[]"}};
    nlohmann::json expected{{"CURRENT_ENV", 2}, {"meetingStartCount", 5}};
    for (const auto& [key, value] : writes) {
        ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(value, key)) << key;
        expected[key] = value;
        EXPECT_EQ(NvStoreUtil::loadDictionary(kConfig), expected) << key;
    }
    // A repeated key is not damage, so the file must be used as it is and not set aside.
    EXPECT_TRUE(setAsideCopies(store).empty());
}

// What the file cannot hold as given is refused rather than stored changed.
TEST(NvStoreUtil, ValueThatWouldReadBackChangedIsRefused) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    // The length 3 is needed, since a string built from the bare literal would stop at the first
    // zero byte and hold just "a". Property lists have no null type, so a null is refused even
    // when nested in an array or a dictionary.
    const nlohmann::json refused[] = {std::string("a\0b", 3), nlohmann::json::array({1, nullptr}),
                                      nlohmann::json{{"x", nullptr}}};
    for (const auto& v : refused) {
        EXPECT_FALSE(NvStoreUtil::setConfigInfoVaule(v, "k")) << v.dump();
        // A refusal leaves no trace of the key, not even a shortened or partly converted value.
        EXPECT_FALSE(NvStoreUtil::getConfigInfoValue("k")) << v.dump();
    }
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(3));
}

TEST(NvStoreUtil, EmptyFileCountsAsEmptyDictionary) {
    modeltest::StoreFixture store;
    ASSERT_TRUE(NvStoreUtil::createFile(kConfig));
    EXPECT_TRUE(NvStoreUtil::fileExists(kConfig));
    // The file exists but yields no dictionary, so loadDictionary returns none instead of an empty
    // object. The write still succeeds, because an existing file is enough to start from.
    EXPECT_FALSE(NvStoreUtil::loadDictionary(kConfig));
    ASSERT_TRUE(NvStoreUtil::setConfigInfoVaule(2, "CURRENT_ENV"));
    EXPECT_EQ(NvStoreUtil::loadDictionary(kConfig), (nlohmann::json{{"CURRENT_ENV", 2}}));
}

TEST(NvStoreUtil, NamesLeavingTheFoldersAreRefused) {
    modeltest::StoreFixture store;
    // "Config/../../x" enters one folder and climbs two, so it ends outside although it does not
    // begin with "..". A check of the first component alone would let it pass. The empty name
    // designates no file and is refused as well.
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
        // t is captured by value because the loop changes it while earlier threads run. It is part
        // of each key, so no two threads write the same one and a lost update shows up as a lower
        // count.
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k) {
                EXPECT_TRUE(NvStoreUtil::setConfigInfoVaule(k, nvtest::joined("t", t, "_", k)));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto dict = NvStoreUtil::loadDictionary(kConfig);
    ASSERT_TRUE(dict);
    // 6 threads times 20 keys gives 120, plus CURRENT_ENV from the defaults: 121.
    EXPECT_EQ(dict->size(), static_cast<std::size_t>(kThreads * kKeys + 1));
}

// The writer of the two-process test: active only when started by it.
TEST(NvStoreUtil, WriterProcess) {
    const char* prefix = std::getenv("NV_MODEL_STORE_WRITER");
    if (!prefix) GTEST_SKIP() << "started by ConcurrentWritersInProcessesLoseNothing";
    // No StoreFixture is built here: it would redirect this process to folders of its own, and the
    // writers would no longer share one file. Results are not checked either; a failed write shows
    // up in the key count taken by the starting test.
    for (int k = 0; k < 30; ++k) NvStoreUtil::setConfigInfoVaule(k, std::string(prefix) + std::to_string(k));
    // The starting test looks for this text, because a skipped run would not print it. std::endl
    // flushes it at once.
    std::cout << "WRITER DONE" << std::endl;
}

TEST(NvStoreUtil, ConcurrentWritersInProcessesLoseNothing) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    std::optional<std::string> outA;
    std::optional<std::string> outB;
    // Each thread waits for one child process and stores its output in its own variable, so this
    // process is free to write at the same time. Three processes then compete for the file, which
    // a mutex inside one process could not order.
    std::thread a([&] { outA = nvtest::runThisTest("NvStoreUtil.WriterProcess", "NV_MODEL_STORE_WRITER", "a"); });
    std::thread b([&] { outB = nvtest::runThisTest("NvStoreUtil.WriterProcess", "NV_MODEL_STORE_WRITER", "b"); });
    for (int k = 0; k < 30; ++k) NvStoreUtil::setConfigInfoVaule(k, "main" + std::to_string(k));
    a.join();
    b.join();
    // Checked before the count, so that a child that did not run to its end is reported as such
    // and not as lost keys.
    ASSERT_TRUE(outA && outA->find("WRITER DONE") != std::string::npos);
    ASSERT_TRUE(outB && outB->find("WRITER DONE") != std::string::npos);
    auto dict = NvStoreUtil::loadDictionary(kConfig);
    ASSERT_TRUE(dict);
    // The prefixes "a", "b" and "main" keep the keys apart: 3 writers times 30 keys, plus
    // CURRENT_ENV, makes 91.
    EXPECT_EQ(dict->size(), 91u);
}

TEST(NvStoreUtil, MigrateOldConfig) {
    struct Case {
        long long oldEnv;
        long long newEnv;
        long long expected;
    };
    // CURRENT_ENV is not simply overwritten: an old 1 replaces a new 0 but gives way to a new 3,
    // while an old 2 replaces a new 3.
    for (const Case& c : {Case{1, 0, 1}, Case{1, 3, 3}, Case{2, 3, 2}}) {
        modeltest::StoreFixture store;
        store.writeUser(plistWith(intEntry("CURRENT_ENV", c.newEnv) + intEntry("meetingStartCount", 1) +
                                  intEntry("keep", 9)));
        const std::string old = store.dirs().configHome() + "/Qola/Config/ConfigInfo_old.plist";
        store.write(old, plistWith(intEntry("CURRENT_ENV", c.oldEnv) + intEntry("meetingStartCount", 4)));
        NvStoreUtil::migrateOldConfig();
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("CURRENT_ENV"), nlohmann::json(c.expected)) << c.oldEnv << c.newEnv;
        // Other keys found in the old file win, so 4 replaces 1. A key that only the current file
        // holds stays, and the old file is gone afterwards.
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(4));
        EXPECT_EQ(NvStoreUtil::getConfigInfoValue("keep"), nlohmann::json(9));
        EXPECT_FALSE(store.exists(old));
    }
}

// The migration logs what it moves: a user record (its token) never reaches the log, and texts that
// are not UTF-8 reach it replaced instead of ending the program.
TEST(NvStoreUtil, MigrateOldConfigLogsSafely) {
    struct Case {
        const char* what;
        std::string oldEntry;
        const char* logged;
        const char* notLogged;
    };
    // Each case pairs a text that must be logged with one that must not. Without the first, an
    // empty log would pass the test.
    const Case cases[] = {
        {"user record", "<key>userInfo</key><string>{\"QOLA-VESK-AUTH\":\"tok-old-77\"}</string>\n", "oldConfig->",
         "tok-old-77"},
        {"text not UTF-8", "<key>name</key><string>caf\xe9 \xff</string>\n", "replace name with", "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        modeltest::StoreFixture store;
        nvtest::TempDir logs;
        // The logger outlives a single case, so it is reset before being pointed at this case's
        // folder and again once the log has been read, while that folder still exists.
        LogWrapper::resetForTests();
        LogWrapper::logInit(100000, 1, 1 << 20, logs.path(), 0x1F);
        store.writeUser(plistWith(intEntry("CURRENT_ENV", 3)));
        store.write(store.dirs().configHome() + "/Qola/Config/ConfigInfo_old.plist",
                    plistWith(intEntry("CURRENT_ENV", 3) + c.oldEntry));
        NvStoreUtil::migrateOldConfig();
        // Flush first, so that the files read next hold what the migration logged.
        LogWrapper::flush();
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(logs.path())) all += nvtest::readFile(e.path().string());
        LogWrapper::resetForTests();
        EXPECT_NE(all.find(c.logged), std::string::npos) << all;
        EXPECT_EQ(all.find(c.notLogged), std::string::npos) << all;
    }
}

TEST(NvStoreUtil, MigrateUserDefaultsMovesOnlyWhatWasWritten) {
    {
        modeltest::StoreFixture store;  // no configuration file: the key stays in the preferences
        LmPrefManager::setObject(nlohmann::json(6), "meetingStartCount");
        // With no configuration file the write into the store fails, and the preference must
        // survive or the value would be lost.
        NvStoreUtil::migrateUserDefaults(NvStoreUtil::userDefaultsKeys());
        EXPECT_EQ(LmPrefManager::objectForKey("meetingStartCount"), nlohmann::json(6));
    }
    modeltest::StoreFixture store;
    // Now there is a file to write into: the value moves to the configuration and leaves the
    // preferences. The value is set again because this fixture has user folders of its own.
    store.ship(plistWith(intEntry("CURRENT_ENV", 3)));
    LmPrefManager::setObject(nlohmann::json(6), "meetingStartCount");
    NvStoreUtil::migrateUserDefaults(NvStoreUtil::userDefaultsKeys());
    EXPECT_FALSE(LmPrefManager::objectForKey("meetingStartCount"));
    EXPECT_EQ(NvStoreUtil::getConfigInfoValue("meetingStartCount"), nlohmann::json(6));
}

}  // namespace
