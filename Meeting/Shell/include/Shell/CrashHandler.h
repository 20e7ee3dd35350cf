#pragma once
// The crash reporter. installCrashUnit (once, at start-up) turns the report of the previous crash, if
// one is pending, into "<log folder>/yyyy-MM-dd HH:mm:ss.crash" and then arms the capture: handlers
// for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS on an alternate stack, and a
// terminate handler for uncaught exceptions.
//
// At crash time the handler only makes async-signal-safe calls (no allocation, lock or log): it writes
// a raw record (time, signal, code, fault address, thread, return addresses, /proc/self/maps) to the
// pending file opened when the capture was armed, then lets the signal take the process down. The
// next start symbolises the record and writes the report; the pending record is removed only once
// that report has been written. A start with a terminal on standard output (a developer's start)
// captures nothing and leaves a pending record for a later start.
//
// The signal-time half (arming and the handlers) is the kit's CrashCapture; this class is the start-up
// and the next start's report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Shell/ShellKitExport.h"

class MEETINGSHELLKIT_EXPORT CrashHandler {
public:
    struct Frame {
        std::uintptr_t address = 0;
        std::string image;   // file name of the module holding it
        std::string symbol;  // demangled function, empty when unknown
        std::uintptr_t offset = 0;  // from the symbol, else from the module's start
    };
    struct Mapping {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        std::string perms;
        std::uintptr_t offset = 0;
        std::string path;
    };
    // One crash as the pending record holds it.
    struct Record {
        std::int64_t seconds = 0;  // wall-clock time of the crash
        std::int64_t nanoseconds = 0;
        int signal = 0;
        int code = 0;
        std::uintptr_t address = 0;
        int pid = 0;
        int thread = 0;
        std::string threadName;
        std::string executable;
        std::string version;
        std::string exceptionType;  // mangled type of an uncaught exception
        std::vector<std::uintptr_t> returnAddresses;  // the crashing instruction first
        std::vector<Mapping> maps;
    };

    CrashHandler();
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // Start-up: report the previous crash, then arm the capture (see above). Main thread.
    void installCrashUnit();
    // Turns the pending records into one report file; true when it was written (the records are then
    // removed). Records that cannot be read as a crash are removed without a file.
    bool handleCrashReport();
    // Whether this handler armed the capture.
    bool crashReporter() const { return mEnabled; }

    // <cache>/CrashReporter/pending.
    static std::string pendingReportPath();
    static bool hasPendingReport();

    // The records of a pending file's text (incomplete last records included); none when it holds no
    // crash.
    static std::vector<Record> parse(const std::string& text);
    // The frames of a record, symbolised in this process (modules are matched by path).
    static std::vector<Frame> symbolicate(const Record& record);
    // The report text of the records.
    static std::string format(const std::vector<Record>& records);
    // SIGSEGV and the like.
    static std::string signalName(int signal);

private:
    bool mEnabled = false;
};
