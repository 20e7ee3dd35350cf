/*
 * Checks how the deployment environment is chosen from a property list, and how hosts, addresses
 * and the database name follow from that choice. Tests that touch the configuration build their
 * own StoreFixture, plant a shipped file, a user copy or neither, and then call the static
 * EnvConfig functions, which are handed no path. The fixture must therefore exist before the first
 * EnvConfig call of such a test. A readable user copy wins over the shipped file, a damaged one
 * gives way to it, and without a usable value the answer is ProRelease.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "Model/cloud/EnvConfig.h"
#include "ModelTestSupport.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"

using modeltest::intEntry;
using modeltest::plistWith;

namespace {

// One row of the table. The text in what labels a failure and also becomes part of the test's
// name, so two rows must still differ once their punctuation has turned into underscores.
struct EnvCase {
    const char* what;
    std::optional<std::string> shipped;  // none: no configuration file at all
    NvEnvironment expected;
};

class EnvConfigTable : public ::testing::TestWithParam<EnvCase> {};

// The expected addresses are put together from hostFor(), so a row pins the schemes and paths and
// that the getters agree on one host. The host names themselves can change without touching this
// test.
TEST_P(EnvConfigTable, SelectsEnvironmentAndItsAddresses) {
    modeltest::StoreFixture store;
    const EnvCase& c = GetParam();
    // Without a shipped text nothing is written, which is how the "missing file" row differs from
    // the corrupt one.
    if (c.shipped) store.ship(*c.shipped);

    EXPECT_EQ(EnvConfig::currentEnvironment(), c.expected) << c.what;
    EXPECT_TRUE(EnvConfig::isCurrentEnvironment(c.expected));
    const std::string host = EnvConfig::hostFor(c.expected);
    EXPECT_EQ(EnvConfig::getHostUrl(), host);
    EXPECT_EQ(EnvConfig::getWebUrl(), "https://" + host + "/cloud-abroad/");
    EXPECT_EQ(EnvConfig::getWebSocketUrl(), "wss://" + host + "/asr/v3/asr/ws");
    EXPECT_EQ(EnvConfig::getOTWebSocketUrl(), "wss://" + host + "/ot/pc/tarn");
    // Indexed by the raw value of the environment, so the order must stay DevBeta, Beta,
    // GrayRelease, ProRelease. The last two share one database: raw 2 and raw 3 both give
    // meeting.db.
    static const char* dbNames[] = {"meeting-test.db", "meeting-beta.db", "meeting.db", "meeting.db"};
    EXPECT_EQ(EnvConfig::getDataBaseName(), dbNames[static_cast<int>(c.expected)]);
    EXPECT_EQ(EnvConfig::isBetaOrTest(), c.expected == NvEnvironment::DevBeta || c.expected == NvEnvironment::Beta);
}

// A configuration that selects nothing valid must not send a user to a test deployment.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvConfigTable,
    ::testing::Values(EnvCase{"0", plistWith(intEntry("CURRENT_ENV", 0)), NvEnvironment::DevBeta},
                      EnvCase{"1", plistWith(intEntry("CURRENT_ENV", 1)), NvEnvironment::Beta},
                      EnvCase{"2", plistWith(intEntry("CURRENT_ENV", 2)), NvEnvironment::GrayRelease},
                      EnvCase{"3", plistWith(intEntry("CURRENT_ENV", 3)), NvEnvironment::ProRelease},
                      EnvCase{"4", plistWith(intEntry("CURRENT_ENV", 4)), NvEnvironment::ProRelease},
                      EnvCase{"-1", plistWith(intEntry("CURRENT_ENV", -1)), NvEnvironment::ProRelease},
                      EnvCase{"text", plistWith("<key>CURRENT_ENV</key><string>1</string>\n"), NvEnvironment::ProRelease},
                      EnvCase{"text not UTF-8", plistWith("<key>CURRENT_ENV</key><string>\xff\xfe</string>\n"),
                              NvEnvironment::ProRelease},
                      EnvCase{"absent key", plistWith(intEntry("meetingStartCount", 2)), NvEnvironment::ProRelease},
                      EnvCase{"missing file", std::nullopt, NvEnvironment::ProRelease},
                      EnvCase{"corrupt file", std::string("not a property list <<<"), NvEnvironment::ProRelease},
                      EnvCase{"array root", std::string("<plist version=\"1.0\"><array><integer>1</integer></array></plist>"),
                              NvEnvironment::ProRelease}),
    [](const ::testing::TestParamInfo<EnvCase>& info) {
        // googletest accepts only letters, digits and underscores here: "text not UTF-8" becomes
        // value_text_not_UTF_8, and "-1" becomes value__1, which stays distinct from value_1. The
        // cast is needed because isalnum is undefined for negative char values.
        std::string name;
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return "value_" + name;
    });

TEST(EnvConfig, FallbackIsLoggedWithItsReason) {
    modeltest::StoreFixture store;
    nvtest::TempDir logs;
    // The logger is shared by the whole process, so settings left by an earlier test are dropped
    // before it is pointed at this test's folder.
    LogWrapper::resetForTests();
    LogWrapper::logInit(1000, 1, 1 << 20, logs.path(), 0x1F);
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::ProRelease);
    // Pushes out what has been logged so far; without it the files read below could lack the lines
    // looked for.
    LogWrapper::flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs.path())) all += nvtest::readFile(e.path().string());
    // Done while the temporary folder still exists, so the logger does not outlive the place it
    // writes to.
    LogWrapper::resetForTests();
    EXPECT_NE(all.find("using ProRelease"), std::string::npos) << all;
    EXPECT_NE(all.find("configuration file is missing"), std::string::npos) << all;
}

// Setting an environment writes a separate user copy, and later reads prefer that copy. The
// shipped file is compared byte for byte, so even a rewrite with the same meaning would fail.
TEST(EnvConfig, SwitchIsStoredInTheUserCopyAndNeverInTheShippedFile) {
    modeltest::StoreFixture store;
    const std::string shipped = plistWith(intEntry("CURRENT_ENV", 0) + intEntry("meetingStartCount", 7));
    store.ship(shipped);
    ASSERT_TRUE(EnvConfig::setCurrentEnvironment(NvEnvironment::Beta));
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::Beta);
    EXPECT_EQ(nvtest::readFile(store.shippedConfig()), shipped);
    // Read and write for the owner, nothing for anyone else.
    EXPECT_EQ(store.mode(store.userConfig()), 0600u);
    // The second switch starts from a user copy that already exists. Raw 0 is also the shipped
    // value, so going back to it must work like a change to any other value.
    ASSERT_TRUE(EnvConfig::setCurrentEnvironment(NvEnvironment::DevBeta));
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::DevBeta);
}

// A switch needs an existing configuration to start from. With none it returns false and leaves
// neither file behind, so the next read still takes the ProRelease fallback.
TEST(EnvConfig, SwitchWithoutConfigurationFailsAndCreatesNothing) {
    modeltest::StoreFixture store;
    EXPECT_FALSE(EnvConfig::setCurrentEnvironment(NvEnvironment::Beta));
    EXPECT_FALSE(store.exists(store.userConfig()));
    EXPECT_FALSE(store.exists(store.shippedConfig()));
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::ProRelease);
}

// A damaged user copy gives way to the installed defaults, and the switch is stored again.
TEST(EnvConfig, SwitchOverADamagedUserCopySucceedsFromTheDefaults) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 1)));
    store.writeUser("garbage");
    // Beta can only come from the shipped value 1. Had the damaged copy been treated as "no
    // configuration", the answer would be ProRelease.
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::Beta);
    ASSERT_TRUE(EnvConfig::setCurrentEnvironment(NvEnvironment::DevBeta));
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::DevBeta);
}

// A failed write must be reported as a failure: the page's switch relies on the answer.
TEST(EnvConfig, SwitchThatCannotBeWrittenFails) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 1)));
    // The user's configuration folder is a file: no copy can be written there.
    store.write(store.dirs().configHome() + "/Qola/Config", "not a folder");
    EXPECT_FALSE(EnvConfig::setCurrentEnvironment(NvEnvironment::DevBeta));
    // The refused switch leaves no trace in memory either: the shipped value 1 still decides.
    EXPECT_EQ(EnvConfig::currentEnvironment(), NvEnvironment::Beta);
}

// A host can be replaced through an environment variable or a stored preference, a database name
// through a preference. The variable and the host preference are not set at the same time here, so
// the test does not fix which of them wins.
TEST(EnvConfig, HostsAndDatabaseNamesComeFromSettings) {
    modeltest::StoreFixture store;
    store.ship(plistWith(intEntry("CURRENT_ENV", 1)));
    // Taken before anything is overridden, to compare with once a bad value has been refused.
    const std::string builtIn = EnvConfig::hostFor(NvEnvironment::Beta);
    {
        // Lasts until the end of the block, so the preference set after it is tested without the
        // variable.
        nvtest::ScopedEnv host("CANTORADESK_HOST_BETA", "127.0.0.1:8443");
        EXPECT_EQ(EnvConfig::getWebUrl(), "https://127.0.0.1:8443/cloud-abroad/");
        EXPECT_EQ(EnvConfig::getWebSocketUrl(), "wss://127.0.0.1:8443/asr/v3/asr/ws");
        // The variable is per environment.
        EXPECT_EQ(EnvConfig::hostFor(NvEnvironment::ProRelease), EnvConfig::hostFor(NvEnvironment::ProRelease));
        EXPECT_NE(EnvConfig::hostFor(NvEnvironment::ProRelease), "127.0.0.1:8443");
    }
    LmPrefManager::setObject(nlohmann::json("localhost:9000"), "hostBeta");
    EXPECT_EQ(EnvConfig::getHostUrl(), "localhost:9000");
    // A value that would change the URL's shape is refused.
    LmPrefManager::setObject(nlohmann::json("evil.example/path?x=1"), "hostBeta");
    // Refusal leads back to the built-in host, not to localhost:9000, the last good value.
    EXPECT_EQ(EnvConfig::getHostUrl(), builtIn);

    LmPrefManager::setObject(nlohmann::json("local-beta.db"), "databaseBeta");
    EXPECT_EQ(EnvConfig::getDataBaseName(), "local-beta.db");
    // The name may not lead out of its folder. Like a refused host, it gives way to the built-in
    // name of the current environment.
    LmPrefManager::setObject(nlohmann::json("../outside.db"), "databaseBeta");
    EXPECT_EQ(EnvConfig::getDataBaseName(), "meeting-beta.db");
}

// Only 0 to 3 are environments; the neighbours on both sides, -1 and 4, give an empty result
// instead of a cast to an unnamed value.
TEST(EnvConfig, RawValues) {
    EXPECT_EQ(nvEnvironmentFromRaw(0), NvEnvironment::DevBeta);
    EXPECT_EQ(nvEnvironmentFromRaw(3), NvEnvironment::ProRelease);
    EXPECT_FALSE(nvEnvironmentFromRaw(4));
    EXPECT_FALSE(nvEnvironmentFromRaw(-1));
}

}  // namespace
