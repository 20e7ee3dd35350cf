#pragma once
// A first-in first-out queue in one ring of slots that grows by doubling and never shrinks: once it
// has held its most, pushing and popping allocate nothing (a std::deque allocates a block for every
// few elements that pass through it). Not thread-safe.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

template <class T>
class RingQueue {
public:
    bool empty() const { return mCount == 0; }
    std::size_t size() const { return mCount; }
    T& front() { return mSlots[mHead]; }
    void push_back(T value) {
        if (mCount == mSlots.size()) grow();
        mSlots[(mHead + mCount) & (mSlots.size() - 1)] = std::move(value);
        ++mCount;
    }
    // The front element, moved out; its slot is left empty (T()).
    T take_front() {
        T value = std::exchange(mSlots[mHead], T());
        mHead = (mHead + 1) & (mSlots.size() - 1);
        --mCount;
        return value;
    }
    void pop_front() { (void)take_front(); }
    // Empties the queue, its elements released; the slots stay.
    void clear() {
        while (mCount > 0) pop_front();
        mHead = 0;
    }
    void swap(RingQueue& other) noexcept {
        mSlots.swap(other.mSlots);
        std::swap(mHead, other.mHead);
        std::swap(mCount, other.mCount);
    }

private:
    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(8, mSlots.size() * 2));
        for (std::size_t i = 0; i < mCount; ++i) bigger[i] = std::move(mSlots[(mHead + i) & (mSlots.size() - 1)]);
        mSlots.swap(bigger);
        mHead = 0;
    }

    std::vector<T> mSlots;  // its size 0 or a power of two
    std::size_t mHead = 0;
    std::size_t mCount = 0;
};
