// The toolbar: the elapsed time, the switches' stored choices, looks and delegate reports.
#include <cmath>
#include <limits>

#include "NvCommonLib/LmPrefManager.h"
#include "Subtitle/BarToolView.h"
#include "SubtitleTestSupport.h"

using namespace subtitletest;

namespace {

// Flattens the callbacks into strings in one list, so a single comparison checks which reports
// came, with what argument and in what order.
struct RecordingDelegate : BarActionDelegate {
    std::vector<std::string> calls;
    void actionUiClose() override { calls.push_back("close"); }
    void actionTransOn(bool on) override { calls.push_back(std::string("trans:") + (on ? "on" : "off")); }
    void actionFullScreenOn(bool on) override { calls.push_back(std::string("fullScreen:") + (on ? "on" : "off")); }
};

// A missing key and a value that is not a boolean both give nullopt, so a choice that was never
// stored cannot pass for a stored "off".
std::optional<bool> stored(const char* key) {
    auto v = LmPrefManager::objectForKey(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Selected: blue fill and border; unselected: clear fill, white border.
bool looksSelected(IconTextView& v) {
    // Colour channels are fractions of 1, so they are scaled to 0-255 and rounded before the
    // comparison, which avoids exact floating-point matches. The border's red channel is enough to
    // tell blue (0x23) from white (0xFF).
    return v.backgroundColor() && v.backgroundColor()->alpha == 1.0 && std::lround(v.backgroundColor()->blue * 255) == 0xF5 &&
           std::lround(v.bgColor().red * 255) == 0x23 && v.isDrawBorder();
}
bool looksUnselected(IconTextView& v) {
    // The border is drawn in both looks, so the fill's alpha and the border colour are what
    // separate this state from the selected one.
    return v.backgroundColor() && v.backgroundColor()->alpha == 0.0 && v.bgColor().red == 1.0 &&
           v.bgColor().green == 1.0 && v.bgColor().blue == 1.0 && v.isDrawBorder();
}

class BarToolViewTest : public SubtitleTest {};

struct DurationCase {
    double seconds;
    const char* shown;
};

// Fractions are cut, not rounded: 3725.9 is 3600 + 2 * 60 + 5 seconds, and 59.999 stays at 59.
// Hours may grow past two digits, while negative, NaN and infinite input falls back to zero.
TEST_F(BarToolViewTest, ShowsTheElapsedTime) {
    BarToolView bar(NvRect{0, 0, 600, 35});
    for (const DurationCase& c : {DurationCase{0, "00:00:00"}, DurationCase{3725.9, "01:02:05"},
                                  DurationCase{100 * 3600.0, "100:00:00"}, DurationCase{-5, "00:00:00"},
                                  DurationCase{std::nan(""), "00:00:00"},
                                  DurationCase{std::numeric_limits<double>::infinity(), "00:00:00"},
                                  DurationCase{59.999, "00:00:59"}}) {
        SCOPED_TRACE(c.seconds);
        bar.updateDuration(c.seconds);
        EXPECT_EQ(bar.durationIconTextView().text(), c.shown);
        EXPECT_EQ(bar.durationIconTextView().alignment(), TextAlignment::LEFT);
    }
}

TEST_F(BarToolViewTest, BuildsItsItemsFromTheStoredChoices) {
    // Full screen on, translation off. This has to come before the construction, because the bar
    // takes its initial looks from the stored choices.
    setModes(true, false);
    BarToolView bar(NvRect{0, 0, 600, 35});
    EXPECT_TRUE(looksUnselected(bar.transTextView()));
    EXPECT_TRUE(looksUnselected(bar.barStyleTextView()));
    EXPECT_TRUE(looksSelected(bar.fullScreenStyleTextView()));
    EXPECT_EQ(bar.transTextView().text(), "翻译");
    EXPECT_EQ(bar.barStyleTextView().text(), "窗口");
    EXPECT_EQ(bar.fullScreenStyleTextView().text(), "全屏");
    EXPECT_EQ(bar.exitIconTextView().text(), "隐藏字幕");
    EXPECT_EQ(bar.exitIconTextView().alignment(), TextAlignment::RIGHT);
    EXPECT_TRUE(bar.exitIconTextView().hasIcon());
    EXPECT_TRUE(bar.durationIconTextView().hasIcon());
    // The middle group is 250 wide and centred in the bar: (600 - 250) / 2 = 175.
    EXPECT_EQ(bar.centerRect(), (NvRect{175, 0, 250, 35}));

    // The positions read below exist only after layout, so the bar has to sit in a window of its
    // own size first.
    TestWindow window(bar, 600, 35);
    const Box trans = boxIn(bar.transTextView(), bar);
    const Box windowMode = boxIn(bar.barStyleTextView(), bar);
    const Box full = boxIn(bar.fullScreenStyleTextView(), bar);
    EXPECT_EQ(trans.width, 65);
    EXPECT_EQ(trans.height, 20);
    // Centres within half a pixel.
    EXPECT_NEAR(2 * trans.x + trans.width, 2 * (175 + 125 + 55), 1);
    // Doubling keeps the centre in whole numbers. A width of 35 around centre 265 would need 2x +
    // 35 = 530, which no whole x gives, so both x = 247 (529) and x = 248 (531) must pass.
    EXPECT_NEAR(2 * windowMode.x + windowMode.width, 2 * (175 + 125 - 35), 1);
    EXPECT_NEAR(2 * full.x + full.width, 2 * (175 + 125), 1);
    EXPECT_EQ(windowMode.width, 35);
    EXPECT_EQ(full.width, 35);
    const Box exit = boxIn(bar.exitIconTextView(), bar);
    EXPECT_EQ(exit.x + exit.width, 600 - 15);
    EXPECT_EQ(boxIn(bar.durationIconTextView(), bar).x, 15);
}

enum class Press { TRANS, WINDOW, FULL_SCREEN, EXIT, ESC };

// One row of the click table: the stored state before construction, the presses in order, and what
// must hold afterwards in the preferences, the button looks and the delegate's record.
struct ClickCase {
    const char* name;
    bool fullScreen;  // stored before construction
    bool transOn;
    std::vector<Press> presses;
    // Compared with stored(), so an expected false means that false was really written, not that
    // the key is absent.
    std::optional<bool> transStored;
    std::optional<bool> fullScreenStored;
    bool transSelected, windowSelected, fullScreenSelected;
    std::vector<std::string> calls;
};

void press(BarToolView& bar, Press p) {
    switch (p) {
        case Press::TRANS: bar.transTextView().clicked(); break;
        case Press::WINDOW: bar.barStyleTextView().clicked(); break;
        case Press::FULL_SCREEN: bar.fullScreenStyleTextView().clicked(); break;
        case Press::EXIT: bar.exitIconTextView().clicked(); break;
        case Press::ESC: bar.keyEsc(); break;
    }
}

class BarClickTest : public SubtitleTest, public ::testing::WithParamInterface<ClickCase> {
protected:
    // A toolbar built from the case's stored choices, with the case's presses done.
    std::unique_ptr<BarToolView> pressed(const ClickCase& c, const std::weak_ptr<BarActionDelegate>& delegate) {
        // The order matters: the constructor reads the modes, and the delegate must be set before
        // the first press or its report would be lost.
        setModes(c.fullScreen, c.transOn);
        auto bar = std::make_unique<BarToolView>(NvRect{0, 0, 600, 35});
        bar->setDelegate(delegate);
        for (Press p : c.presses) press(*bar, p);
        return bar;
    }

    // Compares the preferences, the bar's getters and the button looks with the same row, so a
    // press that updates only one of them fails.
    void check(BarToolView& bar, const ClickCase& c) {
        EXPECT_EQ(stored(PrefHelper::TRANS_ON_KEY), c.transStored);
        EXPECT_EQ(stored(PrefHelper::FULL_SCREEN_ON_KEY), c.fullScreenStored);
        EXPECT_EQ(bar.isTransOn(), c.transSelected);
        EXPECT_EQ(bar.isFullScreenOn(), c.fullScreenSelected);
        EXPECT_TRUE(c.transSelected ? looksSelected(bar.transTextView()) : looksUnselected(bar.transTextView()));
        EXPECT_TRUE(c.windowSelected ? looksSelected(bar.barStyleTextView()) : looksUnselected(bar.barStyleTextView()));
        EXPECT_TRUE(c.fullScreenSelected ? looksSelected(bar.fullScreenStyleTextView())
                                         : looksUnselected(bar.fullScreenStyleTextView()));
    }
};

TEST_P(BarClickTest, StoresTheChoiceChangesTheLookAndTellsTheDelegate) {
    // The bar is handed only a weak pointer, so this local must stay alive for the reports to
    // arrive.
    auto delegate = std::make_shared<RecordingDelegate>();
    auto bar = pressed(GetParam(), delegate);
    check(*bar, GetParam());
    EXPECT_EQ(delegate->calls, GetParam().calls);
}

TEST_P(BarClickTest, WorksTheSameWithoutADelegate) {
    check(*pressed(GetParam(), {}), GetParam());
    // The temporary owner dies at the end of this statement, leaving an expired pointer. That
    // differs from the empty one above, which never had an owner.
    std::weak_ptr<BarActionDelegate> gone = std::make_shared<RecordingDelegate>();
    check(*pressed(GetParam(), gone), GetParam());
}

// Pressing the window button while already in window mode still reports "fullScreen:off", but Esc
// in that mode reports nothing. Hiding the subtitles leaves both stored choices as they were. The
// row names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Clicks, BarClickTest,
    ::testing::Values(
        ClickCase{"TranslationOff", false, true, {Press::TRANS}, false, false, false, true, false, {"trans:off"}},
        ClickCase{"TranslationOffAndOn", false, true, {Press::TRANS, Press::TRANS}, true, false, true, true, false,
                  {"trans:off", "trans:on"}},
        ClickCase{"FullScreen", false, true, {Press::FULL_SCREEN}, true, true, true, false, true, {"fullScreen:on"}},
        ClickCase{"EscLeavesFullScreen", true, true, {Press::ESC}, true, false, true, true, false, {"fullScreen:off"}},
        ClickCase{"EscInWindowModeDoesNothing", false, false, {Press::ESC}, false, false, false, true, false, {}},
        ClickCase{"WindowAgainInWindowMode", false, true, {Press::WINDOW}, true, false, true, true, false,
                  {"fullScreen:off"}},
        ClickCase{"HideSubtitles", true, false, {Press::EXIT}, false, true, false, false, true, {"close"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BarToolViewTest, ShowsHidesAndFadesTheMiddleButtons) {
    BarToolView bar(NvRect{0, 0, 600, 35});
    TestWindow window(bar, 600, 35);
    bar.showTools(false);
    EXPECT_FALSE(bar.centerView().get_visible());
    bar.showTools(true);
    EXPECT_TRUE(bar.centerView().get_visible());

    bar.animHiddenCenterTool(0.1);
    // The fade needs the main loop to run, so the test pumps it until the group is hidden instead
    // of checking at once.
    ASSERT_TRUE(nvtest::runUntil([&] { return !bar.centerView().get_visible(); }));
    int w = 0, h = 0;
    bar.centerView().get_size_request(w, h);
    // The fade must leave the size request and opacity at their normal values; otherwise the group
    // would come back shrunken or transparent when shown again.
    EXPECT_EQ(w, 250);
    EXPECT_EQ(h, 35);
    EXPECT_DOUBLE_EQ(bar.centerView().get_opacity(), 1.0);
}

}  // namespace
