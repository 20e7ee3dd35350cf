#pragma once
// A set of listeners held weakly, by identity. Callers take a snapshot (made under the set's lock)
// and call the listeners after the lock is released, so a listener may register or unregister
// while being called.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

template <class T>
class WeakListenerSet {
public:
    // Adds the listener unless it is already a member. Returns whether it was added.
    bool add(const std::shared_ptr<T>& listener) {
        if (!listener) return false;
        std::lock_guard lk(mMutex);
        prune();
        for (auto& w : mMembers) {
            if (!w.owner_before(listener) && !listener.owner_before(w)) return false;
        }
        mMembers.push_back(listener);
        return true;
    }
    void remove(const std::shared_ptr<T>& listener) {
        if (!listener) return;
        std::lock_guard lk(mMutex);
        std::erase_if(mMembers, [&](const std::weak_ptr<T>& w) {
            return w.expired() || (!w.owner_before(listener) && !listener.owner_before(w));
        });
    }
    void remove(const T* listener) {
        std::lock_guard lk(mMutex);
        std::erase_if(mMembers, [&](const std::weak_ptr<T>& w) {
            auto s = w.lock();
            return !s || s.get() == listener;
        });
    }
    void clear() {
        std::lock_guard lk(mMutex);
        mMembers.clear();
    }
    // The live members, in the order they were added.
    std::vector<std::shared_ptr<T>> snapshot() const {
        std::lock_guard lk(mMutex);
        std::vector<std::shared_ptr<T>> out;
        out.reserve(mMembers.size());
        for (auto& w : mMembers) {
            if (auto s = w.lock()) out.push_back(std::move(s));
        }
        return out;
    }
    std::size_t size() const { return snapshot().size(); }
    // Calls f on each live member, outside the lock.
    template <class F>
    void forEach(F&& f) const {
        for (auto& s : snapshot()) f(*s);
    }

private:
    void prune() {
        std::erase_if(mMembers, [](const std::weak_ptr<T>& w) { return w.expired(); });
    }
    mutable std::mutex mMutex;
    std::vector<std::weak_ptr<T>> mMembers;
};
