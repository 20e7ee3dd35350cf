// The stand-in's web UI page as a person uses it, in a real web view with the application's
// JavaScript bridge: the native side here records what the page asks for and answers as the
// application's meeting bridge does.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/WebUiService.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformWeb/NvJSBridge.h"
#include "WebTestSupport.h"

namespace {

using Json = nlohmann::json;

class WebUiPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(webtest::initGtk());
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
        window = gtk_offscreen_window_new();
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        bridge.reset();
        if (window) gtk_widget_destroy(window);
    }

    // Serves the page from the stand-in and shows it under its own address, with handlers that
    // record every call; getUserInfo answers `storedUser`.
    void open(const std::string& storedUser) {
        NvHttpRequest request;
        request.url = server.httpsBase() + WebUiService::PATH;
        std::optional<NvHttpResult> result;
        NvHttpClient::shared().send(request, [&](const NvHttpResult& r) { result = r; });
        ASSERT_TRUE(nvtest::runUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(result->success) << result->error;
        const std::string html(result->response->body.begin(), result->response->body.end());

        bridge = NvJSBridge::bridgeForWebView(view, NvJSBridge::originOf(request.url));
        const std::map<std::string, Json> answers = {
            {"getUserInfo", storedUser}, {"startMeeting", true}, {"stopMeeting", true},
            {"showFloatWindow", R"({"translateOn": true})"}};
        for (const char* name : {"initWebView", "getUserInfo", "sendUserInfo", "logOut", "startMeeting", "stopMeeting",
                                 "showFloatWindow", "sendSaveInfoFinish"}) {
            bridge->registerHandler(name, [this, name, answers](const Json& data, const NvJSBridge::Respond& respond) {
                calls.emplace_back(name, data);
                if (auto it = answers.find(name); it != answers.end()) respond(it->second);
            });
        }
        webkit_web_view_load_html(view, html.c_str(), request.url.c_str());
        ASSERT_TRUE(webtest::waitForScript(view, "return window.standIn.ready === true;", "true"));
    }

    std::string script(const std::string& body) { return webtest::runScript(view, body).json.value_or("error"); }
    void click(const std::string& id) { script("document.getElementById('" + id + "').click(); return true;"); }
    bool enabled(const std::string& id) { return script("return !document.getElementById('" + id + "').disabled;") == "true"; }
    std::string text(const std::string& id) {
        return Json::parse(script("return document.getElementById('" + id + "').textContent;")).get<std::string>();
    }
    // The data of the latest call of the handler, waiting for it.
    std::optional<Json> waitCall(const std::string& name, std::size_t nth = 1) {
        std::optional<Json> found;
        nvtest::runUntil([&] {
            std::size_t n = 0;
            for (const auto& [called, data] : calls) {
                if (called == name && ++n == nth) found = data;
            }
            return found.has_value();
        });
        return found;
    }
    void push(const std::string& event) {
        bool answered = false;
        bridge->callHandler("setEvent", event, [&](const Json&) { answered = true; });
        ASSERT_TRUE(nvtest::runUntil([&] { return answered; })) << event;
    }

    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<NvJSBridge> bridge;
    std::vector<std::pair<std::string, Json>> calls;
};

TEST_F(WebUiPageTest, SignInStartsAMeetingWhoseLinesAppearAndStopEndsIt) {
    open("{}");
    EXPECT_FALSE(enabled("start")) << "no meeting before signing in";
    EXPECT_FALSE(enabled("stop"));

    click("signIn");
    const auto user = waitCall("sendUserInfo");
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)["userId"], 1001);
    EXPECT_TRUE((*user)["mobile"].is_string());
    EXPECT_TRUE(std::regex_match((*user)["QOLA-VESK-AUTH"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(enabled("start"));

    click("start");
    const auto start = waitCall("startMeeting");
    ASSERT_TRUE(start);
    EXPECT_TRUE((*start)["objectId"].is_string());
    EXPECT_TRUE((*start)["recordId"].is_number_integer());
    EXPECT_EQ((*start)["type"], 1);
    EXPECT_EQ((*start)["originLang"], "en");
    EXPECT_EQ((*start)["translateLang"], "cn");
    const auto panel = waitCall("showFloatWindow");
    ASSERT_TRUE(panel) << "the subtitle panel opens with the meeting";
    EXPECT_EQ(*panel, true);
    EXPECT_FALSE(enabled("start"));
    EXPECT_TRUE(enabled("stop"));

    // Events as the meeting bridge pushes them, and what the page then shows.
    struct Case {
        const char* event;
        const char* live;        // the interim lines
        const char* transcript;  // the final lines so far
    };
    const Case cases[] = {
        {R"({"event": "asrtext", "data": {"role":0, "var":"one two"}})", "Microphoneone two", ""},
        {R"({"event": "asrtext", "data": {"role":1, "var":"hello"}})", "Microphoneone twoComputer soundhello", ""},
        {R"({"event": "asrtext", "data": {"role":0, "text":"One two three. ", "begin":0, "end":1500}})",
         "Computer soundhello", "MicrophoneOne two three. "},
        {R"({"event": "translate", "data": {"role":0, "text":"[cn] One two three.  ", "begin":0, "end":1500}})",
         "Computer soundhello", "MicrophoneOne two three. Microphone[cn] One two three.  "},
        {R"({"event": "asrtext", "data": {"role":1, "text":"<b>bold</b>", "begin":0, "end":900}})", "",
         "MicrophoneOne two three. Microphone[cn] One two three.  Computer sound<b>bold</b>"},
        {R"({"event": "syncTime", "data": {"isRecording": true, "time": 3}})", "",
         "MicrophoneOne two three. Microphone[cn] One two three.  Computer sound<b>bold</b>"},
        {R"(not json)", "", "MicrophoneOne two three. Microphone[cn] One two three.  Computer sound<b>bold</b>"},
    };
    for (const auto& c : cases) {
        push(c.event);
        EXPECT_EQ(text("live"), c.live) << c.event;
        EXPECT_EQ(text("transcript"), c.transcript) << c.event;
    }
    EXPECT_EQ(script("return document.querySelectorAll('#transcript b').length;"), "0") << "text is shown, never parsed";

    click("stop");
    ASSERT_TRUE(waitCall("stopMeeting"));
    EXPECT_TRUE(enabled("start"));
    EXPECT_FALSE(enabled("stop"));
    click("signOut");
    ASSERT_TRUE(waitCall("logOut"));
    EXPECT_FALSE(enabled("start"));
}

TEST_F(WebUiPageTest, AStoredUserIsSignedInAndNativeRequestsAreFollowed) {
    open(R"({"userId": 7, "mobile": "+1 555 0107", "QOLA-VESK-AUTH": "t"})");
    ASSERT_TRUE(webtest::waitForScript(view, "return !document.getElementById('start').disabled;", "true"));
    EXPECT_NE(text("who").find("+1 555 0107"), std::string::npos);

    // The application asks the page to start (the helper's request), to stop (closing), to save.
    push(R"({"event":"startMeeting", "data": {"reason": 1}})");
    ASSERT_TRUE(waitCall("startMeeting"));
    push(R"({"event":"startMeeting", "data": {"reason": 1}})");
    push(R"({"event":"stopMeeting", "data": {"reason": 5}})");
    ASSERT_TRUE(waitCall("stopMeeting"));
    push(R"({"event":"closeApp", "data": {}})");
    ASSERT_TRUE(waitCall("sendSaveInfoFinish"));
    std::size_t starts = 0;
    for (const auto& call : calls) starts += call.first == "startMeeting";
    EXPECT_EQ(starts, 1u) << "a start request during a meeting starts nothing";
}

}  // namespace
