#pragma once
// The signal-time half of the crash reporter (CrashHandler holds the next-start half that reads,
// symbolises and writes the report).
//
// arm (main thread, at start-up) opens the pending file and installs the handlers for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS on an alternate stack and a terminate handler for
// uncaught exceptions. At crash time the handler only makes async-signal-safe calls: it appends one
// raw record (beginning with RECORD_BEGIN) to that file, then lets the signal take the process down.
// The first crashing thread writes; any other waits for the end.
#include <string>

#include "Shell/ShellKitExport.h"

namespace CrashCapture {

// The first line of every raw record.
inline constexpr const char* RECORD_BEGIN = "CANTORADESK-CRASH 1";

// Opens the pending file and installs the handlers; false when the file could not be opened (nothing
// is installed then, and a later call tries again). The header of every record names the process,
// its executable and the version.
MEETINGSHELLKIT_EXPORT bool arm(const std::string& pendingPath, const std::string& version);
// Whether the capture is armed with an open pending file (arm is then not called again).
MEETINGSHELLKIT_EXPORT bool armed();

}  // namespace CrashCapture
