// Toasts and activity overlays on a real window under the virtual display.
#include <gtest/gtest.h>

#include <cmath>

#include "Shell/Toast.h"
#include "ShellTestSupport.h"

namespace {

// The positions expected below follow from this size: the centre is (400, 300), and a bottom toast
// is centred at (400, 480).
constexpr int W = 800;
constexpr int H = 600;

// A window of 800 x 600 whose view is an overlay over a button that counts its clicks.
struct ToastWindow {
    GtkWidget* view = gtk_overlay_new();
    GtkWidget* button = gtk_button_new_with_label("beneath");
    GtkWidget* window = nullptr;
    int clicks = 0;

    // The click handler keeps the address of clicks, so a ToastWindow must stay where it was built
    // for as long as its window exists.
    ToastWindow() {
        gtk_container_add(GTK_CONTAINER(view), button);
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { ++*static_cast<int*>(data); }), &clicks);
        window = shelltest::showWindow(view, W, H);
    }
    ~ToastWindow() { gtk_widget_destroy(window); }

    // fromWidget gives null for a child that is not an activity overlay, so the button and toasts
    // are not counted. Only the list is freed; the widgets still belong to the container.
    int activityOverlays() const {
        int n = 0;
        GList* children = gtk_container_get_children(GTK_CONTAINER(view));
        for (GList* l = children; l; l = l->next) n += Toast::ActivityView::fromWidget(GTK_WIDGET(l->data)) ? 1 : 0;
        g_list_free(children);
        return n;
    }
};

// The monotonic clock counts microseconds and does not jump when the system time is set.
double secondsSince(gint64 startUs) { return static_cast<double>(g_get_monotonic_time() - startUs) / G_USEC_PER_SEC; }

}  // namespace

TEST(ShellToast, BoxCentreOfBothPositions) {
    struct Case {
        Toast::Position position;
        double w, h, x, y;
    };
    // The bottom position is four fifths down the view: 600 gives 480 and 500 gives 400.
    // Horizontally both positions use the middle.
    const Case cases[] = {{Toast::Position::bottom, 800, 600, 400, 480},
                          {Toast::Position::center, 800, 600, 400, 300},
                          {Toast::Position::bottom, 1000, 500, 500, 400}};
    for (const auto& c : cases) {
        const auto p = Toast::boxCenter(c.position, c.w, c.h);
        EXPECT_DOUBLE_EQ(p.x, c.x);
        EXPECT_DOUBLE_EQ(p.y, c.y);
    }
    // The box is the one-line text and 10 on every side.
    shelltest::ensureGtk();
    const auto text = Toast::sizeWithSystemFont("A message that is not wrapped however long it is", 16);
    // A new widget has a floating reference. No container takes this one, so the test makes the
    // reference its own and releases it at the end.
    GtkWidget* toast = g_object_ref_sink(Toast::ToastView::create("A message that is not wrapped however long it is"));
    const auto box = Toast::ToastView::fromWidget(toast)->boxRect();
    EXPECT_DOUBLE_EQ(box.width, text.width + 20);
    EXPECT_DOUBLE_EQ(box.height, text.height + 20);
    // A text more than five times as wide as it is high was measured as one line, not wrapped.
    EXPECT_GT(text.width, text.height * 5);
    g_object_unref(toast);
}

TEST(ShellToast, ShowsTwoSecondsFadesAndGoesWhileClicksPassThrough) {
    shelltest::ensureGtk();
    ToastWindow w;
    GtkWidget* toast = Toast::makeToast(w.view, "提交成功");
    // Read after the toast was made, so the measured time never exceeds the toast's real age.
    const gint64 start = g_get_monotonic_time();
    ASSERT_NE(toast, nullptr);
    // GObject sets the local pointer to null when the toast is destroyed, which is how the end of
    // the test sees that it has gone.
    g_object_add_weak_pointer(G_OBJECT(toast), reinterpret_cast<gpointer*>(&toast));
    Toast::makeToastActivity(w.view);

    // The box's place depends on the toast's allocation, so the test waits until the overlay has
    // given it the full width.
    ASSERT_TRUE(nvtest::runUntil([&] { return gtk_widget_get_allocated_width(toast) == W; }));
    const auto box = Toast::ToastView::fromWidget(toast)->boxRect();
    EXPECT_DOUBLE_EQ(box.x + box.width / 2, 400);
    EXPECT_DOUBLE_EQ(box.y + box.height / 2, 480);

    // A click on the toast (and the activity overlay above it) reaches the button beneath.
    ASSERT_TRUE(shelltest::clickAt(w.window, 400, 480));
    EXPECT_TRUE(nvtest::runUntil([&] { return w.clicks == 1; }));

    // Still there, fully visible, at 1.9 s.
    nvtest::runUntil([&] { return secondsSince(start) >= 1.9; });
    // The loop has just run for most of the two seconds, so a toast removed too early would
    // already have set the pointer to null.
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(gtk_widget_get_parent(toast), w.view);
    EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(toast), 1.0);
    GdkPixbuf* shot = shelltest::screenshot(w.window, "toast");
    ASSERT_NE(shot, nullptr);
    // Dark inside the box beside the text, light outside it.
    EXPECT_LT(shelltest::brightness(shot, static_cast<int>(box.x) + 4, 480), 90);
    // The dark sample, 4 inside the left edge, lies in the margin of 10 before the text begins;
    // this one lies 20 outside the box.
    EXPECT_GT(shelltest::brightness(shot, static_cast<int>(box.x) - 20, 480), 150);
    g_object_unref(shot);

    // Gone by 3.2 s.
    EXPECT_TRUE(nvtest::runUntil([&] { return toast == nullptr || secondsSince(start) >= 3.2; }, std::chrono::seconds(5)));
    EXPECT_EQ(toast, nullptr) << "still there " << secondsSince(start) << " s after it was made";
    // A toast that is still alive dies with the window, after this local variable has gone out of
    // scope. Without the removal GObject would then write null to a dead address.
    if (toast) g_object_remove_weak_pointer(G_OBJECT(toast), reinterpret_cast<gpointer*>(&toast));
}

TEST(ShellToast, ASecondActivityReplacesTheFirst) {
    shelltest::ensureGtk();
    ToastWindow w;
    EXPECT_EQ(Toast::activityView(w.view), nullptr);
    Toast::hideToastActivity(w.view);  // nothing to hide
    EXPECT_EQ(w.activityOverlays(), 0);

    GtkWidget* first = Toast::makeToastActivity(w.view);
    // The count is checked without running the main loop, so the second call must remove the first
    // overlay at once. From here on, first serves only as an address to compare and is not
    // dereferenced.
    GtkWidget* second = Toast::makeToastActivity(w.view);
    EXPECT_NE(first, second);
    EXPECT_EQ(w.activityOverlays(), 1);
    EXPECT_EQ(Toast::activityView(w.view), second);

    // Opaque 0.1 s after it was added, with its 100 x 100 indicator in the middle.
    EXPECT_TRUE(nvtest::runUntil([&] { return gtk_widget_get_opacity(second) == 1.0; }));
    GtkWidget* indicator = Toast::ActivityView::fromWidget(second)->indicator();
    GtkAllocation a;
    gtk_widget_get_allocation(indicator, &a);
    EXPECT_EQ(a.width, 100);
    EXPECT_EQ(a.height, 100);
    // An indicator 100 wide in the middle of 800 starts at 350, and 350 + 50 = 400; vertically it
    // is 250 + 50 = 300.
    EXPECT_EQ(a.x + a.width / 2, 400);
    EXPECT_EQ(a.y + a.height / 2, 300);

    // The click lands on the middle of the indicator and must still reach the button beneath.
    ASSERT_TRUE(shelltest::clickAt(w.window, 400, 300));
    EXPECT_TRUE(nvtest::runUntil([&] { return w.clicks == 1; }));

    Toast::hideToastActivity(w.view);
    // Hiding is given time in the main loop, unlike the replacement above, which was checked at
    // once.
    EXPECT_TRUE(nvtest::runUntil([&] { return w.activityOverlays() == 0; }));
    EXPECT_EQ(Toast::activityView(w.view), nullptr);
}

TEST(ShellToast, NothingOnAWidgetThatIsNoOverlay) {
    shelltest::ensureGtk();
    // A plain box cannot carry overlays, so both calls must return null instead of adding a child.
    // The test owns the box, as no container does.
    GtkWidget* box = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    EXPECT_EQ(Toast::makeToast(box, "x"), nullptr);
    EXPECT_EQ(Toast::makeToastActivity(box), nullptr);
    EXPECT_EQ(Toast::makeToast(nullptr, "x"), nullptr);
    Toast::hideToastActivity(nullptr);
    g_object_unref(box);
}
