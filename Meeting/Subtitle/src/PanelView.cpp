/*
 * Hosts the subtitle lines and the toolbar, and routes text, pointer, key and toolbar events
 * between them. It starts with a view for one speaker and swaps it for the two-speaker view once a
 * second role appears, carrying the text over. In window mode the toolbar shows only while the
 * pointer is over the panel; in full screen it starts out shown and pointer tracking is off.
 * Layout runs from setupContentParam through updateFrame, and shapeChanged then tells the owner's
 * callback. Instances come from create, which finishes the setup.
 */
#include "Subtitle/PanelView.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Model/store/PrefHelper.h"
#include "NvCommonLib/NvLog.h"
#include "Subtitle/SubtitleLayout.h"
#include "SubtitleInternal.h"

namespace {

// Every key release that reaches one of the application's windows, seen once per event: on the
// toplevel window, where GTK delivers key events first.
gboolean keyUpHook(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    // All paths return TRUE because FALSE would make GLib drop the hook, while mMonitorEvent still
    // held its id.
    if (n < 2) return TRUE;
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&values[1]));
    if (!widget || !event || event->type != GDK_KEY_RELEASE) return TRUE;
    if (!GTK_IS_WINDOW(widget) || !gtk_widget_is_toplevel(widget)) return TRUE;
    const double now =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The hook holds a plain pointer to the panel, so it has to be removed before the panel is
    // destroyed; removeFromSuperview and the destructor see to that.
    static_cast<PanelView*>(data)->handleKeyUp(event->key.keyval == GDK_KEY_Escape, now);
    return TRUE;
}

guint keyReleaseSignal() {
    static const guint id = g_signal_lookup("key-release-event", GTK_TYPE_WIDGET);
    return id;
}

}  // namespace

bool PanelView::Background::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
    const double w = get_allocated_width();
    const double h = get_allocated_height();
    cr->set_source_rgba(0, 0, 0, 1);
    roundedRect(cr, 0, 0, w, h, mRadius);
    cr->fill();
    return true;
}

std::shared_ptr<PanelView> PanelView::create(const NvRect& frame) {
    auto view = std::make_shared<PanelView>(Key{}, frame);
    // Kept out of the constructor because setup calls weak_from_this, which yields a usable
    // pointer only once a shared_ptr owns the object.
    view->setup();
    return view;
}

PanelView::PanelView(Key, const NvRect& frame)
    : FramedFixed(frame),
      mBackgroundView(PrefHelper::isFullScreenOn() ? 0 : CORNER_RADIUS),
      mNoToolBarBackgroundView(CORNER_RADIUS) {}

std::string PanelView::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<PanelView: %p; frame = (%g %g; %g %g)>", static_cast<const void*>(this), mFrame.x,
                  mFrame.y, mFrame.width, mFrame.height);
    return buf;
}

void PanelView::setup() {
    NVLOG_LI("init %s", description().c_str());
    // Its own window, for the pointer's coming and going and for dragging the panel.
    set_has_window(true);
    add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_PRESS_MASK);
    mMonitorEvent = g_signal_add_emission_hook(keyReleaseSignal(), 0, keyUpHook, this, nullptr);
    setupContentParam(mFrame);
    mBackgroundView.set_no_show_all(true);
    mNoToolBarBackgroundView.set_no_show_all(true);
    placeInFixed(*this, mBackgroundView, mFrame, mFrame.height);
    placeInFixed(*this, mNoToolBarBackgroundView, mRoleFrame, mFrame.height);
    mSingleRoleView = std::make_unique<SingleRoleView>(mRoleFrame);
    placeInFixed(*this, *mSingleRoleView, mRoleFrame, mFrame.height);
    mSingleRoleView->show_all();
    mBarToolView = std::make_unique<BarToolView>(mToolFrame);
    placeInFixed(*this, *mBarToolView, mToolFrame, mFrame.height);
    mBarToolView->show_all();
    // Set only after show_all, which would otherwise skip the toolbar and leave its contents
    // hidden. From here on, a show_all on a parent cannot reveal a toolbar that hiddenBar has
    // hidden.
    mBarToolView->set_no_show_all(true);
    mBarToolView->setDelegate(weak_from_this());
    // Needs mBarToolView, as does updateFrame below, so both come after its creation.
    hiddenBar(!PrefHelper::isFullScreenOn());
    updateFrame(mFrame);
}

PanelView::~PanelView() {
    NVLOG_LI("dealloc %s", description().c_str());
    // The id is zero if removeFromSuperview has already removed the hook, which avoids removing it
    // twice.
    if (mMonitorEvent) g_signal_remove_emission_hook(keyReleaseSignal(), mMonitorEvent);
}

void PanelView::removeFromSuperview() {
    if (auto* parent = get_parent()) parent->remove(*this);
    NVLOG_LI("removeFromSuperview %s", description().c_str());
    if (mMonitorEvent) {
        g_signal_remove_emission_hook(keyReleaseSignal(), mMonitorEvent);
        mMonitorEvent = 0;
    }
}

// ---- layout ----

std::int32_t PanelView::getBarHeight(const NvRect& rect) const {
    if (PrefHelper::isFullScreenOn()) return static_cast<std::int32_t>(rect.height);
    const bool twoRoles = mRolesArray.size() > 1;
    const bool transOn = PrefHelper::isTransOn();
    const std::int32_t content = twoRoles ? (transOn ? 131 : 100) : (transOn ? 90 : 60);
    return mToolHeight + content;
}

// Frames count from the bottom edge: the lines start at 0 and the toolbar sits on top of them.
// With a content height of 100, the toolbar starts at y = 100.
void PanelView::setupContentParam(const NvRect& rect) {
    mContentHeight = getBarHeight(rect) - mToolHeight;
    mRoleFrame = NvRect{0, 0, rect.width, static_cast<double>(mContentHeight)};
    mToolFrame = NvRect{0, mRoleFrame.y + mRoleFrame.height, rect.width, static_cast<double>(mToolHeight)};
}

void PanelView::updateFrame(const NvRect& rect) {
    setupContentParam(rect);
    // At most one of the two line views exists, and the two-speaker view takes precedence.
    if (mMultiRoleView) {
        mMultiRoleView->setFrame(mRoleFrame);
        placeInFixed(*this, *mMultiRoleView, mRoleFrame, mFrame.height);
    } else if (mSingleRoleView) {
        mSingleRoleView->setFrame(mRoleFrame);
        placeInFixed(*this, *mSingleRoleView, mRoleFrame, mFrame.height);
    }
    placeInFixed(*this, *mBarToolView, mToolFrame, mFrame.height);
    const NvRect background{mRoleFrame.x, 0, mRoleFrame.width, mRoleFrame.height + mToolFrame.height};
    placeInFixed(*this, mBackgroundView, background, mFrame.height);
    placeInFixed(*this, mNoToolBarBackgroundView, mRoleFrame, mFrame.height);
    // Window mode: the pointer over the background shows the toolbar.
    mTrackingRect = PrefHelper::isFullScreenOn() ? NvRect{} : background;
    shapeChanged();
}

void PanelView::setFrame(const NvRect& frame) {
    setFrameBase(frame);
    updateFrame(frame);
}

// Matches whichever background hiddenBar has made visible: the full one with the toolbar, or the
// one behind the lines alone.
NvRect PanelView::shownBackgroundFrame() const {
    if (!mBarHidden) return NvRect{mRoleFrame.x, 0, mRoleFrame.width, mRoleFrame.height + mToolFrame.height};
    return mRoleFrame;
}

void PanelView::hiddenBar(bool hidden) {
    // Stored before shapeChanged runs, so a callback that asks for shownBackgroundFrame gets the
    // new shape.
    mBarHidden = hidden;
    mBarToolView->set_visible(!hidden);
    mNoToolBarBackgroundView.set_visible(hidden);
    mBackgroundView.set_visible(!hidden);
    shapeChanged();
}

void PanelView::shapeChanged() {
    if (mShapeChanged) mShapeChanged();
}

// ---- pointer ----

void PanelView::mouseEntered() {
    NVLOG_LI("mouseEntered %s", description().c_str());
    mIsMouseEntered = true;
    hiddenBar(false);
}

void PanelView::mouseExited() {
    NVLOG_LI("mouseExited %s", description().c_str());
    mIsMouseEntered = false;
    hiddenBar(true);
}

void PanelView::trackPointer(double x, double y) {
    if (mTrackingRect.width <= 0 || mTrackingRect.height <= 0) return;
    // Event coordinates run from the top; the tracking rectangle's from the bottom.
    const NvRect top = SubtitleLayout::flipped(mTrackingRect, mFrame.height);
    // The right and bottom edges are outside: for a rectangle from 0 with width 300, x = 299.5 is
    // inside and 300 is not.
    const bool inside = x >= top.x && x < top.x + top.width && y >= top.y && y < top.y + top.height;
    // Acts on changes only, so a stream of motion events does not toggle the toolbar or log again
    // and again.
    if (inside && !mIsMouseEntered) mouseEntered();
    if (!inside && mIsMouseEntered) mouseExited();
}

bool PanelView::on_enter_notify_event(GdkEventCrossing* event) {
    trackPointer(event->x, event->y);
    return false;
}

bool PanelView::on_leave_notify_event(GdkEventCrossing* event) {
    // Into one of its own children is not away.
    if (event->detail != GDK_NOTIFY_INFERIOR && mIsMouseEntered && mTrackingRect.width > 0) mouseExited();
    return false;
}

bool PanelView::on_motion_notify_event(GdkEventMotion* event) {
    trackPointer(event->x, event->y);
    return false;
}

bool PanelView::on_button_press_event(GdkEventButton* event) {
    // Only a press on the background itself drags; the toolbar's buttons keep theirs.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1 || event->window != get_window()->gobj()) return false;
    auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
    if (!toplevel) return false;
    // The window manager takes over the move from here and needs root coordinates, not positions
    // within the panel.
    toplevel->begin_move_drag(static_cast<int>(event->button), static_cast<int>(event->x_root),
                              static_cast<int>(event->y_root), event->time);
    return true;
}

// ---- keys ----

void PanelView::handleKeyUp(bool escape, double nowMs) {
    // A release inside the dead time is ignored and leaves the timestamp alone, so a run of quick
    // releases cannot prolong it. Any accepted key restarts the dead time, not only Escape.
    if (nowMs - mMonitorEventTimestamp < ESC_DEAD_TIME_MS) return;
    const double elapsed = nowMs - mMonitorEventTimestamp;
    mMonitorEventTimestamp = nowMs;
    if (escape && mBarToolView) {
        NVLOG_LI("keyEsc after %lld ms %s", static_cast<long long>(elapsed), description().c_str());
        mBarToolView->keyEsc();
    }
}

// ---- lines ----

void PanelView::noteRole(std::uint8_t role, bool eof) {
    const std::int64_t r = role;
    if (std::find(mRolesArray.begin(), mRolesArray.end(), r) == mRolesArray.end()) mRolesArray.push_back(r);
    if (mRolesArray.size() > 1 && !mMultiRoleView) {
        // Runs after the role was added, so the content height already allows for two speakers: in
        // window mode without translation it grows from 60 to 100. The new view is then created at
        // that height.
        updateFrame(mFrame);
        const NvRect frame{0, 0, mFrame.width, static_cast<double>(mContentHeight)};
        mMultiRoleView = std::make_unique<MultiRoleView>(frame);
        placeInFixed(*this, *mMultiRoleView, frame, mFrame.height);
        mMultiRoleView->show_all();
        if (mSingleRoleView) {
            const std::string textA = mSingleRoleView->getTextA();
            const std::uint8_t roleA = mSingleRoleView->getRoleA();
            const std::string transA = mSingleRoleView->getTextATrans();
            // Earlier text is carried over as a finished line, so the speaker's next update starts
            // from it. With nothing said yet, the welcome text goes in as unfinished.
            if (textA.empty()) {
                mMultiRoleView->updateText(roleA, std::string(WELCOME_TEXT), false, mIsMouseEntered);
            } else {
                mMultiRoleView->updateText(roleA, textA, true, mIsMouseEntered);
            }
            mMultiRoleView->updateTransText(roleA, transA, mIsMouseEntered, eof);
            // Detached only after its texts and role were copied out above; from here on the
            // two-speaker view alone receives updates.
            mSingleRoleView->removeFromSuperview();
            mSingleRoleView.reset();
        }
        shapeChanged();
    }
}

void PanelView::updateText(std::uint8_t role, const std::string& text, bool eof) {
    noteRole(role, eof);
    if (mMultiRoleView) {
        mMultiRoleView->updateText(role, text, eof, mIsMouseEntered);
    } else if (mSingleRoleView) {
        mSingleRoleView->updateText(role, text, eof, mIsMouseEntered);
    }
}

void PanelView::updateTransText(std::uint8_t role, const std::string& text, bool isEof) {
    // A translation can come before its speaker's first transcript line reaches the panel (those
    // are posted, translations shown at once): a new speaker gets its own block here too, so its
    // translation never lands on the other speaker's line.
    noteRole(role, isEof);
    if (mMultiRoleView) {
        mMultiRoleView->updateTransText(role, text, mIsMouseEntered, isEof);
    } else if (mSingleRoleView) {
        mSingleRoleView->updateTransText(role, text, mIsMouseEntered, isEof);
    }
}

void PanelView::updateDuration(double seconds) { mBarToolView->updateDuration(seconds); }

// The first speaker's text comes from whichever view is active. The second speaker's getters below
// return an empty string until the two-speaker view exists.
std::string PanelView::getTextA() const {
    if (mMultiRoleView) return mMultiRoleView->getTextA();
    return mSingleRoleView ? mSingleRoleView->getTextA() : std::string();
}

std::string PanelView::getTextATrans() const {
    if (mMultiRoleView) return mMultiRoleView->getTextATrans();
    return mSingleRoleView ? mSingleRoleView->getTextATrans() : std::string();
}

std::string PanelView::getTextB() const { return mMultiRoleView ? mMultiRoleView->getTextB() : std::string(); }

std::string PanelView::getTextBTrans() const {
    return mMultiRoleView ? mMultiRoleView->getTextBTrans() : std::string();
}

// ---- toolbar actions ----

void PanelView::actionChangeFont(const SubtitleFont& font) {
    if (mMultiRoleView) {
        mMultiRoleView->actionChangeFont(font);
    } else if (mSingleRoleView) {
        mSingleRoleView->actionChangeFont(font);
    }
    // The delegate is held weakly: if it is gone, the lines still change and the notification is
    // skipped.
    if (auto d = mDelegate.lock()) d->actionChangeFont(font);
}

void PanelView::actionChangeColor(const NvColor& color) {
    // Alpha is forced to 1, so a translucent pick still gives the lines a solid background. Unlike
    // a font change, this is not passed on to the delegate.
    const NvColor opaque{color.red, color.green, color.blue, 1.0};
    if (mMultiRoleView) {
        mMultiRoleView->actionChangeColor(opaque);
    } else if (mSingleRoleView) {
        mSingleRoleView->actionChangeColor(opaque);
    }
}

void PanelView::actionUiClose() {
    if (auto d = mDelegate.lock()) d->actionUiClose();
}

// Switches the lines and tells the delegate, without computing frames again. getBarHeight picks up
// the translation preference at the next layout.
void PanelView::actionTransOn(bool on) {
    if (mMultiRoleView) {
        mMultiRoleView->actionTransOn(on);
    } else if (mSingleRoleView) {
        mSingleRoleView->actionTransOn(on);
    }
    if (auto d = mDelegate.lock()) d->actionTransOn(on);
}

void PanelView::actionFullScreenOn(bool on) {
    if (auto d = mDelegate.lock()) d->actionFullScreenOn(on);
}
