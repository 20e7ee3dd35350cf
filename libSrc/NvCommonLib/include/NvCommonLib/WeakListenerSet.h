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
        mAddresses.push_back(listener.get());
        return true;
    }
    void remove(const std::shared_ptr<T>& listener) {
        if (listener) remove(listener.get());
    }
    // By address, without taking a strong reference: a reference taken here could become the last
    // one and run the listener's destructor under the lock.
    void remove(const T* listener) {
        std::lock_guard lk(mMutex);
        for (std::size_t i = mMembers.size(); i-- > 0;) {
            if (mMembers[i].expired() || mAddresses[i] == listener) {
                mMembers.erase(mMembers.begin() + static_cast<std::ptrdiff_t>(i));
                mAddresses.erase(mAddresses.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    void clear() {
        std::lock_guard lk(mMutex);
        mMembers.clear();
        mAddresses.clear();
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
        for (std::size_t i = mMembers.size(); i-- > 0;) {
            if (mMembers[i].expired()) {
                mMembers.erase(mMembers.begin() + static_cast<std::ptrdiff_t>(i));
                mAddresses.erase(mAddresses.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    mutable std::mutex mMutex;
    std::vector<std::weak_ptr<T>> mMembers;
    std::vector<const T*> mAddresses;  // for removal by identity without locking a member
};
