// What reaches the screen, read back from window snapshots: white final text, light-blue interim
// text, nothing from a hidden translation line, and the switches' fills and borders.
#include "Subtitle/BarToolView.h"
#include "Subtitle/SingleRoleView.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

const Rgb WHITE{255, 255, 255};
const Rgb LIGHT_BLUE{108, 185, 238};
const Rgb HIGHLIGHT{0x23, 0x80, 0xF5};

class RenderingTest : public SubtitleTest {};

TEST_F(RenderingTest, FinalTextIsWhiteInterimTextLightBlueAndAHiddenTranslationLineShowsNothing) {
    SingleRoleView view(NvRect{0, 0, 400, 90});
    TestWindow window(view, 400, 90);
    const Box main = boxIn(view.textViewA(), view);
    const Box trans = boxIn(view.textViewATrans(), view);

    view.updateText(0, std::string("HHHH "), true, false);
    view.updateText(0, std::string("MMMM"), false, false);
    view.updateTransText(0, std::string("HHHH"), false, true);
    EXPECT_TRUE(window.waitForPixels([&](const auto& shot) {
        return countPixels(shot, main.x, main.y, main.width, main.height, WHITE, 10) > 10 &&
               countPixels(shot, main.x, main.y, main.width, main.height, LIGHT_BLUE, 10) > 10 &&
               countPixels(shot, trans.x, trans.y, trans.width, trans.height, WHITE, 10) > 10;
    }));
    // Nothing light blue is drawn outside the main line.
    EXPECT_EQ(countPixels(window.snapshot(), trans.x, trans.y, trans.width, trans.height, LIGHT_BLUE, 10), 0);

    view.actionTransOn(false);
    EXPECT_TRUE(window.waitForPixels([&](const auto& shot) {
        return countPixels(shot, 0, trans.y, 400, trans.height, WHITE, 60) == 0 &&
               countPixels(shot, main.x, main.y, main.width, main.height, WHITE, 10) > 10;
    }));
    EXPECT_EQ(view.getTextATrans(), "HHHH");
}

TEST_F(RenderingTest, SelectedSwitchIsFilledBlueAndTheUnselectedOneHasAWhiteBorder) {
    setModes(false, true);
    BarToolView bar(NvRect{0, 0, 600, 35});
    TestWindow window(bar, 600, 35);
    const Box trans = boxIn(bar.transTextView(), bar);
    const Box full = boxIn(bar.fullScreenStyleTextView(), bar);
    const Box windowMode = boxIn(bar.barStyleTextView(), bar);

    // Corners lie clear of the titles. The border stroke is centred on the edge, so the edge pixels
    // are three quarters covered.
    const auto edge = [](const auto& shot, const Box& b) { return pixelAt(shot, b.x + b.width / 2, b.y); };
    EXPECT_TRUE(window.waitForPixels([&](const auto& shot) {
        return near(pixelAt(shot, trans.x + 3, trans.y + 3), HIGHLIGHT, 3) &&
               near(pixelAt(shot, windowMode.x + 2, windowMode.y + 2), HIGHLIGHT, 3) &&
               near(pixelAt(shot, full.x + 2, full.y + 2), Rgb{}, 3) && near(edge(shot, full), Rgb{191, 191, 191}, 12);
    }));

    // One click swaps the translation switch's look.
    bar.transTextView().clicked();
    EXPECT_TRUE(window.waitForPixels([&](const auto& shot) {
        return near(pixelAt(shot, trans.x + 3, trans.y + 3), Rgb{}, 3) && near(edge(shot, trans), Rgb{191, 191, 191}, 12);
    }));
}

}  // namespace
