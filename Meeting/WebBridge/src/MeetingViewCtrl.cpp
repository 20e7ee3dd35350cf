/*
 * Shows the meeting page in a WebKit view, covered by a launch screen until the page is ready and
 * by an error view with Retry when it fails. setup() builds the widgets once and starts the first
 * load; from then on WebKit's signals drive the flow through policy decision, commit, finish or
 * failure. The flags loadFailed, timedOut, mainFrameRefused and mCanLoadWebView carry what one
 * signal learned to the next, so the order in which they are set matters. Light or dark mode is
 * followed separately, from the GTK settings and the desktop portal. Deferred callbacks check that
 * the object still exists before they use it.
 */
#include "WebBridge/MeetingViewCtrl.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include "Model/cloud/EnvConfig.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/LmPrefManager.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformGlib/NvGObject.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformWeb/NvWebRendering.h"
#include "Shell/NetworkErrorView.h"
#include "Shell/Toast.h"
#include "Subtitle/IconTextView.h"
#include "WebBridge/IBridge.h"

namespace {

constexpr const char* NETWORK_TOAST_TEXT = "The current network is not connected. Please check it and try again.";
// Run again after each successful load, because a new document brings a new body without the
// attribute.
constexpr const char* CONTEXT_MENU_SCRIPT = "document.body.setAttribute('oncontextmenu', 'event.preventDefault();');";
// Seconds, read by pageTimeout(). The preference below is looked at only when this variable is
// unset or empty.
constexpr const char* TIMEOUT_ENV = "CANTORADESK_PAGE_TIMEOUT_SECONDS";
constexpr const char* TIMEOUT_PREF = "pageTimeoutSeconds";
// How long the faded launch screen and the dimmed page stay before the last step. Opacity changes
// in two jumps, not gradually.
constexpr auto FADE = std::chrono::milliseconds(250);
// A web process that ends is replaced by loading the page again, up to this many times a minute; a page
// whose process keeps ending gets the cover with Retry instead of endless reloads.
constexpr std::size_t MAX_RESTARTS_PER_MINUTE = 3;
// Counts repeats after the first allowance of a certificate. With 3, the page is requested after
// 0, 200, 400 and 600 ms, and a fifth refusal in a row of the same certificate is final.
constexpr int MAX_TLS_ALLOWED_RETRIES = 3;

// The provider is added to this one widget's style context, so the rules do not reach its children
// or other widgets. The context keeps its own reference, which lets the local one go at the end.
void applyCss(GtkWidget* widget, const char* css) {
    NvGObject<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A plain background of one colour (0xRRGGBB) under the widget's children.
void paintBackground(GtkWidget* widget, unsigned rgb) {
    gtk_widget_set_app_paintable(widget, TRUE);
    // The colour travels inside the data pointer itself, so there is nothing to allocate or free.
    // Returning FALSE lets drawing go on, which puts the children on top of the colour.
    g_signal_connect(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                         const auto c = static_cast<unsigned>(GPOINTER_TO_UINT(data));
                         // Each channel is shifted down, masked to 8 bits and scaled to 0..1:
                         // 0x336699 gives 0.2, 0.4 and 0.6.
                         cairo_set_source_rgb(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0);
                         cairo_paint(cr);
                         return FALSE;
                     }),
                     GUINT_TO_POINTER(rgb));
}

}  // namespace

// The widgets, load state and signal handlers behind MeetingViewCtrl. Its address is the user data
// of GTK, WebKit and D-Bus callbacks, so it must stay at one place in memory for its whole life;
// the owner holds it by unique_ptr.
struct MeetingViewCtrl::Impl {
    MeetingViewCtrl::Frame frame;
    GtkWidget* root = nullptr;  // GtkOverlay, owned through the ref below
    NvGObject<GtkWidget> rootRef;
    // The same object as webRef, kept as a plain pointer for the C calls. Null until
    // viewDidLoad().
    WebKitWebView* web = nullptr;
    NvGObject<WebKitWebView> webRef;  // outlives the window that shows it
    // Null before setup and again once the fade has finished and the widget is destroyed.
    GtkWidget* launchScreen = nullptr;
    NetworkErrorView* mNetworkErrorView = nullptr;  // owned by the overlay
    GtkWidget* errorView = nullptr;
    bool activityShown = false;
    std::shared_ptr<NvJSBridge> bridge;
    std::unique_ptr<JSBridgeManager> mBridgeImpl;
    // Whether the last accepted main-page response had status 200. It starts true, so nothing is
    // held back before the first response.
    bool mCanLoadWebView = true;
    // Set at the first fade and never cleared: the launch screen is shown once in the life of this
    // object.
    bool isAlphaAnimRun = false;
    int fades = 0;
    // Counts loads that reached their end without a load failure, including those whose status was
    // not 200.
    int finished = 0;
    std::string lastToast;
    SystemAppearanceMode mSystemAppearanceMode = SystemAppearanceMode::Unknow;
    std::function<void(SystemAppearanceMode)> mOnSystemAppearanceChange;
    // Both the address that is loaded and the origin that navigations and responses are compared
    // with.
    std::string pageUrl;
    std::string allowedTlsCertificatePem;  // the certificate allowed for the page's host, once
    // Loads again after the allowed certificate was refused once more: the allowance reaches WebKit's
    // network process on its own, and a load sent at once can get there first.
    int tlsAllowedRetries = 0;
    // Tells the FINISHED event not to treat the load as a shown page. It is also set for a load
    // that was replaced or is about to be repeated, not only for a failure the user sees.
    bool loadFailed = false;
    // Set when our own timer stopped the load, so that the cancellation WebKit then reports is not
    // mistaken for a replaced load.
    bool timedOut = false;
    // The page's own load was refused by policy (a main-frame response or redirect of another origin):
    // the load's interruption that follows is a failure of the page, not a replaced load.
    bool mainFrameRefused = false;
    // Zero means that no timer is pending.
    std::uint32_t timeoutId = 0;
    std::deque<std::chrono::steady_clock::time_point> webProcessEnds;  // within the last minute
    bool ending = false;  // the application is ending: no page is loaded again
    guint portalSignal = 0;
    NvGObject<GDBusConnection> bus;
    // Deferred callbacks hold a weak_ptr to this and test lock(). It expires with the object, and
    // that expiry, not the bool's value, is what they look at.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // Callback sources go first: the timer, the portal subscription and the web view's signals.
    // Otherwise destroying the widgets below could call handlers on a half-destroyed object. The
    // references in rootRef and webRef are released only after this body, so the pointers stay
    // valid throughout it.
    ~Impl() {
        *alive = false;
        if (timeoutId) MainQueue::cancel(timeoutId);
        if (portalSignal && bus) g_dbus_connection_signal_unsubscribe(bus.get(), portalSignal);
        if (web) {
            g_signal_handlers_disconnect_by_data(web, this);
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(web), this);
        }
        bridge.reset();
        if (root) gtk_widget_destroy(root);
    }

    // ---- building ----

    void viewDidLoad() {
        // The order matters. The address must be known before the web view is set up, because the
        // bridge takes it; the overlays are added after the view they cover; and the first load
        // starts only when all signals and widgets are in place.
        root = gtk_overlay_new();
        // A new widget has only a floating reference. Sinking it makes this object an owner, so
        // the root survives being taken out of a container.
        rootRef = NvGObject<GtkWidget>(GTK_WIDGET(g_object_ref_sink(root)));
        // White beneath everything, as the launch screen: what the error view leaves free shows it.
        paintBackground(root, 0xffffff);
        pageUrl = EnvConfig::getWebUrl();
        setupWebView();
        setupLaunchScreen();
        setupErrorView();
        gtk_widget_show_all(root);
        gtk_widget_hide(errorView);
        // Mapping happens each time the view comes on screen, so the environment toast can appear
        // more than once.
        g_signal_connect(root, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->viewDidAppear(); }), this);
        showActivity();
        pageRequest();
        checkSystemAppearanceMode();
        watchPortal();
    }

    // Each time the view is shown: which test deployment this is, when it is one.
    void viewDidAppear() {
        if (EnvConfig::isCurrentEnvironment(NvEnvironment::GrayRelease)) {
            showToast("当前是灰度环境");
        } else if (EnvConfig::isCurrentEnvironment(NvEnvironment::Beta)) {
            showToast("当前是beta环境");
        }
    }

    void setupWebView() {
        NvLog::i("webView setup");
        // Everything is connected before the first request, so no event of that load is missed.
        // Each handler gets this object as its data, which is how the destructor finds and
        // disconnects them.
        web = WEBKIT_WEB_VIEW(webkit_web_view_new());
        webRef = NvGObject<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(web)));
        WebKitSettings* settings = webkit_web_view_get_settings(web);
        NvWebRendering::apply(settings);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
#ifndef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, TRUE);  // the inspector, in debug builds only
#endif
        // A plain add makes the web view the overlay's main child; the launch screen and error
        // view are added as overlays and lie above it.
        gtk_container_add(GTK_CONTAINER(root), GTK_WIDGET(web));
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(web);
        webkit_user_content_manager_register_script_message_handler(manager, "setTitle");
        // Only the arrival of the message is logged; its content is not read and no title changes.
        g_signal_connect(manager, "script-message-received::setTitle", G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer) {
                             NvLog::i("webView userContentController setTitle");
                         }), this);
        g_signal_connect(web, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
        g_signal_connect(web, "load-changed", G_CALLBACK(&Impl::onLoadChanged), this);
        g_signal_connect(web, "load-failed", G_CALLBACK(&Impl::onLoadFailed), this);
        g_signal_connect(web, "load-failed-with-tls-errors", G_CALLBACK(&Impl::onTlsErrors), this);
        g_signal_connect(web, "notify::estimated-load-progress", G_CALLBACK(&Impl::onProgress), this);
        g_signal_connect(web, "notify::title", G_CALLBACK(&Impl::onTitle), this);
        g_signal_connect(web, "script-dialog", G_CALLBACK(&Impl::onScriptDialog), this);
        g_signal_connect(web, "web-process-terminated", G_CALLBACK(&Impl::onWebProcessTerminated), this);
        setupBridge();
        NvLog::i("webView setup end");
    }

    // A second call stops at the check and keeps the bridge and manager already registered. It
    // runs within setupWebView(), so the bridge exists before the first page is requested.
    void setupBridge() {
        NvJSBridge::enableLogging(true);
        if (mBridgeImpl) return;
        bridge = NvJSBridge::bridgeForWebView(web, pageUrl);
        mBridgeImpl = std::make_unique<JSBridgeManager>();
        std::weak_ptr<bool> weak = alive;
        // The bridge manager may keep this function, so it tests the weak pointer before it
        // touches the captured object.
        mBridgeImpl->setToastPresenter([this, weak](const std::string& text) {
            if (weak.lock()) showToast(text);
        });
        mBridgeImpl->registerBridge(bridge);
    }

    void setupLaunchScreen() {
        launchScreen = gtk_event_box_new();
        paintBackground(launchScreen, 0xffffff);
        GtkWidget* image = nullptr;
        // The launch image is one of the application's images (the resources folder's Images).
        const std::string icon = FileUtils::resourcesDir() + "/Images/icon_slogan.png";
        // A missing image file is not an error: the application's name is shown as text instead.
        if (std::filesystem::exists(icon)) {
            image = gtk_image_new_from_file(icon.c_str());
        } else {
            image = gtk_label_new("CantoraDesk");
            applyCss(image, "label { color: #9aa4b2; font-size: 28px; }");
        }
        gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
        gtk_container_add(GTK_CONTAINER(launchScreen), image);
        gtk_overlay_add_overlay(GTK_OVERLAY(root), launchScreen);
    }

    void setupErrorView() {
        std::weak_ptr<bool> weak = alive;
        // Retry requests the page again but does not hide the error view; pageFinished() does that
        // once a load ends with status 200.
        mNetworkErrorView = NetworkErrorView::createManaged([this, weak] {
            if (weak.lock()) pageRequest();
        });
        errorView = GTK_WIDGET(mNetworkErrorView->gobj());
        gtk_overlay_add_overlay(GTK_OVERLAY(root), errorView);
        // Shows the children once. Later gtk_widget_show() is called on the error view alone,
        // which would leave hidden children hidden.
        gtk_widget_show_all(errorView);
        gtk_widget_hide(errorView);
        gtk_widget_set_no_show_all(errorView, TRUE);  // shown only on a failure
    }

    // ---- loading ----

    void pageRequest() {
        // Common entry for the first load, Retry, reload(), the repeat after an allowed
        // certificate and the restart after a lost web process. The flags are cleared again when
        // the load starts, because the end of a load replaced by this one may be reported in
        // between, and because loads the page starts itself do not pass here.
        loadFailed = false;
        timedOut = false;
        mainFrameRefused = false;
        webkit_web_view_load_uri(web, pageUrl.c_str());
    }

    // Armed when a load starts and cancelled when it commits, so it limits the wait for the page
    // to begin arriving, not the time to load all of it. Redirects do not restart it. An earlier
    // timer is dropped first, so one at most is pending.
    void armTimeout() {
        if (timeoutId) MainQueue::cancel(timeoutId);
        std::weak_ptr<bool> weak = alive;
        timeoutId = MainQueue::postDelayed(MeetingViewCtrl::pageTimeout(), [this, weak] {
            if (!weak.lock()) return;
            // This timer has already fired; clearing its id keeps cancelTimeout() from cancelling
            // it again.
            timeoutId = 0;
            NvLog::i("webView request timed out");
            // Must come before the load is stopped: stopping produces a cancelled error, and
            // onLoadFailed() uses this flag to leave the failure to the code here.
            timedOut = true;
            webkit_web_view_stop_loading(web);
            showLoadFailure();
        });
    }

    void cancelTimeout() {
        if (timeoutId) MainQueue::cancel(timeoutId);
        timeoutId = 0;
    }

    // The error view takes the launch screen's place: one over the other would leave their drawing
    // order to the toolkit (a windowed launch screen was drawn over the error view in the main window).
    void showErrorView() {
        // Also reached from pageFinished() when the load ended but the status was not 200.
        gtk_widget_show(errorView);
        hideLaunchScreen();
    }

    // The cover appears at once; the network check comes afterwards and takes its time without
    // delaying it.
    void showLoadFailure() {
        loadFailed = true;
        cancelTimeout();
        hideActivity();
        showErrorView();
        // Whether the back end can be reached only decides the toast.
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        // Port 443 is only the default for an address that names none. An address that cannot be
        // parsed gives null, and the toast is then skipped.
        NvGObject<GSocketConnectable> address(g_network_address_parse_uri(pageUrl.c_str(), 443, nullptr));
        if (!monitor || !address) return;
        auto* token = std::make_unique<Token>(Token{alive, this}).release();  // taken back in the callback
        g_network_monitor_can_reach_async(monitor, address.get(), nullptr, &Impl::onReachability, token);
    }

    // Data for asynchronous calls that cannot be cancelled and may answer after this object is
    // gone. The raw pointer may be used only after the weak one has been locked.
    struct Token {
        std::weak_ptr<bool> alive;
        Impl* self;
    };

    // Taking the token into a unique_ptr frees it on each path. An error in the check leaves
    // reachable false, so it brings the toast just as an unreachable host does.
    static void onReachability(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Token> token(static_cast<Token*>(data));
        GError* error = nullptr;
        const bool reachable = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &error);
        if (error) g_error_free(error);
        NvLog::i(std::string("webView didFailProvisionalNavigation, isReachable:") + (reachable ? "true" : "false"));
        if (!reachable && token->alive.lock()) token->self->showToast(NETWORK_TOAST_TEXT);
    }

    // Called for a FINISHED event without a recorded failure. That only means the transfer ended:
    // a 404 page gets here too, and mCanLoadWebView sends it to the error view instead of showing
    // it.
    void pageFinished() {
        ++finished;
        NvLog::i(std::string("webView didFinish, canLoadWebView = ") + (mCanLoadWebView ? "true" : "false"));
        if (mCanLoadWebView) {
            // Nothing waits for the script, so there is no callback and a failure in it goes
            // unnoticed.
            webkit_web_view_evaluate_javascript(web, CONTEXT_MENU_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            gtk_widget_hide(errorView);
            hideLaunchScreen();
        } else {
            showErrorView();
        }
        hideActivity();
    }

    void hideLaunchScreen() {
        // Progress, finish and failure can all ask for this, in any order; only the first one
        // acts. The check also protects later calls, since the launch screen is null after the
        // fade and must not be touched again.
        if (isAlphaAnimRun) return;
        isAlphaAnimRun = true;
        ++fades;
        // A page that failed stays hidden under the error view.
        if (mCanLoadWebView) gtk_widget_set_opacity(GTK_WIDGET(web), 0.75);
        gtk_widget_set_opacity(launchScreen, 0.0);
        std::weak_ptr<bool> weak = alive;
        // The page goes from 0.75 to full opacity in this second step. Its state is checked anew,
        // because a response with another status may have arrived during the 250 ms and set the
        // opacity to 0.
        MainQueue::postDelayed(FADE, [this, weak] {
            if (!weak.lock()) return;
            if (mCanLoadWebView) gtk_widget_set_opacity(GTK_WIDGET(web), 1.0);
            if (launchScreen) gtk_widget_destroy(launchScreen);
            launchScreen = nullptr;
        });
    }

    // Remembers whether an indicator really appeared, so that hideActivity() removes it once and
    // later calls do nothing.
    void showActivity() { activityShown = Toast::makeToastActivity(root) != nullptr; }
    void hideActivity() {
        if (!activityShown) return;
        activityShown = false;
        Toast::hideToastActivity(root);
    }

    // ---- web view signals ----

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
        return static_cast<Impl*>(data)->decidePolicy(decision, type);
    }

    // Asked twice for a normal page: first about the navigation, then about the response. Each
    // path settles the decision itself and returns TRUE, so WebKit's default choice is never used.
    // Frames of other origins may load, but the main page must stay on the origin of pageUrl,
    // which is enforced at its response, after any redirects.
    gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
                webkit_policy_decision_use(decision);  // a frame's or a resource's response changes nothing here
                return TRUE;
            }
            WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
            const char* uri = webkit_uri_response_get_uri(response);
            // A response without an address is refused like one from another origin. The flag is
            // set before the decision is ignored, because the interruption WebKit then reports is
            // judged by it.
            if (!uri || !NvJSBridge::isAllowedOrigin(uri, pageUrl)) {
                NvLog::i("webView decidePolicyFor refused a page of another origin");
                mainFrameRefused = true;
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            const guint status = webkit_uri_response_get_status_code(response);
            NvLog::i("webView load statusCode: " + std::to_string(status));
            // Only 200 counts as a page; a 404, a 500 or even a 204 leads to the error view when
            // the load finishes.
            mCanLoadWebView = status == 200;
            // A bad status makes the web view fully transparent. A good one gives 0.75 while the
            // fade is still running, so that the fade's last step brings it to 1.0, and 1.0 at
            // once otherwise.
            gtk_widget_set_opacity(GTK_WIDGET(web), mCanLoadWebView ? (isAlphaAnimRun && launchScreen ? 0.75 : 1.0) : 0.0);
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Responses have all returned above, so the decision is a navigation or a new window, and
        // this cast fits both.
        auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
        if (NvJSBridge::isAllowedOrigin(uri, pageUrl) || uri == "about:blank" || uri == "about:srcdoc") {
            // A new window is not allowed here even for the page's own origin; it falls through to
            // the browser link test or to the refusal.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                webkit_policy_decision_use(decision);
                NvLog::i("webView decidePolicyFor allow");
                return TRUE;
            }
        }
        const bool link = WebLinks::isBrowserLink(uri);
        const bool userLink = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        // Clicked links to other origins and links that ask for a new window open outside the
        // application, and the page itself stays where it is. A page script that navigates without
        // a click does not get here.
        if (link && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || userLink)) {
            NvLog::i("webView decidePolicyFor: a link for the browser");
            WebLinks::openInBrowser(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (link && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            // A frame of another origin may load; a main-frame page of another origin is refused at its response.
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        NvLog::i("webView decidePolicyFor refused");
        // A redirect of the page's own load that is refused ends that load.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && webkit_navigation_action_is_redirect(action)) mainFrameRefused = true;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                NvLog::i("webView didStartProvisionalNavigation");
                self->loadFailed = false;
                self->timedOut = false;
                self->mainFrameRefused = false;
                self->armTimeout();
                break;
            case WEBKIT_LOAD_REDIRECTED: NvLog::i("webView didReceiveServerRedirectForProvisionalNavigation"); break;
            case WEBKIT_LOAD_COMMITTED:
                NvLog::i("webView didCommit");
                // A committed load got past the certificate check, so a later refusal starts with
                // a full set of retries.
                self->tlsAllowedRetries = 0;
                self->cancelTimeout();
                break;
            case WEBKIT_LOAD_FINISHED:
                // FINISHED also follows a failed load, so the flag decides whether there is a page
                // to show.
                self->cancelTimeout();
                if (!self->loadFailed) self->pageFinished();
                break;
        }
    }

    // Separates real failures from loads that were merely stopped. Errors after the commit are
    // only logged and leave loadFailed untouched, so the FINISHED event still ends in
    // pageFinished() with whatever part of the page arrived.
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const bool provisional = event != WEBKIT_LOAD_COMMITTED;
        const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                               g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        NvLog::i(std::string(provisional ? "webView didFailProvisionalNavigation, Error: " : "webView didFail ") + error->message);
        (void)uri;
        if (!provisional) return TRUE;  // logged only; the page stays
        // The same policy error appears for harmless interruptions, so it counts as a failure only
        // if decidePolicy() has just refused the main page. The flag is used up here and does not
        // colour the next failure.
        const bool refused = self->mainFrameRefused &&
                             g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        self->mainFrameRefused = false;
        // loadFailed is set without showing the error view: it only keeps the FINISHED event of
        // the old load from passing for the new page.
        if (cancelled && !refused && !self->timedOut) {
            // Replaced by another load: not a failure of the page.
            self->loadFailed = true;
            return TRUE;
        }
        // After a timeout the timer's callback shows the failure itself; doing it here too would
        // repeat the network check and its toast.
        if (!self->timedOut) self->showLoadFailure();
        return TRUE;  // no built-in error page
    }

    static gboolean onTlsErrors(WebKitWebView*, gchar* failingUri, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer data) {
        return static_cast<Impl*>(data)->allowCertificateFromExtraCa(failingUri, certificate);
    }

    // Gives a certificate that WebKit refused a second check against the configured extra CA file.
    // If it passes, it is allowed for this host and the page is requested again; TRUE then tells
    // WebKit the error is handled. With no file configured, or one that cannot be read, WebKit's
    // refusal stands.
    gboolean allowCertificateFromExtraCa(const char* failingUri, GTlsCertificate* certificate) {
        const auto caFile = NvNetConfig::extraCaFile();
        NvGUri uri(g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr));
        if (!caFile || !uri || !g_uri_get_host(uri.get())) return FALSE;
        const std::string host = g_uri_get_host(uri.get());
        // An address without a port gives -1, which becomes 443.
        const int port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : 443;
        NvGObject<GTlsDatabase> database(g_tls_file_database_new(caFile->c_str(), nullptr));
        if (!database) return FALSE;
        NvGObject<GSocketConnectable> identity(g_network_address_new(host.c_str(), static_cast<guint16>(port)));
        // Checks the chain against the CAs in that file alone and the certificate's name against
        // the host. A result of 0 means no problem was found; any flag leads to the refusal below.
        const GTlsCertificateFlags flags = g_tls_database_verify_chain(database.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                                       identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
        char* pem = nullptr;
        g_object_get(certificate, "certificate-pem", &pem, nullptr);
        const std::string certPem = pem ? pem : "";
        g_free(pem);
        // The PEM text identifies the certificate. Being refused again with the same one suggests
        // the allowance had not taken effect yet, which is worth another try.
        const bool again = !certPem.empty() && certPem == allowedTlsCertificatePem;
        if (flags != 0 || certPem.empty() || (again && tlsAllowedRetries >= MAX_TLS_ALLOWED_RETRIES)) {
            NvLog::w("webView certificate refused for " + host);
            return FALSE;  // the failure follows as a load failure
        }
        // A different certificate starts the count anew. The first allowance leaves 0 and the
        // repeats 1, 2 and 3, which also sets the delay below: 200 ms times the count.
        tlsAllowedRetries = again ? tlsAllowedRetries + 1 : 0;
        allowedTlsCertificatePem = certPem;
        NvLog::i("webView certificate of the extra CA allowed for " + host);
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(web), certificate, host.c_str());
        std::weak_ptr<bool> weak = alive;
        MainQueue::postDelayed(std::chrono::milliseconds(200 * tlsAllowedRetries), [this, weak] {
            if (weak.lock()) pageRequest();
        });
        // Keeps the end of the refused load from being taken for a finished page; the delayed
        // request clears it again.
        loadFailed = true;
        return TRUE;
    }

    static void onProgress(WebKitWebView* web, GParamSpec*, gpointer data) {
        const double progress = webkit_web_view_get_estimated_load_progress(web);
        NvLog::i("webView estimatedProgress " + std::to_string(progress));
        auto* self = static_cast<Impl*>(data);
        // Full progress can be reported before or after FINISHED. Whichever comes first starts the
        // fade, and the other call has no effect.
        if (progress >= 1.0 && !self->loadFailed && self->mCanLoadWebView) self->hideLaunchScreen();
    }

    // The page's process ended (crashed, ran out of memory, was killed): the view is blank and the page
    // gone, while the meeting goes on natively. The page is loaded again and asks for the state as at
    // its first load.
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<Impl*>(data)->webProcessTerminated(reason);
    }

    void webProcessTerminated(WebKitWebProcessTerminationReason reason) {
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                                : "was ended";
        // The load being timed went with its process, so its timer must not fire.
        cancelTimeout();
        if (ending) {
            NvLog::i(std::string("webView web process ") + why + " while the application ends");
            return;
        }
        // Only ends less than a minute old are kept. Ends at 0, 10 and 20 s each reload the page;
        // one at 30 s is the fourth and shows the error view. If the next comes at 85 s, the first
        // three have expired, two remain and the page is reloaded. The steady clock is not
        // affected by changes to the system time.
        const auto now = std::chrono::steady_clock::now();
        while (!webProcessEnds.empty() && now - webProcessEnds.front() >= std::chrono::minutes(1)) webProcessEnds.pop_front();
        webProcessEnds.push_back(now);
        if (webProcessEnds.size() > MAX_RESTARTS_PER_MINUTE) {
            NvLog::w(std::string("webView web process ") + why + " again: the page waits for Retry");
            showLoadFailure();
            return;
        }
        NvLog::w(std::string("webView web process ") + why + ": the page is loaded again");
        std::weak_ptr<bool> weak = alive;
        // Posted so that the reload starts after WebKit's signal handler has returned. The
        // application may begin to end in the meantime, so that is checked once more.
        MainQueue::post([this, weak] {
            if (weak.lock() && !ending) pageRequest();
        });
    }

    static void onTitle(WebKitWebView* web, GParamSpec*, gpointer) {
        const char* title = webkit_web_view_get_title(web);
        NvLog::i(std::string("webView title ") + (title ? title : ""));
    }

    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
        // No dialog is shown; each is answered at once so that the page never waits.
        const std::string message = webkit_script_dialog_get_message(dialog) ? webkit_script_dialog_get_message(dialog) : "";
        switch (webkit_script_dialog_get_dialog_type(dialog)) {
            case WEBKIT_SCRIPT_DIALOG_ALERT:
                NvLog::i("webView runJavaScriptAlertPanelWithMessage " + IBridge::printable(message));
                break;
            case WEBKIT_SCRIPT_DIALOG_CONFIRM:
                NvLog::i("webView runJavaScriptConfirmPanelWithMessage " + IBridge::printable(message));
                // The page's confirm() gets false, as if the user had pressed Cancel.
                webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                break;
            case WEBKIT_SCRIPT_DIALOG_PROMPT:
                NvLog::i("webView runJavaScriptTextInputPanelWithPrompt " + IBridge::printable(message));
                break;  // no text: the prompt answers null
            case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
                // Agreeing to leave keeps a page's unload handler from blocking a reload.
                webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                break;
        }
        return TRUE;
    }

    // ---- appearance ----

    void setMode(SystemAppearanceMode mode) {
        // Both the GTK settings and the portal report here, and the listener hears only real
        // changes. The initial Unknow differs from either mode, so the first result is always
        // reported.
        if (mode == mSystemAppearanceMode) return;
        mSystemAppearanceMode = mode;
        NvLog::i(std::string("checkSystemAppearanceMode, current mode is: ") + (mode == SystemAppearanceMode::Light ? "Light" : "Dark"));
        if (mOnSystemAppearanceChange) mOnSystemAppearanceChange(mode);
    }

    void checkSystemAppearanceMode() {
        // These defaults stand when there are no GTK settings, for example without a display, and
        // the mode is then light.
        gboolean preferDark = FALSE;
        char* theme = nullptr;
        if (GtkSettings* settings = gtk_settings_get_default()) {
            g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
        }
        const std::string name = theme ? theme : "";
        g_free(theme);
        // The theme's name is a second hint beside the preference: both Adwaita-dark and
        // Adwaita:dark count as dark.
        const bool dark = preferDark || name.find("-dark") != std::string::npos || name.find(":dark") != std::string::npos;
        setMode(dark ? SystemAppearanceMode::Dark : SystemAppearanceMode::Light);
        readPortal();
    }

    // The desktop portal's colour scheme: 1 prefers dark; 0 and 2 count as light.
    void applyPortalValue(GVariant* value) {
        // The value may come boxed in one or more variants, depending on whether it is from a
        // reply or a signal, so the loop unwraps until it meets a plain one. Its own reference,
        // taken here and passed along the loop, leaves the caller's untouched. A value that is not
        // a uint32 changes nothing.
        GVariant* v = g_variant_ref(value);
        while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(v);
            g_variant_unref(v);
            v = inner;
        }
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
            setMode(g_variant_get_uint32(v) == 1 ? SystemAppearanceMode::Dark : SystemAppearanceMode::Light);
        }
        g_variant_unref(v);
    }

    void watchPortal() {
        // Without a session bus the appearance comes from the GTK settings alone.
        bus = NvGObject<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
        if (!bus) return;
        // The last string is matched against the signal's first argument, the settings namespace,
        // so the bus filters the other namespaces and the callback has only the key to compare.
        portalSignal = g_dbus_connection_signal_subscribe(
            bus.get(), "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
                const char* ns = nullptr;
                const char* key = nullptr;
                GVariant* value = nullptr;
                // The two strings are borrowed from the parameters and must not be freed; the
                // value is a new reference and is released below.
                g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
                if (key && std::string(key) == "color-scheme") static_cast<Impl*>(data)->applyPortalValue(value);
                if (value) g_variant_unref(value);
            },
            this, nullptr);
    }

    // Asks without blocking. The call does not start a portal that is not running and gives up
    // after 1000 ms; in either case the mode found from the GTK settings stays.
    void readPortal() {
        if (!bus) return;
        auto* token = std::make_unique<Token>(Token{alive, this}).release();  // taken back in the callback
        g_dbus_connection_call(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
                               +[](GObject* source, GAsyncResult* result, gpointer data) {
                                   std::unique_ptr<Token> t(static_cast<Token*>(data));
                                   GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                   if (!reply) return;
                                   if (t->alive.lock()) {
                                       GVariant* value = g_variant_get_child_value(reply, 0);
                                       // The weak pointer was locked just above, so the object
                                       // exists; the reply is released whether it does or not.
                                       t->self->applyPortalValue(value);
                                       g_variant_unref(value);
                                   }
                                   g_variant_unref(reply);
                               },
                               token);
    }

    // ---- toast ----

    void showToast(const std::string& message) {
        // Kept for lastToast(), which can thus report the text after the toast has gone.
        lastToast = message;
        Toast::makeToast(root, message);
    }
};

MeetingViewCtrl::MeetingViewCtrl() : mImpl(std::make_unique<Impl>()) {}
MeetingViewCtrl::~MeetingViewCtrl() = default;

void MeetingViewCtrl::setup(std::function<void(SystemAppearanceMode)> onSystemAppearanceChange, Frame frame) {
    mImpl->mOnSystemAppearanceChange = std::move(onSystemAppearanceChange);
    // The listener is stored first because building the view already reports a mode. Calling
    // setup() again replaces the listener and the frame but neither rebuilds the view nor reloads
    // the page.
    if (!mImpl->root) mImpl->viewDidLoad();
    updateFrame(frame);
}

void MeetingViewCtrl::updateFrame(Frame frame) {
    mImpl->frame = frame;
    // Only width and height are used, as a minimum size request; the container may give the view
    // more.
    if (mImpl->root) gtk_widget_set_size_request(mImpl->root, frame.width, frame.height);
}

// Null until setup() has run.
GtkWidget* MeetingViewCtrl::view() const { return mImpl->root; }
// Valid only after setup(), which creates the web view that the request goes to.
void MeetingViewCtrl::reload() { mImpl->pageRequest(); }
// Cannot be undone. It stops the automatic reload after a lost web process; an explicit reload()
// still works.
void MeetingViewCtrl::endPageReloads() { mImpl->ending = true; }
void MeetingViewCtrl::showToast(const std::string& message) { mImpl->showToast(message); }
void MeetingViewCtrl::checkSystemAppearanceMode() { mImpl->checkSystemAppearanceMode(); }

// The environment variable wins over the preference, and 60 seconds is the default. Fractions are
// kept: 0.5 gives 500 ms.
std::chrono::milliseconds MeetingViewCtrl::pageTimeout() {
    double seconds = 60;
    if (const char* v = std::getenv(TIMEOUT_ENV); v && *v) {
        seconds = std::strtod(v, nullptr);
    } else if (const auto p = LmPrefManager::objectForKey(TIMEOUT_PREF); p && p->is_number()) {
        seconds = p->get<double>();
    }
    // Written as a negation so that NaN fails it too, along with zero, negative numbers and text
    // that strtod reads as 0. Values above an hour are not clipped but replaced: 4000 gives 60
    // seconds.
    if (!(seconds > 0) || seconds > 3600) seconds = 60;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

WebKitWebView* MeetingViewCtrl::webView() const { return mImpl->web; }
std::shared_ptr<NvJSBridge> MeetingViewCtrl::bridge() const { return mImpl->bridge; }
JSBridgeManager* MeetingViewCtrl::bridgeManager() const { return mImpl->mBridgeImpl.get(); }
bool MeetingViewCtrl::canLoadWebView() const { return mImpl->mCanLoadWebView; }
// False as soon as the fade begins, though the widget itself lives on for another 250 ms.
bool MeetingViewCtrl::isLaunchScreenShown() const { return mImpl->launchScreen && gtk_widget_get_opacity(mImpl->launchScreen) > 0; }
bool MeetingViewCtrl::isErrorViewShown() const { return mImpl->errorView && gtk_widget_get_visible(mImpl->errorView); }
bool MeetingViewCtrl::isActivityShown() const { return mImpl->activityShown; }
// Either 0 or 1, since the fade runs once.
int MeetingViewCtrl::launchScreenFades() const { return mImpl->fades; }
int MeetingViewCtrl::pageLoadsFinished() const { return mImpl->finished; }
std::string MeetingViewCtrl::lastToast() const { return mImpl->lastToast; }
MeetingViewCtrl::SystemAppearanceMode MeetingViewCtrl::systemAppearanceMode() const { return mImpl->mSystemAppearanceMode; }
// Null before setup(). The button belongs to the error view, so callers must not free it.
GtkWidget* MeetingViewCtrl::retryButton() const {
    return mImpl->mNetworkErrorView ? GTK_WIDGET(mImpl->mNetworkErrorView->retryButton().gobj()) : nullptr;
}
NetworkErrorView* MeetingViewCtrl::networkErrorView() const { return mImpl->mNetworkErrorView; }

// Does nothing before setup(). The time span of 0 takes in cookies of any age, and the call
// returns before they are gone.
void MeetingViewCtrl::deleteAllCookies() {
    if (!mImpl->web) return;
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(mImpl->web);
    // Not waited for.
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr, nullptr, nullptr);
}
