#include "Shell/InputSource.h"

#include <thread>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"
#include "NvPlatformAudio/RecordStream.h"

bool InputSource::checkMicrophonePermission() {
    nvaudio::RecordOptions options;
    options.streamName = "CantoraDesk microphone check";
    options.onData = [](const std::uint8_t*, std::size_t) {};
    nvaudio::RecordStream stream;
    const int status = stream.start(options);
    stream.stop();
    if (status != 0) NvLog::wFmt("InputSource: no capture from the default input, status", status);
    return status == 0;
}

void InputSource::requestMicrophonePermission(std::function<void(bool granted)> completion) {
    std::thread([completion = std::move(completion)]() mutable {
        const bool granted = checkMicrophonePermission();
        if (!completion) return;
        MainQueue::post([completion = std::move(completion), granted] { completion(granted); });
    }).detach();
}
