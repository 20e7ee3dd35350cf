#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "Model/SecureStore.h"
#include "Model/TovUserInfoManager.h"
#include "ModelTestSupport.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"
#include "nvtest/ChildProcess.h"

namespace {

constexpr const char* kToken = "tok-5f2b9c1e-secret";
const std::string kRecord = std::string(R"({"QOLA-VESK-AUTH":")") + kToken + R"(","mobile":"13800000000","userId":12})";

// A private session bus for this test process, with the Secret Service (gnome-keyring, its login
// keyring created and unlocked) or without one. Nothing on it is started on demand.
class SessionBus {
public:
    explicit SessionBus(bool withKeyring) {
        const std::string socket = mDir.path() + "/bus";
        const std::string config = mDir.path() + "/bus.conf";
        nvtest::writeFile(config,
                          "<busconfig><type>session</type><listen>unix:path=" + socket +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>\n");
        auto env = nvtest::ChildProcess::environmentWithout({"DBUS_", "DISPLAY=", "XDG_", "HOME="});
        if (!mDaemon.start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, env, mDir.path()) ||
            !mDaemon.waitForSocket(socket)) {
            return;
        }
        mAddress = "unix:path=" + socket;
        mEnv.emplace("DBUS_SESSION_BUS_ADDRESS", mAddress);
        if (!withKeyring) {
            mOk = true;
            return;
        }
        for (const char* d : {"/kr-data", "/kr-run", "/kr-home"}) std::filesystem::create_directories(mDir.path() + d);
        ::chmod((mDir.path() + "/kr-run").c_str(), 0700);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + mAddress);
        env.push_back("XDG_DATA_HOME=" + mDir.path() + "/kr-data");
        env.push_back("XDG_RUNTIME_DIR=" + mDir.path() + "/kr-run");
        env.push_back("HOME=" + mDir.path() + "/kr-home");
        // The password on standard input creates the login keyring and unlocks it.
        if (!mKeyring.start({"sh", "-c",
                             "exec gnome-keyring-daemon --foreground --components=secrets --unlock <<EOF\n"
                             "test-password\nEOF\n"},
                            env, mDir.path())) {
            return;
        }
        mOk = waitForName("org.freedesktop.secrets");
    }

    bool ok() const { return mOk; }

private:
    bool waitForName(const char* name) {
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            mAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!c) return false;
        bool owned = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (r) {
                gboolean b = FALSE;
                g_variant_get(r, "(b)", &b);
                g_variant_unref(r);
                owned = b;
            }
            if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_object_unref(c);
        return owned;
    }

    nvtest::TempDir mDir;
    nvtest::ChildProcess mDaemon;
    nvtest::ChildProcess mKeyring;
    std::string mAddress;
    std::optional<nvtest::ScopedEnv> mEnv;
    bool mOk = false;
};

// Collects this process's log lines in a folder of the test.
class LogCapture {
public:
    LogCapture() {
        LogWrapper::resetForTests();
        LogWrapper::logInit(100000, 1, 1 << 22, mDir.path(), 0x1F);
    }
    ~LogCapture() { LogWrapper::resetForTests(); }
    std::string text() {
        LogWrapper::flush();
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(mDir.path())) all += nvtest::readFile(e.path().string());
        return all;
    }

private:
    nvtest::TempDir mDir;
};

std::string readInNewProcess() {
    auto out = nvtest::runThisTest("UserInfoChild.PrintsRecord", "NV_MODEL_USER_CHILD", "1");
    if (!out) return "(not started)";
    const auto begin = out->find("RECORD<");
    const auto end = out->find(">RECORD");
    if (begin == std::string::npos || end == std::string::npos) return "(no record)";
    return out->substr(begin + 7, end - begin - 7);
}

TEST(UserInfoChild, PrintsRecord) {
    if (!std::getenv("NV_MODEL_USER_CHILD")) GTEST_SKIP() << "started by the user-record tests";
    std::cout << "RECORD<" << TovUserInfoManager::getUserInfoStr() << ">RECORD" << std::endl;
}

class UserRecord : public ::testing::TestWithParam<bool> {
protected:
    bool withKeyring() const { return GetParam(); }
    modeltest::StoreFixture mStore;
    SessionBus mBus{GetParam()};
    LogCapture mLog;
    std::string fallbackFile() const { return SecureStore::fallbackPath("userInfo"); }
};

TEST_P(UserRecord, StoredAndReadBackInANewProcess) {
    ASSERT_TRUE(mBus.ok());
    EXPECT_EQ(TovUserInfoManager::getUserInfoStr(), "{}");
    ASSERT_TRUE(TovUserInfoManager::saveUserInfo(nlohmann::json::parse(kRecord)));
    EXPECT_EQ(TovUserInfoManager::getUserToken(), kToken);
    auto model = TovUserInfoManager::getUserInfo();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mobile, "13800000000");
    EXPECT_EQ(model->userId, 12);

    EXPECT_EQ(nlohmann::json::parse(readInNewProcess()), nlohmann::json::parse(kRecord));

    if (withKeyring()) {
        EXPECT_FALSE(modeltest::StoreFixture::exists(fallbackFile())) << "the keyring holds it: no file";
    } else {
        // Only the user may read the file that holds the token.
        EXPECT_EQ(modeltest::StoreFixture::mode(fallbackFile()), 0600u);
        EXPECT_EQ(modeltest::StoreFixture::mode(std::filesystem::path(fallbackFile()).parent_path().string()), 0700u);
    }
    EXPECT_TRUE(TovUserInfoManager::clearUserInfo());
    EXPECT_EQ(TovUserInfoManager::getUserInfoStr(), "{}");
    EXPECT_EQ(TovUserInfoManager::getUserToken(), "");
    EXPECT_EQ(readInNewProcess(), "{}");
    EXPECT_EQ(mLog.text().find(kToken), std::string::npos) << "the token reached the log";
}

TEST_P(UserRecord, MovedOnceFromThePreferences) {
    ASSERT_TRUE(mBus.ok());
    LmPrefManager::setObject(nlohmann::json(kRecord), "userInfo");
    EXPECT_EQ(TovUserInfoManager::getUserInfoStr(), kRecord);
    EXPECT_FALSE(LmPrefManager::objectForKey("userInfo"));
    EXPECT_EQ(TovUserInfoManager::getUserInfoStr(), kRecord);
    EXPECT_EQ(readInNewProcess(), kRecord);
    EXPECT_EQ(nvtest::readFile(LmPrefManager::storePath()).find(kToken), std::string::npos);
    EXPECT_EQ(mLog.text().find(kToken), std::string::npos) << "the token reached the log";
}

TEST_P(UserRecord, NewerRecordIsNotReplacedByAnOldPreference) {
    ASSERT_TRUE(mBus.ok());
    LmPrefManager::setObject(nlohmann::json(R"({"QOLA-VESK-AUTH":"old"})"), "userInfo");
    ASSERT_TRUE(TovUserInfoManager::saveUserInfo(nlohmann::json::parse(kRecord)));
    EXPECT_EQ(TovUserInfoManager::getUserToken(), kToken);
}

INSTANTIATE_TEST_SUITE_P(Keyring, UserRecord, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithSecretService" : "WithoutSecretService"; });

// A record kept in the file while no keyring ran moves into the keyring once one runs.
TEST(UserRecordMove, FileMovesIntoTheKeyring) {
    modeltest::StoreFixture store;
    const std::string file = SecureStore::fallbackPath("userInfo");
    {
        SessionBus noKeyring(false);
        ASSERT_TRUE(noKeyring.ok());
        ASSERT_TRUE(SecureStore::save("userInfo", kRecord));
        ASSERT_TRUE(modeltest::StoreFixture::exists(file));
    }
    // A new process on a bus with the keyring (this process's bus connection belongs to the old bus).
    SessionBus keyring(true);
    ASSERT_TRUE(keyring.ok());
    EXPECT_EQ(readInNewProcess(), kRecord);
    EXPECT_FALSE(modeltest::StoreFixture::exists(file));
    EXPECT_EQ(readInNewProcess(), kRecord);
}

TEST(UserInfoModel, Mapping) {
    struct Case {
        const char* text;
        std::optional<std::string> token;
        std::optional<std::int64_t> userId;
    };
    const Case cases[] = {
        {R"({"QOLA-VESK-AUTH":"t1","userId":12})", "t1", 12},
        {R"({"token":"t1","userId":"12"})", std::nullopt, std::nullopt},
        {R"({"QOLA-VESK-AUTH":5,"userId":12.0})", std::nullopt, 12},
        {R"({})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = nlohmann::json::parse(c.text).get<UserInfoModel>();
        EXPECT_EQ(m.token, c.token) << c.text;
        EXPECT_EQ(m.userId, c.userId) << c.text;
    }
}

TEST(UserInfoModel, TextThatIsNotAnObject) {
    modeltest::StoreFixture store;
    SessionBus bus(false);
    ASSERT_TRUE(bus.ok());
    ASSERT_TRUE(SecureStore::save("userInfo", "[1,2]"));
    EXPECT_FALSE(TovUserInfoManager::getUserInfo());
    EXPECT_EQ(TovUserInfoManager::getUserToken(), "");
    EXPECT_FALSE(TovUserInfoManager::saveUserInfo(std::nullopt));
    EXPECT_EQ(TovUserInfoManager::getUserInfoStr(), "[1,2]");
}

}  // namespace
