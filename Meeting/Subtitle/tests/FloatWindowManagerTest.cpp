// The floating window controller with a recording panel and screens of known sizes: the lines from
// the speech kit, showing and hiding, the meeting's end, the screen choice and the panel's place.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Model/store/PrefHelper.h"
#include "NvCommonLib/MainQueue.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "NvMeetingKit/TimeTick.h"
#include "Subtitle/FloatWindowManager.h"
#include "nvtest/LogCapture.h"
#include "nvtest/MainQueueDrain.h"
#include "nvtest/NvTest.h"

namespace {

// Records what the controller asks of its panel.
class RecordingPanel : public SubtitlePanel {
public:
    // The actions are kept so that a test can call them directly, in place of clicks on a real
    // toolbar.
    RecordingPanel(const NvRect& frame, FloatPanelActions actions) : frame(frame), actions(std::move(actions)) {}
    // The role is a byte; to_string promotes it to int, so role 2 is recorded as the digit "2" and
    // not as a control character.
    void updateText(std::uint8_t role, const std::string& text, bool eof) override {
        calls.push_back("text " + std::to_string(role) + " " + text + (eof ? " final" : " interim"));
    }
    void updateTransText(std::uint8_t role, const std::string& text, bool isEof) override {
        calls.push_back("trans " + std::to_string(role) + " " + text + (isEof ? " final" : " interim"));
    }
    void updateMeetingDuration(double seconds) override { durations.push_back(seconds); }
    void removeAllViews() override {
        removed = true;
        visible = false;
    }
    void setIsVisible(bool v) override { visible = v; }
    // Tests set this value to place the panel on a screen; nullopt means that it is on none.
    std::optional<NvRect> screenFrame() const override { return screen; }
    std::string getTextA() const override { return {}; }
    std::string getTextB() const override { return {}; }
    std::string getTextATrans() const override { return {}; }
    std::string getTextBTrans() const override { return {}; }

    NvRect frame;
    FloatPanelActions actions;
    std::vector<std::string> calls;
    std::vector<double> durations;
    bool visible = false;
    bool removed = false;
    std::optional<NvRect> screen;
};

// Records the page events and the panel's showing and hiding.
class RecordingObserver : public FloatWindowDelegate {
public:
    void onShowFloatWindow(bool show) override { events.push_back(show ? "shown" : "hidden"); }
    void evtAsrText(const std::shared_ptr<OtResult>& result) override {
        events.push_back("asrtext " + result->initToJSClientJson());
    }
    void evtTranslate(const std::shared_ptr<OtResult>& result, const std::string& line) override {
        // A final result carries its words in text and an interim one in varText. The line passed
        // by the controller is recorded beside them, so a mismatch between the two shows up.
        events.push_back("translate " + line + "|" + result->text.value_or(result->varText.value_or("")));
    }
    void evtShowFloatWindow(bool show, bool translateOn) override {
        events.push_back(std::string("showFloatWindow ") + (show ? "true " : "false ") + (translateOn ? "true" : "false"));
    }
    void sendScreenSwitch(bool full) override { events.push_back(std::string("screenSwitch ") + (full ? "true" : "false")); }
    void sendTranslateSwitch(bool on) override {
        events.push_back(std::string("translateSwitch ") + (on ? "true" : "false"));
    }
    std::vector<std::string> events;
};

// The screens stand side by side without gaps: the second starts at 1920 and the third at 1920 +
// 1440 = 3360.
const NvRect SCREEN_1{0, 0, 1920, 1080};
const NvRect SCREEN_2{1920, 0, 1440, 900};
const NvRect SCREEN_3{3360, 0, 2560, 1440};

class FloatWindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Known starting choices, set before the controller exists; single tests then change them
        // as they need.
        PrefHelper::setTransOn(true);
        PrefHelper::setFullScreenOn(false);
        // The screen list is read through the fixture at each call, so a test can swap the screens
        // after creation. Both lambdas capture the fixture, which therefore has to outlive the
        // controller's use of them.
        manager = FloatWindowManager::create([this] { return screens; },
                                             [this](const NvRect& frame, FloatPanelActions actions) {
                                                 auto panel = std::make_shared<RecordingPanel>(frame, std::move(actions));
                                                 // Keeping a reference here lets tests inspect a
                                                 // panel after the controller has let it go, and
                                                 // count how many were created.
                                                 panels.push_back(panel);
                                                 return std::shared_ptr<SubtitlePanel>(panel);
                                             });
        manager->setMeetingType(NvMeetingType::TRANSLATE);
        manager->registerDelegate(observer);
    }
    void TearDown() override {
        // The kit is a process-wide singleton, so the controller is unregistered and the meeting
        // type put back, or they would leak into the next test. The final drain runs queued tasks
        // while the fixture members they may reach are still alive.
        manager->stop();
        NvMeetingKit::getInstance().unregisterDelegate(manager);
        NvMeetingKit::getInstance().meetingType = NvMeetingType::NORMAL;
        drain();
    }

    // Runs what the controller posted to the main queue, and what those tasks posted in turn (a
    // result is handled in one task and its line shown in the next).
    static void drain() {
        // The path described above needs two passes; the third is to spare.
        for (int step = 0; step < 3; ++step) EXPECT_TRUE(nvtest::drainMainQueue());
    }

    // The newest panel. The list must not be empty, so a start or a screen switch has to come
    // first.
    RecordingPanel& panel() { return *panels.back(); }
    // Starts and waits for the welcome line, then forgets what was recorded so far.
    void startShown() {
        // With text in the buffer, the wait ends on the refill instead of the welcome line. A
        // failed ASSERT returns only from this helper, not from the test that called it.
        manager->start();
        ASSERT_TRUE(nvtest::runUntil([&] { return !panels.empty() && !panel().calls.empty(); }));
        panel().calls.clear();
        observer->events.clear();
    }
    static std::shared_ptr<OtResult> line(const std::string& json) {
        auto r = OtResult::fromJson(json);
        // Prints the JSON on failure; the null result is still returned to the caller.
        EXPECT_TRUE(r) << json;
        return r;
    }
    void deliver(const std::string& json) {
        // Draining right after the call means that the panel, the buffer and the observer can be
        // checked as soon as deliver returns.
        manager->onResultWithRoute(0, line(json));
        drain();
    }

    nvtest::ScopedUserDirs dirs;
    std::vector<NvRect> screens{SCREEN_1, SCREEN_2};
    std::vector<std::shared_ptr<RecordingPanel>> panels;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    // Declared last and so destroyed first, before the observer, panels and screens that it uses.
    std::shared_ptr<FloatWindowManager> manager;
};

// One row of the result table: four switches, then the expected text of speaker A's two buffers
// and the calls and events that a single result must cause.
struct ResultCase {
    const char* name;
    bool final;
    bool translation;  // a translation line ("to"), else a transcript line ("fr")
    bool transOn;
    bool translateMeeting;
    const char* bufferA;
    const char* bufferTransA;
    std::vector<std::string> panelCalls;
    std::vector<std::string> events;
};

TEST_F(FloatWindowManagerTest, ResultsGoToBufferPanelAndPage) {
    // Both fragments are left open on purpose: the loop adds the "to" or "fr" field and the
    // closing brace. "t" holds final text and "v" interim text.
    const std::string finalJson = R"({"r":0,"t":"hi","b":1,"e":2,)";
    const std::string interimJson = R"({"r":0,"v":"hi",)";
    // The rows cover the sixteen combinations of the four switches. A transcript reaches the panel
    // whatever the translation choice, but the page only in a translation meeting; only a final
    // one is buffered. A translation is dropped entirely when the choice is off; otherwise it goes
    // to buffer, panel and page in either kind of meeting. It gains a trailing space, so "hi"
    // becomes "hi ", and is buffered even when interim.
    const ResultCase cases[] = {
        {"final transcript, on, translation meeting", true, false, true, true, "hi", "", {"text 0 hi final"},
         {R"(asrtext {"role":0, "text":"hi", "begin":1, "end":2})"}},
        {"final transcript, on, other meeting", true, false, true, false, "hi", "", {"text 0 hi final"}, {}},
        {"final transcript, off, translation meeting", true, false, false, true, "hi", "", {"text 0 hi final"},
         {R"(asrtext {"role":0, "text":"hi", "begin":1, "end":2})"}},
        {"final transcript, off, other meeting", true, false, false, false, "hi", "", {"text 0 hi final"}, {}},
        {"final translation, on, translation meeting", true, true, true, true, "", "hi ", {"trans 0 hi  final"},
         {"translate hi |hi "}},
        {"final translation, on, other meeting", true, true, true, false, "", "hi ", {"trans 0 hi  final"},
         {"translate hi |hi "}},
        {"final translation, off, translation meeting", true, true, false, true, "", "", {}, {}},
        {"final translation, off, other meeting", true, true, false, false, "", "", {}, {}},
        {"interim transcript, on, translation meeting", false, false, true, true, "", "", {"text 0 hi interim"},
         {R"(asrtext {"role":0, "var":"hi"})"}},
        {"interim transcript, on, other meeting", false, false, true, false, "", "", {"text 0 hi interim"}, {}},
        {"interim transcript, off, translation meeting", false, false, false, true, "", "", {"text 0 hi interim"},
         {R"(asrtext {"role":0, "var":"hi"})"}},
        {"interim transcript, off, other meeting", false, false, false, false, "", "", {"text 0 hi interim"}, {}},
        {"interim translation, on, translation meeting", false, true, true, true, "", "hi ", {"trans 0 hi  interim"},
         {"translate hi |hi "}},
        {"interim translation, on, other meeting", false, true, true, false, "", "hi ", {"trans 0 hi  interim"},
         {"translate hi |hi "}},
        {"interim translation, off, translation meeting", false, true, false, true, "", "", {}, {}},
        {"interim translation, off, other meeting", false, true, false, false, "", "", {}, {}},
    };
    startShown();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrefHelper::setTransOn(c.transOn);
        manager->setMeetingType(c.translateMeeting ? NvMeetingType::TRANSLATE : NvMeetingType::NORMAL);
        // The speech kit's field says otherwise: the panel goes by the kind its meeting started with.
        NvMeetingKit::getInstance().meetingType = c.translateMeeting ? NvMeetingType::NORMAL : NvMeetingType::TRANSLATE;
        deliver((c.final ? finalJson : interimJson) + (c.translation ? R"("to":"en"})" : R"("fr":"cn"})"));
        EXPECT_EQ(manager->asrInfo().getTextA(), c.bufferA);
        EXPECT_EQ(manager->asrInfo().getTextATrans(), c.bufferTransA);
        // The results have role 0, so nothing may land with the other speaker.
        EXPECT_EQ(manager->asrInfo().getTextB(), "");
        EXPECT_EQ(panel().calls, c.panelCalls);
        EXPECT_EQ(observer->events, c.events);
        // Next case from a clean slate: the meeting ends, the panel comes back.
        manager->onMeetingStopWithRoute(0);
        drain();
        // Brings up a fresh panel and clears the records, because the next row compares complete
        // lists and not just the last entry.
        startShown();
    }
}

TEST_F(FloatWindowManagerTest, LinesWithoutTextAndOtherResultsAreIgnored) {
    startShown();
    deliver(R"({"r":0,"fr":"cn"})");                           // interim without "v"
    // A null result must be tolerated without touching the panel, the page or the buffer.
    manager->onResultWithRoute(0, std::shared_ptr<NvMeetingResult>());  // nothing
    drain();
    EXPECT_TRUE(panel().calls.empty());
    EXPECT_TRUE(observer->events.empty());
    EXPECT_TRUE(manager->asrInfo().isEmpty());
}

TEST_F(FloatWindowManagerTest, RolesOutsideTheByteShowAsSpeakerB) {
    // Values from 0 to 255 pass unchanged and anything else becomes 1. Plain truncation to a byte
    // would turn 256 and 1 << 40 into 0, showing them as speaker A.
    EXPECT_EQ(FloatWindowManager::panelRole(0), 0);
    EXPECT_EQ(FloatWindowManager::panelRole(2), 2);
    EXPECT_EQ(FloatWindowManager::panelRole(255), 255);
    EXPECT_EQ(FloatWindowManager::panelRole(256), 1);
    EXPECT_EQ(FloatWindowManager::panelRole(-1), 1);
    EXPECT_EQ(FloatWindowManager::panelRole(1LL << 40), 1);
    startShown();
    deliver(R"({"r":2,"t":"two","fr":"cn"})");
    deliver(R"({"r":258,"t":"big","fr":"cn"})");
    // Role 2 keeps its number on the panel but shares speaker B's buffer with the remapped 258;
    // truncation would have made 258 a 2. The texts are joined without a separator.
    EXPECT_EQ(manager->asrInfo().getTextB(), "twobig");
    EXPECT_EQ(panel().calls, (std::vector<std::string>{"text 2 two final", "text 1 big final"}));
}

TEST_F(FloatWindowManagerTest, StartShowsWelcomeLineOnce) {
    manager->start();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_TRUE(panel().visible);
    EXPECT_TRUE(manager->isShow());
    // The panel is there as soon as start returns, but the welcome line arrives through the main
    // queue and has to be waited for.
    ASSERT_TRUE(nvtest::runUntil([&] { return !panel().calls.empty(); }));
    EXPECT_EQ(panel().calls, std::vector<std::string>{"text 0 我在听... interim"});
    EXPECT_EQ(observer->events, std::vector<std::string>{"shown"});  // no "asrtext" for it
    // The welcome line is a placeholder on the panel only: if it were buffered, it would be mixed
    // into the transcript.
    EXPECT_TRUE(manager->asrInfo().isEmpty());
    manager->start();  // already shown: no second panel
    drain();
    EXPECT_EQ(panels.size(), 1u);
}

TEST_F(FloatWindowManagerTest, StopAndStartRefillFromTheBuffer) {
    startShown();
    deliver(R"({"r":0,"t":"one ","fr":"cn"})");
    deliver(R"({"r":1,"t":"two","fr":"cn"})");
    deliver(R"({"r":0,"t":"uno","to":"en"})");
    // An interim translation counts as content too: it is buffered and comes back in the refill
    // below.
    deliver(R"({"r":1,"v":"dos","to":"en"})");
    manager->stop();
    EXPECT_TRUE(panel().removed);
    EXPECT_FALSE(manager->isShow());
    observer->events.clear();
    deliver(R"({"r":0,"t":"three","fr":"cn"})");  // hidden: buffered and sent on, not shown
    // The single event is the transcript line for the page; with the panel gone there is nothing
    // else to report.
    EXPECT_EQ(observer->events.size(), 1u);
    manager->start();
    drain();
    ASSERT_EQ(panels.size(), 2u);
    // The refill sends one joined text per buffer, transcripts before translations and speaker A
    // before B. "one " and "three" arrive as a single line, and the interim "dos" is now marked
    // final.
    EXPECT_EQ(panel().calls, (std::vector<std::string>{"text 0 one three final", "text 1 two final",
                                                       "trans 0 uno  final", "trans 1 dos  final"}));
    // "three" was sent to the page once, on delivery; refilling the panel does not send buffered
    // lines again.
    EXPECT_EQ(observer->events, (std::vector<std::string>{R"(asrtext {"role":0, "text":"three", "begin":-1, "end":-1})",
                                                          "shown"}));
}

TEST_F(FloatWindowManagerTest, StartWithTranslationsOnlyShowsTheWelcomeLine) {
    startShown();
    // Only a translation is buffered. The restart treats that as having no transcript to show, so
    // "uno " does not appear on the new panel.
    deliver(R"({"r":0,"t":"uno","to":"en"})");
    manager->stop();
    manager->start();
    drain();
    EXPECT_EQ(panel().calls, std::vector<std::string>{"text 0 我在听... interim"});
}

TEST_F(FloatWindowManagerTest, RefreshShowsTheWelcomeLineForAWelcomeBuffer) {
    startShown();
    // The buffer begins with the welcome text but is longer. The refill then shows the plain
    // welcome line, marked interim, and leaves out the rest.
    deliver(R"({"r":0,"t":"我在听...and more","fr":"cn"})");
    manager->switchScreenIndex(1);  // re-creates the panel from the buffer
    drain();
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panel().calls, std::vector<std::string>{"text 0 我在听... interim"});
}

TEST_F(FloatWindowManagerTest, MeetingEndOnRouteOneOnlyResetsTheDuration) {
    startShown();
    deliver(R"({"r":0,"t":"kept","fr":"cn"})");
    // Only the end on route 0 closes the panel; here both the panel and the text must survive.
    manager->onMeetingStopWithRoute(1);
    drain();
    EXPECT_TRUE(manager->isShow());
    EXPECT_EQ(manager->asrInfo().getTextA(), "kept");
    EXPECT_EQ(manager->duration(), 0);
}

TEST_F(FloatWindowManagerTest, MeetingEndRemovesThePanelAndEmptiesTheBuffer) {
    startShown();
    deliver(R"({"r":0,"t":"gone","fr":"cn"})");
    // A translation is added as well, because the meeting's end has to empty both kinds of buffer.
    deliver(R"({"r":0,"t":"ido","to":"en"})");
    manager->onMeetingStopWithRoute(0);
    drain();
    EXPECT_FALSE(manager->isShow());
    EXPECT_TRUE(panel().removed);
    EXPECT_EQ(manager->asrInfo().getTextA(), "");
    EXPECT_EQ(manager->asrInfo().getTextATrans(), "");
    // Hiding is the last thing the observer hears; no later event may follow the end of the
    // meeting.
    EXPECT_EQ(observer->events.back(), "hidden");
}

// The end the kit reports names its meeting: only the live meeting's end removes the panel, empties
// the buffer and resets the duration; the end of one that a newer meeting replaced changes nothing.
TEST_F(FloatWindowManagerTest, OnlyTheLiveMeetingsEndEndsIt) {
    struct Case {
        const char* name;
        std::int64_t sessionOffset;  // from the kit's live session
        bool ends;
    };
    for (const Case& c : {Case{"the live meeting's end", 0, true}, Case{"another meeting's end", 1, false}}) {
        SCOPED_TRACE(c.name);
        startShown();
        deliver(R"({"r":0,"t":"kept","fr":"cn"})");
        // An offset of 0 names the session that the kit counts as live, and 1 names a different
        // one.
        const std::uint64_t session = NvMeetingKit::getInstance().sessionGeneration() + static_cast<std::uint64_t>(c.sessionOffset);
        // Sent through the kit, the way a real end arrives, so the session number takes part in
        // the decision.
        NvMeetingKit::getInstance().notifyDelegates([&](NvMeetingKitDelegate& d) { d.onMeetingStopOfSession(0, session); });
        drain();
        EXPECT_EQ(manager->isShow(), !c.ends);
        EXPECT_EQ(manager->asrInfo().getTextA(), c.ends ? "" : "kept");
        manager->onMeetingStopWithRoute(0);  // next case from a clean slate
        drain();
    }
}

// The page gets the lines of every meeting, also of one in which the panel was never shown and of
// the next one after a meeting ended.
TEST_F(FloatWindowManagerTest, PageGetsLinesWithoutThePanelBeingShown) {
    auto& kit = NvMeetingKit::getInstance();
    // Goes through the kit instead of calling the controller, which shows that the controller is
    // already listening although start was never called.
    auto send = [&](const std::string& json) {
        auto result = line(json);
        kit.notifyDelegates([&](NvMeetingKitDelegate& d) { d.onResultWithRoute(0, result); });
        drain();
    };
    send(R"({"r":0,"t":"first","fr":"cn"})");
    send(R"({"r":0,"t":"primero","to":"en"})");
    // Without "b" and "e" in the JSON, begin and end are reported as -1.
    EXPECT_EQ(observer->events, (std::vector<std::string>{R"(asrtext {"role":0, "text":"first", "begin":-1, "end":-1})",
                                                          "translate primero |primero "}));
    EXPECT_TRUE(panels.empty());
    kit.notifyDelegates([](NvMeetingKitDelegate& d) { d.onMeetingStopWithRoute(0); });
    drain();
    observer->events.clear();
    send(R"({"r":0,"t":"second","fr":"cn"})");
    EXPECT_EQ(observer->events, std::vector<std::string>{R"(asrtext {"role":0, "text":"second", "begin":-1, "end":-1})"});
    // "first" is gone: the meeting's end empties the buffer even when no panel was ever created.
    EXPECT_EQ(manager->asrInfo().getTextA(), "second");
}

TEST_F(FloatWindowManagerTest, ToolbarActions) {
    startShown();
    deliver(R"({"r":0,"t":"kept","fr":"cn"})");
    // Delivering "kept" left a panel call and a page event behind; they are dropped so that the
    // lists below hold only what the action causes.
    panel().calls.clear();
    observer->events.clear();
    // The action replaces the very panel that it is called from. The fixture's list keeps the old
    // panel alive while its callback runs.
    panel().actions.transSwitchAction(false);
    // The page first hears that the window stays on, then the old panel goes and a new one comes,
    // and the switch is reported last. The action's argument appears only in "translateSwitch";
    // the stored choice is still on.
    EXPECT_EQ(observer->events, (std::vector<std::string>{"showFloatWindow true true", "hidden", "shown",
                                                          "translateSwitch false"}));
    ASSERT_EQ(panels.size(), 2u);
    // The new panel is refilled from the buffer, so changing the switch loses no transcript.
    EXPECT_EQ(panel().calls, std::vector<std::string>{"text 0 kept final"});
    observer->events.clear();

    // The test takes the toolbar's part and stores the choice before calling the action. The
    // rebuilt panel then covers the whole first screen.
    PrefHelper::setFullScreenOn(true);
    panel().actions.fullScreenSwitchAction(true);
    EXPECT_EQ(observer->events, (std::vector<std::string>{"hidden", "shown", "screenSwitch true"}));
    EXPECT_EQ(panel().frame, SCREEN_1);
    observer->events.clear();

    panel().actions.exitAction(true);
    // Leaving only hides: no "shown" follows, unlike the two switches above.
    EXPECT_EQ(observer->events, (std::vector<std::string>{"showFloatWindow false true", "hidden"}));
    EXPECT_FALSE(manager->isShow());
}

// One row of the screen table: the index asked for, and the index, visibility and frame that
// result from it.
struct ScreenCase {
    const char* name;
    std::vector<NvRect> screens;
    std::int64_t requested;
    bool shown;
    std::int64_t index;
    NvRect frame;
};

TEST_F(FloatWindowManagerTest, ScreenChoice) {
    // An index outside the list falls back to screen 0. With no screen at all nothing is shown and
    // the requested 1 is kept. Frames are shifted by their screen's left edge: the second starts
    // at 1920 + 107, and its height is 900 - 90 = 810.
    const ScreenCase cases[] = {
        {"past the end", {SCREEN_1, SCREEN_2}, 5, true, 0, {143, 0, 1634, 990}},
        {"negative", {SCREEN_1, SCREEN_2}, -1, true, 0, {143, 0, 1634, 990}},
        {"second", {SCREEN_1, SCREEN_2}, 1, true, 1, {1920 + 107, 0, 1226, 810}},
        {"third", {SCREEN_1, SCREEN_2, SCREEN_3}, 2, true, 2, {3360 + 191, 0, 2178, 1350}},
        {"no screen", {}, 1, false, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screens = c.screens;
        // Starting from an empty list makes the size check below count only the panels of this
        // row.
        panels.clear();
        manager->switchScreenIndex(c.requested);
        EXPECT_EQ(manager->isShow(), c.shown);
        EXPECT_EQ(manager->getScreenIndex(), c.index);
        EXPECT_EQ(manager->getScreenCount(), static_cast<std::int64_t>(c.screens.size()));
        if (c.shown) {
            ASSERT_EQ(panels.size(), 1u);
            EXPECT_EQ(panel().frame, c.frame);
            // The tick finds the panel where it was put: nothing changes.
            panel().screen = c.screens[static_cast<std::size_t>(c.index)];
            manager->checkDesktopScreens();
            EXPECT_EQ(manager->getScreenIndex(), c.index);
            EXPECT_EQ(panels.size(), 1u);
        }
        manager->stop();
        // The chosen index outlives stop, so it is set back to 0 here, and the panel that this
        // creates is closed again.
        manager->switchScreenIndex(0);
        manager->stop();
    }
}

TEST_F(FloatWindowManagerTest, TickFollowsThePanelToItsScreen) {
    screens = {SCREEN_1, SCREEN_2, SCREEN_3};
    startShown();
    panel().screen = SCREEN_3;  // dragged onto the third screen
    // The controller still has index 0 while the panel reports the third screen; the tick notices
    // the difference and builds a second panel there.
    manager->onTimeTick(0);
    ASSERT_TRUE(nvtest::runUntil([&] { return panels.size() == 2; }));
    EXPECT_EQ(manager->getScreenIndex(), 2);
    EXPECT_EQ(panel().frame, (NvRect{3360 + 191, 0, 2178, 1350}));
    // panel() is now the replacement, so the tick's duration reached the new panel and not only
    // the old one.
    EXPECT_FALSE(panel().durations.empty());
    panel().screen.reset();  // on no screen: only a warning
    manager->checkDesktopScreens();
    EXPECT_EQ(panels.size(), 2u);
}

// Ticks that were queued before the panel went (a main loop held up for a while) say once that
// the panel is gone, not once each; a panel shown again starts afresh.
TEST_F(FloatWindowManagerTest, TicksAfterThePanelWentSayItOnce) {
    // Has to match the logged text letter for letter, spelling included, or the count would stay
    // at 0.
    const std::string gone = "float window has destory!!!";
    nvtest::LogCapture log;
    startShown();
    manager->stop();
    // None of these ticks finds a panel, yet together they may log the message only once.
    for (int i = 0; i < 50; ++i) manager->onTimeTick(i);
    drain();
    EXPECT_EQ(log.count(gone), 1u);
    // Showing the panel again resets the once-only rule. The capture keeps counting across both
    // rounds, so the total below is 1 + 1 = 2.
    startShown();
    manager->stop();
    for (int i = 0; i < 5; ++i) manager->onTimeTick(i);
    drain();
    EXPECT_EQ(log.count(gone), 2u);
}

// Both rectangles describe the same area within a screen: content measures y upwards from the
// bottom edge, flipped measures it downwards from the top.
struct RectCase {
    std::int32_t width, height;
    bool fullScreen;
    NvRect content;
    NvRect flipped;
};

TEST(FloatWindowGeometry, PanelRectangles) {
    // In window mode the side margins are equal (107 + 1226 + 107 = 1440) and 90 is left free
    // below the panel. At height 900 the content starts at y = 90 and is 810 high, so its flipped
    // y is 900 - 90 - 810 = 0. Full screen leaves no margins.
    const RectCase cases[] = {
        {1440, 900, false, {107, 90, 1226, 810}, {107, 0, 1226, 810}},
        {1920, 1080, false, {143, 90, 1634, 990}, {143, 0, 1634, 990}},
        {2560, 1440, false, {191, 90, 2178, 1350}, {191, 0, 2178, 1350}},
        {1440, 900, true, {0, 0, 1440, 900}, {0, 0, 1440, 900}},
        {1920, 1080, true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {2560, 1440, true, {0, 0, 2560, 1440}, {0, 0, 2560, 1440}},
        // Lower than the gap: as high as the screen, never of negative height.
        {1024, 60, false, {76, 0, 872, 60}, {76, 0, 872, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.fullScreen ? " full" : " window"));
        EXPECT_EQ(FloatWindowManager::contentRect(c.width, c.height, c.fullScreen), c.content);
        EXPECT_EQ(FloatWindowManager::panelFrame(NvRect{0, 0, double(c.width), double(c.height)}, c.fullScreen),
                  c.flipped);
        // A screen that does not start at the origin only shifts the frame: (107, 0) becomes (207,
        // 50), and the size stays the same.
        const NvRect moved = FloatWindowManager::panelFrame(NvRect{100, 50, double(c.width), double(c.height)},
                                                            c.fullScreen);
        EXPECT_EQ(moved, (NvRect{c.flipped.x + 100, c.flipped.y + 50, c.flipped.width, c.flipped.height}));
    }
}

}  // namespace
