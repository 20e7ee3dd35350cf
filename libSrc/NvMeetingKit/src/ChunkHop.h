#pragma once
// The road of a meeting's audio chunks from the writer's thread to the main thread, without an
// allocation per chunk once it is warm.
//
// ChunkPool: the chunks' buffers and the blocks of their shared counts come back to the pool when
// the last holder lets a chunk go (after its frame has gone out), and the next chunk takes them
// again. A chunk handed over by move leaves its vector holding a spare buffer, which the writer
// fills with its next chunk.
//
// ChunkHop: the chunks wait in a ring and one standing wake-up of the main thread delivers them,
// in order, instead of a task and a source per chunk. The kit's other work for the main thread goes
// through post, which keeps its place among the chunks: the chunks handed over before it are
// delivered before it runs, those handed over after it wait until it has run.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "NvCommonLib/MainWakeup.h"

class ChunkPool {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Chunk = std::shared_ptr<const Bytes>;

    // Keeps up to `keep` spare buffers (and as many count blocks); more are freed as they come back.
    explicit ChunkPool(std::size_t keep);
    // A chunk of pcm's bytes, taken without a copy; pcm is left holding a spare buffer (possibly
    // empty), its contents unspecified.
    Chunk take(Bytes&& pcm);
    // A chunk with a copy of the bytes.
    Chunk copyOf(const Bytes& pcm);
    // Buffers waiting for a chunk.
    std::size_t spareBuffers() const;

    struct Store;

private:
    Chunk wrap(Bytes* buffer);
    std::shared_ptr<Store> mStore;
};

class ChunkHop {
public:
    using Chunk = ChunkPool::Chunk;
    using Deliver = std::function<void(Chunk)>;

    // deliver runs on the main thread, once per chunk, in the order the chunks were pushed.
    explicit ChunkHop(Deliver deliver);
    // Main thread. Chunks still waiting are let go; posted work that has not run yet is dropped.
    ~ChunkHop();
    ChunkHop(const ChunkHop&) = delete;
    ChunkHop& operator=(const ChunkHop&) = delete;

    // Any thread.
    void push(Chunk chunk);
    // Any thread: the task runs on the main thread, after the chunks pushed before this call and
    // before those pushed after it.
    void post(std::function<void()> task);
    // Chunks not delivered yet.
    std::size_t waiting() const;

    struct State;

private:
    std::shared_ptr<State> mState;
};
