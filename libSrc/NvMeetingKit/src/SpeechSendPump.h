#pragma once
// The send side of one speech connection: hands the connection its frames in stream order (first
// the rest of a resend from the cache, then chunks and the end of stream as they came) and keeps
// at most `window` frames handed over and not yet sent, so that a long resend or a slow network
// leaves the audio in the cache instead of piling it up in memory. Main thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "ResendCache.h"

class NvWebSocketClient;

class SpeechSendPump : public std::enable_shared_from_this<SpeechSendPump> {
public:
    using Chunk = ResendCache::Chunk;
    struct Hooks {
        // Before frames 0, 50, 100, ... of a connection, with the counters as they were before it.
        std::function<void(std::int32_t total, std::int32_t noSend)> packReport;
        // The end-of-stream frame has been handed to the connection.
        std::function<void()> endOfStreamHandedOver;
    };

    SpeechSendPump(std::shared_ptr<ResendCache> cache, Hooks hooks, std::int32_t window);
    ~SpeechSendPump();
    SpeechSendPump(const SpeechSendPump&) = delete;
    SpeechSendPump& operator=(const SpeechSendPump&) = delete;

    // A new connection (or none): counters from 0, nothing waiting. Completions of frames handed to
    // an earlier connection are ignored.
    void attach(std::shared_ptr<NvWebSocketClient> connection);
    // Queues bytes [from, to) of the cache, in frames of at most frameSize, ahead of new chunks.
    void resend(std::int64_t from, std::int64_t to, std::size_t frameSize);
    // One chunk as one frame, after everything queued before it. cachePos: where the cache holds
    // the chunk whole (-1 when it does not); a chunk that must wait behind many others is then
    // read back from there instead of being kept in memory.
    void chunk(Chunk chunk, std::int64_t cachePos);
    // The empty frame that ends the stream, after everything queued before it.
    void endOfStream();

    // The route label its log lines carry.
    void setRoute(std::int64_t route) { mRoute = route; }
    bool endOfStreamQueued() const { return mEndOfStreamQueued; }
    std::int32_t packIndex() const { return mPackIndex; }
    std::int32_t packNoSend() const { return mPackNoSend; }

private:
    struct Outgoing {
        Chunk chunk;                 // the bytes, when kept in memory
        std::int64_t cachePos = -1;  // else read cacheLength bytes of the cache from here
        std::size_t cacheLength = 0;
        bool endOfStream = false;
    };
    void pump();
    void write(Chunk frame);
    // A frame's completion: finds its pump by number, so that it carries no more than fits in the
    // completion itself (no allocation per frame).
    static void frameSent(std::uint64_t id, std::uint64_t generation);

    bool waiting() const { return mResendLeft > 0 || !mBacklog.empty() || mInFlight >= mWindow; }

    const std::uint64_t mId;
    bool mListed = false;  // in the table frameSent looks in
    std::shared_ptr<ResendCache> mCache;
    Hooks mHooks;
    const std::int32_t mWindow;
    std::shared_ptr<NvWebSocketClient> mConnection;
    std::int64_t mRoute = 0;
    std::uint64_t mGeneration = 0;
    std::int32_t mPackIndex = 0;
    std::int32_t mPackNoSend = 0;
    std::int32_t mInFlight = 0;
    std::int64_t mResendPos = 0;
    std::int64_t mResendLeft = 0;
    std::size_t mFrameSize = 6400;
    std::deque<Outgoing> mBacklog;
    bool mEndOfStreamQueued = false;
};
