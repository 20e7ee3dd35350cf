/*
 * Feeds one connection with audio frames while limiting how many are unsent at once. A frame goes
 * straight to write() when nothing waits; otherwise it joins the backlog, which pump() drains
 * after any resend. Each completion returns through frameSent(), frees a place and runs pump()
 * again, so the flow drives itself. A generation number, raised by attach(), ties completions to
 * their connection.
 */
#include "SpeechSendPump.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "NvCommonLib/NvLog.h"
#include "NvPlatformNet/NvWebSocketClient.h"

namespace {
const ResendCache::Chunk& emptyFrame() {
    static const ResendCache::Chunk empty = std::make_shared<const ResendCache::Bytes>();
    return empty;
}

// The pumps that have sent frames, by number.
std::mutex gPumpsMutex;
// Weak pointers, so being listed does not keep a pump alive. The table is never destroyed and can
// still be used during process exit.
std::unordered_map<std::uint64_t, std::weak_ptr<SpeechSendPump>>& pumps() {
    static auto* table = new std::unordered_map<std::uint64_t, std::weak_ptr<SpeechSendPump>>();
    return *table;
}
std::atomic<std::uint64_t> gNextPumpId{1};
}  // namespace

SpeechSendPump::SpeechSendPump(std::shared_ptr<ResendCache> cache, Hooks hooks, std::int32_t window)
    : mId(gNextPumpId++), mCache(std::move(cache)), mHooks(std::move(hooks)), mWindow(window) {}

SpeechSendPump::~SpeechSendPump() {
    if (!mListed) return;
    std::lock_guard lk(gPumpsMutex);
    pumps().erase(mId);
}

void SpeechSendPump::attach(std::shared_ptr<NvWebSocketClient> connection) {
    mConnection = std::move(connection);
    // Completions of the old connection must not match any more, or they would push the counters
    // just cleared below zero.
    ++mGeneration;
    mPackIndex = 0;
    mPackNoSend = 0;
    mInFlight = 0;
    mResendLeft = 0;
    mBacklog.clear();
    mEndOfStreamQueued = false;
}

void SpeechSendPump::resend(std::int64_t from, std::int64_t to, std::size_t frameSize) {
    // With nothing to resend pump() never enters its resend branch, so the finish line is logged
    // here.
    if (to <= from) NvLog::i("websocket route:" + std::to_string(mRoute) + " Offline CacheData send finish:----");
    mResendPos = from;
    mResendLeft = std::max<std::int64_t>(to - from, 0);
    mFrameSize = frameSize;
    pump();
}

void SpeechSendPump::chunk(Chunk chunk, std::int64_t cachePos) {
    if (!waiting()) {
        write(std::move(chunk));
        return;
    }
    Outgoing next;
    // A short queue keeps its chunks; a long one (a resend or a stall) keeps places in the cache.
    if (cachePos >= 0 && mCache->readable() && mBacklog.size() >= static_cast<std::size_t>(mWindow)) {
        next.cachePos = cachePos;
        next.cacheLength = chunk->size();
    } else {
        next.chunk = std::move(chunk);
    }
    mBacklog.push_back(std::move(next));
    pump();
}

void SpeechSendPump::endOfStream() {
    Outgoing next;
    next.chunk = emptyFrame();
    next.endOfStream = true;
    mEndOfStreamQueued = true;
    // Queued even when nothing waits, so that the hand-over hook has a single place to run, in
    // pump().
    mBacklog.push_back(std::move(next));
    pump();
}

void SpeechSendPump::pump() {
    while (mInFlight < mWindow) {
        if (mResendLeft > 0) {
            // Bytes 0 to 15000 in frames of 6400 give lengths 6400, 6400 and 2200.
            const auto length = static_cast<std::size_t>(std::min<std::int64_t>(mResendLeft, static_cast<std::int64_t>(mFrameSize)));
            mResendLeft -= static_cast<std::int64_t>(length);
            auto frame = std::make_shared<const ResendCache::Bytes>(mCache->read(mResendPos, length));
            if (frame->empty()) {
                NvLog::w("websocket Offline CacheData break, no data left!!!");
                mResendLeft = 0;
            } else {
                mResendPos += static_cast<std::int64_t>(frame->size());
                write(std::move(frame));
            }
            if (mResendLeft == 0) NvLog::i("websocket route:" + std::to_string(mRoute) + " Offline CacheData send finish:----");
            continue;
        }
        if (mBacklog.empty()) return;
        Outgoing next = std::move(mBacklog.front());
        mBacklog.pop_front();
        Chunk frame = std::move(next.chunk);
        if (next.cachePos >= 0) {
            auto bytes = mCache->read(next.cachePos, next.cacheLength);
            if (bytes.size() != next.cacheLength) {
                NvLog::w("websocket Offline CacheData break, no data left!!!");
                continue;
            }
            frame = std::make_shared<const ResendCache::Bytes>(std::move(bytes));
        }
        write(std::move(frame));
        if (next.endOfStream) {
            mEndOfStreamQueued = false;
            // The hook may call attach(), which clears the queue and changes the generation; this
            // loop must then stop.
            const std::uint64_t generation = mGeneration;
            if (mHooks.endOfStreamHandedOver) mHooks.endOfStreamHandedOver();
            if (generation != mGeneration) return;  // the hook ended the connection
        }
    }
}

void SpeechSendPump::write(Chunk frame) {
    if (mPackIndex % 50 == 0 && mHooks.packReport) mHooks.packReport(mPackIndex, mPackNoSend);
    ++mPackIndex;
    ++mPackNoSend;
    // Without a connection the frame is dropped yet stays counted in mPackNoSend. It takes no
    // place in the window, so pump() can go on draining the queue.
    if (!mConnection) return;
    ++mInFlight;
    // Listed at the first send, since weak_from_this() gives nothing inside the constructor. It
    // must happen before sendBinary(), or an early completion would not find the pump and its
    // place would stay taken.
    if (!mListed) {
        std::lock_guard lk(gPumpsMutex);
        pumps()[mId] = weak_from_this();
        mListed = true;
    }
    mConnection->sendBinary(std::move(frame), [id = mId, gen = mGeneration](bool) { frameSent(id, gen); });
}

void SpeechSendPump::frameSent(std::uint64_t id, std::uint64_t generation) {
    // Declared outside the locked block on purpose: if this is the last owner, letting go runs the
    // destructor, which takes gPumpsMutex itself and would deadlock under the lock.
    std::shared_ptr<SpeechSendPump> self;
    {
        std::lock_guard lk(gPumpsMutex);
        const auto it = pumps().find(id);
        if (it != pumps().end()) self = it->second.lock();
    }
    if (!self || self->mGeneration != generation) return;
    // The completion's bool is ignored, so either outcome frees the place.
    --self->mPackNoSend;
    --self->mInFlight;
    self->pump();
}
