#pragma once
// The content of the floating subtitle panel: the black background with 7-point corners, the
// transcript view for one speaker or, from the second distinct speaker on, for two, and the toolbar.
// In window mode the toolbar shows while the pointer is over the background; in full-screen mode it
// always shows. ESC released in any of the application's windows leaves full-screen mode. Frames
// have their origin at the bottom left. Main thread only.
#include <gtkmm/drawingarea.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Subtitle/BarToolView.h"
#include "Subtitle/FramedFixed.h"
#include "Subtitle/MultiRoleView.h"
#include "Subtitle/SingleRoleView.h"
#include "Subtitle/SubtitleExport.h"

class MEETINGSUBTITLE_EXPORT PanelView : public FramedFixed,
                                         public BarActionDelegate,
                                         public std::enable_shared_from_this<PanelView> {
public:
    static constexpr std::int32_t TOOL_HEIGHT = 35;
    static constexpr double CORNER_RADIUS = 7;
    static constexpr double ESC_DEAD_TIME_MS = 500;
    static constexpr const char* WELCOME_TEXT = "我在听...";

    // Built with shared ownership (the toolbar holds its delegate weakly).
    static std::shared_ptr<PanelView> create(const NvRect& frame);
    ~PanelView() override;

    void updateText(std::uint8_t role, const std::string& text, bool eof);
    void updateTransText(std::uint8_t role, const std::string& text, bool isEof);
    void updateDuration(double seconds);
    std::string getTextA() const;
    std::string getTextATrans() const;
    std::string getTextB() const;
    std::string getTextBTrans() const;

    // Height of transcript area plus toolbar for a view of that frame.
    std::int32_t getBarHeight(const NvRect& rect) const;
    void setupContentParam(const NvRect& rect);
    void updateFrame(const NvRect& rect);
    void setFrame(const NvRect& frame);
    void hiddenBar(bool hidden);
    void mouseEntered();
    void mouseExited();
    // Leaves the application's key-up watch; the view stays in its container's hands otherwise.
    void removeFromSuperview();
    // A key released in one of the application's windows, at that time in milliseconds since 1970.
    // Any key opens a dead time of 500 ms in which key releases are ignored; ESC outside it leaves
    // full-screen mode.
    void handleKeyUp(bool escape, double nowMs);

    void setDelegate(const std::weak_ptr<BarActionDelegate>& delegate) { mDelegate = delegate; }
    // Told whenever the drawn area changes (toolbar shown or hidden, new frame).
    void setShapeChanged(std::function<void()> changed) { mShapeChanged = std::move(changed); }

    void actionChangeFont(const SubtitleFont& font) override;
    void actionChangeColor(const NvColor& color) override;
    void actionUiClose() override;
    void actionTransOn(bool on) override;
    void actionFullScreenOn(bool on) override;

    // The background shown now (bottom-left origin in this view).
    NvRect shownBackgroundFrame() const;
    // The pointer's tracking area in window mode; empty in full-screen mode.
    const NvRect& trackingRect() const { return mTrackingRect; }
    bool isMouseEntered() const { return mIsMouseEntered; }
    bool isBarHidden() const { return mBarHidden; }
    const NvRect& roleFrame() const { return mRoleFrame; }
    const NvRect& toolFrame() const { return mToolFrame; }
    std::int32_t contentHeight() const { return mContentHeight; }
    const std::vector<std::int64_t>& rolesArray() const { return mRolesArray; }
    BarToolView& barToolView() { return *mBarToolView; }
    SingleRoleView* singleRoleView() { return mSingleRoleView.get(); }
    MultiRoleView* multiRoleView() { return mMultiRoleView.get(); }

protected:
    bool on_enter_notify_event(GdkEventCrossing* event) override;
    bool on_leave_notify_event(GdkEventCrossing* event) override;
    bool on_motion_notify_event(GdkEventMotion* event) override;
    bool on_button_press_event(GdkEventButton* event) override;

public:
    struct Key {
        explicit Key() = default;
    };
    PanelView(Key, const NvRect& frame);

private:
    void setup();
    // Records a speaker role; the second one switches the view to two speakers.
    void noteRole(std::uint8_t role, bool eof);
    void trackPointer(double x, double y);
    void shapeChanged();
    std::string description() const;

    class Background : public Gtk::DrawingArea {
    public:
        // Drawn in the view's own window: a window of its own would stand above the toolbar's
        // buttons whenever it is shown again and take their clicks.
        explicit Background(double radius) : mRadius(radius) { set_has_window(false); }
        bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
        double mRadius;
    };

    Background mBackgroundView;
    Background mNoToolBarBackgroundView;
    std::unique_ptr<BarToolView> mBarToolView;
    std::unique_ptr<MultiRoleView> mMultiRoleView;
    std::unique_ptr<SingleRoleView> mSingleRoleView;
    bool mIsMouseEntered = false;
    bool mBarHidden = false;
    NvRect mRoleFrame;
    NvRect mToolFrame;
    NvRect mTrackingRect;
    std::int32_t mToolHeight = TOOL_HEIGHT;
    std::int32_t mContentHeight = 0;
    gulong mMonitorEvent = 0;  // the key-up watch; 0 when none
    double mMonitorEventTimestamp = 0;
    std::vector<std::int64_t> mRolesArray;
    std::weak_ptr<BarActionDelegate> mDelegate;
    std::function<void()> mShapeChanged;
};
