/*
 * Moves audio chunks to the main thread and recycles their memory. A pool hands out shared chunks
 * whose deleter and allocator return the buffer and the count block to a common store. The hop
 * numbers chunks in push order and keeps them in a ring, while each posted task leaves a barrier
 * with the number of the first chunk that must wait for it. Delivery stops at the foremost
 * barrier, which keeps chunks and tasks in one order.
 */
#include "ChunkHop.h"

#include <algorithm>
#include <limits>
#include <new>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/RingQueue.h"

// ---- ChunkPool ----

struct ChunkPool::Store {
    // Room for all spares is reserved here, so giving one back under the lock never allocates.
    explicit Store(std::size_t k) : keep(k) {
        buffers.reserve(keep);
        blocks.reserve(keep);
    }
    ~Store() {
        for (Bytes* b : buffers) delete b;
        for (void* p : blocks) ::operator delete(p);
    }

    Bytes* takeBuffer() {
        {
            std::lock_guard lk(mutex);
            if (!buffers.empty()) {
                Bytes* b = buffers.back();
                buffers.pop_back();
                return b;
            }
        }
        // Reached when there is no spare; the allocation happens after the lock is released.
        return new Bytes();
    }
    void giveBuffer(Bytes* b) {
        {
            std::lock_guard lk(mutex);
            if (buffers.size() < keep) {
                buffers.push_back(b);
                return;
            }
        }
        delete b;
    }
    // The blocks of the chunks' shared counts: all of one size.
    void* takeBlock(std::size_t size) {
        {
            std::lock_guard lk(mutex);
            // The first request fixes the size the pool keeps. Blocks of another size come from
            // the heap and go back to it, so a reused block fits its request.
            if (blockSize == 0) blockSize = size;
            if (size == blockSize && !blocks.empty()) {
                void* p = blocks.back();
                blocks.pop_back();
                return p;
            }
        }
        return ::operator new(size);
    }
    void giveBlock(void* p, std::size_t size) {
        {
            std::lock_guard lk(mutex);
            if (size == blockSize && blocks.size() < keep) {
                blocks.push_back(p);
                return;
            }
        }
        ::operator delete(p);
    }

    mutable std::mutex mutex;
    const std::size_t keep;
    std::vector<Bytes*> buffers;
    std::vector<void*> blocks;
    std::size_t blockSize = 0;
};

namespace {

// Each chunk holds the store, so that the store outlives every chunk taken from it.
struct GiveBack {
    std::shared_ptr<ChunkPool::Store> store;
    void operator()(const ChunkPool::Bytes* b) const { store->giveBuffer(const_cast<ChunkPool::Bytes*>(b)); }
};

// Lets shared_ptr place its count block in the store. shared_ptr rebinds the allocator to its own
// internal type, hence the converting constructor and the template comparison.
template <class T>
struct BlockAllocator {
    using value_type = T;
    std::shared_ptr<ChunkPool::Store> store;
    explicit BlockAllocator(std::shared_ptr<ChunkPool::Store> s) : store(std::move(s)) {}
    template <class U>
    BlockAllocator(const BlockAllocator<U>& other) : store(other.store) {}  // NOLINT: rebinding
    T* allocate(std::size_t n) { return static_cast<T*>(store->takeBlock(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { store->giveBlock(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const BlockAllocator<U>& other) const {
        return store == other.store;
    }
};

}  // namespace

ChunkPool::ChunkPool(std::size_t keep) : mStore(std::make_shared<Store>(keep)) {}

ChunkPool::Chunk ChunkPool::wrap(Bytes* buffer) {
    // If the count block cannot be allocated, shared_ptr calls the deleter, so the buffer still
    // returns to the store.
    return Chunk(buffer, GiveBack{mStore}, BlockAllocator<Bytes>(mStore));
}

ChunkPool::Chunk ChunkPool::take(Bytes&& pcm) {
    Bytes* buffer = mStore->takeBuffer();
    // The swap moves the bytes in without copying and leaves the spare's old capacity with the
    // caller.
    buffer->swap(pcm);
    return wrap(buffer);
}

ChunkPool::Chunk ChunkPool::copyOf(const Bytes& pcm) {
    Bytes* buffer = mStore->takeBuffer();
    // assign reuses the capacity the spare buffer already has.
    buffer->assign(pcm.begin(), pcm.end());
    return wrap(buffer);
}

std::size_t ChunkPool::spareBuffers() const {
    std::lock_guard lk(mStore->mutex);
    return mStore->buffers.size();
}

// ---- ChunkHop ----

struct ChunkHop::State {
    static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

    explicit State(Deliver d) : deliver(std::move(d)) {}

    // Delivers the waiting chunks numbered below limit that no posted task still waiting holds back.
    void deliverBelow(std::uint64_t limit) {
        for (;;) {
            Chunk chunk;
            {
                std::lock_guard lk(mutex);
                // Marks never decrease from front to back, so the front one is the strictest.
                const std::uint64_t held = barriers.empty() ? NO_LIMIT : barriers.front();
                if (ring.empty() || firstSeq >= std::min(limit, held)) return;
                chunk = ring.take_front();
                ++firstSeq;
            }
            // Called without the lock, so deliver may itself push or post.
            deliver(std::move(chunk));
        }
    }

    Deliver deliver;
    mutable std::mutex mutex;
    RingQueue<Chunk> ring;
    std::uint64_t firstSeq = 0;           // the number of the chunk at the ring's front
    std::deque<std::uint64_t> barriers;   // for each posted task not run yet: the first chunk it holds back
    std::unique_ptr<MainWakeup> wakeup;   // last, so it goes first
};

ChunkHop::ChunkHop(Deliver deliver) : mState(std::make_shared<State>(std::move(deliver))) {
    // The wake-up belongs to the state, so it holds a plain pointer; a shared one would form a
    // cycle and keep the state alive for good.
    mState->wakeup = std::make_unique<MainWakeup>([s = mState.get()] { s->deliverBelow(State::NO_LIMIT); });
}

ChunkHop::~ChunkHop() {
    // Declared before the lock so that it is destroyed after it: the chunks are released once the
    // mutex is free.
    RingQueue<Chunk> dropped;
    std::lock_guard lk(mState->mutex);
    dropped.swap(mState->ring);
}

void ChunkHop::push(Chunk chunk) {
    bool deliverable = false;
    {
        std::lock_guard lk(mState->mutex);
        mState->ring.push_back(std::move(chunk));
        deliverable = mState->barriers.empty();
    }
    // Otherwise the task that holds it back wakes the delivery once it has run.
    if (deliverable) mState->wakeup->signal();
}

void ChunkHop::post(std::function<void()> task) {
    // Posted under the lock, so that the tasks run in the order of their marks.
    std::lock_guard lk(mState->mutex);
    // The number the next pushed chunk will get. With firstSeq 5 and three chunks waiting the mark
    // is 8: chunks 5 to 7 go before the task, 8 and later after it.
    const std::uint64_t mark = mState->firstSeq + mState->ring.size();
    mState->barriers.push_back(mark);
    MainQueue::post([weak = std::weak_ptr<State>(mState), mark, task = std::move(task)] {
        // Holding the state here keeps it alive through the task, even if the task destroys the
        // hop.
        auto s = weak.lock();
        if (!s) return;
        s->deliverBelow(mark);
        if (task) task();
        bool more = false;
        {
            std::lock_guard lk2(s->mutex);
            // Removed only after the task has run, so chunks pushed meanwhile stay behind it.
            // Tasks run in posting order, so the front mark is this task's own.
            s->barriers.pop_front();
            more = !s->ring.empty();
        }
        // push gave no signal while a barrier stood, so chunks that arrived then need one now.
        if (more) s->wakeup->signal();
    });
}

std::size_t ChunkHop::waiting() const {
    std::lock_guard lk(mState->mutex);
    return mState->ring.size();
}
