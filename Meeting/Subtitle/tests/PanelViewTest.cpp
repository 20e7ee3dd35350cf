// The panel's content view: the height rule and the toolbar's place, the one-time switch to two
// speakers, ESC with its dead time, and the colour relay.
#include <gtest/gtest.h>

#include "Subtitle/PanelView.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

// Drives the panel's content view through its public calls, without a real pointer or keyboard,
// and reads back frames, texts and the actions passed to a recording delegate. Display modes live
// in shared preferences, so tests that depend on a certain mode set it before creating the view.
// Roles are introduced by the text updates themselves: the first update for a second role replaces
// the single-speaker view with the two-speaker one.
class PanelViewTest : public SubtitleTest {};

// Records the actions the view relays.
class RecordingBarDelegate : public BarActionDelegate {
public:
    void actionFullScreenOn(bool on) override { fullScreen.push_back(on); }
    void actionTransOn(bool on) override { trans.push_back(on); }
    void actionUiClose() override { ++closes; }
    // Every call is kept in order, repeats included, so an action relayed twice fails the
    // comparison as surely as one not relayed.
    std::vector<bool> fullScreen;
    std::vector<bool> trans;
    int closes = 0;
};

struct HeightCase {
    bool fullScreen;
    bool transOn;
    bool twoRoles;
    // Height of the whole panel, toolbar included. One role with translation gives 125, of which
    // 35 is toolbar and 90 is text.
    std::int32_t barHeight;
};

TEST_F(PanelViewTest, HeightRuleAndToolbarPlace) {
    const NvRect frame{0, 0, 1090, 710};
    const HeightCase cases[] = {
        {false, true, false, 125}, {false, false, false, 95}, {false, true, true, 166},
        {false, false, true, 135}, {true, true, false, 710},  {true, false, true, 710},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fullScreen ? "full" : "window") + (c.transOn ? " trans" : "") +
                     (c.twoRoles ? " two roles" : ""));
        setModes(c.fullScreen, c.transOn);
        auto view = PanelView::create(frame);
        view->updateText(0, "a", true);
        // It is this second role id, not a setting, that makes the panel grow, for instance from
        // 95 to 135 in window mode without translation.
        if (c.twoRoles) view->updateText(1, "b", true);
        // In full-screen mode the answer is the height of the frame passed in, 710, whatever the
        // number of roles.
        EXPECT_EQ(view->getBarHeight(frame), c.barHeight);
        EXPECT_EQ(view->contentHeight(), c.barHeight - PanelView::TOOL_HEIGHT);
        EXPECT_EQ(view->roleFrame(), (NvRect{0, 0, 1090, double(c.barHeight - 35)}));
        // Coordinates start at the bottom, so the toolbar's y equals the text height: 125 - 35 =
        // 90 puts it on top of the text.
        EXPECT_EQ(view->toolFrame(), (NvRect{0, double(c.barHeight - 35), 1090, 35}));
        // Window mode: the toolbar waits for the pointer; full-screen mode: always there.
        EXPECT_EQ(view->isBarHidden(), !c.fullScreen);
        const NvRect whole{0, 0, 1090, double(c.barHeight)};
        EXPECT_EQ(view->trackingRect(), (c.fullScreen ? NvRect{} : whole));
        // The background covers only what is visible: just the text while the toolbar is hidden,
        // the whole panel once it shows.
        EXPECT_EQ(view->shownBackgroundFrame(), (c.fullScreen ? whole : view->roleFrame()));
        // The handlers are called directly, so they show and hide the toolbar in the full-screen
        // cases too, although the tracking rectangle is empty there.
        view->mouseEntered();
        EXPECT_FALSE(view->isBarHidden());
        EXPECT_EQ(view->shownBackgroundFrame(), (NvRect{0, 0, 1090, double(c.barHeight)}));
        view->mouseExited();
        EXPECT_TRUE(view->isBarHidden());
        view->removeFromSuperview();
    }
}

TEST_F(PanelViewTest, SwitchesToTwoSpeakersOnce) {
    setModes(false, false);
    auto view = PanelView::create(NvRect{0, 0, 1090, 710});
    view->updateText(0, "first", true);
    view->updateTransText(0, "erst", true);
    ASSERT_TRUE(view->singleRoleView());
    EXPECT_FALSE(view->multiRoleView());
    // Asking for the second speaker's texts before there is one gives empty strings.
    EXPECT_EQ(view->getTextA(), "first");
    EXPECT_EQ(view->getTextB(), "");
    EXPECT_EQ(view->getTextBTrans(), "");

    view->updateText(1, "second", true);
    EXPECT_FALSE(view->singleRoleView());
    ASSERT_TRUE(view->multiRoleView());
    // The first speaker's final text is carried over into the new view.
    EXPECT_EQ(view->getTextA(), "first");
    EXPECT_EQ(view->getTextB(), "second");
    // The panel is now 135 high, less 35 for the toolbar; with one role the text had 60.
    EXPECT_EQ(view->contentHeight(), 100);

    view->updateText(2, "third", true);  // a third role: no further switch
    EXPECT_EQ(view->rolesArray(), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_FALSE(view->singleRoleView());
    view->removeFromSuperview();
}

TEST_F(PanelViewTest, SwitchWithoutFinalTextShowsTheWelcomeLine) {
    auto view = PanelView::create(NvRect{0, 0, 1090, 710});
    view->updateText(0, "interim", false);
    view->updateText(1, "b", true);
    ASSERT_TRUE(view->multiRoleView());
    // Interim text is not carried over. The stored text stays empty while the widget shows the
    // welcome line, so the two must not be taken for one another.
    EXPECT_EQ(view->multiRoleView()->getTextA(), "");
    EXPECT_EQ(view->multiRoleView()->textViewA().string(), PanelView::WELCOME_TEXT);
    view->removeFromSuperview();
}

struct KeyCase {
    const char* name;
    bool fullScreen;
    std::vector<std::pair<bool, double>> keys;  // escape?, time in ms
    // Holds the values passed on: a single false means one request to leave full-screen mode, and
    // an empty list means the key was dropped.
    std::vector<bool> relayed;                  // full-screen switches that reached the delegate
};

TEST_F(PanelViewTest, EscapeLeavesFullScreenOutsideTheDeadTime) {
    // In the fourth case the key at 1400 falls in the dead time begun at 1000 and must not restart
    // it. Otherwise ESC at 1600 would come only 200 ms after it and be dropped, instead of
    // counting as 600 ms late.
    const KeyCase cases[] = {
        {"ESC in full-screen mode", true, {{true, 1000}}, {false}},
        {"ESC 300 ms after another key", true, {{false, 1000}, {true, 1300}}, {}},
        {"ESC 500 ms after another key", true, {{false, 1000}, {true, 1500}}, {false}},
        {"ignored keys open no new dead time", true, {{false, 1000}, {false, 1400}, {true, 1600}}, {false}},
        {"ESC in window mode", false, {{true, 1000}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setModes(c.fullScreen, true);
        auto view = PanelView::create(NvRect{0, 0, 1280, 800});
        auto delegate = std::make_shared<RecordingBarDelegate>();
        view->setDelegate(delegate);
        // The times are passed in as numbers, so the dead time is tested without waiting.
        for (const auto& [escape, at] : c.keys) view->handleKeyUp(escape, at);
        EXPECT_EQ(delegate->fullScreen, c.relayed);
        // The recording delegate changes no setting, so the preference going off is the view's own
        // work. It stays on only where full-screen mode was set and ESC was dropped.
        EXPECT_EQ(PrefHelper::isFullScreenOn(), c.fullScreen && c.relayed.empty());
        view->removeFromSuperview();
    }
}

TEST_F(PanelViewTest, RelaysAndOpaqueColour) {
    auto view = PanelView::create(NvRect{0, 0, 1090, 710});
    auto delegate = std::make_shared<RecordingBarDelegate>();
    view->setDelegate(delegate);
    view->updateText(0, "a", true);
    view->barToolView().actionTrans();
    view->barToolView().actionExit();
    // The action passes on the new state, not the old one: false means translation was on and is
    // being switched off.
    EXPECT_EQ(delegate->trans, std::vector<bool>{false});
    EXPECT_EQ(delegate->closes, 1);
    view->actionChangeColor(NvColor{0.2, 0.4, 0.6, 0.5});
    ASSERT_TRUE(view->singleRoleView()->textViewA().backgroundColor());
    // The given alpha of 0.5 is replaced by 1 while the colour itself is kept, so the text
    // background is opaque.
    EXPECT_EQ(view->singleRoleView()->textViewA().backgroundColor()->alpha, 1.0);
    EXPECT_EQ(view->singleRoleView()->textViewA().backgroundColor()->red, 0.2);
    view->removeFromSuperview();
    view->removeFromSuperview();  // a second time only logs
}

}  // namespace
