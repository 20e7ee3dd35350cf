/*
 * Controls the subtitle panel over the life of a meeting. Results from the meeting kit go through
 * the main queue to handleResult, which buffers final text, updates the panel and informs the
 * observers. The panel is disposable: a change of screen, mode, translation or rows removes it,
 * builds a new one and replays the buffers. Show and hide notices are collected while the panel
 * changes and sent by flushShows, which start, stop and the tick call after releasing the lock.
 * Session numbers keep a late stop from ending a newer meeting.
 */
#include "Subtitle/FloatWindowManager.h"

#include <gdk/gdk.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Model/store/PrefHelper.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/NvMeetingKit.h"

namespace {
template <class... Args>
std::string format(const char* fmt, Args... args) {
    // Without arguments the text is returned as it stands, so a percent sign in it isn't read as a
    // format.
    if constexpr (sizeof...(Args) == 0) {
        return fmt;
    } else {
        char buf[512];
        // A longer message is cut to 511 characters plus the terminator.
        std::snprintf(buf, sizeof buf, fmt, args...);
        return buf;
    }
}
template <class... Args>
void logI(const char* fmt, Args... args) { NvLog::i(format(fmt, args...)); }
template <class... Args>
void logW(const char* fmt, Args... args) { NvLog::w(format(fmt, args...)); }
template <class... Args>
void logE(const char* fmt, Args... args) { NvLog::e(format(fmt, args...)); }
}  // namespace

// ---- AsrInfo ----

void AsrInfo::appendText(std::int64_t role, const std::string& text) { (role == 0 ? mBufferA : mBufferB) += text; }

// Role 0 goes to the first speaker's buffer and every other value to the second's, negative ones
// included.
void AsrInfo::appendTransText(std::int64_t role, const std::string& text) {
    (role == 0 ? mBufferTransA : mBufferTransB) += text;
}

void AsrInfo::reset() {
    mBufferA.clear();
    mBufferTransA.clear();
    mBufferB.clear();
    mBufferTransB.clear();
}

// Looks at the recognised lines alone; translations don't count. start uses this to choose between
// the welcome text and a replay.
bool AsrInfo::isEmpty() const { return mBufferA.empty() && mBufferB.empty(); }

// ---- geometry ----

NvRect FloatWindowManager::contentRect(std::int32_t width, std::int32_t height, bool fullScreen) {
    if (fullScreen) return NvRect{0, 0, static_cast<double>(width), static_cast<double>(height)};
    const float product = static_cast<float>(width) * MARGIN_FACTOR;
    // The fraction is dropped before halving. A product of 385.6 becomes 385 and gives a margin of
    // 192 on each side, making the panel 384 narrower than the screen.
    const std::int32_t margin = static_cast<std::int32_t>(product) >> 1;
    // A screen lower than the gap gets a panel as high as the screen, not one of negative height.
    const std::int32_t gap = height < WINDOW_GAP ? 0 : WINDOW_GAP;
    // The y is the gap below the panel, measured from the bottom of the screen; panelFrame turns
    // it into a position from the top.
    return NvRect{static_cast<double>(margin), static_cast<double>(gap), static_cast<double>(width - 2 * margin),
                  static_cast<double>(height - gap)};
}

NvRect FloatWindowManager::panelFrame(const NvRect& screen, bool fullScreen) {
    const auto w = static_cast<std::int32_t>(screen.width);
    const auto h = static_cast<std::int32_t>(screen.height);
    const NvRect r = contentRect(w, h, fullScreen);
    // Converts to desktop coordinates with the origin at the top left. Since y and height add up
    // to the screen height, the panel's top edge meets the screen's top edge in both modes, and in
    // window mode the gap remains at the bottom.
    return NvRect{screen.x + r.x, screen.y + (h - r.y - r.height), r.width, r.height};
}

// The order matters, because screen indexes refer to positions in this list: the primary monitor,
// if there is one, comes first and the others follow in GDK's order. Without a display the list is
// empty and no panel is created.
std::vector<NvRect> FloatWindowManager::desktopScreens() {
    std::vector<NvRect> screens;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return screens;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    auto geometry = [](GdkMonitor* m) {
        GdkRectangle g{};
        gdk_monitor_get_geometry(m, &g);
        return NvRect{static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.width),
                      static_cast<double>(g.height)};
    };
    // GDK may report no primary monitor; the loop then adds them all in its own order.
    if (primary) screens.push_back(geometry(primary));
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (m && m != primary) screens.push_back(geometry(m));
    }
    return screens;
}

// A plain cast would wrap, turning 256 into 0 and giving the line to the first speaker.
// Out-of-range roles become 1, in agreement with AsrInfo, which files them under the second
// speaker.
std::uint8_t FloatWindowManager::panelRole(std::int64_t role) {
    if (role < 0 || role > 255) return 1;
    return static_cast<std::uint8_t>(role);
}

// ---- life ----

FloatWindowManager::FloatWindowManager(Key, ScreenProvider screens, PanelFactory factory)
    : mScreens(std::move(screens)), mFactory(std::move(factory)) {}

FloatWindowManager::~FloatWindowManager() {
    // Closes the panel without a notice to the observers.
    if (mFloatWindow) mFloatWindow->removeAllViews();
}

std::shared_ptr<FloatWindowManager> FloatWindowManager::create(ScreenProvider screens, PanelFactory factory) {
    // Registration needs a shared pointer to the finished object, so it happens here and not in
    // the constructor.
    auto manager = std::make_shared<FloatWindowManager>(Key{}, std::move(screens), std::move(factory));
    // Registered for good: the page gets every meeting's lines, whether or not the panel was shown.
    NvMeetingKit::getInstance().registerDelegate(manager);
    return manager;
}

std::shared_ptr<FloatWindowManager> FloatWindowManager::getInstance() {
    // Created at the first call and kept until the program ends; C++ guarantees a single
    // initialisation even with several threads.
    static const std::shared_ptr<FloatWindowManager> instance =
        create(&FloatWindowManager::desktopScreens, [](const NvRect& frame, FloatPanelActions actions) {
            return std::shared_ptr<SubtitlePanel>(FloatPanel::create(frame, std::move(actions)));
        });
    return instance;
}

// ---- observers ----

void FloatWindowManager::registerDelegate(const std::shared_ptr<FloatWindowDelegate>& delegate) {
    mDelegateList.add(delegate);
}

void FloatWindowManager::unregisterDelegate(const std::shared_ptr<FloatWindowDelegate>& delegate) {
    mDelegateList.remove(delegate);
}

std::vector<std::shared_ptr<FloatWindowDelegate>> FloatWindowManager::getDelegateList() const {
    return mDelegateList.snapshot();
}

// Records the notice without calling anyone, because callers may hold the lock. Whoever changes
// the panel has to call flushShows afterwards.
void FloatWindowManager::notifyShow(bool show) { mPendingShows.push_back(show); }

void FloatWindowManager::flushShows() {
    std::vector<bool> shows;
    // The list is emptied before the observers run, so an observer that shows or hides the panel
    // adds to a new list and doesn't disturb this loop. Replacing a visible panel yields false,
    // then true.
    shows.swap(mPendingShows);
    for (bool show : shows) {
        mDelegateList.forEach([show](FloatWindowDelegate& d) { d.onShowFloatWindow(show); });
    }
}

// ---- showing and hiding ----

void FloatWindowManager::start() {
    {
        // The lock covers this block only; the observers are told after it is released.
        std::lock_guard lock(mLock);
        logI("floatwindow start begin");
        // With a panel already up, start leaves it alone and just renews the ticking and the
        // registrations.
        if (!mFloatWindow) {
            if (mAsrInfo.isEmpty()) {
                createFloatWindow();
                showWelcomeText();
            } else {
                // Text was collected while no panel was shown, so the new one is filled from the
                // buffers.
                refreshFloatWindow();
            }
        }
        TimeTick::getInstance().startTimeTick();
        NvMeetingKit::getInstance().registerDelegate(shared_from_this());
        TimeTick::getInstance().registerDelegate(shared_from_this());
        logI("floatwindow start end");
    }
    flushShows();
}

// Closes the panel and ends the ticking. The text buffers and the registration with the kit
// remain, so lines still collect and a later start can replay them.
void FloatWindowManager::stop() {
    {
        std::lock_guard lock(mLock);
        logI("floatwindow stop begin");
        TimeTick::getInstance().stopTimeTick();
        TimeTick::getInstance().unregisterDelegate(shared_from_this());
        removeFloatWindow();
        logI("floatwindow stop end");
    }
    flushShows();
}

// Does nothing when a panel exists. If there is no screen or the factory returns none,
// mFloatWindow stays empty and the update methods skip the panel.
void FloatWindowManager::createFloatWindow() {
    if (mFloatWindow) return;
    const std::vector<NvRect> screens = mScreens ? mScreens() : std::vector<NvRect>{};
    if (screens.empty()) {
        logW("floatwindow create: no screen");
        return;
    }
    // An index from the page may be negative or past the end: both mean the first screen.
    if (mCurScreenIndex < 0 || mCurScreenIndex >= static_cast<std::int64_t>(screens.size())) mCurScreenIndex = 0;
    // The mode is read from the preferences at this moment, which is why switching it requires a
    // new panel.
    const NvRect frame = panelFrame(screens[static_cast<std::size_t>(mCurScreenIndex)], PrefHelper::isFullScreenOn());
    mFloatWindow = mFactory ? mFactory(frame, panelActions()) : nullptr;
    if (!mFloatWindow) return;
    // Whole seconds are passed on: 61999 becomes 61.
    mFloatWindow->updateMeetingDuration(static_cast<double>(mDuration / 1000));
    mFloatWindow->setIsVisible(true);
    mNoPanelWarned = false;
    logI("----------floatwindow create screenIndex:%lld", static_cast<long long>(mCurScreenIndex));
    notifyShow(true);
}

void FloatWindowManager::removeFloatWindow() {
    if (!mFloatWindow) return;
    // The member is emptied before the panel is closed, so code reached from removeAllViews finds
    // no panel. The local pointer keeps the object alive until the end of this method.
    const std::shared_ptr<SubtitlePanel> panel = std::move(mFloatWindow);
    mFloatWindow.reset();
    panel->removeAllViews();
    logI("floatwindow remove");
    notifyShow(false);
}

// Replaces the panel and replays the collected text into it. With no panel up it simply opens one,
// as start relies on. The replay calls the update methods directly and not handleResult, so real
// lines are neither buffered twice nor reported again.
void FloatWindowManager::refreshFloatWindow() {
    const std::string a = mAsrInfo.getTextA();
    const std::string b = mAsrInfo.getTextB();
    const std::string aTrans = mAsrInfo.getTextATrans();
    const std::string bTrans = mAsrInfo.getTextBTrans();
    removeFloatWindow();
    createFloatWindow();
    const std::pair<std::int64_t, const std::string*> lines[] = {{0, &a}, {1, &b}};
    for (const auto& [role, text] : lines) {
        if (text->empty()) continue;
        // A prefix test: the search may match at position 0 alone. A buffer that begins with the
        // welcome text is shown as a new welcome.
        if (text->rfind(mWelecomeText, 0) == 0) {
            showWelcomeText();
        } else {
            // The whole buffer goes in as one final text, so it is committed and not treated as
            // provisional.
            updateFloatWindowText(role, *text, true);
        }
    }
    // Translations follow the main lines, because the panel ignores them until a first text has
    // built its content view.
    if (PrefHelper::isTransOn()) {
        if (!aTrans.empty()) updateFloatWindowTransText(0, aTrans, true);
        if (!bTrans.empty()) updateFloatWindowTransText(1, bTrans, true);
    }
}

void FloatWindowManager::switchScreenIndex(std::int64_t index) {
    // Choosing the current screen again doesn't rebuild the panel.
    if (index == mCurScreenIndex) return;
    logI("floatwindow switchScreenIndex: %lld -> %lld", static_cast<long long>(mCurScreenIndex),
            static_cast<long long>(index));
    // Stored unchecked; createFloatWindow replaces an index outside the list with 0.
    mCurScreenIndex = index;
    refreshFloatWindow();
    flushShows();
}

std::int64_t FloatWindowManager::getScreenCount() const {
    return mScreens ? static_cast<std::int64_t>(mScreens().size()) : 0;
}

// Finds out whether the window has moved to another screen and, if so, rebuilds it to fit there.
// Runs on each tick with the lock held, so the resulting notices wait for tickWork to flush them.
void FloatWindowManager::checkDesktopScreens() {
    if (!mFloatWindow) {
        // Ticks queued before the panel went still arrive: said once until a panel is shown again.
        if (!mNoPanelWarned) logW("----------floatwindow checkDesktopScreens, but float window has destory!!!");
        mNoPanelWarned = true;
        return;
    }
    const std::optional<NvRect> screen = mFloatWindow->screenFrame();
    const std::vector<NvRect> screens = mScreens ? mScreens() : std::vector<NvRect>{};
    std::int64_t observed = -1;
    if (screen) {
        for (std::size_t i = 0; i < screens.size(); ++i) {
            // Screens are matched by exact geometry. If two report the same rectangle, as mirrored
            // ones do, the lower index is taken.
            if (screens[i] == *screen) {
                observed = static_cast<std::int64_t>(i);
                break;
            }
        }
    }
    // With no match the stored index stays as it was and the panel is left alone until the next
    // tick.
    if (observed < 0) {
        logW("----------floatwindow checkDesktopScreens, but float window screen is null!!!");
        return;
    }
    if (observed != mCurScreenIndex) {
        logI("----------floatwindow detect changed, screenIndex:%lld => %lld", static_cast<long long>(mCurScreenIndex),
                static_cast<long long>(observed));
        // Set before the rebuild, which places the new panel by this index. If the window moved
        // from screen 0 to 1, the new panel opens on 1 and the next tick finds no difference.
        mCurScreenIndex = observed;
        refreshFloatWindow();
    }
}

// ---- lines ----

void FloatWindowManager::showWelcomeText() {
    // The welcome text takes the same path as a recognised line of role 0, marked so that its
    // interim form isn't reported to the observers as speech.
    nlohmann::ordered_json welcome;
    welcome["r"] = 0;
    welcome["v"] = mWelecomeText;
    welcome["fr"] = "cn";
    // A result that can't be parsed shows nothing.
    if (auto result = OtResult::fromJson(welcome.dump())) handleResult(result, true);
}

// Handles one result, final or interim. Final text enters the buffers and is there for a replay,
// while interim recognised text goes to the panel alone. Results of another type are ignored.
void FloatWindowManager::handleResult(const std::shared_ptr<NvMeetingResult>& anyResult, bool isWelcome) {
    const auto result = std::dynamic_pointer_cast<OtResult>(anyResult);
    if (!result) return;
    const std::int64_t role = result->role;
    const bool translateMeeting = mMeetingType == NvMeetingType::TRANSLATE;
    // Held by the queued tasks, so the manager outlives them.
    auto self = shared_from_this();
    auto postText = [self, role](const std::string& text, bool eof) {
        // Text and role are copied into the task, which runs after this call and must not depend
        // on its locals.
        MainQueue::post([self, role, text, eof] { self->updateFloatWindowText(role, text, eof); });
    };
    // Translation lines are buffered, shown and sent on, interim or final, while translation
    // display is on; the line sent carries the trailing blank.
    auto translation = [&](const std::string& text, bool eof) {
        // A result without a target language has no translation, and with the display off it isn't
        // buffered either, so switching on later doesn't bring it back.
        if (!PrefHelper::isTransOn() || !result->to) return;
        // The blank separates this piece from the next in the buffer: "one" and "two" become "one
        // two " there.
        const std::string line = text + " ";
        mAsrInfo.appendTransText(role, line);
        updateFloatWindowTransText(role, line, eof);
        (eof ? result->text : result->varText) = line;
        mDelegateList.forEach([&](FloatWindowDelegate& d) { d.evtTranslate(result, line); });
    };
    if (result->isEof()) {
        // Copied before anything else, since the translation step below overwrites the result's
        // own text with the line and its blank.
        const std::string text = *result->text;
        if (result->fr) {
            mAsrInfo.appendText(role, text);
            postText(text, true);
            // Sent before the translation step, so observers of recognised text still see it
            // without the added blank.
            if (translateMeeting) mDelegateList.forEach([&](FloatWindowDelegate& d) { d.evtAsrText(result); });
        }
        translation(text, true);
        return;
    }
    // Neither final nor interim text: there is nothing to show.
    if (!result->varText) return;
    const std::string text = *result->varText;
    if (result->fr) {
        postText(text, false);
        if (!isWelcome && translateMeeting) mDelegateList.forEach([&](FloatWindowDelegate& d) { d.evtAsrText(result); });
    }
    translation(text, false);
}

void FloatWindowManager::updateFloatWindowText(std::int64_t role, const std::string& text, bool eof) {
    // Without a panel the call has no effect; final lines are already in the buffer and appear
    // when a panel is built.
    if (mFloatWindow) mFloatWindow->updateText(panelRole(role), text, eof);
}

void FloatWindowManager::updateFloatWindowTransText(std::int64_t role, const std::string& text, bool isEof) {
    if (mFloatWindow) mFloatWindow->updateTransText(panelRole(role), text, isEof);
}

// ---- tick and kit ----

void FloatWindowManager::onTimeTick(std::int64_t /*tick*/) {
    auto self = shared_from_this();
    // The tick moves to the main queue because the work touches GTK widgets.
    MainQueue::post([self] { self->tickWork(); });
}

void FloatWindowManager::tickWork() {
    {
        std::lock_guard lock(mLock);
        // Read without a panel too, so a panel opened later starts with the right time.
        mDuration = NvMeetingKit::getInstance().getMeetingDuration();
        if (mFloatWindow) mFloatWindow->updateMeetingDuration(static_cast<double>(mDuration / 1000));
        checkDesktopScreens();
    }
    flushShows();
}

// No session is known here, so the checks for a newer meeting don't apply and the stop is accepted
// as it comes.
void FloatWindowManager::onMeetingStopWithRoute(std::int64_t route) { endMeeting(route, std::nullopt); }

void FloatWindowManager::onMeetingStopOfSession(std::int64_t route, std::uint64_t session) { endMeeting(route, session); }

// Ends the meeting after a stop. With session 4 stopped and 5 already running, nothing is touched.
// The duration is cleared for any route, but only route 0 closes the panel and empties the
// buffers.
void FloatWindowManager::endMeeting(std::int64_t route, std::optional<std::uint64_t> session) {
    logI("floatwindow onMeetingStop: float route=%lld", static_cast<long long>(route));
    // A meeting started since the stop owns the duration, the panel and the buffer.
    auto replaced = [session] { return session && *session != NvMeetingKit::getInstance().sessionGeneration(); };
    if (replaced()) {
        logI("floatwindow onMeetingStop: a newer meeting runs, nothing ends");
        return;
    }
    mDuration = 0;
    if (route != 0) return;
    auto self = shared_from_this();
    // The controller stays registered with the kit, so the next meeting's lines reach the page
    // whether or not the panel is shown.
    MainQueue::post([self, replaced, session] {
        // Checked again, because another meeting may have begun while the task waited. The stored
        // session is compared as well: if it belongs to a different meeting, its panel and lines
        // stay.
        if (replaced() || (session && self->mSession && *self->mSession != *session)) return;
        self->stop();
        self->mAsrInfo.reset();
        // Emptying the session tells beginMeeting that the last meeting was properly ended.
        self->mSession.reset();
    });
}

void FloatWindowManager::onMeetingStart() {
    logI("floatwindow onMeetingStart: float ");
    // Read now and not inside the task, so the number belongs to this start even if another
    // follows before the task runs.
    const std::uint64_t session = NvMeetingKit::getInstance().sessionGeneration();
    auto self = shared_from_this();
    // Before any line of the new meeting: its socket opens only after this call.
    MainQueue::post([self, session] { self->beginMeeting(session); });
}

void FloatWindowManager::beginMeeting(std::uint64_t session) {
    // A repeated start of the same session must not wipe lines already collected.
    if (mSession == session) return;
    // A session still stored means the previous meeting's cleanup hasn't run. If 4 is stored and 5
    // begins, the lines of 4 are cleared here, and the late stop of 4 is then turned away by its
    // own checks.
    const bool carried = mSession.has_value();
    mSession = session;
    if (!carried) return;
    logI("floatwindow onMeetingStart: the last meeting has not ended here; its lines go");
    mAsrInfo.reset();
    mDuration = 0;
    {
        std::lock_guard lock(mLock);
        if (mFloatWindow) {
            // refreshFloatWindow wouldn't do here: the buffers have just been emptied, so it would
            // replay nothing and leave out the welcome text.
            removeFloatWindow();
            createFloatWindow();
            showWelcomeText();
        }
    }
    flushShows();
}

// This and the next three connection events are just logged; the panel and the buffers stay as
// they are.
void FloatWindowManager::onConnectWithRoute(std::int64_t route, std::int64_t /*retryCount*/, NvWebSocketType /*type*/) {
    logI("floatwindow onConnect: float route=%lld", static_cast<long long>(route));
}

void FloatWindowManager::onDisConnectWithRoute(std::int64_t route, NvWebSocketType /*type*/) {
    logI("floatwindow onDisConnect: float route=%lld", static_cast<long long>(route));
}

void FloatWindowManager::onErrorWithRoute(std::int64_t route, const std::string& msg) {
    logE("floatwindow onError: float route=%lld %s", static_cast<long long>(route), msg.c_str());
}

void FloatWindowManager::onReconnectFailedWithRoute(std::int64_t route) {
    logE("floatwindow onReconnectFailed: float route=%lld", static_cast<long long>(route));
}

void FloatWindowManager::onResultWithRoute(std::int64_t /*route*/, const std::shared_ptr<NvMeetingResult>& result) {
    auto self = shared_from_this();
    // The task holds both the manager and the result, so neither can disappear before the line is
    // handled.
    MainQueue::dispatch([self, result] { self->handleResult(result, false); });
}

// ---- toolbar actions ----

FloatPanelActions FloatWindowManager::panelActions() {
    // The manager owns the panel and the panel keeps these actions, so a strong pointer would form
    // a cycle and neither would be freed. An action that runs after the manager has gone returns
    // at once.
    const std::weak_ptr<FloatWindowManager> weak = weak_from_this();
    FloatPanelActions actions;
    actions.exitAction = [weak](bool) {
        auto self = weak.lock();
        if (!self) return;
        const bool transOn = PrefHelper::isTransOn();
        // Observers learn of the closing, with the current translation setting, before the panel
        // is removed.
        self->mDelegateList.forEach([&](FloatWindowDelegate& d) { d.evtShowFloatWindow(false, transOn); });
        self->stop();
    };
    actions.fullScreenSwitchAction = [weak](bool full) {
        auto self = weak.lock();
        if (!self) return;
        // The toolbar has stored the new mode before this runs, so the rebuilt panel gets the
        // matching frame.
        self->refreshFloatWindow();
        self->flushShows();
        self->mDelegateList.forEach([&](FloatWindowDelegate& d) { d.sendScreenSwitch(full); });
    };
    actions.transSwitchAction = [weak](bool on) {
        auto self = weak.lock();
        if (!self) return;
        // Read from the preferences, whereas the switch notice at the end passes on the value the
        // toolbar reported.
        const bool transOn = PrefHelper::isTransOn();
        self->mDelegateList.forEach([&](FloatWindowDelegate& d) { d.evtShowFloatWindow(true, transOn); });
        self->refreshFloatWindow();
        self->flushShows();
        self->mDelegateList.forEach([&](FloatWindowDelegate& d) { d.sendTranslateSwitch(on); });
    };
    // The row count isn't used: any change leads to a new panel filled from the buffers.
    actions.rowChangeAction = [weak](std::int64_t) {
        auto self = weak.lock();
        if (!self) return;
        self->refreshFloatWindow();
        self->flushShows();
    };
    return actions;
}
