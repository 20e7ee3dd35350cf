// The real main window on the test display: its frame, the drag strips (driven with xdotool) and the
// close button's confirmation.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "App/CloseFlow.h"
#include "App/MeetingWindow.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/GtkDisplay.h"
#include "nvtest/NvTest.h"

namespace {

using namespace std::chrono_literals;

// Works the real window on a display: compares its frame with the computed geometry, drags it by
// its strips and closes it through the confirmation dialog. Mouse input comes from xdotool as a
// child process, and waiting for it turns the main loop, so the window keeps handling events
// meanwhile. The tool counts as successful only after a normal exit with status 0; a failed start
// or a timeout gives false. Window changes arrive asynchronously, so results are polled rather
// than read right after the call.
bool runTool(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // GLib finds the end of the argument array by its null entry. The other pointers borrow from
    // args, which stays alive during the call.
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* p = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error);
    if (!p) {
        g_clear_error(&error);
        return false;
    }
    bool done = false;
    g_subprocess_wait_async(p, nullptr, +[](GObject*, GAsyncResult*, gpointer d) { *static_cast<bool*>(d) = true; }, &done);
    const bool finished = nvtest::runUntil([&] { return done; });
    // The order matters: the exit state may be read only once the process has ended, and the exit
    // status only if it exited normally.
    const bool ok = finished && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
    g_object_unref(p);
    return ok;
}

class MeetingWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainQueue::bindToCurrentThread(); }
    void SetUp() override {
        if (!nvtest::openPrivateGtkDisplay()) GTK_TEST_SKIP();
    }
    // GTEST_SKIP returns from this function only. That is enough because SetUp does nothing
    // afterwards, and a skip raised during SetUp keeps the test body from running.
    static void GTK_TEST_SKIP() { GTEST_SKIP() << "no display"; }

    static GdkRectangle screen() {
        GdkRectangle r{};
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // A display need not name a primary monitor; the first one then stands for the screen.
        if (!m) m = gdk_display_get_monitor(d, 0);
        gdk_monitor_get_geometry(m, &r);
        return r;
    }
    static void position(GtkWindow* w, int& x, int& y) {
        // The origin includes the window manager's frame, if there is one. The window must be
        // realized first, since the widget has no GdkWindow before that.
        gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
    }
};

TEST_F(MeetingWindowTest, FrameFollowsTheScreenAndBothStripsDragIt) {
    MeetingWindow controller;
    controller.awakeFromNib(false);
    GtkWindow* window = controller.window();
    ASSERT_NE(window, nullptr);
    gtk_widget_show(GTK_WIDGET(window));
    const GdkRectangle s = screen();
    const auto expected = MeetingWindowGeometry::forScreen(s.width, s.height);
    ASSERT_TRUE(nvtest::runUntil([&] {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return gtk_widget_get_mapped(GTK_WIDGET(window)) && w == expected.width && h == expected.height;
    }));
    int x = 0, y = 0;
    ASSERT_TRUE(nvtest::runUntil([&] {
        position(window, x, y);
        // The computed position counts from the monitor's corner, so the monitor's own offset on
        // the desktop is added.
        return x == s.x + expected.x && y == s.y + expected.y;
    })) << "at " << x << "," << y;

    // A drag of 40 px right and 30 px down on each strip moves the window by as much.
    struct Strip {
        const char* name;
        GtkWidget* widget;
        int px, py;  // a point on the strip, relative to the window
    };
    // The title strip is gripped at half the width and 20 px down, the left strip 30 px in and at
    // half the height. On a 1280 x 800 screen these are (448, 20) and (30, 280).
    const Strip strips[] = {{"title strip", controller.titleBar()->widget(), expected.width / 2, 20},
                            {"left strip", controller.leftDragView()->widget(), 30, expected.height / 2}};
    for (const auto& strip : strips) {
        int x0 = 0, y0 = 0;
        // Read afresh for each strip, because the drag before it has already moved the window.
        position(window, x0, y0);
        const std::string sx = std::to_string(x0 + strip.px), sy = std::to_string(y0 + strip.py);
        bool pressed = false;
        // "event-after" comes once the strip's own handlers have had the press, so the pointer
        // moves only after the drag could begin.
        const gulong watch = g_signal_connect(strip.widget, "event-after", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer d) {
                                                  if (e->type == GDK_BUTTON_PRESS) *static_cast<bool*>(d) = true;
                                              }),
                                              &pressed);
        ASSERT_TRUE(runTool({"xdotool", "mousemove", "--sync", sx, sy, "mousedown", "1"})) << strip.name;
        ASSERT_TRUE(nvtest::runUntil([&] { return pressed; })) << strip.name;
        // The handler writes to a local of this pass, so it is removed before that goes out of
        // scope.
        g_signal_handler_disconnect(strip.widget, watch);
        ASSERT_TRUE(runTool({"xdotool", "mousemove_relative", "--sync", "20", "15"}));
        // The window follows the first half before the second starts.
        ASSERT_TRUE(nvtest::runUntil([&] {
            int x1 = 0, y1 = 0;
            position(window, x1, y1);
            return x1 == x0 + 20 && y1 == y0 + 15;
        })) << strip.name;
        // The second 20 x 15 px completes the 40 x 30 px drag, and the button is released in the
        // same tool run.
        ASSERT_TRUE(runTool({"xdotool", "mousemove_relative", "--sync", "20", "15", "mouseup", "1"}));
        EXPECT_TRUE(nvtest::runUntil([&] {
            int x1 = 0, y1 = 0;
            position(window, x1, y1);
            return x1 == x0 + 40 && y1 == y0 + 30;
        })) << strip.name;
    }
}

TEST_F(MeetingWindowTest, CloseButtonAsksAndOnlyExitCloses) {
    std::vector<std::string> events;
    CloseFlow::Environment env;
    env.meetingState = [] { return MeetingState::IDLE; };
    // Tasks run at once and their delays are ignored, so no timer has to pass before the idle
    // flow's events are recorded.
    env.schedule = [&](std::chrono::milliseconds, std::function<void()> task) { task(); };
    env.sendCloseApp = [&] { events.push_back("closeApp"); };
    env.terminate = [&] { events.push_back("terminate"); };
    CloseFlow::setEnvironment(env);
    bool hidden = false;
    MeetingWindow::setHideApplication([&] { hidden = true; });

    MeetingWindow controller;
    controller.awakeFromNib(false);
    GtkWindow* window = controller.window();
    gtk_widget_show(GTK_WIDGET(window));
    ASSERT_TRUE(nvtest::runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));

    // The type, the visibility and the parent window must all match, so a hidden dialog or one of
    // another window is not taken for the answer to this close.
    auto findDialog = [&]() -> GtkDialog* {
        GList* all = gtk_window_list_toplevels();
        GtkDialog* found = nullptr;
        for (GList* l = all; l; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                gtk_window_get_transient_for(GTK_WINDOW(l->data)) == window) {
                found = GTK_DIALOG(l->data);
            }
        }
        // Only the list belongs to the caller; the windows in it are not released.
        g_list_free(all);
        return found;
    };
    struct Answer {
        gint response;
        std::vector<std::string> events;
        bool hidden;
    };
    // Cancel comes first and must leave the window usable, because the same window is closed again
    // for Accept. The events and the flag are not reset between the rounds, so the second list
    // also shows that Cancel added nothing.
    for (const Answer& a : {Answer{GTK_RESPONSE_CANCEL, {}, false}, Answer{GTK_RESPONSE_ACCEPT, {"closeApp", "terminate"}, true}}) {
        gtk_window_close(window);  // the close button
        GtkDialog* dialog = nullptr;
        // GTK delivers the close request from the main loop, so the dialog can appear only after
        // the loop has turned.
        ASSERT_TRUE(nvtest::runUntil([&] { return (dialog = findDialog()) != nullptr; }));
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window))) << "the window stays while the dialog asks";
        gtk_dialog_response(dialog, a.response);
        // The answered dialog has to be gone before the next round, or findDialog could return it
        // again.
        nvtest::runUntil([&] { return findDialog() == nullptr; });
        EXPECT_EQ(events, a.events);
        EXPECT_EQ(hidden, a.hidden);
    }
    // The hook is static and refers to a local of this test, so it is cleared before that local
    // goes away.
    MeetingWindow::setHideApplication(nullptr);
}

TEST_F(MeetingWindowTest, AlertWithoutWindowDoesNothing) {
    bool called = false;
    MeetingWindow::showAlert(nullptr, "text", [&](bool) { called = true; });
    // The condition is never true, so the loop turns for the full 100 ms and a late dialog or
    // callback would still be noticed.
    nvtest::runUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
    g_list_free(all);
}

}  // namespace
