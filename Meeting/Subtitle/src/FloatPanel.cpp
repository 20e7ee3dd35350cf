/*
 * Wraps the undecorated, always-on-top GTK window that carries the subtitles. The window starts
 * empty; the first recognised text creates the content view, and translations and durations that
 * come before it are dropped. The window's shape follows the background the content view reports,
 * so the rest of the frame neither shows nor takes clicks. Toolbar events come back through the
 * delegate methods and are queued for the main loop. After removeAllViews the window can't be
 * shown again.
 */
#include "Subtitle/FloatPanel.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>

#include "Model/store/PrefHelper.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "Subtitle/PanelView.h"
#include "Subtitle/SubtitleLayout.h"
#include "SubtitleInternal.h"

// The panel must live in a shared pointer, because updateText hands out weak_from_this as the
// content view's delegate.
std::shared_ptr<FloatPanel> FloatPanel::create(const NvRect& frame, FloatPanelActions actions) {
    return std::make_shared<FloatPanel>(Key{}, frame, std::move(actions));
}

FloatPanel::FloatPanel(Key, const NvRect& frame, FloatPanelActions actions)
    : mFrame(frame), mWindow(Gtk::WINDOW_TOPLEVEL), mRootView(NvRect{0, 0, frame.width, frame.height}),
      mActions(std::move(actions)) {
    mWindow.set_title("CantoraDesk subtitles");
    mWindow.set_decorated(false);
    mWindow.set_resizable(false);
    mWindow.set_keep_above(true);
    mWindow.stick();
    mWindow.set_skip_taskbar_hint(true);
    mWindow.set_skip_pager_hint(true);
    mWindow.set_type_hint(Gdk::WINDOW_TYPE_HINT_UTILITY);
    // Not focused when it appears; a click gives it the focus.
    mWindow.set_focus_on_map(false);
    mWindow.set_accept_focus(true);
    // Transparent where nothing is drawn: an RGBA visual where the screen has one, and the window
    // paints its own (clear) background.
    if (auto visual = mWindow.get_screen()->get_rgba_visual()) {
        // GTK takes the visual into account when the window is realised, so it is set before
        // anything is shown.
        gtk_widget_set_visual(GTK_WIDGET(mWindow.gobj()), visual->gobj());
    }
    mWindow.set_app_paintable(true);
    mWindow.signal_draw().connect(
        [](const Cairo::RefPtr<Cairo::Context>& cr) {
            cr->save();
            // The source operator replaces the pixels. With the default operator a fully
            // transparent colour would leave the old contents in place.
            cr->set_operator(Cairo::OPERATOR_SOURCE);
            cr->set_source_rgba(0, 0, 0, 0);
            cr->paint();
            cr->restore();
            // False lets the normal drawing go on, so the children are painted over the cleared
            // background.
            return false;
        },
        false);
    mWindow.add(mRootView);
    mRootView.show();
    const auto px = [](double v) { return static_cast<int>(std::lround(v)); };
    mWindow.set_default_size(std::max(1, px(frame.width)), std::max(1, px(frame.height)));
    mWindow.move(px(frame.x), px(frame.y));
    // Without a content view the mask is empty, so the new window covers nothing and catches no
    // clicks.
    applyShape();
}

FloatPanel::~FloatPanel() {
    // The content view is taken out of the root view before the members are destroyed.
    if (mBarPanelView) mBarPanelView->removeFromSuperview();
    mWindow.hide();
}

void FloatPanel::updateText(std::uint8_t role, const std::string& text, bool eof) {
    // Built on the first text and kept for later ones. The shape is applied again once the view
    // exists, since the constructor's shape was empty.
    if (!mBarPanelView) {
        mBarPanelView = PanelView::create(NvRect{0, 0, mFrame.width, mFrame.height});
        mBarPanelView->setDelegate(weak_from_this());
        mRootView.put(*mBarPanelView, 0, 0);
        mBarPanelView->show();
        // The callback holds a plain this, so removeAllViews clears it before letting the view go.
        mBarPanelView->setShapeChanged([this] { applyShape(); });
        applyShape();
    }
    mBarPanelView->updateText(role, text, eof);
}

// Doesn't create the content view, so a translation has to follow at least one updateText to
// appear.
void FloatPanel::updateTransText(std::uint8_t role, const std::string& text, bool isEof) {
    if (mBarPanelView) mBarPanelView->updateTransText(role, text, isEof);
}

void FloatPanel::updateMeetingDuration(double seconds) {
    if (mBarPanelView) mBarPanelView->updateDuration(seconds);
}

void FloatPanel::removeAllViews() {
    // Hidden and closed also without a content view: a panel is never left on screen.
    mWindow.hide();
    mClosed = true;
    if (mBarPanelView) {
        // Cleared first, so that taking the view out can't trigger another reshaping.
        mBarPanelView->setShapeChanged({});
        mBarPanelView->removeFromSuperview();
        mBarPanelView.reset();
    }
}

void FloatPanel::setIsVisible(bool visible) {
    // The closed flag is never reset here, so a late request to show a removed panel hides it
    // instead.
    if (visible && !mClosed) {
        mWindow.show();
    } else {
        mWindow.hide();
    }
}

// Gives the geometry of the monitor the window is on, for comparison with the desktop's screen
// list. Empty when the window isn't realised or visible, or when GDK knows no monitor for it.
std::optional<NvRect> FloatPanel::screenFrame() const {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(const_cast<GtkWindow*>(mWindow.gobj())));
    if (!window || !gtk_widget_get_visible(GTK_WIDGET(const_cast<GtkWindow*>(mWindow.gobj())))) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(window), window);
    if (!monitor) return std::nullopt;
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    return NvRect{static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.width),
                  static_cast<double>(g.height)};
}

// Draws the visible background into an alpha mask and turns its opaque pixels into a region. A new
// image surface starts fully transparent, so without a content view the region is empty.
void FloatPanel::applyShape() {
    const int w = std::max(1, static_cast<int>(std::lround(mFrame.width)));
    const int h = std::max(1, static_cast<int>(std::lround(mFrame.height)));
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_A8, w, h);
    if (mBarPanelView) {
        const NvRect shown = SubtitleLayout::flipped(mBarPanelView->shownBackgroundFrame(), mFrame.height);
        auto cr = Cairo::Context::create(surface);
        // Corners are square just when the bar shows in full-screen mode; a hidden bar or window
        // mode gives rounded ones.
        const bool rounded = mBarPanelView->isBarHidden() || !PrefHelper::isFullScreenOn();
        roundedRect(cr, shown.x, shown.y, shown.width, shown.height, rounded ? PanelView::CORNER_RADIUS : 0);
        cr->set_source_rgba(0, 0, 0, 1);
        cr->fill();
    }
    // Pending drawing has to reach the pixels before GDK reads them.
    surface->flush();
    cairo_region_t* region = gdk_cairo_region_create_from_surface(surface->cobj());
    // The first region limits what is visible, the second what receives the pointer; clicks
    // outside go to the window below.
    gtk_widget_shape_combine_region(GTK_WIDGET(mWindow.gobj()), region);
    gtk_widget_input_shape_combine_region(GTK_WIDGET(mWindow.gobj()), region);
    // GTK keeps its own copy of the region, so this one is released here.
    cairo_region_destroy(region);
}

std::string FloatPanel::getTextA() const { return mBarPanelView ? mBarPanelView->getTextA() : std::string(); }
std::string FloatPanel::getTextB() const { return mBarPanelView ? mBarPanelView->getTextB() : std::string(); }
std::string FloatPanel::getTextATrans() const {
    return mBarPanelView ? mBarPanelView->getTextATrans() : std::string();
}
std::string FloatPanel::getTextBTrans() const {
    return mBarPanelView ? mBarPanelView->getTextBTrans() : std::string();
}

// Runs the action after the current click handler has returned. The actions may close or rebuild
// the panel, which would otherwise destroy the button while it is still emitting its signal.
void FloatPanel::runLater(std::function<void()> action) {
    if (action) MainQueue::post(std::move(action));
}

void FloatPanel::actionUiClose() {
    // The action is copied into the task, so it can still run after this panel is gone.
    if (auto a = mActions.exitAction) runLater([a] { a(true); });
}

void FloatPanel::actionTransOn(bool on) {
    if (auto a = mActions.transSwitchAction) runLater([a, on] { a(on); });
}

void FloatPanel::actionFullScreenOn(bool on) {
    if (auto a = mActions.fullScreenSwitchAction) runLater([a, on] { a(on); });
}

void FloatPanel::actionRowChange(std::int64_t rows) {
    if (auto a = mActions.rowChangeAction) runLater([a, rows] { a(rows); });
}
