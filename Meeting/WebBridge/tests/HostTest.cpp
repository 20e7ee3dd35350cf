#include <gdk/gdk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HostFixture.h"
#include "WebBridge/IBridge.h"

namespace {

using Json = nlohmann::json;

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class HostTest : public HostFixture {
protected:
    bool waitShown() {
        return nvtest::runUntil([&] { return ctrl->pageLoadsFinished() > 0 && !ctrl->isLaunchScreenShown(); }) && waitPageReady();
    }
    bool waitError() {
        return nvtest::runUntil([&] { return ctrl->isErrorViewShown(); }, std::chrono::seconds(20));
    }
    // The colour near the window's bottom right corner as drawn on the display.
    std::uint32_t centrePixel() {
        nvtest::runUntil([&] { return gtk_widget_get_mapped(window); });
        gtk_widget_queue_draw(window);
        nvtest::spinFor(std::chrono::milliseconds(500));
        GdkWindow* gdk = gtk_widget_get_window(window);
        const int w = gdk_window_get_width(gdk);
        const int h = gdk_window_get_height(gdk);
        GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk, w - 10, h - 10, 1, 1);
        if (!pix) return 0;
        const guchar* p = gdk_pixbuf_get_pixels(pix);
        const std::uint32_t rgb = (p[0] << 16) | (p[1] << 8) | p[2];
        g_object_unref(pix);
        return rgb;
    }
};

TEST_F(HostTest, PageLoadsAndTheLaunchScreenFadesOnce) {
    open();
    EXPECT_TRUE(ctrl->isActivityShown());
    ASSERT_TRUE(waitShown());
    EXPECT_TRUE(ctrl->canLoadWebView());
    EXPECT_FALSE(ctrl->isErrorViewShown());
    EXPECT_FALSE(ctrl->isActivityShown());  // nothing left over the page taking its input
    EXPECT_EQ(modes, std::vector<MeetingViewCtrl::SystemAppearanceMode>{MeetingViewCtrl::SystemAppearanceMode::Light});
    ctrl->reload();
    ASSERT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() >= 2; }));
    EXPECT_EQ(ctrl->launchScreenFades(), 1);
    EXPECT_EQ(server.webUi().pageRequests(), 2);
    // The page's own API answered over the configured origin.
    EXPECT_EQ(call("printLog", "'hello'"), Json(true));
}

TEST_F(HostTest, NotFoundShowsTheOverlayAndRetryRecovers) {
    server.webUi().setPageStatus(404);
    open();
    ASSERT_TRUE(waitError());
    EXPECT_FALSE(ctrl->canLoadWebView()) << "finished " << ctrl->pageLoadsFinished() << ", page requests "
                                         << server.webUi().pageRequests();
    server.webUi().setPageStatus(200);
    gtk_button_clicked(GTK_BUTTON(ctrl->retryButton()));
    ASSERT_TRUE(nvtest::runUntil([&] { return !ctrl->isErrorViewShown(); }));
    EXPECT_TRUE(ctrl->canLoadWebView());
    EXPECT_TRUE(waitPageReady());
}

TEST_F(HostTest, AFrameThatFailsLeavesThePageShown) {
    server.webUi().setFrame(WebUiService::Frame::Missing);
    open();
    ASSERT_TRUE(waitShown());
    nvtest::spinFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(ctrl->canLoadWebView());
    EXPECT_FALSE(ctrl->isErrorViewShown());
}

TEST_F(HostTest, ProvisionalFailuresShowTheOverlay) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"refused", [&] { pointAt("127.0.0.1:" + std::to_string(closedPort())); }},
        {"certificate of no trusted authority",
         [&] {
             pointAt("127.0.0.1:" + std::to_string(server.httpsPort()));
             setEnv("CANTORADESK_EXTRA_CA_FILE", std::nullopt);
         }},
        {"stalled server",
         [&] {
             setEnv("CANTORADESK_PAGE_TIMEOUT_SECONDS", "2");
             pointAt("127.0.0.1:" + std::to_string(server.webUi().stallPort()));
         }},
    };
    for (const auto& c : cases) {
        c.arrange();
        open();
        EXPECT_TRUE(waitError()) << c.name;
        EXPECT_FALSE(ctrl->isActivityShown()) << c.name;
    }
}

TEST_F(HostTest, OnlyTheConfiguredTopFrameReachesNativeCode) {
    server.webUi().setFrame(WebUiService::Frame::CrossOrigin);
    std::vector<std::string> opened;
    WebLinks::setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    open();
    ASSERT_TRUE(waitShown());
    nvtest::spinFor(std::chrono::seconds(1));
    // The foreign frame's attempts stored nothing.
    EXPECT_EQ(call("getString", "'fromForeignFrame'"), Json(""));
    // A main-frame navigation to another origin is refused; the page stays.
    const std::string page = webkit_web_view_get_uri(view());
    webtest::runScript(view(), "location.href = " + Json(server.httpBase() + "/cloud-abroad/").dump() + "; return true;");
    nvtest::spinFor(std::chrono::seconds(1));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), page);
    EXPECT_EQ(call("printLog", "'still here'"), Json(true));
    // A link the user clicks goes to the browser.
    webtest::runScript(view(), "var a = document.createElement('a'); a.href = 'https://example.org/doc'; a.textContent = 'doc';"
                               "a.id = 'lnk'; a.style = 'position:fixed;left:0;top:0;width:200px;height:60px;display:block;';"
                               "document.body.appendChild(a); return true;");
    nvtest::spinFor(std::chrono::milliseconds(300));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view()));
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    press->button.window = GDK_WINDOW(g_object_ref(gdk));
    press->button.x = 20;
    press->button.y = 20;
    press->button.button = 1;
    press->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    GdkEvent* release = gdk_event_copy(press);
    release->type = GDK_BUTTON_RELEASE;
    gtk_main_do_event(press);
    gtk_main_do_event(release);
    gdk_event_free(press);
    gdk_event_free(release);
    EXPECT_TRUE(nvtest::runUntil([&] { return !opened.empty(); }));
    if (!opened.empty()) {
        EXPECT_EQ(opened.front(), "https://example.org/doc");
    }
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), page);
    WebLinks::setOpener({});
}

TEST_F(HostTest, PageDialogsNeverBlock) {
    open();
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(webtest::runScript(view(), "alert('a'); return 1;").json.value_or(""), "1");
    EXPECT_EQ(webtest::runScript(view(), "return confirm('sure?');").json.value_or(""), "false");
    EXPECT_EQ(webtest::runScript(view(), "return prompt('name?', 'x');").json.value_or(""), "null");
    EXPECT_EQ(webtest::runScript(view(), "window.webkit.messageHandlers.setTitle.postMessage('t'); return 2;").json.value_or(""), "2");
}

TEST_F(HostTest, LaunchScreenPageAndOverlayDifferOnScreen) {
    // Launch screen: a server that never answers keeps it up.
    setEnv("CANTORADESK_PAGE_TIMEOUT_SECONDS", "30");
    pointAt("127.0.0.1:" + std::to_string(server.webUi().stallPort()));
    open();
    nvtest::spinFor(std::chrono::milliseconds(500));
    const std::uint32_t launch = centrePixel();
    // Page.
    pointAt("127.0.0.1:" + std::to_string(server.httpsPort()));
    open();
    ASSERT_TRUE(waitShown());
    nvtest::spinFor(std::chrono::milliseconds(500));
    const std::uint32_t page = centrePixel();
    // Overlay.
    server.webUi().setPageStatus(404);
    open();
    ASSERT_TRUE(waitError());
    const std::uint32_t overlay = centrePixel();
    EXPECT_EQ(launch, 0xffffffu);
    EXPECT_EQ(page, 0x1f6febu);
    EXPECT_EQ(overlay, 0xf2f3f5u);
}

}  // namespace
