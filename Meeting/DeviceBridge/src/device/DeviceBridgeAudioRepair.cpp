// The device bridge's repair of a missing virtual audio device: with the user's consent, a restart
// of the sound server, one at a time and never on the main thread.
#include <gtk/gtk.h>

#include <future>

#include "AudioCore/Driver.h"
#include "DeviceBridge/DeviceBridge.h"
#include "NvCommonLib/LmGCDQueue.h"
#include "NvCommonLib/Locked.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvMeetingKit/AudioEnv.h"
#include "NvPlatformAudio/AudioSystem.h"

namespace {

Locked<std::function<bool(const std::string&)>>& repairConfirmer() {
    static auto* confirmer = new Locked<std::function<bool(const std::string&)>>();  // lives for the process
    return *confirmer;
}

// A yes/no question on the main thread; no without a display.
bool askOnMainThread(const std::string& title) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    MainQueue::post([answer, title] {
        if (!gdk_display_get_default()) {
            answer->set_value(false);
            return;
        }
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                                   "%s", title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        answer->set_value(response == GTK_RESPONSE_YES);
    });
    return result.get();
}

bool userAgreesToRepair(const std::string& title) {
    const auto confirmer = repairConfirmer().get();
    return confirmer ? confirmer(title) : askOnMainThread(title);
}

// The device is there (shown) under the sink name its drop-in gives: a restart would bring nothing.
bool virtualDeviceListed() {
    const auto sink = Driver::dropInSink();
    return sink && nvaudio::AudioSystem::shared().deviceByUid(nvaudio::Direction::Output, sink->uid).has_value();
}

}  // namespace

void DeviceBridge::setAudioRepairConfirmer(std::function<bool(const std::string&)> confirmer) {
    repairConfirmer().set(std::move(confirmer));
}

void DeviceBridge::VirtualAudioChange(bool isExist) {
    const bool resExist = AudioEnv::getInstance().checkResourceExist();
    NvLog::i(std::string("JSBridgeImpl VirtualAudioChange, isExist = ") + boolText(isExist) +
             ", resExist = " + boolText(resExist));
    if (isExist || !resExist) return;
    // One restart at a time: a restart already running brings the device back for this call too.
    bool idle = false;
    if (!mRepairRunning->compare_exchange_strong(idle, true)) return;
    // The question and the restart wait for the user and the sound server: never on the main thread.
    // The restart cuts all other sound, so it runs only for a device that is truly missing and
    // only when the user agreed.
    mRepairQueue->dispatch_async([running = mRepairRunning] {
        if (virtualDeviceListed()) {
            NvLog::i("JSBridgeImpl VirtualAudioChange, the virtual device is there: no restart");
        } else if (!userAgreesToRepair(RESTART_AUDIO_TITLE)) {
            NvLog::i("JSBridgeImpl VirtualAudioChange, the user declined the restart of the sound server");
        } else {
            AudioEnv::getInstance().restartAudioDriver(RESTART_AUDIO_TITLE);
        }
        *running = false;
    });
}

void DeviceBridge::waitForAudioRepair() { mRepairQueue->dispatch_sync([] {}); }
