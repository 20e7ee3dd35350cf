#pragma once
// A standing wake-up of the main thread: one source on the main loop, made once and made ready from
// any thread without allocating, for work that is handed to the main thread often (a meeting's
// audio chunks, the completions of its frames). The handler runs on the main thread at the main
// queue's priority; signals that come before it has run give one call, a signal while it runs gives
// another. The handler takes the work from wherever the signalling side left it (under a lock of
// its own).
#include <functional>

#include "NvCommonLib/NvCommonLibExport.h"

class NVCOMMONLIB_EXPORT MainWakeup {
public:
    using Handler = std::function<void()>;

    explicit MainWakeup(Handler handler);
    // Main thread (or when no handler can be running): no call starts after it.
    ~MainWakeup();
    MainWakeup(const MainWakeup&) = delete;
    MainWakeup& operator=(const MainWakeup&) = delete;

    // Any thread: the handler runs on the main thread soon.
    void signal();

    struct Source;

private:
    Source* mSource;
};
