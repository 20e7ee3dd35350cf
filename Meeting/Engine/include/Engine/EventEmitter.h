#pragma once
// A typed event channel: listeners take the emitted value; each listener stays registered while
// its handle is held (a one-shot listener is kept by the channel until it has fired once). A
// handle's listening flag pauses and resumes its listener. Emitting calls a snapshot of the
// listeners with no lock held, so a listener may add listeners or emit again.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class EventListenerHandle {
public:
    virtual ~EventListenerHandle() = default;
    bool listening() const { return mListening.load(); }
    void setListening(bool listening) { mListening.store(listening); }

private:
    std::atomic<bool> mListening{true};
};
using EventListenerRef = std::shared_ptr<EventListenerHandle>;

template <class T>
class EventEmitter {
public:
    using Handler = std::function<void(const T&)>;

    EventListenerRef on(Handler handler) { return add(std::move(handler), false); }
    EventListenerRef once(Handler handler) { return add(std::move(handler), true); }

    void emit(const T& value) {
        std::vector<std::shared_ptr<Listener>> targets;
        {
            std::lock_guard lk(mLock);
            std::erase_if(mListeners, [](const Entry& e) { return e.weak.expired(); });
            for (const Entry& e : mListeners) {
                auto l = e.weak.lock();
                if (l && l->listening()) targets.push_back(std::move(l));
            }
        }
        for (const auto& l : targets) {
            if (l->oneShot) {
                // Fires once: whoever gets here first takes it off the channel.
                if (l->fired.exchange(true)) continue;
                std::lock_guard lk(mLock);
                std::erase_if(mListeners, [&](const Entry& e) { return e.strong == l; });
            }
            l->handler(value);
        }
    }

    // Listeners still registered (for tests and logs).
    std::size_t listenerCount() {
        std::lock_guard lk(mLock);
        std::erase_if(mListeners, [](const Entry& e) { return e.weak.expired(); });
        return mListeners.size();
    }

private:
    struct Listener : EventListenerHandle {
        Handler handler;
        bool oneShot = false;
        std::atomic<bool> fired{false};
    };
    struct Entry {
        std::weak_ptr<Listener> weak;
        std::shared_ptr<Listener> strong;  // one-shot listeners only
    };

    EventListenerRef add(Handler handler, bool oneShot) {
        auto l = std::make_shared<Listener>();
        l->handler = std::move(handler);
        l->oneShot = oneShot;
        std::lock_guard lk(mLock);
        mListeners.push_back(Entry{l, oneShot ? l : nullptr});
        return l;
    }

    std::mutex mLock;
    std::vector<Entry> mListeners;
};
