#pragma once
// The virtual audio driver's set-up window: the logo, the title "驱动安装", a tip, a thin line and one
// install button. The button installs the driver on a worker; a successful install runs the owner's
// finish callback. Main thread only. Frames are in points with the origin at the bottom left.
#include <gtkmm/drawingarea.h>
#include <gtkmm/layout.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceBridge/DeviceBridgeExport.h"
#include "Subtitle/IconTextView.h"
#include "Subtitle/SubtitleTypes.h"

class MEETINGDEVICEBRIDGE_EXPORT SetupEnvViewCtrl {
public:
    static constexpr const char* INSTALL_TITLE = "安装        ";
    static constexpr const char* INSTALLING_TITLE = "安装中...        ";
    static constexpr const char* TITLE = "驱动安装";
    static constexpr const char* TIP_UPDATE = "Virtual Audio虚拟音频驱动有更新";
    static constexpr const char* TIP_INSTALL = "首次使用需先安装Virtual Audio虚拟音频驱动";

    SetupEnvViewCtrl();
    ~SetupEnvViewCtrl();
    SetupEnvViewCtrl(const SetupEnvViewCtrl&) = delete;
    SetupEnvViewCtrl& operator=(const SetupEnvViewCtrl&) = delete;

    // Stores both and builds the page at that frame.
    void configure(std::function<void()> gotoNextPage, const NvRect& frame);
    // The button's action: installs the driver on a worker; the button is disabled meanwhile.
    void installAction();
    void setupViews();
    void setButtonText(const std::string& text);
    void gotoNextPage();

    // The page (built on first use).
    Gtk::Widget& view();
    const std::optional<NvRect>& frame() const { return mFrame; }
    Gtk::Label* titleLabel() { return mTitleLabel.get(); }
    Gtk::Label* label() { return mLabel.get(); }
    Gtk::DrawingArea* line() { return mLine.get(); }
    IconTextView* button() { return mButton.get(); }
    Gtk::Image* bgLoadingView() { return mBgLoadingView.get(); }
    // Where a view of the page was placed.
    std::optional<NvRect> frameOf(const Gtk::Widget* view) const;

private:
    void place(Gtk::Widget& view, const NvRect& frame);
    NvRect fitted(Gtk::Widget& view, NvRect frame) const;

    std::unique_ptr<Gtk::Layout> mView;  // keeps its own size whatever its views need
    std::unique_ptr<Gtk::Label> mTitleLabel;
    std::unique_ptr<Gtk::Label> mLabel;
    std::unique_ptr<Gtk::DrawingArea> mLine;
    std::unique_ptr<IconTextView> mButton;
    std::unique_ptr<Gtk::Image> mBgLoadingView;
    std::optional<NvRect> mFrame;
    std::function<void()> mGotoNextPage;
    std::vector<std::pair<const Gtk::Widget*, NvRect>> mPlaced;
    // Tells a finishing install whether this page still exists.
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

class MEETINGDEVICEBRIDGE_EXPORT SetupEnvWindow : public Gtk::Window {
public:
    static constexpr int SIZE = 330;

    SetupEnvWindow();
    ~SetupEnvWindow() override;

    // Places the window at the centre of the first screen and builds its page; does not show it.
    void setup(std::function<void()> finish);

    SetupEnvViewCtrl* mViewCtrl() { return mCtrl.get(); }
    // The frame chosen by setup: x and y from the first screen's bottom-left corner.
    const NvRect& windowFrame() const { return mFrame; }

private:
    std::unique_ptr<SetupEnvViewCtrl> mCtrl;
    std::function<void()> mSetupFinish;
    NvRect mFrame;
};
