/*
 * Decides which window is on screen and whether the installed audio driver is the expected one.
 * The setup window, once its page reports completion, calls back into showMeetingWindow, which
 * retires it and runs the presenter.
 */
#include "DeviceBridge/WindowAdapter.h"

#include "AudioCore/AudioDevice.h"
#include "AudioCore/Driver.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

void WindowAdapter::showMeetingWindow() {
    // Moving the pointer out leaves mSetupWindow null, so a repeated call skips this part and runs
    // just the presenter.
    if (mSetupWindow) {
        mSetupWindow->hide();
        // Dropped once the current event is done: the call may come from inside the window's page.
        MainQueue::post([window = std::shared_ptr<SetupEnvWindow>(std::move(mSetupWindow))] {});
    }
    if (mPresenter) mPresenter();
}

void WindowAdapter::showSetupEnvWindow() {
    mSetupWindow = std::make_unique<SetupEnvWindow>();
    mSetupWindow->setup([this] { showMeetingWindow(); });
    mSetupWindow->show_all();
    mSetupWindow->present();
}

bool WindowAdapter::checkAudioDriver() {
    for (const auto& device : AudioDevice::allInputDevices()) {
        // The first device with the virtual name decides: its id is stored even when the version
        // then differs.
        if (device.name() != Driver::virtualAudioName) continue;
        Driver::setVirtualDeviceId(device.id());
        const std::string version = Driver::getVersion();
        NvLog::i("WindowAdapter. Driver version = " + version);
        return version == mAudioDriverVersion;
    }
    return false;
}
