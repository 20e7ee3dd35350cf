/*
 * Gives the tests one rig: a test has the page call a handler, the bridge does the work, and the
 * answer and pushed events gather in arrays in the page. The helpers read those arrays back by
 * script, as JSON, and poll until something arrives or a bound passes. Dialog answers are queued
 * before the request that needs them. The server starts first because the environment carries its
 * port and certificate file, and the file bridge comes last, once the page can receive its events.
 */
#pragma once
// The file bridge on a real JavaScript bridge: a web view under the virtual display shows a small page
// that records every pushed event and calls the bridge's handlers; downloads come from the cloud
// stand-in (packages, their signatures, the back end's host), the user's folders are fresh, and the
// desktop's dialogs are recorded stand-ins answering as scripted.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DeviceBridge/FileBridge.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/PackageService.h"
#include "NvCloudStandIn/StandInCertificates.h"
#include "WebTestSupport.h"
#include "nvtest/GtkDisplay.h"
#include "nvtest/NvTest.h"

namespace filetest {

using Json = nlohmann::json;

// Bytes of the given length, not all alike.
inline std::string blob(std::size_t n) {
    std::string s(n, '\0');
    // The letters repeat after 26: index 26 is 'a' again, so blob(28) ends in "zab".
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// What the save panel answers. The default is a cancelled dialog, which is also what the panel
// hook gives once the queue is empty.
struct PanelAnswer {
    bool success = false;
    std::string path;
    std::string name;
};

class FileBridgeFixture : public ::testing::Test {
protected:
    static constexpr const char* ORIGIN = "http://app.example/";

    void SetUp() override {
        ASSERT_TRUE(gtkReady());
        ASSERT_TRUE(server.start());
        // The port and the certificate file are known only after the server has started. The
        // settings are held in a member because they must outlast SetUp.
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_EXTRA_CA_FILE", server.caFile()));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_HOST_PRORELEASE", backendHost()));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_INSTALLER_SIGNER", StandInCertificates::SIGNER_SUBJECT));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_RESOURCES", dirs.root() + "/resources"));

        window = gtk_offscreen_window_new();
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        jsBridge = NvJSBridge::bridgeForWebView(view, ORIGIN);
        // An answer slot is set to null before the handler is called, so an answer that comes at
        // once is not overwritten. Wrapping it as {data: ...} keeps an answer of null apart from a
        // slot still waiting.
        const char* page = R"(<html><body><script>
window.pushes = []; window.answers = []; window.calls = 0;
setupWebViewJavascriptBridge(function (bridge) {
  window.bridge = bridge;
  bridge.registerHandler('setEvent', function (data) { pushes.push(data); });
  window.ready = true;
});
window.call = function (name, data) {
  var i = calls++;
  answers[i] = null;
  bridge.callHandler(name, data, function (answer) { answers[i] = {data: answer}; });
  return i;
};
</script></body></html>)";
        webkit_web_view_load_html(view, page, ORIGIN);
        // The page registers "setEvent" before it sets ready, so waiting here keeps the first
        // event from being pushed to a page that does not listen yet.
        ASSERT_TRUE(waitScript("return window.ready === true;", "true"));

        bridge = std::make_shared<FileBridge>();
        hooks.showSavePanel = [this](const std::string& name, auto answer) {
            proposed.push_back(name);
            PanelAnswer a;
            if (!panelAnswers.empty()) {
                a = panelAnswers.front();
                panelAnswers.pop_front();
            }
            // The bridge gets its answer inside the hook, before showSavePanel has returned.
            answer(a.success, a.path, a.name);
        };
        hooks.toast = [this](const std::string& text) { toasts.push_back(text); };
        bridge->setHooks(hooks);
        bridge->registerBridge(jsBridge);
    }

    void TearDown() override {
        // Runs even when SetUp stopped early, so the window may still be null. The fixture lets go
        // of both bridges while the view still exists.
        bridge.reset();
        jsBridge.reset();
        if (window) gtk_widget_destroy(window);
        server.stop();
    }

    static bool gtkReady() { return webtest::initGtk(); }

    std::string backendHost() const { return "127.0.0.1:" + std::to_string(server.httpsPort()); }
    std::string packageUrl(const std::string& name, bool secure = true, const std::string& host = "127.0.0.1") const {
        // The name goes in as given, so a caller must pass it already encoded, as in
        // "Cantora%20Desk.pkg".
        return std::string(secure ? "https://" : "http://") + host + ":" +
               std::to_string(secure ? server.httpsPort() : server.httpPort()) + PackageService::PATH + name;
    }

    std::optional<std::string> script(const std::string& body) { return webtest::runScript(view, body).json; }
    bool waitScript(const std::string& body, const std::string& expected) { return webtest::waitForScript(view, body, expected); }

    // Calls a handler from the page; its answer, or null when none came within the bound.
    Json call(const std::string& name, const Json& data, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        // dump() quotes and escapes the name and the data, so both are valid script literals. The
        // index comes back as JSON text such as "0" and can be pasted into the next script.
        const auto index = script("return call(" + Json(name).dump() + ", " + data.dump() + ");");
        if (!index) return nullptr;
        Json answer = nullptr;
        nvtest::runUntil(
            [&] {
                const auto r = script("return answers[" + *index + "];");
                answer = r ? Json::parse(*r, nullptr, false) : Json();
                return answer.is_object();
            },
            bound);
        // An answer without data also gives null, so a null result alone does not prove that the
        // handler stayed silent.
        return answer.is_object() ? answer["data"] : Json();
    }

    // The events the page received, each parsed.
    std::vector<Json> pushes() {
        std::vector<Json> out;
        const auto r = script("return pushes;");
        if (!r) return out;
        // Events pushed as text are parsed a second time. Text that is not JSON becomes a
        // discarded value instead of throwing, and events() passes over it.
        for (const auto& p : Json::parse(*r)) out.push_back(p.is_string() ? Json::parse(p.get<std::string>(), nullptr, false) : p);
        return out;
    }
    // Keeps the text as pushed, for checks of spacing and key order that parsing would lose.
    std::vector<std::string> rawPushes() {
        std::vector<std::string> out;
        const auto r = script("return pushes;");
        if (r) {
            for (const auto& p : Json::parse(*r)) out.push_back(p.is_string() ? p.get<std::string>() : p.dump());
        }
        return out;
    }
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (auto& p : pushes()) {
            if (p.is_object() && p.value("event", "") == name) out.push_back(p["data"]);
        }
        return out;
    }
    // Counts from the page's load, not from this call: to wait for a new event, pass the earlier
    // count plus one.
    bool waitEvents(const std::string& name, std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return nvtest::runUntil([&] { return events(name).size() >= count; }, bound);
    }

    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    // Built on the server, so it must stay declared after it.
    PackageService packages{server};
    std::vector<std::unique_ptr<nvtest::ScopedEnv>> env;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<NvJSBridge> jsBridge;
    std::shared_ptr<FileBridge> bridge;
    std::deque<PanelAnswer> panelAnswers;
    std::vector<std::string> proposed;
    std::vector<std::string> toasts;
    // Kept so that a test can replace single hooks and pass the whole set to setHooks again.
    FileBridge::Hooks hooks;  // those the bridge was given
};

}  // namespace filetest
