#pragma once
// The 35-point strip along the top of the subtitle panel: the elapsed meeting time at the left, the
// hide-subtitles button at the right and, in the middle, the window / full-screen switch and the
// translation switch. The switches store the user's choice in the preferences and every button
// reports to the delegate. Main thread only.
#include <gtkmm/drawingarea.h>
#include <sigc++/connection.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "Subtitle/FramedFixed.h"
#include "Subtitle/IconTextView.h"
#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

// What the toolbar reports; every operation is optional (the defaults do nothing).
class MEETINGSUBTITLE_EXPORT BarActionDelegate {
public:
    virtual ~BarActionDelegate() = default;
    virtual void actionChangeFont(const SubtitleFont& /*font*/) {}
    virtual void actionChangeColor(const NvColor& /*color*/) {}
    virtual void actionUiClose() {}
    virtual void actionTransOn(bool /*on*/) {}
    virtual void actionRowChange(std::int64_t /*rows*/) {}
    virtual void actionFullScreenOn(bool /*on*/) {}
};

class MEETINGSUBTITLE_EXPORT BarToolView : public FramedFixed {
public:
    static constexpr NvColor HIGHLIGHT_COLOR{35.0 / 255, 128.0 / 255, 245.0 / 255, 1.0};  // 2380F5
    static constexpr NvColor CLEAR_COLOR{0, 0, 0, 0};
    static constexpr NvColor SEPARATOR_COLOR{1, 1, 1, 0.2};
    static constexpr double CENTER_WIDTH = 250;

    explicit BarToolView(const NvRect& frame);
    ~BarToolView() override;

    // Shows the elapsed time as hours:minutes:seconds; negative or not-a-number values show 00:00:00.
    void updateDuration(double seconds);
    // Leaves full-screen mode if it is on.
    void keyEsc();
    void actionTrans();
    void actionBarStyle();
    void actionFullScreenStyle();
    void actionExit();
    void showTools(bool show);
    // Fades the middle buttons out over the given time; afterwards they keep their frame, hidden.
    void animHiddenCenterTool(double seconds);

    void setDelegate(const std::weak_ptr<BarActionDelegate>& delegate) { mDelegate = delegate; }

    bool isTransOn() const { return mIsTransOn; }
    bool isFullScreenOn() const { return mIsFullScreenOn; }
    const NvRect& centerRect() const { return mCenterRect; }
    Gtk::Fixed& centerView() { return mCenterView; }
    IconTextView& durationIconTextView() { return mDurationIconTextView; }
    IconTextView& exitIconTextView() { return mExitIconTextView; }
    IconTextView& transTextView() { return mTransTextView; }
    IconTextView& barStyleTextView() { return mBarStyleTextView; }
    IconTextView& fullScreenStyleTextView() { return mFullScreenStyleTextView; }

protected:
    // The hide item keeps its right edge 15 points inside the toolbar's right edge.
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    void setupUi();
    void selectMode(bool fullScreen);
    static void setSelectedLook(IconTextView& view, bool selected);
    void setupSwitch(IconTextView& view, const char* title, bool selected, double centerOffset, double width,
                     void (BarToolView::*action)());
    void animationDidEnd();
    bool animationStep();

    Gtk::Fixed mCenterView;
    IconTextView mDurationIconTextView;
    IconTextView mExitIconTextView;
    IconTextView mTransTextView;
    IconTextView mBarStyleTextView;
    IconTextView mFullScreenStyleTextView;
    Gtk::DrawingArea mSeparator;
    bool mIsTransOn = false;
    bool mIsFullScreenOn = false;
    NvRect mCenterRect;
    std::weak_ptr<BarActionDelegate> mDelegate;
    sigc::connection mAnimation;
    std::chrono::steady_clock::time_point mAnimationStart;
    double mAnimationSeconds = 0;
};
