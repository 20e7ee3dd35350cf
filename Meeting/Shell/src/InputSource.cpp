/*
 * Finds out whether the microphone can be used by opening a capture on an input of the sound
 * server and judging the status of the start. The check can be called directly, or through the
 * request, which runs it on a thread of its own and posts the answer to the main queue.
 */
#include "Shell/InputSource.h"

#include <thread>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/AudioSystem.h"
#include "NvPlatformAudio/RecordStream.h"

bool InputSource::checkMicrophonePermission() {
    // An input of the server: the default one, else any. An output's monitor records what is played,
    // not the user, and is no input.
    auto& system = nvaudio::AudioSystem::shared();
    std::optional<nvaudio::Device> input = system.defaultInput();
    if (!input) {
        const auto inputs = system.inputDevices();
        if (!inputs.empty()) input = inputs.front();
    }
    if (!input) {
        NvLog::w("InputSource: the sound server has no input");
        return false;
    }
    nvaudio::RecordOptions options;
    options.deviceId = input->id;
    options.streamName = "CantoraDesk microphone check";
    // The samples are dropped, as only the status of start() counts.
    options.onData = [](const std::uint8_t*, std::size_t) {};
    nvaudio::RecordStream stream;
    const int status = stream.start(options);
    // Runs after a failed start too, before the status is judged.
    stream.stop();
    if (status != 0) NvLog::wFmt("InputSource: no capture from the input", input->uid, "status", status);
    return status == 0;
}

void InputSource::requestMicrophonePermission(std::function<void(bool granted)> completion) {
    // The thread captures the completion but not this, so the object may go away while the check
    // runs.
    std::thread([completion = std::move(completion)]() mutable {
        const bool granted = checkMicrophonePermission();
        if (!completion) return;
        MainQueue::post([completion = std::move(completion), granted] { completion(granted); });
    }).detach();
}
