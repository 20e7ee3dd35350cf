#pragma once
// Permission to record from the microphone. A Linux desktop asks no permission of its own: capture is
// allowed when a capture stream opens on an input of the sound server (the default one, else any; an
// output's monitor is no input).
#include <functional>

#include "Shell/ShellKitExport.h"

class MEETINGSHELLKIT_EXPORT InputSource {
public:
    // Opens and closes a capture stream; blocks for the round trips. Any thread but the sound
    // server's.
    static bool checkMicrophonePermission();
    // The same check on a worker thread; the completion gets the answer on the main thread.
    static void requestMicrophonePermission(std::function<void(bool granted)> completion);
};
