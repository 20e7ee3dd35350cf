/*
 * Drives the page-to-application bridge from a test page and checks three things: the answer a
 * handler gives, the events pushed to the page, and the effects on preferences, the link opener
 * and the back end. Tests call openPage first, which puts fixed system details and a recording
 * link opener in place, and then send requests through call(). Most checks run from tables of
 * payloads, with malformed ones beside good ones. Where one test opens several pages, it checks
 * what a fresh page keeps and what it forgets.
 */
#include <filesystem>
#include <thread>

#include "HostFixture.h"
#include "Model/store/PrefHelper.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCloudStandIn/BackendService.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/Script.h"
#include "WebBridge/IBridge.h"
#include "WebBridge/JSBridgeManager.h"
#include "nvtest/LogCapture.h"
#include "nvtest/MainQueueDrain.h"

namespace {

using Json = nlohmann::json;

class HubTest : public HostFixture {
protected:
    // The default of 100 GiB free is far above the 1 GiB limit, so tests that don't care about
    // disk space get no low-disk tip. It may be called again within a test; diskReads and opened
    // carry on unless the test resets them.
    void openPage(std::int64_t freeDisk = 100LL << 30) {
        open();
        // Before the page's first getSoftInfo, which only the test makes.
        ctrl->bridgeManager()->setSystemInfo({[] { return std::string("Model \"X\""); }, [] { return std::string("Debian 12"); },
                                              [this, freeDisk] {
                                                  ++diskReads;
                                                  return freeDisk;
                                              }});
        // A failed ASSERT in a helper returns from the helper only: the calling test would go on,
        // with the opener below not yet replaced.
        ASSERT_TRUE(waitPageReady());
        WebLinks::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        // The opener set in openPage captures this fixture and isn't tied to it, so it must be
        // dropped before the fixture is destroyed.
        WebLinks::setOpener({});
        HostFixture::TearDown();
    }
    int tipsPushed() {
        int n = 0;
        for (const auto& p : pushes()) {
            // With exceptions off, text that isn't JSON parses to a discarded value. The
            // is_object() check must stay first, because value() throws on anything but an object.
            const auto e = Json::parse(p.get<std::string>(), nullptr, false);
            n += e.is_object() && e.value("event", "") == "tips";
        }
        return n;
    }

    int diskReads = 0;
    std::vector<std::string> opened;
};

TEST_F(HubTest, SoftInfoAndBootSetting) {
    openPage();
    struct Case {
        // JavaScript source rather than JSON, hence the single quotes and bare keys.
        const char* data;
        // Empty means the payload must leave the setting as it was.
        std::optional<bool> bootAfter;
    } cases[] = {
        {"{}", std::nullopt},
        {"'text'", std::nullopt},
        {"{setting: 5}", std::nullopt},
        {"{setting: {boot: 'yes'}}", std::nullopt},
        {"{setting: {boot: true}}", true},
        {"{setting: {boot: 0}}", false},
        {"{setting: {boot: 1}}", true},
    };
    // Carries the expected setting from case to case, starting from whatever is stored now. The
    // last case leaves it true, which the getSoftInfo text below relies on.
    bool boot = PrefHelper::isSettingBoot();
    for (const auto& c : cases) {
        EXPECT_EQ(call("sendSoftInfo", c.data), Json(true)) << c.data;
        if (c.bootAfter) boot = *c.bootAfter;
        EXPECT_EQ(PrefHelper::isSettingBoot(), boot) << c.data;
    }
    const Json answer = call("getSoftInfo", "undefined");
    ASSERT_TRUE(answer.is_string());
    // Compared as exact text, uneven spacing included. The quotes in the model name must come back
    // escaped, or the answer would not parse as JSON.
    const std::string expected = std::string(R"({"platform": "mac", "system": {"osVer": "Debian 12", "model": "Model \"X\""}, "setting": {"boot":true}, "version":")") +
                                 JSBridgeManager::appVersion() + "\"}";
    EXPECT_EQ(answer.get<std::string>(), expected);
    // The doubled backslashes leave the escapes to the page's script, so the handler receives a
    // real NUL, newline and escape character.
    EXPECT_EQ(call("printLog", "'line\\u0000\\n\\u001b[31mforged'"), Json(true));
    EXPECT_EQ(call("printLog", "{a: [1]}"), Json(true));
}

TEST_F(HubTest, LowDiskTipComesOnceAtOneGibibyteOrLess) {
    struct Case {
        std::int64_t freeBytes;
        int tips;
        // A reading of 0 gives no tip but still counts as taken, so the second call doesn't read
        // again. A reading of -1 is not kept, so both calls read the disk: 2 reads.
        int readsAfterTwoCalls;
    } cases[] = {
        {512LL << 20, 1, 1}, {1073741824LL, 1, 1}, {1073741825LL, 0, 1}, {0, 0, 1}, {-1, 0, 2},
    };
    for (const auto& c : cases) {
        // One fixture serves all five cases, so the count has to start again for each page.
        diskReads = 0;
        openPage(c.freeBytes);
        EXPECT_TRUE(call("getSoftInfo", "{}").is_string());
        // A tip goes to the page before the answer of the call that found the disk low.
        EXPECT_TRUE(call("getSoftInfo", "{}").is_string());
        EXPECT_EQ(tipsPushed(), c.tips) << c.freeBytes;
        EXPECT_EQ(diskReads, c.readsAfterTwoCalls) << c.freeBytes;
    }
}

// The address must be an http or https string in the url field; a bare string is not accepted,
// even when it is a web address.
TEST_F(HubTest, OpenBrowserTakesOnlyWebLinks) {
    openPage();
    struct Case {
        const char* data;
        bool opens;
    } cases[] = {
        {"{url: 'https://example.org/help?a=1'}", true},
        {"{url: 'http://example.org/'}", true},
        {"{url: 'file:///etc/passwd'}", false},
        {"{url: 'javascript:alert(1)'}", false},
        {"{url: 'smb://server/share'}", false},
        {"{url: 'not a url'}", false},
        {"{url: 5}", false},
        {"{}", false},
        {"'https://example.org/'", false},
    };
    for (const auto& c : cases) {
        opened.clear();
        EXPECT_TRUE(call("openBrowser", c.data, false).is_null()) << c.data;  // never answered
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.data;
    }
}

TEST_F(HubTest, PageStringsStayInTheirOwnNamespace) {
    openPage();
    // Taken before the page writes a key of the same name, so the later comparison shows whether
    // the preference moved.
    const bool transOn = PrefHelper::isTransOn();
    EXPECT_EQ(call("putString", "{persist: false, k: 'memory'}"), Json(true));
    EXPECT_EQ(call("getString", "'k'"), Json("memory"));
    // Without persist: false the values go to the persistent store. Those that aren't strings are
    // read back as text: 12 as "12", true as "1", false as "0", and an object as compact JSON.
    EXPECT_EQ(call("putString", "{k: 'stored', n: 12, b: true, f: false, o: {x: 1}, transOn: '0', hostProRelease: 'evil.example'}"), Json(true));
    EXPECT_EQ(call("getString", "'k'"), Json("memory"));  // memory shadows the stored value
    EXPECT_EQ(call("getString", "'n'"), Json("12"));
    EXPECT_EQ(call("getString", "'b'"), Json("1"));
    EXPECT_EQ(call("getString", "'f'"), Json("0"));
    EXPECT_EQ(call("getString", "'o'"), Json(R"({"x":1})"));
    EXPECT_EQ(call("getString", "'transOn'"), Json("0"));
    EXPECT_EQ(call("putString", "{persist: false}"), Json(true));
    EXPECT_EQ(call("putString", "'not an object'"), Json(true));
    // A key that isn't a string gets the same empty answer as a missing one.
    EXPECT_EQ(call("getString", "5"), Json(""));
    EXPECT_EQ(call("getString", "undefined"), Json(""));
    EXPECT_EQ(call("getString", "'missing'"), Json(""));
    // Page keys never reach the application's preferences.
    EXPECT_EQ(PrefHelper::isTransOn(), transOn);
    EXPECT_FALSE(LmPrefManager::objectForKey("transOn"));
    EXPECT_FALSE(LmPrefManager::objectForKey("hostProRelease"));
    EXPECT_FALSE(LmPrefManager::objectForKey("k"));
    // Persistent strings outlive the window; memory strings do not.
    openPage();
    // The new page has lost the memory value "memory", so the stored value it was hiding shows.
    EXPECT_EQ(call("getString", "'k'"), Json("stored"));
    EXPECT_EQ(call("putString", "{persist: false, only: 'here'}"), Json(true));
    openPage();
    EXPECT_EQ(call("getString", "'only'"), Json(""));
}

// The page's feedback goes to the back end as the program sends it; only an accepted upload is
// confirmed to the user.
TEST_F(HubTest, FeedbackReachesTheBackEndAndIsConfirmed) {
    nvtest::LogCapture log;  // an upload's reply is logged as it is handled
    ASSERT_TRUE(TovUserInfoManager::saveUserInfo(Json{{"QOLA-VESK-AUTH", "user-token"}, {"userId", 42}, {"mobile", "13800000000"}}));
    // The service's public key, installed with the application's resources.
    nvtest::TempDir keys;
    const std::string config = dirs.root() + "/resources/Config";
    std::filesystem::create_directories(config);
    ASSERT_TRUE(Script::exec({"openssl", "genrsa", "-traditional", "-out", keys.file("private.pem"), "2048"}).succeeded());
    // Only the public half goes into the configuration directory; the private key stays in the
    // temporary one.
    ASSERT_TRUE(Script::exec({"openssl", "rsa", "-in", keys.file("private.pem"), "-pubout", "-out", config + "/speech-public-key.pem"}).succeeded());
    openPage();
    EXPECT_TRUE(call("sendFeedback", "{}", false).is_null());
    EXPECT_TRUE(call("sendFeedback", "{text: 3}", false).is_null());
    EXPECT_TRUE(call("initWebView", "{any: 'thing'}", false).is_null());
    // Nothing went out for them: the first request the back end sees is the first case's below.
    EXPECT_TRUE(server.backend().feedbackRequests().empty());

    struct Case {
        const char* text;
        const char* reply;
        bool confirmed;
    } cases[] = {
        {"it broke", R"({"code":"0","msg":"ok"})", true},
        {"refused", R"({"code":"500","msg":"no"})", false},
    };
    // Both the number of requests seen so far and the index of the next one: the first case reads
    // at(0), then sent becomes 1 and the second reads at(1).
    std::size_t sent = 0;
    for (const auto& c : cases) {
        BackendService::ScriptedReply reply;
        reply.body = c.reply;
        server.backend().scriptFeedbackReplies({reply});
        // A known toast replaces the previous case's confirmation, which would otherwise still be
        // the last one when the refused upload is checked.
        ctrl->showToast("-");
        EXPECT_TRUE(call("sendFeedback", "{text: " + Json(c.text).dump() + "}", false).is_null()) << c.text;
        // The page gets no answer to wait for, so the back end is polled. This has to be an
        // ASSERT, since at(sent) below would throw without a new request.
        ASSERT_TRUE(nvtest::runUntil([&] { return server.backend().feedbackRequests().size() > sent; }, std::chrono::seconds(20)))
            << c.text;
        const auto& request = server.backend().feedbackRequests().at(sent);
        EXPECT_EQ(request.problem, "") << c.text;
        std::string text;
        for (const auto& e : request.entries) {
            if (e.name == "feedback.txt") text = e.content;
        }
        EXPECT_EQ(text, c.text);
        sent = server.backend().feedbackRequests().size();
        if (c.confirmed) {
            EXPECT_TRUE(nvtest::runUntil([&] { return ctrl->lastToast() == "提交成功"; })) << c.text;
        } else {
            // The reply has been handled on the main thread (and with it any toast it asked for).
            EXPECT_TRUE(nvtest::runUntil([&] { return log.count("Feedback responseString: ") >= sent; }, std::chrono::seconds(20)))
                << c.text;
            // A toast that never comes can't be waited for. The check therefore follows the logged
            // reply, one log line per upload so far, and then the emptied main queue.
            ASSERT_TRUE(nvtest::drainMainQueue());
            EXPECT_EQ(ctrl->lastToast(), "-") << c.text;
        }
    }
}

}  // namespace
