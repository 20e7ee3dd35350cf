#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "Model/store/MeetingHistoryDB.h"
#include "Model/store/SecureStore.h"
#include "Model/store/TovUserInfoManager.h"
#include "ModelTestSupport.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/NvLog.h"
#include "nvtest/ChildProcess.h"
#include "nvtest/LogCapture.h"
#include "nvtest/PrivateDisplay.h"

// Top-level windows shown on this process's display; -1 without a display (XWindowCount.cpp).
int shownTopLevels();

namespace {

constexpr const char* kToken = "tok-5f2b9c1e-secret";
const std::string kRecord = std::string(R"({"QOLA-VESK-AUTH":")") + kToken + R"(","mobile":"13800000000","userId":12})";

// A private session bus for this test process: without the Secret Service; with it (gnome-keyring,
// its login keyring created and unlocked); or with a keyring as a fresh desktop session starts it,
// with no login keyring, where the desktop's password prompter can be started on demand and shows on
// this process's display. Otherwise nothing on the bus is started on demand.
enum class Keyring { None, Login, NoLoginCollection };

class SessionBus {
public:
    explicit SessionBus(bool withKeyring) : SessionBus(withKeyring ? Keyring::Login : Keyring::None) {}
    explicit SessionBus(Keyring keyring) {
        const bool prompts = keyring == Keyring::NoLoginCollection;
        const std::string socket = mDir.path() + "/bus";
        const std::string config = mDir.path() + "/bus.conf";
        nvtest::writeFile(config,
                          "<busconfig><type>session</type><listen>unix:path=" + socket + "</listen><auth>EXTERNAL</auth>" +
                              (prompts ? "<standard_session_servicedirs/>" : "") +
                              "<policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>\n");
        // The prompter the bus would start needs the display.
        auto env = nvtest::ChildProcess::environmentWithout(
            prompts ? std::vector<std::string>{"DBUS_", "XDG_", "HOME="} : std::vector<std::string>{"DBUS_", "DISPLAY=", "XDG_", "HOME="});
        for (const char* d : {"/kr-data", "/kr-run", "/kr-home"}) std::filesystem::create_directories(mDir.path() + d);
        ::chmod((mDir.path() + "/kr-run").c_str(), 0700);
        env.push_back("XDG_DATA_HOME=" + mDir.path() + "/kr-data");
        env.push_back("XDG_RUNTIME_DIR=" + mDir.path() + "/kr-run");
        env.push_back("HOME=" + mDir.path() + "/kr-home");
        if (!mDaemon.start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, env, mDir.path()) ||
            !mDaemon.waitForSocket(socket)) {
            return;
        }
        mAddress = "unix:path=" + socket;
        mEnv.emplace("DBUS_SESSION_BUS_ADDRESS", mAddress);
        if (keyring == Keyring::None) {
            mOk = true;
            return;
        }
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + mAddress);
        if (prompts) {
            if (!mKeyring.start({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, env, mDir.path())) return;
            mOk = waitForName("org.freedesktop.secrets");
            return;
        }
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

    // Whether some client owns the name on this bus now.
    bool hasOwner(const char* name) const {
        GDBusConnection* c = connect();
        if (!c) return false;
        bool owned = false;
        if (GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)) {
            gboolean b = FALSE;
            g_variant_get(r, "(b)", &b);
            g_variant_unref(r);
            owned = b;
        }
        g_object_unref(c);
        return owned;
    }

private:
    GDBusConnection* connect() const {
        return g_dbus_connection_new_for_address_sync(
            mAddress.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    bool waitForName(const char* name) {
        GDBusConnection* c = connect();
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


std::string readInNewProcess() {
    SecureStore::flush();
    auto out = nvtest::runThisTest("UserInfoChild.PrintsRecord", "NV_MODEL_USER_CHILD", "1");
    if (!out) return "(not started)";
    const auto begin = out->find("RECORD<");
    const auto end = out->find(">RECORD");
    if (begin == std::string::npos || end == std::string::npos) return "(no record)";
    return out->substr(begin + 7, end - begin - 7);
}

TEST(UserInfoChild, PrintsRecord) {
    if (!std::getenv("NV_MODEL_USER_CHILD")) GTEST_SKIP() << "started by the user-record tests";
    // As the page asks at start-up: answered when the store has read the record.
    std::optional<std::string> text;
    TovUserInfoManager::getUserInfoStr([&](const std::string& t) { text = t; });
    ASSERT_TRUE(nvtest::runUntil([&] { return text.has_value(); }, std::chrono::seconds(30)));
    std::cout << "RECORD<" << *text << ">RECORD" << std::endl;
}

class UserRecord : public ::testing::TestWithParam<bool> {
protected:
    bool withKeyring() const { return GetParam(); }
    modeltest::StoreFixture mStore;
    SessionBus mBus{GetParam()};
    nvtest::LogCapture mLog;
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
        SecureStore::flush();
        ASSERT_TRUE(modeltest::StoreFixture::exists(file));
    }
    // A new process on a bus with the keyring (this process's bus connection belongs to the old bus).
    SessionBus keyring(true);
    ASSERT_TRUE(keyring.ok());
    EXPECT_EQ(readInNewProcess(), kRecord);
    EXPECT_FALSE(modeltest::StoreFixture::exists(file));
    EXPECT_EQ(readInNewProcess(), kRecord);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A fresh desktop session: gnome-keyring runs without a login keyring, and storing into its default
// collection would ask the user to choose a password for a new keyring. Signing in, starting and
// stopping a meeting (all on the main thread) must neither bring up that prompt nor hold up the
// main loop; the record still lands in the private file and is read back.
TEST(UserRecordOnAFreshDesktop, SignInStartStopWithoutPromptOrStall) {
    // A display of its own: on the shared test display other programs' windows come and go.
    ASSERT_TRUE(nvtest::startPrivateDisplay());
    modeltest::StoreFixture store;
    SessionBus bus(Keyring::NoLoginCollection);
    ASSERT_TRUE(bus.ok());
    nvtest::LogCapture log;
    const int windowsBefore = shownTopLevels();
    ASSERT_GE(windowsBefore, 0);

    using Clock = std::chrono::steady_clock;
    // How long the main loop is held by a step (a keyring prompt holds it until answered or timed
    // out), and the longest gap between the ticks of a 5 ms timer (which a busy machine also widens).
    struct Watch {
        Clock::time_point last = Clock::now();
        Clock::duration longest{};
        Clock::duration held{};
        std::string each;  // ms each step took
        std::vector<std::function<void()>> steps;
        std::size_t next = 0;
        GMainLoop* loop = nullptr;
    } watch;
    const std::string pending = MeetingHistoryDB::tokenAccount("rec-1");
    std::string tokenAtStart;
    std::string tokenAtStop;
    std::optional<std::string> pendingAtStop;
    watch.steps = {
        [] { SecureStore::prepare(); },  // the application's start-up
        [] { EXPECT_TRUE(TovUserInfoManager::saveUserInfo(nlohmann::json::parse(kRecord))); },  // the page signs in
        [&] {  // a meeting starts: the token goes with it and is kept for the meeting's report
            tokenAtStart = TovUserInfoManager::getUserToken();
            EXPECT_TRUE(SecureStore::save(pending, tokenAtStart));
        },
        [&] {  // it stops: the report reads the token, then forgets it
            tokenAtStop = TovUserInfoManager::getUserToken();
            pendingAtStop = SecureStore::load(pending);
            EXPECT_TRUE(SecureStore::remove(pending));
        },
        [] {},  // a moment for a prompt to show up
    };
    watch.loop = g_main_loop_new(nullptr, FALSE);
    const guint ticker = g_timeout_add(
        5, +[](gpointer p) -> gboolean {
            auto* w = static_cast<Watch*>(p);
            const auto now = Clock::now();
            w->longest = std::max(w->longest, now - w->last);
            w->last = now;
            return G_SOURCE_CONTINUE;
        },
        &watch);
    g_timeout_add(
        150, +[](gpointer p) -> gboolean {
            auto* w = static_cast<Watch*>(p);
            if (w->next == w->steps.size()) {
                g_main_loop_quit(w->loop);
                return G_SOURCE_REMOVE;
            }
            const auto begin = Clock::now();
            w->steps[w->next++]();
            const auto took = Clock::now() - begin;
            w->held = std::max(w->held, took);
            w->each += nvtest::joined(" ", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
            return G_SOURCE_CONTINUE;
        },
        &watch);
    g_main_loop_run(watch.loop);
    g_source_remove(ticker);
    g_main_loop_unref(watch.loop);
    SecureStore::flush();

    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(ms(watch.held), 100) << "the main loop was held (longest gap between its ticks: " << ms(watch.longest) << " ms; steps took" << watch.each << " ms)";
    EXPECT_EQ(shownTopLevels(), windowsBefore) << "a window (a password prompt) appeared";
    EXPECT_FALSE(bus.hasOwner("org.gnome.keyring.SystemPrompter"));
    EXPECT_FALSE(bus.hasOwner("org.gnome.keyring.PrivatePrompter"));
    EXPECT_EQ(tokenAtStart, kToken);
    EXPECT_EQ(tokenAtStop, kToken);
    EXPECT_EQ(pendingAtStop, std::optional<std::string>(kToken));
    EXPECT_EQ(modeltest::StoreFixture::mode(SecureStore::fallbackPath("userInfo")), 0600u);
    EXPECT_EQ(readInNewProcess(), kRecord);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "secrets are kept in private files"), 1u) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << "the token reached the log";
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
