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

// Each test gets its own server, window and web view, but the view stays empty and has no bridge
// until the test calls open(). From then on handlers append to `calls` what the page asks for, and
// the tests wait on that list.
class WebUiPageTest : public ::testing::Test {
protected:
    // GTK has to be initialised before any widget is made. The offscreen window gives the web view
    // a real, shown parent without putting anything on a screen.
    void SetUp() override {
        ASSERT_TRUE(webtest::initGtk());
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
        window = gtk_offscreen_window_new();
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        // The container takes over the new view, so destroying the window also disposes of it;
        // `view` is only a borrowed pointer.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        // The bridge is let go while its web view still exists. The window can be null here, since
        // TearDown also runs after a SetUp that stopped early.
        bridge.reset();
        if (window) gtk_widget_destroy(window);
    }

    // Serves the page from the stand-in and shows it under its own address, with handlers that
    // record every call; getUserInfo answers `storedUser`.
    void open(const std::string& storedUser) {
        // The page's text is fetched with the application's HTTP client and handed to the view
        // afterwards, rather than having the view load the address itself.
        NvHttpRequest request;
        request.url = server.httpsBase() + WebUiService::PATH;
        std::optional<NvHttpResult> result;
        NvHttpClient::shared().send(request, [&](const NvHttpResult& r) { result = r; });
        ASSERT_TRUE(nvtest::runUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(result->success) << result->error;
        const std::string html(result->response->body.begin(), result->response->body.end());

        // The bridge is bound to the origin of the page's address. The same address is passed as
        // the base when the text is loaded, so the page runs under the origin the bridge expects.
        bridge = NvJSBridge::bridgeForWebView(view, NvJSBridge::originOf(request.url));
        // The answer and the handlers must be in place before the page loads, as a stored user is
        // signed in without any click.
        answers["getUserInfo"] = storedUser;
        for (const char* name : {"initWebView", "getUserInfo", "sendUserInfo", "logOut", "startMeeting", "stopMeeting",
                                 "showFloatWindow", "sendSaveInfoFinish", "pauseMeeting", "resumeMeeting", "getDeviceInfo",
                                 "upStreamANC", "downStreamANC", "sendFeedback", "exportFileZip", "startUpgradeDownload",
                                 "installPackage"}) {
            // The call is recorded first and answered second. Answers are looked up at the time of
            // the call, so a test may change them at any point; a handler without an entry records
            // the call and leaves the page waiting.
            bridge->registerHandler(name, [this, name](const Json& data, const NvJSBridge::Respond& respond) {
                calls.emplace_back(name, data);
                if (auto it = answers.find(name); it != answers.end()) respond(it->second);
            });
        }
        webkit_web_view_load_html(view, html.c_str(), request.url.c_str());
        // The page sets this flag itself. Waiting for it keeps a test from clicking before the
        // page is ready to react.
        ASSERT_TRUE(webtest::waitForScript(view, "return window.standIn.ready === true;", "true"));
    }

    // Gives the script's result as JSON text: a true is "true", a number its digits, and a string
    // keeps its quotes. A failed script gives the bare word "error".
    std::string script(const std::string& body) { return webtest::runScript(view, body).json.value_or("error"); }
    void click(const std::string& id) { script("document.getElementById('" + id + "').click(); return true;"); }
    // Anything but a plain true counts as not enabled, a script error included.
    bool enabled(const std::string& id) { return script("return !document.getElementById('" + id + "').disabled;") == "true"; }
    // Parsing takes off the quotes and escapes of the JSON string. "error" is not valid JSON, so
    // asking for an element that does not exist throws instead of returning misleading text.
    std::string text(const std::string& id) {
        return Json::parse(script("return document.getElementById('" + id + "').textContent;")).get<std::string>();
    }
    // The data of the latest call of the handler, waiting for it.
    std::optional<Json> waitCall(const std::string& name, std::size_t nth = 1) {
        std::optional<Json> found;
        nvtest::runUntil([&] {
            std::size_t n = 0;
            for (const auto& [called, data] : calls) {
                // Calls are counted from the start of the test and beginning with 1, so the
                // default finds the first call of that name, even one made long before. To wait
                // for a repeated call, pass its number. After a timeout the result is empty.
                if (called == name && ++n == nth) found = data;
            }
            return found.has_value();
        });
        return found;
    }
    // Returns once the page has answered, so its handler has run and the page can be inspected
    // straight away. The event is passed as text, which allows malformed input too; even that must
    // be answered.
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
    // Never cleared during a test, which is what lets waitCall number the calls and a test count
    // them at the end.
    std::vector<std::pair<std::string, Json>> calls;
    // What the native side answers, as the application's bridges do; no entry: no answer.
    std::map<std::string, Json> answers = {{"startMeeting", true},
                                           {"stopMeeting", true},
                                           {"showFloatWindow", R"({"translateOn": true})"},
                                           {"pauseMeeting", true},
                                           {"resumeMeeting", true},
                                           {"exportFileZip", true},
                                           {"startUpgradeDownload", true},
                                           {"installPackage", true}};
};

TEST_F(WebUiPageTest, SignInStartsAMeetingWhoseLinesAppearAndStopEndsIt) {
    // An empty object stands for no stored user, so the page begins signed out.
    open("{}");
    EXPECT_FALSE(enabled("start")) << "no meeting before signing in";
    EXPECT_FALSE(enabled("stop"));

    click("signIn");
    const auto user = waitCall("sendUserInfo");
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)["userId"], 1001);
    EXPECT_TRUE((*user)["mobile"].is_string());
    // regex_match covers the whole value, so the token must be exactly 32 lowercase hexadecimal
    // digits.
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
    // The rows build on each other and must run in order. "var" replaces the speaker's interim
    // line; "text" removes that line and adds a final one to the transcript. Role 0 is labelled
    // Microphone and role 1 Computer sound, and textContent joins label and words without a space,
    // hence "Microphoneone two". A translation is added to the transcript and leaves the interim
    // lines alone. The time event and the malformed one change neither.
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
    // The fifth row sent "<b>bold</b>"; had the page inserted it as HTML, an element would be
    // found here.
    EXPECT_EQ(script("return document.querySelectorAll('#transcript b').length;"), "0") << "text is shown, never parsed";

    click("stop");
    ASSERT_TRUE(waitCall("stopMeeting"));
    EXPECT_TRUE(enabled("start"));
    EXPECT_FALSE(enabled("stop"));
    click("signOut");
    ASSERT_TRUE(waitCall("logOut"));
    EXPECT_FALSE(enabled("start"));
}

// A long meeting does not grow the page: an interim line changes in place, the transcript keeps its
// latest 100 lines and standIn.pushes the latest 500 pushes, while standIn.pushCount counts them all.
TEST_F(WebUiPageTest, ALongMeetingKeepsTheLatestLinesAndPushes) {
    open("{}");
    push(R"({"event": "asrtext", "data": {"role":0, "var":"one"}})");
    // Leaves a mark on the element itself. If the page replaced the element for the next interim
    // text instead of changing it, the mark would be gone.
    script("document.getElementById('live-0').seen = true; return true;");
    push(R"({"event": "asrtext", "data": {"role":0, "var":"one two"}})");
    EXPECT_EQ(text("live"), "Microphoneone two");
    EXPECT_EQ(script("return document.getElementById('live-0').seen === true;"), "true") << "the same line, changed";

    // More than both limits, so that old lines and old pushes have to be dropped.
    constexpr int finals = 600;
    int answered = 0;
    for (int i = 0; i < finals; ++i) {
        const Json event{{"event", "asrtext"}, {"data", {{"role", 1}, {"text", "line " + std::to_string(i)}, {"begin", 0}, {"end", 1}}}};
        // Goes to the bridge directly because push() would wait for each answer in turn.
        // `answered` runs on across the groups: at i = 99 it must reach 100, at i = 199 it must
        // reach 200.
        bridge->callHandler("setEvent", event.dump(), [&](const Json&) { ++answered; });
        // In groups: the bridge holds a bounded number of calls waiting for their answers.
        if (i % 100 == 99) {
            ASSERT_TRUE(nvtest::runUntil([&] { return answered == i + 1; })) << answered;
        }
    }
    // 600 final lines and the two interim pushes before them make 602.
    EXPECT_EQ(script("return standIn.pushCount;"), std::to_string(finals + 2));
    EXPECT_EQ(script("return standIn.pushes.length;"), "500");
    const Json last = Json::parse(Json::parse(script("return standIn.pushes[499];")).get<std::string>());
    EXPECT_EQ(last["data"]["text"], "line " + std::to_string(finals - 1));
    EXPECT_EQ(script("return document.getElementById('transcript').childNodes.length;"), "100");
    EXPECT_EQ(script("return document.getElementById('transcript').lastChild.textContent;"),
              Json("Computer soundline " + std::to_string(finals - 1)).dump());
    // The final lines all had role 1, so they could not end the interim line of role 0.
    EXPECT_EQ(text("live"), "Microphoneone two") << "the other speaker's interim line stays";
    // Waited for instead of read at once, so the page may bring its counter up to date after it
    // has answered the push.
    EXPECT_TRUE(webtest::waitForScript(view, "return document.getElementById('pushes').textContent;",
                                       Json(std::to_string(finals + 2) + " events").dump()));
}

TEST_F(WebUiPageTest, AStoredUserIsSignedInAndNativeRequestsAreFollowed) {
    open(R"({"userId": 7, "mobile": "+1 555 0107", "QOLA-VESK-AUTH": "t"})");
    // No click was made: the page got the user from getUserInfo and enabled the button by itself.
    ASSERT_TRUE(webtest::waitForScript(view, "return !document.getElementById('start').disabled;", "true"));
    EXPECT_NE(text("who").find("+1 555 0107"), std::string::npos);

    // The application asks the page to start (the helper's request), to stop (closing), to save.
    push(R"({"event":"startMeeting", "data": {"reason": 1}})");
    // The meeting has to be under way before the second request is pushed, otherwise that one
    // would not test a request during a meeting.
    ASSERT_TRUE(waitCall("startMeeting"));
    push(R"({"event":"startMeeting", "data": {"reason": 1}})");
    push(R"({"event":"stopMeeting", "data": {"reason": 5}})");
    ASSERT_TRUE(waitCall("stopMeeting"));
    push(R"({"event":"closeApp", "data": {}})");
    ASSERT_TRUE(waitCall("sendSaveInfoFinish"));
    // Counted only after the later events have been followed, so a start that came late would be
    // included.
    std::size_t starts = 0;
    for (const auto& call : calls) starts += call.first == "startMeeting";
    EXPECT_EQ(starts, 1u) << "a start request during a meeting starts nothing";
}

// The meeting's pause and resume, the microphone, feedback, an export and the update: each control
// calls its handler with what the application expects and shows the answer or the events.
TEST_F(WebUiPageTest, MeetingAndDeviceControlsCallTheirHandlers) {
    // Set before the page opens so that the first call already finds them. downStreamANC is given
    // no answer on purpose; the page must then stay at "Setting Speaker noise cancellation to 1".
    answers["getDeviceInfo"] =
        R"({"isConnect": true, "deviceModel": "Wren", "data": [{"name":"Vocari-Wren","sn":"W1","version":"1.2.3","power":85,"upANC":5,"downANC":3,"major":1}], "deviceExtra": {}})";
    answers["upStreamANC"] = R"({"status":"1"})";
    open(R"({"userId": 7, "mobile": "+1 555 0107", "QOLA-VESK-AUTH": "t"})");
    ASSERT_TRUE(webtest::waitForScript(view, "return !document.getElementById('start').disabled;", "true"));
    EXPECT_FALSE(enabled("pause")) << "nothing to pause before a meeting";
    click("start");
    ASSERT_TRUE(waitCall("startMeeting"));
    // The start call being recorded does not yet mean the page has dealt with its answer, so the
    // button is waited for.
    ASSERT_TRUE(webtest::waitForScript(view, "return !document.getElementById('pause').disabled;", "true"));
    EXPECT_FALSE(enabled("resume"));

    const std::string files = server.httpsBase() + "/packages/";
    struct Case {
        const char* click;
        const char* handler;
        Json data;
        const char* shownIn;  // the element whose text shows the outcome
        const char* shown;    // a part of that text
    };
    // Order matters for the first two rows, since a meeting can be resumed only after a pause.
    // Each row has its own handler, so the first call of that name is the one the click made. Null
    // data means that what the page passed is not compared.
    const Case cases[] = {
        {"pause", "pauseMeeting", nullptr, "status", "Paused."},
        {"resume", "resumeMeeting", nullptr, "status", "Meeting on"},
        {"deviceInfo", "getDeviceInfo", nullptr, "deviceStatus", "Vocari-Wren, version 1.2.3, serial W1, battery 85%, noise cancellation 5 up, 3 down"},
        {"upAnc", "upStreamANC", {{"level", 1}}, "deviceStatus", "Microphone noise cancellation: status 1."},
        {"downAnc", "downStreamANC", {{"level", 1}}, "deviceStatus", "Setting Speaker noise cancellation to 1"},
        {"export", "exportFileZip", {{"url", files + WebUiService::EXPORT_FILE}, {"name", WebUiService::EXPORT_FILE}}, "exportStatus", "Choose"},
        {"download", "startUpgradeDownload",
         {{"type", "app"}, {"data", {{"pkgUrl", files + WebUiService::UPDATE_PACKAGE}, {"pkgVersion", WebUiService::UPDATE_VERSION}}}},
         "updateStatus", "Choose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.click);
        click(c.click);
        const auto data = waitCall(c.handler);
        ASSERT_TRUE(data);
        if (!c.data.is_null()) {
            EXPECT_EQ(*data, c.data);
        }
        // The outcome can depend on the native answer, which arrives after the call was recorded,
        // so the text is polled until the expected part appears.
        EXPECT_TRUE(nvtest::runUntil([&] { return text(c.shownIn).find(c.shown) != std::string::npos; })) << text(c.shownIn);
    }

    // Feedback needs words; it gets no answer.
    click("sendFeedback");
    EXPECT_NE(text("feedbackStatus").find("first"), std::string::npos);
    script("document.getElementById('feedbackText').value = 'the panel flickers'; return true;");
    click("sendFeedback");
    const auto feedback = waitCall("sendFeedback");
    ASSERT_TRUE(feedback);
    EXPECT_EQ(*feedback, (Json{{"text", "the panel flickers"}}));

    // Events of the application: a pause of its own, the export's and the update's progress; the
    // update can be installed once it is downloaded.
    const struct {
        // These come from the application without a click. The download events have to arrive in
        // this order: progress shows the percentage, and the end event with status 2 is what makes
        // installing possible.
        const char* event;
        const char* shownIn;
        const char* shown;
    } pushed[] = {
        {R"({"event":"pauseMeeting", "data": {"reason": 1}})", "status", "Paused by the application."},
        {R"({"event":"resumeMeeting", "data": {"reason": 1}})", "status", "Meeting on"},
        {R"({"event":"updateExportFileState", "data": {"fileName":"meeting-export.zip","state":1,"savePath":"/home/u/meeting-export.zip"}})",
         "exportStatus", "meeting-export.zip: saved (/home/u/meeting-export.zip)"},
        {R"({"event":"upgrade_progress", "data": {"type": "app", "progress":42, "status":0}})", "updateStatus", "42%"},
        {R"({"event":"upgrade_end", "data": {"type": "app", "status":2}})", "updateStatus", "downloaded"},
    };
    for (const auto& p : pushed) {
        push(p.event);
        // No waiting is needed, because push() returns only after the page has answered the event.
        EXPECT_NE(text(p.shownIn).find(p.shown), std::string::npos) << p.event << ": " << text(p.shownIn);
    }
    // The last meeting event was a resume, so the meeting is running and there is nothing to
    // resume.
    EXPECT_FALSE(enabled("resume"));
    EXPECT_TRUE(enabled("install"));
    click("install");
    EXPECT_TRUE(waitCall("installPackage"));
    // An event may come without any data. The device button above has already made one
    // getDeviceInfo call, so a second one is waited for.
    push(R"({"event":"updateDeviceInfo"})");
    EXPECT_TRUE(waitCall("getDeviceInfo", 2)) << "the page asks again when told to";
}

}  // namespace
