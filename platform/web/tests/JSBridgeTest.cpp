/*
 * Exercises the bridge between native code and page script: first its plain checks on origins and
 * JSON nesting, then whole calls in both directions through a real web view. The fixture builds an
 * offscreen window, a view and a bridge for each test, and its page records what it is sent and
 * keeps the answer to each call under a key. Answers arrive asynchronously, so tests run the main
 * loop until an expected state appears. To show that something did not happen, several of them
 * make a later call and wait for its answer first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "NvCloudStandIn/CloudServer.h"
#include "NvPlatformWeb/NvJSBridge.h"
#include "nvtest/LogCapture.h"
#include "WebTestSupport.h"
#include "nvtest/LogCapture.h"

namespace {

using Json = nlohmann::json;

// Path, query and fragment play no part in the comparison, and the case of the host is ignored.
// The host must match as a whole: one that merely begins with the allowed name is refused.
TEST(JSBridgeOrigin, OnlyTheConfiguredSchemeHostAndPortAreAccepted) {
    const std::string allowed = "https://cloud.example:8443/cloud-abroad/";
    struct Case {
        const char* uri;
        bool accepted;
    } cases[] = {
        {"https://cloud.example:8443/cloud-abroad/", true},
        {"https://cloud.example:8443/cloud-abroad/other?x=1#y", true},
        {"https://CLOUD.example:8443/", true},
        {"http://cloud.example:8443/cloud-abroad/", false},
        {"https://cloud.example/cloud-abroad/", false},
        {"https://cloud.example:9443/cloud-abroad/", false},
        {"https://other.example:8443/cloud-abroad/", false},
        {"https://cloud.example.evil.example:8443/", false},
        {"file:///cloud-abroad/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NvJSBridge::isAllowedOrigin(c.uri, allowed), c.accepted) << c.uri;
    // A port left out on either side counts as the scheme's default, 443 for https and 80 for
    // http.
    EXPECT_TRUE(NvJSBridge::isAllowedOrigin("https://h.example/", "https://h.example:443/"));
    EXPECT_TRUE(NvJSBridge::isAllowedOrigin("http://h.example:80/", "http://h.example/"));
}

// Depth is the largest number of brackets open at once. In the fourth case the object makes 1, the
// array under "b" 2 and the object inside it 3, while the four brackets in the string under "a"
// add nothing. An escaped quote does not end a string, and unbalanced brackets give -1.
TEST(JSBridgeOrigin, NestingDepthIsCountedOutsideStrings) {
    struct Case {
        const char* text;
        int depth;
    } cases[] = {{"1", 0}, {"{}", 1}, {"[[[]]]", 3}, {R"({"a":"[[[[","b":[{}]})", 3}, {R"(["\"]"])", 1}, {"[[]", -1}, {"]", -1}};
    for (const auto& c : cases) EXPECT_EQ(NvJSBridge::jsonDepth(c.text), c.depth) << c.text;
}

// A web view showing a page of the allowed origin (or of another one) that uses only the page API.
class JSBridgePage : public ::testing::Test {
protected:
    static constexpr const char* ORIGIN = "http://app.example/";

    // GTK has to be up before any widget is made. A failed assertion here skips the test body but
    // not TearDown, which is why TearDown checks window for null.
    void SetUp() override {
        ASSERT_TRUE(webtest::initGtk());
        ASSERT_TRUE(server.start());
        window = gtk_offscreen_window_new();
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        bridge = NvJSBridge::bridgeForWebView(view, ORIGIN);
    }
    void TearDown() override {
        // The fixture's reference to the bridge goes first, while the view it was made for still
        // exists.
        bridge.reset();
        if (window) gtk_widget_destroy(window);
        server.stop();
    }

    // A failed assertion in here ends only this helper, not the test that called it. extraBody
    // lands after the page's script, so scripts in it can use what that script defined.
    void load(const std::string& extraBody = {}, const char* base = ORIGIN) {
        // An entry in answers goes from 'waiting' to the answer, and a further answer turns it
        // into 'twice'. A callback run two times therefore shows up as a wrong value in the
        // comparison.
        const std::string html = std::string(R"(<html><body><script>
window.got = []; window.answers = {};
setupWebViewJavascriptBridge(function (bridge) {
  window.bridge = bridge;
  bridge.registerHandler('record', function (data, cb) { got.push(data); cb('ack ' + data); });
  window.ready = true;
});
window.call = function (key, name, data) {
  answers[key] = 'waiting';
  bridge.callHandler(name, data, function (answer) { answers[key] = answers[key] === 'waiting' ? answer : 'twice'; });
};
</script>)") + extraBody + "</body></html>";
        // Loaded before anything is asked of it: the page shown before answers until then.
        ASSERT_TRUE(webtest::loadHtml(view, html, base));
        // ready is set last in the setup callback, so once it is true, bridge and the record
        // handler are in place too.
        ASSERT_TRUE(webtest::waitForScript(view, "return window.ready === true;", "true"));
    }

    // Posts a raw message body as the isolated world would, and gives the reply or the error.
    webtest::ScriptResult post(const std::string& body) {
        // Dumping the body as a JSON string gives a quoted script literal, so even text that is
        // not JSON reaches the channel unchanged. The call must run in the bridge's own world,
        // because the page's world does not see the channel.
        return webtest::runScript(view, "return await window.webkit.messageHandlers.cantoradeskBridge.postMessage(" +
                                            Json(body).dump() + ");",
                                  NvJSBridge::WORLD);
    }

    CloudServer server;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<NvJSBridge> bridge;
};

TEST_F(JSBridgePage, PageCallsGetOneAnswerOrNone) {
    int silentCalls = 0;
    bridge->registerHandler("echo", [](const Json& data, const NvJSBridge::Respond& respond) {
        respond(Json{{"echo", data}});
        respond("second answer");  // ignored
    });
    bridge->registerHandler("later", [](const Json& data, const NvJSBridge::Respond& respond) {
        // Both arguments are references, so the thread takes copies that outlive the handler's
        // return.
        std::thread([data, respond] { respond(data); }).detach();
    });
    bridge->registerHandler("silent", [&](const Json&, const NvJSBridge::Respond&) { ++silentCalls; });
    load();
    webtest::runScript(view, "call('a', 'echo', {x: [1, 'two']}); call('b', 'later', 'from a worker'); call('c', 'silent', 1); "
                             "call('d', 'echo', undefined); return true;");
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.a;", R"({"echo":{"x":[1,"two"]}})"));
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.b;", R"("from a worker")"));
    // Data the page leaves undefined reaches the native handler as null.
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.d;", R"({"echo":null})"));
    // The silent handler ran, and its caller's callback stays uncalled: a later call's answer comes
    // back on the same channel after anything that could have been sent for it.
    EXPECT_TRUE(nvtest::runUntil([&] { return silentCalls == 1; }));
    webtest::runScript(view, "call('e', 'echo', 'after'); return true;");
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.e;", R"({"echo":"after"})"));
    EXPECT_EQ(webtest::runScript(view, "return answers.c;").json.value_or(""), R"("waiting")");
}

// A name holds one handler: a second registration is logged and refused, and the page still reaches
// the first; only a name that was freed takes another.
TEST_F(JSBridgePage, ASecondHandlerUnderANameIsRefused) {
    nvtest::LogCapture log;
    // Each handler answers with its own label, so the answer seen in the page tells which
    // registration is in force. The labels are string literals, so keeping only the pointer is
    // enough.
    const auto handler = [](const char* who) {
        return [who](const Json&, const NvJSBridge::Respond& respond) { respond(who); };
    };
    EXPECT_TRUE(bridge->registerHandler("echo", handler("first")));
    EXPECT_FALSE(bridge->registerHandler("echo", handler("second")));
    // An empty name and an empty function are refused as well, and neither leaves an entry in the
    // list of names.
    EXPECT_FALSE(bridge->registerHandler("", handler("nameless")));
    EXPECT_FALSE(bridge->registerHandler("empty", NvJSBridge::Handler{}));
    EXPECT_EQ(bridge->handlerNames(), std::vector<std::string>{"echo"});
    EXPECT_EQ(log.count("registerHandler refused: echo is already registered"), 1u);
    load();
    webtest::runScript(view, "call('a', 'echo', 1); return true;");
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.a;", R"("first")"));

    EXPECT_TRUE(bridge->unregisterHandler("echo"));
    EXPECT_FALSE(bridge->unregisterHandler("echo"));
    EXPECT_TRUE(bridge->registerHandler("echo", handler("third")));
    // The page is not reloaded in between: handlers are looked up by name at the time of the call,
    // so the page loaded earlier reaches the new one.
    webtest::runScript(view, "call('b', 'echo', 1); return true;");
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.b;", R"("third")"));
}

TEST_F(JSBridgePage, BadMessagesGetAnErrorReply) {
    bool ran = false;
    bridge->registerHandler("known", [&](const Json&, const NvJSBridge::Respond& respond) {
        ran = true;
        respond(true);
    });
    load();
    std::string deep;
    // Both loops run MAX_DEPTH + 1 times, and the object around the data adds one more level. With
    // a limit of 3, the array would be 4 deep and the whole message 5.
    for (int i = 0; i <= NvJSBridge::MAX_DEPTH; ++i) deep += "[";
    for (int i = 0; i <= NvJSBridge::MAX_DEPTH; ++i) deep += "]";
    // The data alone fills the size limit, so the rest of the message takes it over.
    const std::string large = Json{{"handlerName", "known"}, {"data", std::string(NvJSBridge::MAX_MESSAGE_BYTES, 'x')}}.dump();
    const std::string cases[] = {
        R"({"handlerName":"unknown","data":1})",
        R"({"data":1})",
        "not json",
        "[1,2]",
        Json{{"handlerName", "known"}, {"data", Json::parse(deep)}}.dump(),
        large,
    };
    for (const auto& body : cases) {
        const auto r = post(body);
        // Only the start of the body is printed, as one case is larger than the message limit.
        EXPECT_FALSE(r.json) << body.substr(0, 80);
        EXPECT_FALSE(r.error.empty()) << body.substr(0, 80);
    }
    // The deep and the large message both name the registered handler, so this shows they were
    // turned away before reaching it.
    EXPECT_FALSE(ran);
    // A good message on the same path is the counter-check: the errors above came from the
    // messages and not from the channel. The reply is itself a string of JSON, hence the escaped
    // quotes, and data may be left out.
    EXPECT_EQ(post(R"({"handlerName":"known"})").json.value_or(""), R"("{\"answered\":true,\"data\":true}")");
}

// Order is promised for each calling thread alone; how the two sequences interleave is left open.
TEST_F(JSBridgePage, CallsFromMainAndWorkerThreadsArriveInOrder) {
    load();
    constexpr int N = 40;
    std::atomic<int> answered{0};
    std::thread worker([&] {
        for (int i = 0; i < N; ++i) bridge->callHandler("record", nvtest::joined("w", i), [&](const Json&) { ++answered; });
    });
    for (int i = 0; i < N; ++i) bridge->callHandler("record", nvtest::joined("m", i), [&](const Json&) { ++answered; });
    // The main loop does not turn during the join, so callHandler on the worker must return
    // without waiting for it. Afterwards all 80 calls have been made and only their answers are
    // outstanding.
    worker.join();
    ASSERT_TRUE(nvtest::runUntil([&] { return answered == 2 * N; }));
    // Read before "last" is sent, since the page records that call too and the list would then
    // hold 81 items.
    const auto got = Json::parse(webtest::runScript(view, "return got;").json.value_or("[]"));
    // One answer each: a later call's answer comes after any second answer to the earlier ones.
    bool last = false;
    bridge->callHandler("record", "last", [&](const Json&) { last = true; });
    ASSERT_TRUE(nvtest::runUntil([&] { return last; }));
    EXPECT_EQ(answered, 2 * N);
    ASSERT_EQ(got.size(), 2u * N);
    int nextMain = 0;
    int nextWorker = 0;
    // The first letter names the sending thread, and each thread has its own counter. The order
    // m0, w0, w1, m1 passes; m1 ahead of m0 fails.
    for (const auto& item : got) {
        const std::string s = item.get<std::string>();
        if (s[0] == 'm') {
            EXPECT_EQ(s, "m" + std::to_string(nextMain++));
        } else {
            EXPECT_EQ(s, "w" + std::to_string(nextWorker++));
        }
    }
}

// What native code sends reaches the page's handler as the same value, whatever characters it holds.
TEST_F(JSBridgePage, CallsReachThePageWithTheirDataUnchanged) {
    load();
    // Each value would break or run as script if it were pasted into a call without proper
    // quoting. The first is a string that happens to contain JSON, and it must arrive as a string,
    // not as an object.
    const Json values[] = {
        R"({"event": "asrtext", "data": {"role":0, "var":"one \"two\" \\ three"}})",
        Json{{"text", "</script><script>window.broken = 1;</script>"}, {"n", 1.5}},
        Json{{"line", "\xE2\x80\xA8 and \xE2\x80\xA9, \xF0\x9F\x98\x80, \xE4\xB8\xAD\xE6\x96\x87"}},
        Json::array({nullptr, true, 0, "'single'", Json::object()}),
        "');window.broken=1;('",
    };
    int answered = 0;
    for (const auto& v : values) bridge->callHandler("record", v, [&](const Json&) { ++answered; });
    ASSERT_TRUE(nvtest::runUntil([&] { return answered == static_cast<int>(std::size(values)); }));
    const auto got = Json::parse(webtest::runScript(view, "return got;").json.value_or("[]"));
    ASSERT_EQ(got.size(), std::size(values));
    // Parsed values are compared, so spacing and key order do not matter, but the order of the
    // calls does.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], values[i]) << i;
    // Two of the values set window.broken if any part of them is run as script.
    EXPECT_EQ(webtest::runScript(view, "return window.broken === undefined;").json.value_or(""), "true");
}

TEST_F(JSBridgePage, OtherFramesAndOriginsNeverReachAHandler) {
    // One counter serves the whole test: 0 after the frame's attempts, 1 after the top frame's
    // call, and still 1 once the view shows another origin.
    int calls = 0;
    bridge->registerHandler("putString", [&](const Json&, const NvJSBridge::Respond& respond) {
        ++calls;
        respond(true);
    });
    // A frame of another origin tries the channel, the top window's messages and the page API.
    load("<iframe onload='window.frameLoaded = true' src='" + server.httpBase() + "/cloud-abroad/frame'></iframe>");
    ASSERT_TRUE(webtest::waitForScript(view, "return window.frameLoaded === true;", "true"));
    // The frame's attempts were made before its load ended; the top frame's call below comes after them.
    EXPECT_EQ(calls, 0);
    // The page's own script world has no channel.
    EXPECT_EQ(webtest::runScript(view, "return typeof (window.webkit && window.webkit.messageHandlers.cantoradeskBridge);").json.value_or(""),
              R"("undefined")");
    // The top frame of the allowed origin gets through.
    webtest::runScript(view, "call('ok', 'putString', {}); return true;");
    EXPECT_TRUE(webtest::waitForScript(view, "return answers.ok;", "true"));
    EXPECT_EQ(calls, 1);

    // The same view showing a page of another origin: refused, and nothing is pushed to it. The
    // bridge's own log says when it has refused the page's call and dropped the push.
    nvtest::LogCapture log;
    // The waits below count lines of the bridge's log, so logging must be on before the first
    // refusal. The switch is static, so it is turned off again at the end for the tests that
    // follow.
    NvJSBridge::enableLogging(true);
    load({}, "http://other.example/");
    EXPECT_FALSE(post(R"({"handlerName":"putString"})").error.empty());
    const std::string refused = "JSBridgeImpl refused a message from a page outside";
    // The raw post above was refused too, so the wait looks for one line more than the count so
    // far.
    const std::size_t refusedBefore = log.count(refused);
    webtest::runScript(view, "call('away', 'putString', {}); return true;");
    EXPECT_TRUE(nvtest::runUntil([&] { return log.count(refused) == refusedBefore + 1; }));
    EXPECT_EQ(calls, 1);
    bridge->callHandler("record", "dropped");
    EXPECT_TRUE(nvtest::runUntil([&] { return log.count("JSBridgeImpl dropped a call of record") == 1; }));
    NvJSBridge::enableLogging(false);
    // The page of the other origin has the same record handler, so an empty list means the push
    // did not arrive.
    EXPECT_EQ(webtest::runScript(view, "return got.length;").json.value_or(""), "0");
}

}  // namespace

// A page that never answers its pushes keeps at most the bound waiting, each for at most the time-out.
TEST_F(JSBridgePage, UnansweredCallbacksAreBoundedAndExpire) {
    // The handler ignores its callback parameter, so each call stays unanswered while the count
    // shows that it arrived.
    const std::string silentPage = "<script>window.silent = 0; bridge.registerHandler('silent', function () { silent++; });</script>";
    load(silentPage);
    int called = 0;
    int sent = 0;
    // Returns once the page has counted every call sent so far, so the pending answers are looked
    // at only after delivery. sent must therefore match the count of the page now loaded.
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i) bridge->callHandler("silent", sent++, [&](const Json&) { ++called; });
        return webtest::waitForScript(view, "return window.silent;", std::to_string(sent));
    };

    // Never answered: the oldest give way.
    ASSERT_TRUE(push(static_cast<int>(NvJSBridge::MAX_PENDING_ANSWERS) + 40));
    EXPECT_EQ(bridge->pendingAnswers(), NvJSBridge::MAX_PENDING_ANSWERS);

    // Unanswered for longer than the time-out: expired without a further push.
    bridge->setAnswerTimeout(std::chrono::milliseconds(300));
    // A fresh page clears what is still pending and starts its count at 0. sent goes back to 0
    // with it, or the next push would wait for a total the page cannot reach.
    load(silentPage);
    ASSERT_TRUE(nvtest::runUntil([&] { return bridge->pendingAnswers() == 0; }));
    ASSERT_TRUE(webtest::waitForScript(view, "return window.silent;", "0"));
    sent = 0;
    ASSERT_TRUE(push(5));
    // Five seconds leave ample room for the 300 ms time-out. Nothing is sent meanwhile, so the
    // expiry has to come about by itself.
    EXPECT_TRUE(nvtest::runUntil([&] { return bridge->pendingAnswers() == 0; }, std::chrono::seconds(5)));
    // A callback that is pushed out or expires is dropped without being called.
    EXPECT_EQ(called, 0);

    // Answers that come still reach their callbacks.
    bool answered = false;
    bridge->callHandler("record", "x", [&](const Json& a) { answered = a == "ack x"; });
    EXPECT_TRUE(nvtest::runUntil([&] { return answered; }));
    EXPECT_EQ(bridge->pendingAnswers(), 0u);
}

// The callbacks a page never answered go with the page: a reload, another page, its process ending.
TEST_F(JSBridgePage, CallbacksOfAPageThatWentAreDropped) {
    // The page comes from a real address, so it can be reloaded and replaced like any other. It
    // keeps its query in pageId to tell one load from the next.
    server.addRoute(CloudServer::Listener::Http, "GET", "/silent", [](const StandInRequest&, StandInReply& reply) {
        reply.contentType = "text/html";
        reply.body = R"(<html><body><script>
window.silent = 0; window.pageId = location.search;
setupWebViewJavascriptBridge(function (bridge) {
  bridge.registerHandler('silent', function () { silent++; });
  window.ready = true;
});
</script></body></html>)";
    });
    GtkWidget* own = gtk_offscreen_window_new();
    auto* page = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(own), GTK_WIDGET(page));
    gtk_widget_show_all(own);
    // This view needs a bridge of its own, as the fixture's one accepts a different origin.
    auto pageBridge = NvJSBridge::bridgeForWebView(page, server.httpBase() + "/");
    auto open = [&](const std::string& id) {
        webkit_web_view_load_uri(page, (server.httpBase() + "/silent?" + id).c_str());
        // Until the new load commits, scripts still run in the old page, so ready alone could be
        // the old page's. The id, such as "?page1", settles which page answered.
        return webtest::waitForScript(page, "return window.ready === true && window.pageId;", Json("?" + id).dump());
    };
    int called = 0;
    struct Case {
        const char* name;
        std::function<bool()> replace;
    } cases[] = {
        {"reload", [&] {
             webkit_web_view_reload(page);
             // The old page had counted to 10 before this step, so a count of 0 can only come from
             // the reloaded one.
             return webtest::waitForScript(page, "return window.ready === true && window.silent;", "0");
         }},
        {"another page", [&] { return open("other"); }},
        {"its process ended", [&] {
             webkit_web_view_terminate_web_process(page);
             return true;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(open("page" + std::to_string(++n))) << c.name;
        for (int i = 0; i < 10; ++i) pageBridge->callHandler("silent", i, [&](const Json&) { ++called; });
        // All ten calls must have arrived before the page is replaced; otherwise the test would
        // not show what happens to delivered but unanswered ones.
        ASSERT_TRUE(webtest::waitForScript(page, "return window.silent;", "10")) << c.name;
        EXPECT_EQ(pageBridge->pendingAnswers(), 10u) << c.name;
        ASSERT_TRUE(c.replace()) << c.name;
        EXPECT_TRUE(nvtest::runUntil([&] { return pageBridge->pendingAnswers() == 0; })) << c.name << ": " << pageBridge->pendingAnswers();
    }
    EXPECT_EQ(called, 0);
    pageBridge.reset();
    gtk_widget_destroy(own);
}
