#pragma once
// A plain (non-recursive) mutex with explicit lock and unlock, for code that cannot use a scope guard.
#include <mutex>

class Mutex {
public:
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::mutex mutex;
};
