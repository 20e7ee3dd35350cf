#pragma once
// The main window: the web UI host's view filling a window without a title, a transparent strip
// across the top (44 px) and one along the left edge (60 px) that move the window when dragged, and
// a close button that asks for confirmation. GTK 3, main thread only.
#include <functional>
#include <memory>
#include <string>

#include "App/AppExport.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;
class MeetingViewCtrl;

// The main window's frame on a primary monitor of the given size.
struct MEETINGAPP_EXPORT MeetingWindowGeometry {
    int x = 0, y = 0, width = 0, height = 0, minWidth = 0, minHeight = 0;
    static MeetingWindowGeometry forScreen(int screenWidth, int screenHeight);
    bool operator==(const MeetingWindowGeometry&) const = default;
};

// A transparent strip that starts a window move when pressed with the first button.
class MEETINGAPP_EXPORT NvTitleBar {
public:
    NvTitleBar();
    ~NvTitleBar();
    NvTitleBar(const NvTitleBar&) = delete;
    NvTitleBar& operator=(const NvTitleBar&) = delete;
    GtkWidget* widget() const { return mWidget; }

private:
    GtkWidget* mWidget = nullptr;
};

// The main window's toplevel: a title-less application window whose background drags it.
class MEETINGAPP_EXPORT NvWindow {
public:
    explicit NvWindow(GtkApplication* application);
    ~NvWindow();
    NvWindow(const NvWindow&) = delete;
    NvWindow& operator=(const NvWindow&) = delete;
    GtkWindow* window() const;

private:
    GtkWidget* mWidget = nullptr;
};

class MEETINGAPP_EXPORT MeetingWindow {
public:
    explicit MeetingWindow(GtkApplication* application = nullptr);
    ~MeetingWindow();
    MeetingWindow(const MeetingWindow&) = delete;
    MeetingWindow& operator=(const MeetingWindow&) = delete;

    // Builds the window on the primary monitor; installWebView false leaves the web UI out (tests).
    void awakeFromNib(bool installWebView = true);
    void closeAction();
    void onActionReceiveSleepWithNotification();

    GtkWindow* window() const;
    NvTitleBar* titleBar();
    NvTitleBar* leftDragView();
    MeetingViewCtrl* viewCtrl() const { return mViewCtrl.get(); }
    const MeetingWindowGeometry& geometry() const { return mGeometry; }

    // The exit confirmation on the window: "Exit" hides the application, calls the completion with
    // true and runs the application close flow; any other answer calls it with false. Without a
    // window nothing happens.
    static void showAlert(GtkWindow* window, const std::string& text, std::function<void(bool)> completion);
    // The close flow of the page's environment switch.
    static void closeApplication();
    // What hides the application (the program's); by default every window of the application hides.
    static void setHideApplication(std::function<void()> hide);
    static void hideApplication();

    static constexpr const char* CLOSE_TEXT = "Do you confirm exit? ";

private:
    GtkApplication* mApplication = nullptr;
    std::unique_ptr<NvTitleBar> mTitleBar;
    std::unique_ptr<NvTitleBar> mLeftDragView;
    std::unique_ptr<MeetingViewCtrl> mViewCtrl;
    std::unique_ptr<NvWindow> mWindow;
    MeetingWindowGeometry mGeometry;
    unsigned mSleepSubscription = 0;
};
