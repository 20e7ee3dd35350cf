/*
 * Runs the view controller in a top-level GTK window against a local HTTPS server, and lets tests
 * talk to the loaded page through injected scripts. SetUp() starts the server before its port and
 * CA file go into environment variables. A test then adjusts settings, calls open(), and waits for
 * the page before using call() or pushes(). open() may be called repeatedly in one test, but the
 * settings and the recorded appearance modes carry over from one window to the next.
 */
#pragma once
// The main view controller in a real window under the virtual display, pointed at the cloud
// stand-in through settings only (host, extra CA), with user folders of its own.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/WebUiService.h"
#include "WebBridge/MeetingViewCtrl.h"
#include "WebTestSupport.h"
#include "nvtest/NvTest.h"

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(webtest::initGtk());
        ASSERT_TRUE(server.start());
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_RESOURCES", dirs.root() + "/resources"));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_EXTRA_CA_FILE", server.caFile()));
        pointAt("127.0.0.1:" + std::to_string(server.httpsPort()));
    }
    void TearDown() override {
        closeWindow();
        server.stop();
    }

    void pointAt(const std::string& host) {
        // Plain assignment would build the new value first and then destroy the old one, whose
        // restore would overwrite the new host.
        hostEnv.reset();  // restores the earlier value first
        hostEnv = std::make_unique<nvtest::ScopedEnv>("CANTORADESK_HOST_PRORELEASE", host);
    }
    void setEnv(const std::string& name, const std::optional<std::string>& value) {
        env.push_back(std::make_unique<nvtest::ScopedEnv>(name, value));
    }

    void open(const std::function<void(MeetingViewCtrl&)>& beforeSetup = {}) {
        closeWindow();
        ctrl = std::make_unique<MeetingViewCtrl>();
        if (beforeSetup) beforeSetup(*ctrl);
        ctrl->setup([this](MeetingViewCtrl::SystemAppearanceMode mode) { modes.push_back(mode); }, {800, 600});
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), ctrl->view());
        gtk_widget_show_all(window);
    }
    void closeWindow() {
        // Also runs when nothing was opened, so a null window is skipped; the view's window goes
        // before its controller.
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        ctrl.reset();
    }

    WebKitWebView* view() const { return ctrl->webView(); }
    bool waitPageReady() { return webtest::waitForScript(view(), "return !!(window.standIn && standIn.ready);", "true"); }

    // Calls a native handler from the page; the answer ({answered, data}) or null while none came.
    nlohmann::json call(const std::string& name, const std::string& dataLiteral, bool waitForAnswer = true) {
        // dump() turns the name into a quoted script string, while dataLiteral is pasted in as
        // script source, as in "'hello'".
        const auto index = webtest::runScript(view(), "return standIn.call(" + nlohmann::json(name).dump() + ", " + dataLiteral + ");");
        if (!index.json) return nullptr;
        const std::string probe = "return standIn.answers[" + *index.json + "];";
        nlohmann::json answer = nullptr;
        nvtest::runUntil(
            [&] {
                const auto r = webtest::runScript(view(), probe);
                // Unparsable text gives a discarded value, which is not null: it ends the wait,
                // and call() returns null.
                answer = r.json ? nlohmann::json::parse(*r.json, nullptr, false) : nlohmann::json();
                return !waitForAnswer || !answer.is_null();
            },
            waitForAnswer ? std::chrono::seconds(10) : std::chrono::milliseconds(500));
        return answer.is_object() ? answer["data"] : nullptr;
    }
    nlohmann::json pushes() {
        const auto r = webtest::runScript(view(), "return standIn.pushes;");
        return r.json ? nlohmann::json::parse(*r.json) : nlohmann::json::array();
    }

    // Declared first and so destroyed last, after the server and the controller.
    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    std::vector<std::unique_ptr<nvtest::ScopedEnv>> env;
    std::unique_ptr<nvtest::ScopedEnv> hostEnv;
    std::unique_ptr<MeetingViewCtrl> ctrl;
    GtkWidget* window = nullptr;
    std::vector<MeetingViewCtrl::SystemAppearanceMode> modes;
};
