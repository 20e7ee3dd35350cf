// The network-error cover on a real window: where its parts lie and what a press of Retry does.
#include <gtest/gtest.h>

#include <algorithm>

#include "Shell/NetworkErrorView.h"
#include "ShellTestSupport.h"
#include "Subtitle/IconTextView.h"

namespace {

struct Box {
    int x, y, w, h;
};
// The view fills the window from its origin, so these allocations can be compared with window
// coordinates and used for clicks.
Box boxOf(Gtk::Widget& widget) {
    const auto a = widget.get_allocation();
    return {a.get_x(), a.get_y(), a.get_width(), a.get_height()};
}

class NetworkErrorViewTest : public ::testing::Test {
protected:
    // The display must be open before any widget is made. The view then goes into the window, so
    // TearDown destroys only the window and the fixture never deletes the view itself.
    void SetUp() override {
        shelltest::ensureGtk();
        view = NetworkErrorView::createManaged([this] { ++retries; });
        window = shelltest::showWindow(GTK_WIDGET(view->gobj()), 800, 600);
    }
    void TearDown() override {
        if (window) gtk_widget_destroy(window);
    }

    // As a member it is set before SetUp runs, so the variable is in place when the view is built
    // and its icon is looked up.
    nvtest::ScopedEnv resources{"CANTORADESK_RESOURCES", nvtest::sourceDir() + "/Meeting/Shell/resources"};
    NetworkErrorView* view = nullptr;
    GtkWidget* window = nullptr;
    int retries = 0;
};

}  // namespace

TEST_F(NetworkErrorViewTest, PartsLieCentredOnTheView) {
    const Box label = boxOf(view->netErrorLabel());
    const Box button = boxOf(view->retryButton());
    const Box image = boxOf(view->netErrorImage());
    // The centre of an 800 x 600 view is (400, 300). The label is 300 x 40 around it, so it spans
    // 250 to 550 and 280 to 320. The button is 100 x 40 and starts 10 below the label; the image's
    // centre lies 60 above the view's.
    EXPECT_EQ(label.x, 250);
    EXPECT_EQ(label.x + label.w, 550);
    EXPECT_EQ(label.y, 280);
    EXPECT_EQ(label.y + label.h, 320);
    EXPECT_EQ(button.x, 350);
    EXPECT_EQ(button.x + button.w, 450);
    EXPECT_EQ(button.y, 330);
    EXPECT_EQ(button.y + button.h, 370);
    EXPECT_EQ(image.w, 89);
    EXPECT_GT(image.h, 0) << "icon_nonetwork is one of the resources";
    // Integer division: half of the width 89 counts as 44, so the left edge must be at 356.
    EXPECT_EQ(image.x + image.w / 2, 400);
    EXPECT_EQ(image.y + image.h / 2, 240);
    EXPECT_EQ(view->netErrorLabel().get_text(), "The current network is not connected. Please check it and try again. ");
    EXPECT_EQ(view->retryButton().text(), "Retry");
    GdkPixbuf* shot = shelltest::screenshot(window, "network-error");
    ASSERT_NE(shot, nullptr);
    // No background of its own: the window's shows around the parts; the text is dark on it.
    EXPECT_GT(shelltest::brightness(shot, 100, 100), 200);
    // Taking the darkest pixel of the whole label area finds the text without depending on where
    // its glyphs fall.
    int darkest = 255;
    for (int y = 280; y < 320; ++y) {
        for (int x = 250; x < 550; ++x) darkest = std::min(darkest, shelltest::brightness(shot, x, y));
    }
    EXPECT_LT(darkest, 100);
    g_object_unref(shot);

    // A new size keeps them centred.
    gtk_widget_set_size_request(GTK_WIDGET(view->gobj()), 1000, 700);
    gtk_window_resize(GTK_WINDOW(window), 1000, 700);
    ASSERT_TRUE(nvtest::runUntil([&] { return view->get_allocated_width() == 1000 && view->get_allocated_height() == 700; }));
    // The parts may get their places after the view has its size, so the loop runs until the
    // button has moved. The result is not checked here; the expectations below decide.
    nvtest::runUntil([&] { return boxOf(view->retryButton()).x == 450; });
    // The new centre is (500, 350): the label starts at 500 - 150 = 350 and 350 - 20 = 330, the
    // button at 350 + 30 = 380.
    EXPECT_EQ(boxOf(view->netErrorLabel()).x, 350);
    EXPECT_EQ(boxOf(view->netErrorLabel()).y, 330);
    EXPECT_EQ(boxOf(view->retryButton()).y, 380);
}

TEST_F(NetworkErrorViewTest, EachPressOfRetryCallsTheHandlerOnce) {
    for (int press = 1; press <= 3; ++press) {
        // (400, 350) is the middle of the button. The click arrives as an X event, so the count
        // changes only while the main loop runs.
        ASSERT_TRUE(shelltest::clickAt(window, 400, 350));
        EXPECT_TRUE(nvtest::runUntil([&] { return retries == press; })) << press;
    }
    // A click beside the button does nothing (the press after it is the fourth); the view stays.
    ASSERT_TRUE(shelltest::clickAt(window, 100, 100));
    ASSERT_TRUE(shelltest::clickAt(window, 400, 350));
    EXPECT_TRUE(nvtest::runUntil([&] { return retries == 4; }));
    EXPECT_EQ(retries, 4);
    EXPECT_TRUE(view->get_visible());

    // An empty function takes the place of the counting handler, so the direct call below must
    // leave the count at 4.
    view->setRetryHandler({});
    view->onActionRetry();  // without a handler: nothing
    EXPECT_EQ(retries, 4);
}
