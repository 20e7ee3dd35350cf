// The meeting menu: item positions, enabled state from the meeting, titles from the panel, and the
// kit's callbacks from other threads.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <string>
#include <thread>
#include <vector>

#include "App/CustomMenuBar.h"
#include "NvCommonLib/MainQueue.h"
#include "nvtest/NvTest.h"

namespace {

// Runs CustomMenuBar against a fake meeting and panel and checks the menu it leaves behind. A test
// fills a World, hands its services to create(), calls setup() and then reads the GMenu or works
// the action group. The service lambdas keep a pointer to the World, so it is declared before the
// bar and must neither move nor go away while the bar can still call it. Starting and stopping the
// panel flips the flag that isPanelShown reports, so one toggle decides what the next one does.
struct World {
    MeetingState state = MeetingState::IDLE;
    bool panel = false;
    std::vector<std::string> calls;
    CustomMenuBar::Services services() {
        CustomMenuBar::Services s;
        s.meetingState = [this] { return state; };
        s.isPanelShown = [this] { return panel; };
        s.startPanel = [this] {
            panel = true;
            calls.push_back("start panel");
        };
        s.stopPanel = [this] {
            panel = false;
            calls.push_back("stop panel");
        };
        s.stopMeeting = [this] { calls.push_back("stopMeeting 1"); };
        return s;
    }
};

// An item without a string label, which in these menus is the separator, gives a placeholder, so a
// whole menu compares as a plain list. GLib hands over a new copy of the label, which has to be
// freed here.
std::string label(GMenu* menu, int i) {
    gchar* text = nullptr;
    if (!g_menu_model_get_item_attribute(G_MENU_MODEL(menu), i, G_MENU_ATTRIBUTE_LABEL, "s", &text)) return "<separator>";
    std::string s = text;
    g_free(text);
    return s;
}

std::vector<std::string> labels(GMenu* menu) {
    std::vector<std::string> out;
    for (int i = 0; i < g_menu_model_get_n_items(G_MENU_MODEL(menu)); ++i) out.push_back(label(menu, i));
    return out;
}

class CustomMenuBarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainQueue::bindToCurrentThread(); }
};

TEST_F(CustomMenuBarTest, InsertsAtItemIndexAndClampsPastTheEnd) {
    struct Case {
        std::vector<std::string> before;
        std::int64_t index;
        std::vector<std::string> after;
        std::int64_t indexAfter;
    };
    // The two items and the separator between them go in as a block of three, and itemIndex ends
    // just behind it. With A and B and index 1, the block takes positions 1 to 3, B moves to 4 and
    // itemIndex becomes 4. An index past the end acts as the item count, so 9 with one item
    // inserts at 1 and ends at 4; a negative one acts as 0 and ends at 3.
    const Case cases[] = {
        {{}, 0, {"显示字幕", "<separator>", "结束会议"}, 3},
        {{"A", "B"}, 1, {"A", "显示字幕", "<separator>", "结束会议", "B"}, 4},
        {{"A"}, 9, {"A", "显示字幕", "<separator>", "结束会议"}, 4},
        {{"A"}, -3, {"显示字幕", "<separator>", "结束会议", "A"}, 3},
    };
    for (const auto& c : cases) {
        GMenu* menu = g_menu_new();
        for (const auto& l : c.before) g_menu_append(menu, l.c_str(), "app.x");
        World world;
        auto bar = CustomMenuBar::create(menu, world.services());
        bar->itemIndex = c.index;
        bar->setup();
        EXPECT_EQ(labels(menu), c.after) << "index " << c.index;
        EXPECT_EQ(bar->itemIndex, c.indexAfter);
        g_object_unref(menu);
    }
}

TEST_F(CustomMenuBarTest, EnabledWhileAMeetingExists) {
    for (const auto& [state, enabled] : {std::pair{MeetingState::IDLE, false}, {MeetingState::RUNNING, true}, {MeetingState::PAUSE, true}}) {
        World world;
        world.state = state;
        auto bar = CustomMenuBar::create(nullptr, world.services());
        bar->setup();
        EXPECT_EQ(bar->itemsEnabled(), enabled) << static_cast<int>(state);
    }
}

TEST_F(CustomMenuBarTest, CallbacksFromWorkerThreadsChangeItemsOnTheMainThread) {
    // The World stays IDLE and without a panel throughout, so the changes expected below come from
    // the callbacks themselves, not from asking the services again.
    World world;
    auto bar = CustomMenuBar::create(nullptr, world.services());
    bar->setup();
    ASSERT_FALSE(bar->itemsEnabled());
    // join() only shows that the callback has returned. The item may change on a later turn of the
    // main loop, so each result is polled before the next callback goes out.
    std::thread([bar] { bar->onMeetingStart(); }).join();
    ASSERT_TRUE(nvtest::runUntil([&] { return bar->itemsEnabled(); }));
    std::thread([bar] { bar->onShowFloatWindow(true); }).join();
    ASSERT_TRUE(nvtest::runUntil([&] { return label(bar->menu(), 0) == CustomMenuBar::HIDE_SUBTITLES; }));
    std::thread([bar] { bar->onMeetingStopWithRoute(0); }).join();
    ASSERT_TRUE(nvtest::runUntil([&] { return !bar->itemsEnabled(); }));
    std::thread([bar] { bar->onShowFloatWindow(false); }).join();
    EXPECT_TRUE(nvtest::runUntil([&] { return label(bar->menu(), 0) == CustomMenuBar::SHOW_SUBTITLES; }));
}

TEST_F(CustomMenuBarTest, ActionsToggleThePanelAndStopThroughThePage) {
    World world;
    world.state = MeetingState::RUNNING;
    auto bar = CustomMenuBar::create(nullptr, world.services());
    bar->setup();
    GActionGroup* group = G_ACTION_GROUP(bar->actionGroup());
    // The title is read before the first activation and right after each one, with no turn of the
    // loop between, so the label must have changed by the time the activation returns.
    std::vector<std::string> titles{label(bar->menu(), 0)};
    g_action_group_activate_action(group, "toggle-float-window", nullptr);
    titles.push_back(label(bar->menu(), 0));
    g_action_group_activate_action(group, "toggle-float-window", nullptr);
    titles.push_back(label(bar->menu(), 0));
    EXPECT_EQ(titles, (std::vector<std::string>{"显示字幕", "隐藏字幕", "显示字幕"}));
    g_action_group_activate_action(group, "stop-meeting", nullptr);  // no panel: only the page event
    g_action_group_activate_action(group, "toggle-float-window", nullptr);
    g_action_group_activate_action(group, "stop-meeting", nullptr);  // panel shown: it hides too
    // The first two toggles open and close the panel, and the first stop adds only its page event.
    // The third toggle opens the panel again, so the last stop sends the page event first and
    // closes the panel after it.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"start panel", "stop panel", "stopMeeting 1", "start panel", "stopMeeting 1", "stop panel"}));
}

}  // namespace
