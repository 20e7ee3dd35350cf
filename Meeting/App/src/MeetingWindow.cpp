/*
 * Builds the meeting window at 70 percent of the monitor's size, with the web view (or a blank
 * area) under two invisible strips that drag the window. A close request from the window manager
 * never closes it directly: it opens a dialog, and only its Exit answer hides the application and
 * hands over to CloseFlow, which ends the process. awakeFromNib has to run first, since window()
 * is null until then and showAlert does nothing without a window. The window also listens on the
 * system bus for the machine going to sleep, which it logs.
 */
#include "App/MeetingWindow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

#include "App/CloseFlow.h"
#include "Model/util/AppUtils.h"
#include "NvCommonLib/NvLog.h"
#include "WebBridge/MeetingViewCtrl.h"

namespace {

constexpr int TITLE_STRIP_HEIGHT = 44;
constexpr int LEFT_STRIP_WIDTH = 60;

std::mutex gHideLock;
std::function<void()> gHide;

}  // namespace

void MeetingWindow::hideApplication() {
    // The hook is copied under the lock and called after its release; a hook that itself calls
    // setHideApplication would otherwise deadlock on the mutex.
    std::function<void()> hide;
    {
        std::lock_guard lock(gHideLock);
        hide = gHide;
    }
    if (hide) {
        hide();
        return;
    }
    if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
        // The list belongs to the application and must not be freed here.
        for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app)); w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
    }
}

namespace {

gboolean beginMoveDrag(GtkWidget* widget, GdkEventButton* event, gpointer) {
    // The second press of a double click arrives with another event type and is passed on, as are
    // the other buttons.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    if (!GTK_IS_WINDOW(toplevel)) return FALSE;
    // The drag is handed to the window manager, which needs the press in root coordinates, not
    // relative to the widget.
    gtk_window_begin_move_drag(GTK_WINDOW(toplevel), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

}  // namespace

// Centres the window on the monitor, relative to that monitor's own corner. A 1920x1080 screen
// gives 1344x756 at 288,162 with a minimum of 800x400.
MeetingWindowGeometry MeetingWindowGeometry::forScreen(int screenWidth, int screenHeight) {
    // The factor is applied in single precision, as the window's size always was.
    const float factor = 0.7f;
    const float fw = static_cast<float>(screenWidth) * factor;
    const float fh = static_cast<float>(screenHeight) * factor;
    MeetingWindowGeometry g;
    g.width = static_cast<int>(fw);
    g.height = static_cast<int>(fh);
    g.x = (screenWidth - g.width) / 2;
    g.y = (screenHeight - g.height) / 2;
    // The minimum may not exceed the chosen size: a 1000x500 screen gives a 700x350 window, and
    // the minimum shrinks to the same 700x350.
    g.minWidth = std::min(g.width, 800);
    g.minHeight = std::min(g.height, 400);
    return g;
}

NvTitleBar::NvTitleBar() : mWidget(gtk_event_box_new()) {
    // A new widget has only a floating reference; sinking it makes this object an owner, so the
    // pointer stays valid even after the overlay holding the strip is destroyed.
    g_object_ref_sink(mWidget);
    // Without a visible window the box only receives input, so the page beneath shows through the
    // strip.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(mWidget), FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(mWidget), TRUE);
    gtk_widget_add_events(mWidget, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(mWidget, "button-press-event", G_CALLBACK(beginMoveDrag), nullptr);
}

NvTitleBar::~NvTitleBar() { g_object_unref(mWidget); }

NvWindow::NvWindow(GtkApplication* application)
    : mWidget(application ? gtk_application_window_new(application) : gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    g_object_ref_sink(mWidget);
    // A press on the window's own background moves it too.
    gtk_widget_add_events(mWidget, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(mWidget, "button-press-event", G_CALLBACK(beginMoveDrag), nullptr);
}

NvWindow::~NvWindow() {
    // GTK keeps its own reference to a toplevel until it is destroyed, so the unref alone would
    // leave the window standing.
    gtk_widget_destroy(mWidget);
    g_object_unref(mWidget);
}

GtkWindow* NvWindow::window() const { return GTK_WINDOW(mWidget); }

MeetingWindow::MeetingWindow(GtkApplication* application) : mApplication(application) {}

MeetingWindow::~MeetingWindow() {
    // The subscription carries a raw pointer to this object, so it has to end before the object
    // does. Zero means that none was made.
    if (mSleepSubscription != 0) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
            g_dbus_connection_signal_unsubscribe(bus, mSleepSubscription);
            g_object_unref(bus);
        }
    }
    // The window goes while the controller of the view inside it still exists.
    mWindow.reset();
    mViewCtrl.reset();
}

GtkWindow* MeetingWindow::window() const { return mWindow ? mWindow->window() : nullptr; }

// Made on first use, so a caller that asks before awakeFromNib gets the same strip that is later
// laid over the page.
NvTitleBar* MeetingWindow::titleBar() {
    if (!mTitleBar) mTitleBar = std::make_unique<NvTitleBar>();
    return mTitleBar.get();
}

NvTitleBar* MeetingWindow::leftDragView() {
    if (!mLeftDragView) mLeftDragView = std::make_unique<NvTitleBar>();
    return mLeftDragView.get();
}

void MeetingWindow::awakeFromNib(bool installWebView) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    // Used when no monitor is found, and leads to an 896x560 window. A display that names no
    // primary monitor falls back to its first one before that.
    GdkRectangle screen{0, 0, 1280, 800};
    if (monitor) gdk_monitor_get_geometry(monitor, &screen);
    mGeometry = MeetingWindowGeometry::forScreen(screen.width, screen.height);
    const MeetingWindowGeometry& g = mGeometry;

    mWindow = std::make_unique<NvWindow>(mApplication);
    GtkWindow* window = mWindow->window();
    // The title bar is drawn by nobody (the page fills the window), but window managers and task
    // lists name the window by its title.
    gtk_window_set_title(window, AppUtils::getAppName().c_str());
    gtk_window_set_resizable(window, TRUE);
    GdkGeometry hints{};
    hints.min_width = g.minWidth;
    hints.min_height = g.minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);

    GtkWidget* overlay = gtk_overlay_new();
    if (installWebView) {
        mViewCtrl = std::make_unique<MeetingViewCtrl>();
        mViewCtrl->setup([](MeetingViewCtrl::SystemAppearanceMode) {}, {g.width, g.height});
        gtk_container_add(GTK_CONTAINER(overlay), mViewCtrl->view());
    } else {
        gtk_container_add(GTK_CONTAINER(overlay), gtk_drawing_area_new());
    }
    gtk_container_add(GTK_CONTAINER(window), overlay);

    gtk_window_set_default_size(window, g.width, g.height);
    // The geometry is relative to the monitor, so its origin is added: on a 1920x1080 monitor that
    // starts at x 1920, the window goes to 2208,162.
    gtk_window_move(window, screen.x + g.x, screen.y + g.y);

    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
        mSleepSubscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
                // logind sends true before sleep and false after waking, and only the former is
                // passed on. The type check keeps g_variant_get from unpacking a signal of another
                // shape.
                gboolean start = FALSE;
                if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &start);
                if (start) static_cast<MeetingWindow*>(data)->onActionReceiveSleepWithNotification();
            },
            this, nullptr);
        g_object_unref(bus);
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<MeetingWindow*>(data)->closeAction();
                         // TRUE stops GTK's default handling, which would destroy the window
                         // before the user has answered.
                         return TRUE;
                     }),
                     this);

    GtkWidget* top = titleBar()->widget();
    gtk_widget_set_halign(top, GTK_ALIGN_FILL);
    gtk_widget_set_valign(top, GTK_ALIGN_START);
    gtk_widget_set_size_request(top, -1, TITLE_STRIP_HEIGHT);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), top);
    GtkWidget* left = leftDragView()->widget();
    gtk_widget_set_halign(left, GTK_ALIGN_START);
    gtk_widget_set_valign(left, GTK_ALIGN_FILL);
    // Starts the left strip below the top one, so the two don't overlap. Both lie above the page
    // and take primary clicks within their area.
    gtk_widget_set_margin_top(left, TITLE_STRIP_HEIGHT);
    gtk_widget_set_size_request(left, LEFT_STRIP_WIDTH, -1);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), left);
    // Shows the overlay and what it holds, not the window itself, which stays hidden until it is
    // shown separately.
    gtk_widget_show_all(overlay);
}

void MeetingWindow::closeAction() { showAlert(window(), CLOSE_TEXT, nullptr); }

void MeetingWindow::onActionReceiveSleepWithNotification() { NvLog::i("MeetingWindow onActionReceiveSleep========="); }

void MeetingWindow::setHideApplication(std::function<void()> hide) {
    std::lock_guard lock(gHideLock);
    gHide = std::move(hide);
}

// Returns at once; the answer comes through the response signal. Anything but Exit, including
// closing the dialog, completes with false. If the dialog is destroyed along with its parent
// before an answer, the completion is freed without being called.
void MeetingWindow::showAlert(GtkWindow* window, const std::string& text, std::function<void(bool)> completion) {
    if (!window) return;
    GtkWidget* dialog = gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "Tips");
    // Passed as an argument, not as the format, so a percent sign in the text stays literal.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Exit", GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
    auto* held = new std::function<void(bool)>(std::move(completion));  // freed with the dialog
    g_object_set_data_full(G_OBJECT(dialog), "completion", held,
                           +[](gpointer p) { delete static_cast<std::function<void(bool)>*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                         // Copied first, because destroying the dialog frees the held function.
                         auto done = *static_cast<std::function<void(bool)>*>(g_object_get_data(G_OBJECT(d), "completion"));
                         gtk_widget_destroy(GTK_WIDGET(d));
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // Hiding comes first, since CloseFlow may wait for the network and
                             // the meeting's stop before the process ends. The close follows even
                             // without a completion.
                             hideApplication();
                             if (done) done(true);
                             CloseFlow::closeApplication();
                         } else if (done) {
                             done(false);
                         }
                     }),
                     nullptr);
    gtk_widget_show_all(dialog);
}

// Unlike the dialog's path, this one has the audio routing cleared before the close goes on. Both
// share one closing flag, so whichever comes second is ignored.
void MeetingWindow::closeApplication() { CloseFlow::closeApplicationFromWindow(); }
