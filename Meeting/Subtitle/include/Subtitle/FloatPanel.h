#pragma once
// The floating subtitle window: an undecorated, transparent GTK window that stays above other
// windows on every workspace, stays out of the taskbar and pager, does not take the focus when it
// appears (it does when clicked) and can be dragged by its background. Its window shape and input
// shape are the drawn strip (and the toolbar while shown), so it looks right with or without a
// compositing manager and clicks beside the strip reach the windows beneath. Main thread only.
#include <gtkmm/window.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Subtitle/BarToolView.h"
#include "Subtitle/FramedFixed.h"
#include "Subtitle/SubtitleExport.h"
#include "Subtitle/SubtitleTypes.h"

class PanelView;

// The four actions of the panel's toolbar, as the window controller handles them.
struct FloatPanelActions {
    std::function<void(bool)> exitAction;              // always true
    std::function<void(bool)> fullScreenSwitchAction;  // full-screen mode now on
    std::function<void(bool)> transSwitchAction;       // translation display now on
    std::function<void(std::int64_t)> rowChangeAction; // number of rows
};

// The panel as its controller uses it.
class MEETINGSUBTITLE_EXPORT SubtitlePanel {
public:
    virtual ~SubtitlePanel() = default;
    virtual void updateText(std::uint8_t role, const std::string& text, bool eof) = 0;
    virtual void updateTransText(std::uint8_t role, const std::string& text, bool isEof) = 0;
    virtual void updateMeetingDuration(double seconds) = 0;
    // Hides and closes the panel and drops its content view.
    virtual void removeAllViews() = 0;
    virtual void setIsVisible(bool visible) = 0;
    // The geometry (top-left origin, desktop coordinates) of the monitor the panel stands on now;
    // nothing while it stands on none.
    virtual std::optional<NvRect> screenFrame() const = 0;
    virtual std::string getTextA() const = 0;
    virtual std::string getTextB() const = 0;
    virtual std::string getTextATrans() const = 0;
    virtual std::string getTextBTrans() const = 0;
};

class MEETINGSUBTITLE_EXPORT FloatPanel : public SubtitlePanel,
                                          public BarActionDelegate,
                                          public std::enable_shared_from_this<FloatPanel> {
public:
    // frame: the window's place and size in desktop coordinates (top-left origin).
    static std::shared_ptr<FloatPanel> create(const NvRect& frame, FloatPanelActions actions);
    ~FloatPanel() override;
    FloatPanel(const FloatPanel&) = delete;
    FloatPanel& operator=(const FloatPanel&) = delete;

    // The first transcript line creates the content view; translation lines and the meeting time
    // that come before it are dropped.
    void updateText(std::uint8_t role, const std::string& text, bool eof) override;
    void updateTransText(std::uint8_t role, const std::string& text, bool isEof) override;
    void updateMeetingDuration(double seconds) override;
    void removeAllViews() override;
    void setIsVisible(bool visible) override;
    std::optional<NvRect> screenFrame() const override;
    std::string getTextA() const override;
    std::string getTextB() const override;
    std::string getTextATrans() const override;
    std::string getTextBTrans() const override;

    void actionUiClose() override;
    void actionTransOn(bool on) override;
    void actionFullScreenOn(bool on) override;
    void actionRowChange(std::int64_t rows) override;

    Gtk::Window& window() { return mWindow; }
    PanelView* panelView() { return mBarPanelView.get(); }
    const NvRect& frame() const { return mFrame; }

    struct Key {
        explicit Key() = default;
    };
    FloatPanel(Key, const NvRect& frame, FloatPanelActions actions);

private:
    // Window and input shape: what the content view draws, nothing without it.
    void applyShape();
    // The action runs from the main loop, after the toolbar's handler has returned: the controller
    // may replace this panel in it.
    void runLater(std::function<void()> action);

    NvRect mFrame;
    Gtk::Window mWindow;
    FramedFixed mRootView;
    std::shared_ptr<PanelView> mBarPanelView;
    FloatPanelActions mActions;
    bool mClosed = false;
};
