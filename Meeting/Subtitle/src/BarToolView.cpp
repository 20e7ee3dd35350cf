/*
 * Builds the subtitle panel's toolbar: a duration label on the left, a centred group of three
 * switches and an exit button on the right. A click updates the local flag and the switch colours,
 * stores the preference and then informs the delegate, which is held weakly and may be gone. The
 * centre group has its own life: showTools shows or hides it at once, while animHiddenCenterTool
 * fades and shrinks it from a timer and finally restores its size and opacity for the next
 * showing.
 */
#include "Subtitle/BarToolView.h"

#include <glibmm/main.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Model/store/PrefHelper.h"
#include "NvCommonLib/NvLog.h"
#include "Subtitle/SubtitleLayout.h"
#include "SubtitleInternal.h"

namespace {
constexpr double ITEM_HEIGHT = 20;
constexpr double EDGE_MARGIN = 15;
constexpr double FONT_SIZE = 12;
constexpr unsigned ANIMATION_STEP_MS = 16;

// Width a widget asks for from its content.
int contentWidth(Gtk::Widget& w) {
    // The larger of the two is taken, so the result is never below the minimum GTK reports.
    int minimum = 0, natural = 0;
    w.get_preferred_width(minimum, natural);
    return std::max(minimum, natural);
}
}  // namespace

BarToolView::BarToolView(const NvRect& frame) : FramedFixed(frame) {
    setupUi();
}

// Ends a running fade, so no timer step is left to touch the centre view during teardown.
BarToolView::~BarToolView() { mAnimation.disconnect(); }

void BarToolView::setupUi() {
    const double w = mFrame.width;
    const double h = mFrame.height;
    const SubtitleFont font = SubtitleFont::userFontOfSize(FONT_SIZE);
    // The margin above equals the margin below, so this offset needs no conversion between
    // bottom-left and top-left origins: a bar 40 high gives 10 either way.
    const double itemTop = (h - ITEM_HEIGHT) / 2;  // vertically centred items

    // Kept as the resting frame of the group: the fade computes its shrinking size from it and
    // animationDidEnd puts the group back there.
    mCenterRect = NvRect{(w - CENTER_WIDTH) / 2, 0, CENTER_WIDTH, h};
    placeInFixed(*this, mCenterView, mCenterRect, h);

    mDurationIconTextView.setIcon("icon_time");
    mDurationIconTextView.setTextFont(font);
    mDurationIconTextView.setText("", whiteColor(), TextAlignment::LEFT);
    mDurationIconTextView.set_size_request(-1, static_cast<int>(ITEM_HEIGHT));
    put(mDurationIconTextView, static_cast<int>(EDGE_MARGIN), static_cast<int>(std::floor(itemTop)));

    mExitIconTextView.setIcon("icon_hide");
    mExitIconTextView.setTextFont(font);
    mExitIconTextView.setText("隐藏字幕", whiteColor(), TextAlignment::RIGHT);
    mExitIconTextView.set_size_request(-1, static_cast<int>(ITEM_HEIGHT));
    // The x of 0 is provisional. The right-aligned position depends on the text width and is set
    // in on_size_allocate.
    put(mExitIconTextView, 0, static_cast<int>(std::floor(itemTop)));
    mExitIconTextView.signal_clicked().connect(sigc::mem_fun(*this, &BarToolView::actionExit));

    mIsTransOn = PrefHelper::isTransOn();
    setupSwitch(mTransTextView, "翻译", mIsTransOn, 55, 65, &BarToolView::actionTrans);
    mIsFullScreenOn = PrefHelper::isFullScreenOn();
    // The window and full-screen switches show one flag and its opposite, so exactly one of them
    // starts highlighted.
    setupSwitch(mBarStyleTextView, "窗口", !mIsFullScreenOn, -35, 35, &BarToolView::actionBarStyle);
    setupSwitch(mFullScreenStyleTextView, "全屏", mIsFullScreenOn, 0, 35, &BarToolView::actionFullScreenStyle);

    // A one-point line along the bottom edge, between the toolbar and the transcript.
    mSeparator.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
        cr->set_source_rgba(SEPARATOR_COLOR.red, SEPARATOR_COLOR.green, SEPARATOR_COLOR.blue, SEPARATOR_COLOR.alpha);
        cr->paint();
        return true;
    });
    placeInFixed(*this, mSeparator, NvRect{0, 0, w, 1}, h);
}

void BarToolView::on_size_allocate(Gtk::Allocation& allocation) {
    FramedFixed::on_size_allocate(allocation);
    // A hidden button needs no place.
    if (!mExitIconTextView.get_visible()) return;
    // Measured anew at each allocation, so the right margin holds whatever the text's width. In a
    // bar 800 wide at x 0, a button 70 wide starts at 800 - 15 - 70 = 715.
    const int width = contentWidth(mExitIconTextView);
    Gtk::Allocation exit(allocation.get_x() + allocation.get_width() - static_cast<int>(EDGE_MARGIN) - width,
                         allocation.get_y() + static_cast<int>(std::floor((allocation.get_height() - ITEM_HEIGHT) / 2)),
                         width, static_cast<int>(ITEM_HEIGHT));
    mExitIconTextView.size_allocate(exit);
}

// Offsets are measured from the middle of the centre group to the middle of the switch. The window
// switch (-35, 35 wide) spans -52.5 to -17.5 and the full-screen switch (0, 35 wide) -17.5 to
// 17.5, so the two touch; the translation switch (55, 65 wide) begins at 22.5. Call it once per
// switch, since each call adds another click handler.
void BarToolView::setupSwitch(IconTextView& view, const char* title, bool selected, double centerOffset,
                              double width, void (BarToolView::*action)()) {
    view.setIsDrawBorder(true);
    setSelectedLook(view, selected);
    view.setTextFont(SubtitleFont::userFontOfSize(FONT_SIZE));
    view.setText(title, whiteColor(), TextAlignment::CENTER);
    const double centerX = mCenterRect.width / 2 + centerOffset;
    const double centerY = mCenterRect.height / 2;
    const NvRect frame{centerX - width / 2, centerY - ITEM_HEIGHT / 2, width, ITEM_HEIGHT};
    const NvRect top = SubtitleLayout::flipped(frame, mCenterRect.height);
    view.set_size_request(static_cast<int>(width), static_cast<int>(ITEM_HEIGHT));
    mCenterView.put(view, static_cast<int>(std::floor(top.x)), static_cast<int>(std::floor(top.y)));
    view.signal_clicked().connect(sigc::mem_fun(*this, action));
}

void BarToolView::setSelectedLook(IconTextView& view, bool selected) {
    view.setBackgroundColor(selected ? HIGHLIGHT_COLOR : CLEAR_COLOR);
    view.setBorderColor(selected ? HIGHLIGHT_COLOR : whiteColor());
}

// NaN, infinite, zero and negative values show as 00:00:00. Fractions are dropped: 3725.9 becomes
// 3725 and shows as 01:02:05.
void BarToolView::updateDuration(double seconds) {
    std::uint32_t total = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Converting a double beyond the integer's range is undefined in C++, hence the cap before
        // the cast.
        total = seconds >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                    ? std::numeric_limits<std::uint32_t>::max()
                    : static_cast<std::uint32_t>(seconds);
    }
    char text[32];
    // Hours are not wrapped at 24 or 100. The largest value gives 1193046:28:15, which still fits
    // the buffer.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", total / 3600, (total / 60) % 60, total % 60);
    mDurationIconTextView.setText(text, whiteColor());
}

// Leaves full screen the same way as a click on the window switch; in window mode the key does
// nothing.
void BarToolView::keyEsc() {
    if (mIsFullScreenOn) actionBarStyle();
}

void BarToolView::actionTrans() {
    mIsTransOn = !mIsTransOn;
    setSelectedLook(mTransTextView, mIsTransOn);
    // Stored before the delegate hears of it, because the panel is rebuilt in response and reads
    // this preference again.
    PrefHelper::setTransOn(mIsTransOn);
    if (auto delegate = mDelegate.lock()) delegate->actionTransOn(mIsTransOn);
}

void BarToolView::actionBarStyle() { selectMode(false); }

void BarToolView::actionFullScreenStyle() { selectMode(true); }

// Chosen again or not, the choice is stored and reported.
void BarToolView::selectMode(bool fullScreen) {
    mIsFullScreenOn = fullScreen;
    PrefHelper::setFullScreenOn(fullScreen);
    setSelectedLook(mBarStyleTextView, !fullScreen);
    setSelectedLook(mFullScreenStyleTextView, fullScreen);
    if (auto delegate = mDelegate.lock()) delegate->actionFullScreenOn(fullScreen);
}

void BarToolView::actionExit() {
    if (auto delegate = mDelegate.lock()) delegate->actionUiClose();
}

void BarToolView::showTools(bool show) { mCenterView.set_visible(show); }

void BarToolView::animHiddenCenterTool(double seconds) {
    // A fade still running is stopped first, otherwise two timers would drive the same view.
    mAnimation.disconnect();
    // An unusable duration becomes zero, which makes the first timer step the last one.
    mAnimationSeconds = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    mAnimationStart = std::chrono::steady_clock::now();
    mAnimation = Glib::signal_timeout().connect(sigc::mem_fun(*this, &BarToolView::animationStep), ANIMATION_STEP_MS);
}

bool BarToolView::animationStep() {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - mAnimationStart).count();
    // Progress comes from elapsed time, not from a count of steps, so late timer calls don't
    // lengthen the fade. Halfway through, t is 0.5 and eased 0.75, leaving a quarter of the
    // opacity and size.
    const double t = mAnimationSeconds > 0 ? std::min(1.0, elapsed / mAnimationSeconds) : 1.0;
    const double eased = 1.0 - (1.0 - t) * (1.0 - t);  // ease-out
    mCenterView.set_opacity(1.0 - eased);
    // The frame shrinks toward zero size with its origin kept.
    const int width = static_cast<int>(mCenterRect.width * (1.0 - eased));
    const int height = static_cast<int>(mCenterRect.height * (1.0 - eased));
    mCenterView.set_size_request(width, height);
    // True keeps the timer running; false removes it after the end state is set.
    if (t < 1.0) return true;
    animationDidEnd();
    return false;
}

void BarToolView::animationDidEnd() {
    // Hidden before opacity and size are restored, so the full-size group doesn't flash up at the
    // end.
    mCenterView.hide();
    mCenterView.set_opacity(1.0);
    placeInFixed(*this, mCenterView, mCenterRect, mFrame.height);
}
