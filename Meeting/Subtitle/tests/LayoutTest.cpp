// The transcript views' geometry: every worked example, in the views' bottom-left coordinates, and
// the GTK allocations of the widgets, which must be the same rectangles measured from the top.
#include <gdkmm/pixbuf.h>
#include <sys/stat.h>

#include "Subtitle/MultiRoleView.h"
#include "Subtitle/SingleRoleView.h"
#include "Subtitle/SubtitleLayout.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

// Checks the transcript geometry at two levels: the rectangles the layout code computes, with y
// measured upwards from the bottom edge, and the boxes GTK gives the widgets, with y measured
// downwards from the top. Each parameterised case sets the display modes, builds a view of width W
// from its frame alone, compares the view's frames with the table, then puts the view in a window
// and compares the allocations. The two closing tests change the frame of a living view, to show
// which values follow it and which stay.
constexpr double W = 800;

// The frame is in the bottom-left coordinates of the view, and viewHeight must be the height of
// that same view. With height 90, a frame at y 50 and 25 high must be allocated at y 90 - 50 - 25
// = 15. Allocations are whole pixels, so fractions are cut off before comparing.
void expectAllocated(Gtk::Widget& child, Gtk::Widget& view, const NvRect& frame, double viewHeight) {
    const NvRect top = SubtitleLayout::flipped(frame, viewHeight);
    const Box box = boxIn(child, view);
    EXPECT_EQ(box.x, static_cast<int>(top.x));
    EXPECT_EQ(box.y, static_cast<int>(top.y));
    EXPECT_EQ(box.width, static_cast<int>(top.width));
    // GTK gives a widget at least one pixel; a zero-height line is not shown.
    if (top.height > 0) {
        EXPECT_EQ(box.height, static_cast<int>(top.height));
    }
}

struct SingleCase {
    // Becomes the last part of the GoogleTest test name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    bool fullScreen;
    bool transOn;
    double height;
    NvRect role;
    // With translation off the frame has no height but keeps its place 12 below the role line: 20
    // - 12 - 0 = 8 in the 60 high window.
    NvRect trans;
};

class SingleRoleLayoutTest : public SubtitleTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SingleRoleLayoutTest, LinesLieWhereTheExamplesSay) {
    const SingleCase& c = GetParam();
    // The view is given only a frame, so the modes must be set before it is built. The layout
    // function gets them as arguments.
    setModes(c.fullScreen, c.transOn);
    const SingleRoleLayout l = SubtitleLayout::singleRole(c.height, W, 15, c.fullScreen, c.transOn);
    EXPECT_EQ(l.roleFrame, c.role);
    // The translation line is placed from the role line: its top edge lies 12 below the role's
    // bottom edge. For height 90 that is y = 50 - 12 - 17 = 21.
    EXPECT_EQ(SubtitleLayout::singleRoleTransFrame(l.roleFrame, l.transHeight), c.trans);

    SingleRoleView view(NvRect{0, 0, W, c.height});
    EXPECT_EQ(view.roleFrame(), c.role);
    EXPECT_EQ(view.transFrame(), c.trans);
    // The frames above are plain numbers; real allocations exist only once the view is laid out in
    // a window.
    TestWindow window(view, static_cast<int>(W), static_cast<int>(c.height));
    expectAllocated(view.textViewA(), view, c.role, c.height);
    expectAllocated(view.textViewATrans(), view, c.trans, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SingleRoleLayoutTest,
    ::testing::Values(SingleCase{"Window90TransOn", false, true, 90, {15, 50, W - 15, 25}, {15, 21, W - 15, 17}},
                      SingleCase{"Window60TransOff", false, false, 60, {15, 20, W - 15, 25}, {15, 8, W - 15, 0}},
                      SingleCase{"FullScreen865TransOn", true, true, 865, {15, 458, W - 15, 392}, {15, 54, W - 15, 392}},
                      SingleCase{"FullScreen865TransOff", true, false, 865, {15, 15, W - 15, 835}, {15, 3, W - 15, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MultiCase {
    const char* name;
    bool fullScreen;
    bool transOn;
    double height;
    int itemHeight;
    int transHeight;
    // Left edge shared by both rows, which run from there to the right edge of the view.
    double rowX;
    double rowAY, rowBY;
    // With translation on, a line lies under its row with a gap: 94 - 17 - 5 = 72 in the window
    // case. With translation off it has no height and lies one item height below its row's y, so
    // B's can be negative, as in 20 - 30 = -10, below the view's bottom edge.
    double transAY, transBY;
};

class MultiRoleLayoutTest : public SubtitleTest, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(MultiRoleLayoutTest, RowsAndLinesLieWhereTheExamplesSay) {
    const MultiCase& c = GetParam();
    setModes(c.fullScreen, c.transOn);
    MultiRoleView view(NvRect{0, 0, W, c.height});
    const int w = view.headImgWidth();
    const int hh = view.headImgHeight();
    // The expected x positions below are built from this width, so a different icon ends the test
    // here instead of failing every later comparison.
    ASSERT_EQ(w, 22);  // the shipped head icon
    EXPECT_EQ(view.itemHeight(), c.itemHeight);
    EXPECT_EQ(view.transHeight(), c.transHeight);
    EXPECT_EQ(view.roleAFrame(), (NvRect{c.rowX, c.rowAY, W - c.rowX, static_cast<double>(c.itemHeight)}));
    EXPECT_EQ(view.roleBFrame(), (NvRect{c.rowX, c.rowBY, W - c.rowX, static_cast<double>(c.itemHeight)}));
    // With the 22 wide icon this gives 48 with translation on and 47 with it off. The right margin
    // equals rowX, so the windowed width is 800 - 26 - 48 = 726.
    const double transX = c.transOn ? 26 + w : 15 + w + 10;
    EXPECT_EQ(view.roleATransFrame(), (NvRect{transX, c.transAY, W - c.rowX - transX, static_cast<double>(c.transHeight)}));
    EXPECT_EQ(view.roleBTransFrame(), (NvRect{transX, c.transBY, W - c.rowX - transX, static_cast<double>(c.transHeight)}));
    // In this mode the icons are placed from the view's edges: B stands 20 above the bottom, and
    // A's top edge lies 18 below the top.
    if (c.transOn && !c.fullScreen) {
        EXPECT_EQ(view.headBFrame(), (NvRect{15, 20, static_cast<double>(w), static_cast<double>(hh)}));
        EXPECT_EQ(view.headAFrame(), (NvRect{15, c.height - 18 - hh, static_cast<double>(w), static_cast<double>(hh)}));
    }

    TestWindow window(view, static_cast<int>(W), static_cast<int>(c.height));
    // Each main line sits inside a row container, and it is the container that occupies the role
    // frame.
    Gtk::Widget& rowA = *view.textViewA().get_parent();
    Gtk::Widget& rowB = *view.textViewB().get_parent();
    expectAllocated(rowA, view, view.roleAFrame(), c.height);
    expectAllocated(rowB, view, view.roleBFrame(), c.height);
    expectAllocated(view.textViewATrans(), view, view.roleATransFrame(), c.height);
    expectAllocated(view.textViewBTrans(), view, view.roleBTransFrame(), c.height);
    expectAllocated(view.headImageA(), view, view.headAFrame(), c.height);
    expectAllocated(view.headImageB(), view, view.headBFrame(), c.height);
    // The line's frame is relative to its row, so the row is the reference widget and the item
    // height replaces the view height in the flip.
    expectAllocated(view.textViewA(), rowA, view.rowLineFrame(view.roleAFrame()), c.itemHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, MultiRoleLayoutTest,
    ::testing::Values(MultiCase{"Window131TransOn", false, true, 131, 25, 17, 26, 94, 36, 72, 14},
                      MultiCase{"Window100TransOff", false, false, 100, 30, 0, 15, 50, 20, 20, -10},
                      MultiCase{"FullScreen865TransOn", true, true, 865, 209, 156, 15, 641, 246, 470, 75},
                      MultiCase{"FullScreen865TransOff", true, false, 865, 387, 0, 15, 458, 20, 71, -367}),
    [](const auto& info) { return std::string(info.param.name); });

// A head icon taller than a row is reduced to the row's height and stays reduced.
TEST_F(SubtitleTest, TallHeadIconIsReducedToTheRowAndStaysReduced) {
    nvtest::TempDir resources;
    // Saving a pixbuf does not create missing directories.
    ASSERT_EQ(::mkdir((resources.path() + "/Images").c_str(), 0755), 0);
    auto tall = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 22, 40);
    tall->fill(0x2380F5FF);
    tall->save(resources.path() + "/Images/icon_head_blue.png", "png");
    // Must be set before the view is built, so that the view finds the 40 high icon instead of the
    // shipped one.
    nvtest::ScopedEnv env("CANTORADESK_RESOURCES", resources.path());
    setModes(false, false);
    MultiRoleView view(NvRect{0, 0, W, 100});
    EXPECT_EQ(view.headImgWidth(), 22);
    EXPECT_EQ(view.headImgHeight(), 30);
    // The row is 30 high, so the 40 high icon counts as 30. It is drawn 2 inside the row at both
    // ends: y 52 and height 30 - 4 = 26.
    EXPECT_EQ(view.headAFrame(), (NvRect{15, 50 + 30 - 30 + 2, 22, 26}));
    EXPECT_EQ(view.headBFrame(), (NvRect{15, 20 + 30 - 30 + 2, 22, 26}));
    TestWindow window(view, static_cast<int>(W), 100);
    auto shown = view.headImageA().get_pixbuf();
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->get_height(), 26);

    setModes(false, true);
    view.setFrame(NvRect{0, 0, W, 131});
    // Rows are only 25 high in this mode, yet the icon keeps the 30 from its first reduction: it
    // is neither reduced again nor restored to 40.
    EXPECT_EQ(view.headImgHeight(), 30);
    EXPECT_EQ(view.headBFrame(), (NvRect{15, 20, 22, 30}));
}

// A new frame moves every row, and each main line keeps its inset place inside its row.
TEST_F(SubtitleTest, NewFrameMovesRowsAndKeepsLinesInset) {
    setModes(false, true);
    MultiRoleView view(NvRect{0, 0, W, 131});
    TestWindow window(view, static_cast<int>(W), 131);
    view.setFrame(NvRect{0, 0, 600, 131});
    // GTK allocates from its main loop, so the new width of 574 shows up only after events have
    // run.
    ASSERT_TRUE(nvtest::runUntil([&] { return view.textViewA().get_parent()->get_allocated_width() == 600 - 26; }));
    EXPECT_EQ(view.roleAFrame(), (NvRect{26, 94, 574, 25}));
    Gtk::Widget& rowA = *view.textViewA().get_parent();
    expectAllocated(rowA, view, view.roleAFrame(), 131);
    const NvRect inRow = view.rowLineFrame(view.roleAFrame());
    EXPECT_EQ(inRow, (NvRect{32, 0, 574 - 32, 25}));
    expectAllocated(view.textViewA(), rowA, inRow, 25);
}

}  // namespace
