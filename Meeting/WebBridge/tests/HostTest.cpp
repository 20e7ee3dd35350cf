#include <gdk/gdk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <filesystem>

#include "HostFixture.h"
#include "Shell/NetworkErrorView.h"
#include "Subtitle/IconTextView.h"
#include "nvtest/GtkDisplay.h"
#include "nvtest/LogCapture.h"
#include "NvCommonLib/LmPrefManager.h"
#include "WebBridge/IBridge.h"

namespace {

using Json = nlohmann::json;

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname() then tells which.
    // Once the socket is closed, connecting there is refused at once instead of stalling.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// An HTTPS server on loopback with the stand-in's certificate that answers the page's address with a
// redirect to `location`, and serves a plain page under "/cloud-abroad/landed".
class RedirectServer {
public:
    // Each failure is reported to the test and leaves port() at 0, which the caller must check
    // before using the server.
    RedirectServer(const std::string& certificateFile, std::string location) : mLocation(std::move(location)) {
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(certificateFile.c_str(), &error);
        if (!cert) {
            ADD_FAILURE() << (error ? error->message : "no certificate");
            g_clear_error(&error);
            return;
        }
        mServer = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert, nullptr));
        // The server object holds its own reference to the certificate, so the local one is
        // dropped here.
        g_object_unref(cert);
        // A null path registers the handler for every address; `this` is passed as its data, so
        // the object must stay in place while the server runs.
        soup_server_add_handler(mServer, nullptr, &RedirectServer::onRequest, this, nullptr);
        if (!soup_server_listen_local(mServer, 0, static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY),
                                      &error)) {
            ADD_FAILURE() << (error ? error->message : "no listener");
            g_clear_error(&error);
            return;
        }
        // The list and its URIs belong to the caller, hence the full free below.
        GSList* uris = soup_server_get_uris(mServer);
        if (uris) mPort = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~RedirectServer() {
        // The server is null when the certificate could not be read.
        if (mServer) {
            soup_server_disconnect(mServer);
            g_object_unref(mServer);
        }
    }
    std::uint16_t port() const { return mPort; }

private:
    static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<RedirectServer*>(data);
        if (std::string(path) == "/cloud-abroad/") {
            // A location without a host, such as "/cloud-abroad/landed", resolves against this
            // server and keeps the origin; an absolute one can leave it.
            soup_server_message_set_redirect(msg, 302, self->mLocation.c_str());
            return;
        }
        if (std::string(path) == "/cloud-abroad/landed") {
            static constexpr char page[] = "<html><body style='background:#1f6feb'>landed</body></html>";
            soup_server_message_set_status(msg, 200, nullptr);
            // The static buffer is used without a copy, so it has to outlive the response. The
            // length leaves out the terminating zero byte.
            soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, page, sizeof page - 1);
            return;
        }
        soup_server_message_set_status(msg, 404, nullptr);
    }

    SoupServer* mServer = nullptr;
    std::uint16_t mPort = 0;
    std::string mLocation;
};

class HostTest : public HostFixture {
protected:
    // Pixels are read back: a display of its own, where no other test's window covers this one.
    void SetUp() override {
        // The display has to exist before the base class initialises GTK, which connects to it.
        ASSERT_TRUE(nvtest::startPrivateDisplay());
        HostFixture::SetUp();
    }
    // Waits for a finished load and a launch screen that is gone, then for the page's script
    // object. Pages without `standIn`, like the one RedirectServer serves, never satisfy the last
    // step.
    bool waitShown() {
        return nvtest::runUntil([&] { return ctrl->pageLoadsFinished() > 0 && !ctrl->isLaunchScreenShown(); }) && waitPageReady();
    }
    bool waitError() {
        return nvtest::runUntil([&] { return ctrl->isErrorViewShown(); }, std::chrono::seconds(20));
    }
    // The page's load event has fired: its frames have loaded and run their scripts.
    bool waitDocumentComplete() { return webtest::waitForScript(view(), "return document.readyState;", R"("complete")"); }

    // A load that ends without the page (a refused navigation, a failed retry) logs this.
    static constexpr const char* FAILED_LOAD = "webView didFailProvisionalNavigation";
    nvtest::LogCapture log;
    // The colour near the window's bottom right corner as drawn on the display.
    std::uint32_t cornerPixel() {
        // Returns 0 when nothing can be read. Neither colour the tests expect is 0, so an
        // unreadable window cannot pass as a match.
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (!gdk || !gtk_widget_get_mapped(window)) return 0;
        // Ten pixels in from the corner: (790, 590) in an 800 by 600 window.
        GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk, gdk_window_get_width(gdk) - 10, gdk_window_get_height(gdk) - 10, 1, 1);
        if (!pix) return 0;
        const guchar* p = gdk_pixbuf_get_pixels(pix);
        // Packs the channels as 0xRRGGBB: bytes 1f, 6f, eb become 0x1f6feb, the form of the
        // constants in the pixel test.
        const std::uint32_t rgb = (p[0] << 16) | (p[1] << 8) | p[2];
        g_object_unref(pix);
        return rgb;
    }
    // The darkest brightness (0-255) of the window's box as drawn on the display; 255 when unreadable.
    int darkestIn(int x, int y, int width, int height) {
        GdkWindow* gdk = gtk_widget_get_window(window);
        if (!gdk || !gtk_widget_get_mapped(window)) return 255;
        // Asks for a redraw and lets the main loop run briefly, so that the pixels read are from a
        // current frame.
        gtk_widget_queue_draw(window);
        nvtest::spinFor(std::chrono::milliseconds(50));
        GdkPixbuf* pix = gdk_pixbuf_get_from_window(gdk, x, y, width, height);
        if (!pix) return 255;
        int darkest = 255;
        const int n = gdk_pixbuf_get_n_channels(pix);
        for (int row = 0; row < height; ++row) {
            // Rows may be padded, so each row starts at a multiple of the rowstride rather than of
            // width times channels.
            const guchar* p = gdk_pixbuf_get_pixels(pix) + row * gdk_pixbuf_get_rowstride(pix);
            // Brightness is the plain mean of the three colours: 0x1f6feb gives (31 + 111 + 235) /
            // 3 = 125. An alpha channel is stepped over through n.
            for (int col = 0; col < width; ++col, p += n) darkest = std::min(darkest, (p[0] + p[1] + p[2]) / 3);
        }
        g_object_unref(pix);
        return darkest;
    }
    // Waits until the display shows the colour there; the last colour seen otherwise.
    std::uint32_t waitForCorner(std::uint32_t expected) {
        std::uint32_t seen = 0;
        nvtest::runUntil(
            [&] {
                // Raises and redraws the window in every round, as the colour may arrive only
                // after a fade or a late frame. Returning the last colour lets a failed comparison
                // print what was really there.
                gtk_window_present(GTK_WINDOW(window));
                gtk_widget_queue_draw(window);
                nvtest::spinFor(std::chrono::milliseconds(50));
                seen = cornerPixel();
                return seen == expected;
            },
            std::chrono::seconds(30));
        return seen;
    }
};

// The first load goes from launch screen to page; a reload then must fetch the page again without
// a second fade. The counters are cumulative, so the reload is finished when the load count
// reaches 2.
TEST_F(HostTest, PageLoadsAndTheLaunchScreenFadesOnce) {
    open();
    EXPECT_TRUE(ctrl->isActivityShown());
    ASSERT_TRUE(waitShown());
    EXPECT_TRUE(ctrl->canLoadWebView());
    EXPECT_FALSE(ctrl->isErrorViewShown());
    EXPECT_FALSE(ctrl->isActivityShown());  // nothing left over the page taking its input
    // Opening the window reports the starting appearance once, before any change.
    EXPECT_EQ(modes, std::vector<MeetingViewCtrl::SystemAppearanceMode>{MeetingViewCtrl::SystemAppearanceMode::Light});
    ctrl->reload();
    ASSERT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() >= 2; }));
    EXPECT_EQ(ctrl->launchScreenFades(), 1);
    EXPECT_EQ(server.webUi().pageRequests(), 2);
    // The page's own API answered over the configured origin.
    EXPECT_EQ(call("printLog", "'hello'"), Json(true));
}

TEST_F(HostTest, NotFoundShowsTheOverlayAndRetryRecovers) {
    // Set before open(), since the load starts with the window.
    server.webUi().setPageStatus(404);
    open();
    ASSERT_TRUE(waitError());
    EXPECT_FALSE(ctrl->canLoadWebView()) << "finished " << ctrl->pageLoadsFinished() << ", page requests "
                                         << server.webUi().pageRequests();
    // The cover is the shell's network-error view, over the whole page area, and Retry is its button.
    NetworkErrorView* cover = ctrl->networkErrorView();
    ASSERT_NE(cover, nullptr);
    EXPECT_TRUE(cover->get_visible());
    // Sizes are assigned on a later turn of the main loop, so the full 800 by 600 is waited for
    // and not read at once.
    EXPECT_TRUE(nvtest::runUntil([&] { return cover->get_allocated_width() == 800 && cover->get_allocated_height() == 600; }))
        << cover->get_allocated_width() << " x " << cover->get_allocated_height();
    // The controller hands out the C widget and the cover a C++ wrapper; comparing the underlying
    // pointers proves they are the same button.
    EXPECT_EQ(ctrl->retryButton(), GTK_WIDGET(cover->retryButton().gobj()));
    // The server has to be healthy before the click, as Retry loads straight away.
    server.webUi().setPageStatus(200);
    gtk_button_clicked(GTK_BUTTON(ctrl->retryButton()));
    ASSERT_TRUE(nvtest::runUntil([&] { return !ctrl->isErrorViewShown(); }));
    EXPECT_TRUE(ctrl->canLoadWebView());
    EXPECT_TRUE(waitPageReady());
}

// The page's process ends (here through WebKit's own call; the application's end-to-end test kills
// it): the page is loaded again each time, up to three times a minute; after that the cover with
// Retry waits for the user instead of reloading a page whose process keeps ending.
TEST_F(HostTest, PageIsLoadedAgainWhenItsProcessEnds) {
    open();
    ASSERT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(waitShown());
    for (int end = 1; end <= 4; ++end) {
        // Both counts are taken before the process is ended, so each round compares against its
        // own start and not against the first load.
        const int finished = ctrl->pageLoadsFinished();
        const int requests = server.webUi().pageRequests();
        webkit_web_view_terminate_web_process(view());
        // Rounds 1 to 3 must each cost exactly one new request. Round 4 must show the cover with
        // the request count unchanged, and then Retry must bring the page back. The rounds have to
        // follow quickly, because the limit counts ends within a minute.
        if (end <= 3) {
            EXPECT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() > finished; }, std::chrono::seconds(30))) << end;
            EXPECT_TRUE(waitPageReady()) << end;
            EXPECT_EQ(server.webUi().pageRequests(), requests + 1) << end;
            EXPECT_FALSE(ctrl->isErrorViewShown()) << end;
        } else {
            EXPECT_TRUE(waitError());
            EXPECT_EQ(server.webUi().pageRequests(), requests);
            gtk_button_clicked(GTK_BUTTON(ctrl->retryButton()));
            EXPECT_TRUE(nvtest::runUntil([&] { return !ctrl->isErrorViewShown(); }, std::chrono::seconds(30)));
            EXPECT_TRUE(waitPageReady());
        }
    }
}

// Only the page's own load decides about the cover: a frame that cannot be loaded must leave the
// page usable and uncovered.
TEST_F(HostTest, AFrameThatFailsLeavesThePageShown) {
    server.webUi().setFrame(WebUiService::Frame::Missing);
    open();
    ASSERT_TRUE(waitShown());
    ASSERT_TRUE(waitDocumentComplete());  // the frame's load has ended too
    EXPECT_TRUE(ctrl->canLoadWebView());
    EXPECT_FALSE(ctrl->isErrorViewShown());
}

// Three loads that end before any page arrives: a refused connection, an untrusted certificate and
// a server that never answers. Settings pile up from case to case, so every case sets the host
// again; the second needs the live port back after the first used a closed one.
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
             // Two seconds, well inside the 20 that waitError() allows; the default of a minute
             // would outlast it.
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

// The first page's address answers with a redirect: within the page's origin the page loads; to
// another origin the page is refused and the cover with Retry comes up, not an endless launch screen.
TEST_F(HostTest, RedirectedFirstPageLoadsOrShowsTheCover) {
    // The certificate file lies beside the CA file, so the CA configured by the fixture also
    // vouches for the redirecting server. The refusal is then about the origin, not about trust.
    const std::string certificate = std::filesystem::path(server.caFile()).parent_path().string() + "/server.pem";
    struct Case {
        const char* name;
        std::string location;
        bool loads;
    } cases[] = {
        {"same origin", "/cloud-abroad/landed", true},
        {"another origin", server.httpsBase() + "/cloud-abroad/", false},
    };
    setEnv("CANTORADESK_PAGE_TIMEOUT_SECONDS", "3");
    for (const auto& c : cases) {
        RedirectServer redirect(certificate, c.location);
        // A server that failed to start reports port 0, and the rest of the case would mean
        // nothing.
        ASSERT_NE(redirect.port(), 0) << c.name;
        pointAt("127.0.0.1:" + std::to_string(redirect.port()));
        open();
        if (c.loads) {
            // waitShown() does not fit here, because the landing page has no `standIn` object to
            // wait for.
            EXPECT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() > 0 && !ctrl->isLaunchScreenShown(); })) << c.name;
            EXPECT_TRUE(ctrl->canLoadWebView()) << c.name;
            EXPECT_FALSE(ctrl->isErrorViewShown()) << c.name;
            EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), "https://127.0.0.1:" + std::to_string(redirect.port()) + "/cloud-abroad/landed");
        } else {
            EXPECT_TRUE(waitError()) << c.name << ": launch screen " << ctrl->isLaunchScreenShown();
            EXPECT_FALSE(ctrl->isActivityShown()) << c.name;
            // The refused page must not count as a finished load.
            EXPECT_EQ(ctrl->pageLoadsFinished(), 0) << c.name;
            ASSERT_NE(ctrl->retryButton(), nullptr);
            // Retry asks again, and is refused again.
            const int before = server.webUi().pageRequests();
            const std::size_t failedBefore = log.count(FAILED_LOAD);
            gtk_button_clicked(GTK_BUTTON(ctrl->retryButton()));
            EXPECT_TRUE(nvtest::runUntil([&] { return server.webUi().pageRequests() > before; })) << c.name;
            EXPECT_TRUE(nvtest::runUntil([&] { return log.count(FAILED_LOAD) > failedBefore; })) << c.name;
            EXPECT_TRUE(ctrl->isErrorViewShown()) << c.name;
        }
        // The window closes while its server is still running; the server goes at the end of the
        // round.
        closeWindow();
    }
}

TEST_F(HostTest, OnlyTheConfiguredTopFrameReachesNativeCode) {
    server.webUi().setFrame(WebUiService::Frame::CrossOrigin);
    std::vector<std::string> opened;
    // Captures links in place of a real browser. The opener is set on WebLinks and not on the
    // controller, so closing the window does not remove it.
    WebLinks::setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    open();
    ASSERT_TRUE(waitShown());
    ASSERT_TRUE(waitDocumentComplete());  // the foreign frame has loaded and made its attempts
    // The foreign frame's attempts stored nothing (this call reaches native code after them).
    EXPECT_EQ(call("getString", "'fromForeignFrame'"), Json(""));
    // A main-frame navigation to another origin is refused; the page stays.
    const std::string page = webkit_web_view_get_uri(view());
    const std::size_t failedBefore = log.count(FAILED_LOAD);
    // The same path on the plain HTTP base: a different scheme and port already make it another
    // origin.
    webtest::runScript(view(), "location.href = " + Json(server.httpBase() + "/cloud-abroad/").dump() + "; return true;");
    EXPECT_TRUE(nvtest::runUntil([&] { return log.count(FAILED_LOAD) > failedBefore; }));  // the navigation has ended
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), page);
    // The page kept its address, and its bridge to native code must still answer too.
    EXPECT_EQ(call("printLog", "'still here'"), Json(true));
    // A link the user clicks goes to the browser.
    webtest::runScript(view(), "var a = document.createElement('a'); a.href = 'https://example.org/doc'; a.textContent = 'doc';"
                               "a.id = 'lnk'; a.style = 'position:fixed;left:0;top:0;width:200px;height:60px;display:block;';"
                               "document.body.appendChild(a); return true;");
    // Waits until the link is laid out and is the topmost element at (20, 20), the point clicked
    // below. An earlier click would land on the page instead.
    ASSERT_TRUE(webtest::waitForScript(view(), "var e = document.elementFromPoint(20, 20); return e ? e.id : '';", R"("lnk")"));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view()));
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // Freeing the event releases its window, so the event needs a reference of its own.
    press->button.window = GDK_WINDOW(g_object_ref(gdk));
    press->button.x = 20;
    press->button.y = 20;
    press->button.button = 1;
    press->button.time = GDK_CURRENT_TIME;
    // Set before the copy is made, so that press and release both carry the pointer device.
    gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    GdkEvent* release = gdk_event_copy(press);
    release->type = GDK_BUTTON_RELEASE;
    // A link is activated by a press followed by a release at the same place; both are handed to
    // GTK directly, without a real pointer.
    gtk_main_do_event(press);
    gtk_main_do_event(release);
    gdk_event_free(press);
    gdk_event_free(release);
    EXPECT_TRUE(nvtest::runUntil([&] { return !opened.empty(); }));
    // front() on an empty vector is undefined, and the expectation above does not stop the test.
    if (!opened.empty()) {
        EXPECT_EQ(opened.front(), "https://example.org/doc");
    }
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), page);
    // The opener refers to the local vector, so it has to be removed before the vector goes out of
    // scope.
    WebLinks::setOpener({});
}

TEST_F(HostTest, AllCookiesCanBeDeleted) {
    open();
    ASSERT_TRUE(waitShown());
    // A max-age makes the cookies outlast the session, so they are ones the store really keeps.
    webtest::runScript(view(), "document.cookie = 'session=abc; max-age=3600'; document.cookie = 'theme=dark; max-age=3600'; return true;");
    // Sorted because the test should not depend on the order in which cookies are listed. Results
    // are compared as JSON text, hence the inner quotes.
    ASSERT_TRUE(webtest::waitForScript(view(), "return document.cookie.split('; ').sort().join(',');", R"("session=abc,theme=dark")"));
    ctrl->deleteAllCookies();
    // Polled, as the deletion need not be complete when deleteAllCookies() returns.
    EXPECT_TRUE(webtest::waitForScript(view(), "return document.cookie;", R"("")"));
    // Gone from the store, not only from the page: a reload brings none back.
    ctrl->reload();
    ASSERT_TRUE(nvtest::runUntil([&] { return ctrl->pageLoadsFinished() >= 2; }));
    EXPECT_TRUE(webtest::waitForScript(view(), "return document.cookie;", R"("")"));
}

// Each script has to run on to its return value. confirm() gives false and prompt() gives null,
// the answers of a cancelled dialog, and a missing result would show up as an empty string.
TEST_F(HostTest, PageDialogsNeverBlock) {
    open();
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(webtest::runScript(view(), "alert('a'); return 1;").json.value_or(""), "1");
    EXPECT_EQ(webtest::runScript(view(), "return confirm('sure?');").json.value_or(""), "false");
    EXPECT_EQ(webtest::runScript(view(), "return prompt('name?', 'x');").json.value_or(""), "null");
    EXPECT_EQ(webtest::runScript(view(), "window.webkit.messageHandlers.setTitle.postMessage('t'); return 2;").json.value_or(""), "2");
}

TEST_F(HostTest, AppearanceChangesReachTheOwnerOnce) {
    using Mode = MeetingViewCtrl::SystemAppearanceMode;
    GtkSettings* settings = gtk_settings_get_default();
    // The settings object is shared by the whole process, so the starting value is set explicitly
    // and put back to light at the end.
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    open();
    EXPECT_EQ(modes, std::vector<Mode>{Mode::Light});
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // The second check finds nothing changed and must not report again. The list is read without
    // running the main loop, so the owner has to be told during the call.
    ctrl->checkSystemAppearanceMode();
    ctrl->checkSystemAppearanceMode();
    EXPECT_EQ(modes, (std::vector<Mode>{Mode::Light, Mode::Dark}));
    EXPECT_EQ(ctrl->systemAppearanceMode(), Mode::Dark);
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    ctrl->checkSystemAppearanceMode();
    EXPECT_EQ(modes, (std::vector<Mode>{Mode::Light, Mode::Dark, Mode::Light}));
}

// CURRENT_ENV in the configuration file selects which host variable is used. With 2 the page comes
// from the GRAYRELEASE host and a toast names the deployment; 0 and 3 load as well but leave the
// toast empty.
TEST_F(HostTest, TestDeploymentsAreNamedWhenTheWindowAppears) {
    struct Case {
        int env;
        const char* hostVariable;
        const char* toast;
    } cases[] = {
        {2, "CANTORADESK_HOST_GRAYRELEASE", "当前是灰度环境"},
        {1, "CANTORADESK_HOST_BETA", "当前是beta环境"},
        {0, "CANTORADESK_HOST_DEVBETA", ""},
        {3, "CANTORADESK_HOST_PRORELEASE", ""},
    };
    for (const auto& c : cases) {
        // Lies under the resource folder that the fixture's environment points to. The file is
        // rewritten for each case and has to be in place before open().
        const std::string config = dirs.root() + "/resources/Config";
        g_mkdir_with_parents(config.c_str(), 0700);
        nvtest::writeFile(config + "/ConfigInfo.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CURRENT_ENV</key><integer>" +
                              std::to_string(c.env) + "</integer></dict></plist>\n");
        setEnv(c.hostVariable, "127.0.0.1:" + std::to_string(server.httpsPort()));
        open();
        ASSERT_TRUE(waitShown()) << c.env;
        EXPECT_EQ(ctrl->lastToast(), c.toast) << c.env;
    }
}

TEST_F(HostTest, LaunchScreenPageAndOverlayDifferOnScreen) {
    // The page's background differs from the white of the other two states, so the corner pixel
    // tells the page from them. The white launch screen and cover are told apart by the
    // controller's state and the message text.
    constexpr std::uint32_t WHITE = 0xffffff, PAGE = 0x1f6feb;
    // Launch screen: a server that never answers keeps it up.
    setEnv("CANTORADESK_PAGE_TIMEOUT_SECONDS", "30");
    pointAt("127.0.0.1:" + std::to_string(server.webUi().stallPort()));
    open();
    EXPECT_EQ(waitForCorner(WHITE), WHITE);
    // Page.
    pointAt("127.0.0.1:" + std::to_string(server.httpsPort()));
    // Replaces the stalled window with a new one, which picks up the host just set.
    open();
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(waitForCorner(PAGE), PAGE);
    // Overlay: the network-error cover's parts over what lies beneath (it has no background).
    server.webUi().setPageStatus(404);
    open();
    ASSERT_TRUE(waitError());
    EXPECT_EQ(waitForCorner(WHITE), WHITE);
    // The box spans x 250 to 550 and y 280 to 320, the middle of the window. A limit of 100 lies
    // below the page's blue (125) and white (255), so only darker pixels such as text satisfy it.
    EXPECT_TRUE(nvtest::runUntil([&] { return darkestIn(250, 280, 300, 40) < 100; })) << "no message on the cover";
}

}  // namespace

namespace {

// The environment value wins over the stored preference, and both are in seconds: "0.5" with a
// preference of 9 gives 500 ms. Zero, negative or non-numeric text gives the default of 60000 ms,
// and so does a preference as large as 1e9.
TEST(PageTimeout, SettingWithFallback) {
    // Keeps the preferences written below out of the real user's folders.
    nvtest::ScopedUserDirs dirs;
    struct Case {
        std::optional<std::string> env;
        std::optional<double> pref;
        long long ms;
    } cases[] = {
        {std::nullopt, std::nullopt, 60000}, {"2", std::nullopt, 2000}, {"0.5", 9.0, 500},
        {"0", std::nullopt, 60000},          {"-3", std::nullopt, 60000}, {"soon", std::nullopt, 60000},
        {std::nullopt, 15.0, 15000},         {std::nullopt, 1e9, 60000},
    };
    for (const auto& c : cases) {
        nvtest::ScopedEnv env("CANTORADESK_PAGE_TIMEOUT_SECONDS", c.env);
        // Written in every round, with an empty value where the case has none, so that no
        // preference is left over from the case before.
        LmPrefManager::setObject(c.pref ? std::optional<nlohmann::json>(*c.pref) : std::nullopt, "pageTimeoutSeconds");
        // In the failure message "-" and -1 stand for a setting that is absent.
        EXPECT_EQ(MeetingViewCtrl::pageTimeout().count(), c.ms) << c.env.value_or("-") << " " << c.pref.value_or(-1);
    }
}

}  // namespace
