// The lines popup in a real window: its rows, its size and how it is drawn.
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "Subtitle/PopupViewCtrl.h"
#include "SubtitleTestSupport.h"

namespace {

using namespace subtitletest;

class PopupViewCtrlTest : public SubtitleTest {};

TEST_F(PopupViewCtrlTest, ListsTheLineCountsInWhiteOnBlack) {
    PopupViewCtrl ctrl;
    EXPECT_EQ(ctrl.numberOfRowsInTableView(), 0);  // the rows come with the view
    ctrl.view();
    EXPECT_EQ(ctrl.numberOfRowsInTableView(), 3);
    EXPECT_EQ(ctrl.dataArrays(), (std::vector<std::string>{"一行", "两行", "三行"}));
    EXPECT_EQ(PopupViewCtrl::makeItemFrame(), (NvRect{0, 0, 50, 20}));
    EXPECT_EQ(ctrl.heightOfRow(2), 20);
    struct Case {
        const char* column;
        int row;
        const char* text;  // none: no cell
    } cases[] = {{"PopUpCell", 0, "一行"}, {"PopUpCell", 2, "三行"}, {"other", 0, nullptr}, {"PopUpCell", 3, nullptr}};
    for (const auto& c : cases) {
        auto cell = ctrl.viewForTableColumn(c.column, c.row);
        if (!c.text) {
            EXPECT_EQ(cell, nullptr) << c.column << " " << c.row;
            continue;
        }
        ASSERT_NE(cell, nullptr) << c.column << " " << c.row;
        EXPECT_EQ(cell->lab().get_text(), c.text);
        EXPECT_FALSE(cell->lab().get_selectable());
    }

    // In a window of the default theme (light), the popup paints black with white lines of text.
    Gtk::Window window;
    window.set_decorated(false);
    window.add(ctrl.view());
    window.move(0, 0);
    window.show_all();
    ASSERT_TRUE(nvtest::runUntil([&] { return ctrl.view().get_allocated_height() == 70; }));
    EXPECT_EQ(ctrl.view().get_allocated_width(), 50);
    ASSERT_NE(ctrl.view().backgroundView(), nullptr);
    const auto rows = ctrl.tableView().get_children();
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)]->get_allocated_height(), 20) << i;

    auto shot = [&] {
        auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 50, 70);
        auto cr = Cairo::Context::create(surface);
        gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
        surface->flush();
        return Glib::wrap(gdk_pixbuf_get_from_surface(surface->cobj(), 0, 0, 50, 70));
    }();
    ASSERT_TRUE(shot);
    // The padding below the rows and the corners are black.
    EXPECT_TRUE(near(pixelAt(shot, 2, 67), Rgb{0, 0, 0}, 0));
    EXPECT_TRUE(near(pixelAt(shot, 48, 2), Rgb{0, 0, 0}, 0));
    EXPECT_EQ(countPixels(shot, 0, 60, 50, 10, Rgb{0, 0, 0}, 0), 500);
    // Each row holds light text and nothing else light.
    for (int row = 0; row < 3; ++row) {
        EXPECT_GT(countPixels(shot, 0, row * 20, 50, 20, Rgb{255, 255, 255}, 60), 10) << row;
        const int dark = countPixels(shot, 0, row * 20, 50, 20, Rgb{0, 0, 0}, 60);
        EXPECT_GT(dark, 50 * 20 / 2) << row;
    }
    window.remove();
}

TEST_F(PopupViewCtrlTest, ReloadKeepsOneCellPerRow) {
    PopupViewCtrl ctrl;
    ctrl.view();
    ctrl.reloadData();
    ctrl.reloadData();
    EXPECT_EQ(ctrl.tableView().get_children().size(), 3u);
}

}  // namespace
