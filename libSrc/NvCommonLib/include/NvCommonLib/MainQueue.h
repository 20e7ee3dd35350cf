#pragma once
// The main queue: work posted from any thread runs on the main thread, the thread that runs the
// default GLib main context (GTK's loop in the application, the test driver in tests).
#include <chrono>
#include <cstdint>
#include <functional>
#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT MainQueue {
public:
    using Task = std::function<void()>;

    // Runs the task on the main thread later (never inline, even when called from the main thread).
    static void post(Task task);
    // Runs the task on the main thread: inline when already there, else posted.
    static void dispatch(Task task);
    // Runs the task on the main thread and waits for it (inline when already there).
    static void dispatchSync(const Task& task);
    // Runs the task on the main thread after the delay. Returns an id for cancel (never 0).
    static std::uint32_t postDelayed(std::chrono::milliseconds delay, Task task);
    // Cancels delayed work that has not run yet. Harmless for an unknown or spent id.
    static void cancel(std::uint32_t id);
    static bool isMainThread();
    // Declares the calling thread the main thread (done automatically for the thread that loads the
    // library; the application's and the tests' main() call it again to be sure).
    static void bindToCurrentThread();
};
