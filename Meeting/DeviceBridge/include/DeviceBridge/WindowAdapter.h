#pragma once
// The application's windows, as far as the driver set-up goes: the set-up window and the check of
// the virtual audio driver's version. The main window belongs to the shell, which hands it in as
// a callback. Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "DeviceBridge/DeviceBridgeExport.h"
#include "DeviceBridge/SetupEnvWindow.h"

class MEETINGDEVICEBRIDGE_EXPORT WindowAdapter {
public:
    WindowAdapter() = default;

    const std::string mAudioDriverVersion = "1.3.2";

    SetupEnvWindow* mSetupEnvWindow() { return mSetupWindow.get(); }
    // What shows the main window (the shell's).
    void setMeetingWindowPresenter(std::function<void()> presenter) { mPresenter = std::move(presenter); }

    // Hides and drops the set-up window, then shows the main window.
    void showMeetingWindow();
    // Shows the driver set-up window; its successful install shows the main window.
    void showSetupEnvWindow();
    // Whether the virtual audio device is present with the expected driver version.
    bool checkAudioDriver();

private:
    std::unique_ptr<SetupEnvWindow> mSetupWindow;
    std::function<void()> mPresenter;
};
