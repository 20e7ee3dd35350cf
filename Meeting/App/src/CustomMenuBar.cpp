/*
 * Puts a show/hide item for the subtitle panel, a separator and an item that ends the meeting into
 * a GMenu, and keeps their title and enabled state in step with the meeting and the panel. A click
 * travels from the menu item through a GAction to a method here, which calls out through the
 * Services callables. Reports of meeting and panel changes come back through the delegate methods,
 * and onMain brings them to the main thread before they touch the menu. The object must be owned
 * by a shared_ptr before setup runs, because setup hands out weak and shared pointers to it.
 */
#include "App/CustomMenuBar.h"

#include <gio/gio.h>

#include <algorithm>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "WebBridge/MeetingBridge.h"

namespace {

constexpr const char* TOGGLE_ACTION = "toggle-float-window";
constexpr const char* STOP_ACTION = "stop-meeting";

using Target = std::pair<std::weak_ptr<CustomMenuBar>, void (*)(CustomMenuBar&)>;

// Locking the weak pointer keeps the menu bar alive while the handler runs, and makes an
// activation after its destruction do nothing.
void activateTarget(GSimpleAction*, GVariant*, gpointer d) {
    auto* t = static_cast<Target*>(d);
    if (auto self = t->first.lock()) t->second(*self);
}

// The items resolve only where the action group is inserted under the prefix "meeting". The caller
// owns the returned item and drops it after insertion, since GMenu copies its contents.
GMenuItem* newItem(const std::string& title, const char* action) {
    return g_menu_item_new(title.c_str(), (std::string("meeting.") + action).c_str());
}

}  // namespace

CustomMenuBar::Services CustomMenuBar::systemServices() {
    Services s;
    s.meetingState = [] { return NvMeetingKit::getInstance().getMeetingState(); };
    s.isPanelShown = [] { return FloatWindowManager::getInstance()->isShow(); };
    s.startPanel = [] { FloatWindowManager::getInstance()->start(); };
    s.stopPanel = [] { FloatWindowManager::getInstance()->stop(); };
    s.stopMeeting = [] { MeetingBridge::evtStopMeeting(MeetingBridge::STOP_REASON::REASON_USER_STOP, [](bool, const MeetingInfo&) {}); };
    s.registerDelegates = [](const std::shared_ptr<CustomMenuBar>& menu) {
        FloatWindowManager::getInstance()->registerDelegate(menu);
        NvMeetingKit::getInstance().registerDelegate(menu);
    };
    return s;
}

std::shared_ptr<CustomMenuBar> CustomMenuBar::create(GMenu* menu, Services services) {
    return std::shared_ptr<CustomMenuBar>(new CustomMenuBar(menu, std::move(services)));
}

// A given menu gets a reference of its own and a null one is replaced by a new menu, so the
// destructor's single unref balances both cases.
CustomMenuBar::CustomMenuBar(GMenu* menu, Services services)
    : mMenu(menu ? G_MENU(g_object_ref(menu)) : g_menu_new()), mActions(g_simple_action_group_new()), mServices(std::move(services)) {}

CustomMenuBar::~CustomMenuBar() {
    g_object_unref(mActions);
    g_object_unref(mMenu);
}

bool CustomMenuBar::itemsEnabled() const {
    return g_action_group_get_action_enabled(G_ACTION_GROUP(mActions), TOGGLE_ACTION) &&
           g_action_group_get_action_enabled(G_ACTION_GROUP(mActions), STOP_ACTION);
}

// Inserts at itemIndex and leaves it just behind the last new item. With itemIndex 1 in a menu of
// 3 items, the toggle lands at 1, the separator at 2, the stop item at 3, and itemIndex ends at 4.
void CustomMenuBar::setup() {
    // The actions live once in the group; a further setup adds a further set of items.
    if (!g_action_map_lookup_action(G_ACTION_MAP(mActions), TOGGLE_ACTION)) {
        // A shared pointer here would make a cycle: the menu bar owns the group, the group the
        // action, and the action's signal connection the target.
        std::weak_ptr<CustomMenuBar> weak = weak_from_this();
        auto add = [&](const char* name, void (*run)(CustomMenuBar&)) {
            GSimpleAction* action = g_simple_action_new(name, nullptr);
            auto* target = new Target(weak, run);
            g_signal_connect_data(
                action, "activate", G_CALLBACK(activateTarget), target, +[](gpointer d, GClosure*) { delete static_cast<Target*>(d); },
                GConnectFlags{});
            g_action_map_add_action(G_ACTION_MAP(mActions), G_ACTION(action));
            g_object_unref(action);
        };
        add(TOGGLE_ACTION, [](CustomMenuBar& m) { m.actionToggleFloatWindow(); });
        add(STOP_ACTION, [](CustomMenuBar& m) { m.actionStopMeeting(); });
    }
    // A position past the end is taken as the end.
    auto clamp = [this] {
        // The stored index has to be a real position, because retitle later removes by it. An
        // itemIndex of 99 in a menu of 2 items becomes 2.
        itemIndex = std::clamp<std::int64_t>(itemIndex, 0, g_menu_model_get_n_items(G_MENU_MODEL(mMenu)));
        return static_cast<int>(itemIndex);
    };
    mFloatTitle = SHOW_SUBTITLES;
    GMenuItem* toggle = newItem(mFloatTitle, TOGGLE_ACTION);
    // Stays right only while nobody else inserts or removes items ahead of this one.
    mFloatWindowItem = clamp();
    g_menu_insert_item(mMenu, mFloatWindowItem, toggle);
    g_object_unref(toggle);
    if (mServices.registerDelegates) mServices.registerDelegates(shared_from_this());
    ++itemIndex;
    // A separator: an empty section.
    GMenu* empty = g_menu_new();
    g_menu_insert_section(mMenu, clamp(), nullptr, G_MENU_MODEL(empty));
    g_object_unref(empty);
    ++itemIndex;
    GMenuItem* stop = newItem(END_MEETING, STOP_ACTION);
    mStopMeetingItem = clamp();
    g_menu_insert_item(mMenu, mStopMeetingItem, stop);
    g_object_unref(stop);
    ++itemIndex;
    // A meeting that began before this menu was set up has already sent its start report, so the
    // state is read once here. Without the service the items start disabled.
    const MeetingState state = mServices.meetingState ? mServices.meetingState() : MeetingState::IDLE;
    onMeetingStateChange(state != MeetingState::IDLE);
}

void CustomMenuBar::onMeetingStateChange(bool enabled) {
    NvLog::i(std::string("CustomMenuBar onMeetingStateChange: ") + (enabled ? "true" : "false"));
    if (!hasItems()) return;
    for (const char* name : {TOGGLE_ACTION, STOP_ACTION}) {
        if (GAction* a = g_action_map_lookup_action(G_ACTION_MAP(mActions), name)) g_simple_action_set_enabled(G_SIMPLE_ACTION(a), enabled);
    }
}

// The enabled state belongs to the action, not to the item, so a replaced item keeps it.
void CustomMenuBar::retitle(const std::string& title) {
    if (!hasItems()) return;
    mFloatTitle = title;
    // GMenu items cannot change; the item is replaced in place.
    if (mFloatWindowItem < g_menu_model_get_n_items(G_MENU_MODEL(mMenu))) {
        g_menu_remove(mMenu, mFloatWindowItem);
        GMenuItem* item = newItem(title, TOGGLE_ACTION);
        g_menu_insert_item(mMenu, mFloatWindowItem, item);
        g_object_unref(item);
    }
}

// The title changes before the panel is asked; onShowFloatWindow sets it again from what the panel
// reports. A missing isPanelShown counts as hidden.
void CustomMenuBar::actionToggleFloatWindow() {
    if (mServices.isPanelShown && mServices.isPanelShown()) {
        retitle(SHOW_SUBTITLES);
        if (mServices.stopPanel) mServices.stopPanel();
    } else {
        retitle(HIDE_SUBTITLES);
        if (mServices.startPanel) mServices.startPanel();
    }
}

void CustomMenuBar::actionStopMeeting() {
    if (mServices.stopMeeting) mServices.stopMeeting();
    if (mServices.isPanelShown && mServices.isPanelShown() && mServices.stopPanel) mServices.stopPanel();
}

// Runs the change at once on the main thread and hands it over from any other. The weak capture
// lets a waiting change neither prolong the menu bar's life nor reach a destroyed one.
void CustomMenuBar::onMain(std::function<void(CustomMenuBar&)> change) {
    if (MainQueue::isMainThread()) {
        change(*this);
        return;
    }
    MainQueue::dispatch([weak = weak_from_this(), change = std::move(change)] {
        if (auto self = weak.lock()) change(*self);
    });
}

void CustomMenuBar::onMeetingStart() {
    onMain([](CustomMenuBar& m) { m.onMeetingStateChange(true); });
}

void CustomMenuBar::onMeetingStopWithRoute(std::int64_t) {
    onMain([](CustomMenuBar& m) { m.onMeetingStateChange(false); });
}

// The title names the action a click would take, so a visible panel gets the hide title.
void CustomMenuBar::onShowFloatWindow(bool show) {
    onMain([show](CustomMenuBar& m) {
        NvLog::i(std::string("CustomMenuBar onShowFloatWindow: ") + (show ? "true" : "false"));
        m.retitle(show ? HIDE_SUBTITLES : SHOW_SUBTITLES);
    });
}
