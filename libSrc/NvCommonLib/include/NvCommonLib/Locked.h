#pragma once
// A value with a lock of its own, for fields read and written from several threads one access at a
// time. Every call takes the lock for that call only. The lock is never held while the caller's code
// runs, except inside `with`, whose function must not call out (no delegate, listener, completion or
// queue wait). A value replaced by set or exchange is destroyed after the lock is released, so its
// destructor may run any code.
#include <mutex>
#include <utility>

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : mValue(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // A copy of the value.
    T get() const {
        std::lock_guard lock(mLock);
        return mValue;
    }
    void set(T value) {
        {
            std::lock_guard lock(mLock);
            std::swap(mValue, value);
        }
        // value, now the old one, goes here, unlocked.
    }
    // Sets the value and returns the one it replaced.
    T exchange(T value) {
        std::lock_guard lock(mLock);
        std::swap(mValue, value);
        return value;
    }
    // Runs f(value) under the lock and returns what it returns: for a read or change of several parts
    // at once.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mLock);
        return std::forward<F>(f)(mValue);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mLock);
        return std::forward<F>(f)(static_cast<const T&>(mValue));
    }

private:
    mutable std::mutex mLock;
    T mValue{};
};
