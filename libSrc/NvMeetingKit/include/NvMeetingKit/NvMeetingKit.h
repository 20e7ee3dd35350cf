#pragma once
// The one object through which the application runs a meeting's cloud speech session: the meeting
// state, the audio-time duration, the speech and translation sockets, the registry of delegates to
// which the whole kit reports, the reconnect-offset provider and a network-aware time stamp.
//
// Threads: every operation may be called from any thread. The state lives under one lock that is
// never held while a delegate runs; the sockets live on the main thread, and calls into them are
// posted there in call order. Callbacks: onMeetingStart and state changes on the caller's thread,
// duration reports on the writer's thread, everything else on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NvCommonLib/WeakListenerSet.h"
#include "NvMeetingKit/NvMeetingKitDelegate.h"
#include "NvMeetingKit/NvMeetingKitExport.h"
#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

class NvASRWebSocket;
class NvOTWebSocket;
class ChunkHop;
class ChunkPool;

class NVMEETINGKIT_EXPORT NvMeetingKit {
public:
    using Bytes = std::vector<std::uint8_t>;
    using TimePoint = std::chrono::system_clock::time_point;

    static NvMeetingKit& getInstance();
    // A copy of the facade is the facade.
    NvMeetingKit& mutableCopy() { return *this; }

    // The kind of the current or last meeting: a start sets it from its record, and a start whose
    // record names none takes it. The meeting's sockets keep the kind they were started with.
    std::atomic<NvMeetingType> meetingType{NvMeetingType::NORMAL};

    // Adds the delegate unless it is registered already; an absent one changes nothing.
    void registerDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate);
    void unregisterDelegate(const std::shared_ptr<NvMeetingKitDelegate>& delegate);
    // The live delegates (a snapshot).
    std::vector<std::shared_ptr<NvMeetingKitDelegate>> getDelegateList() const;
    // Calls f on each live delegate in turn, on this thread, with no lock held.
    template <class F>
    void notifyDelegates(F&& f) const {
        for (const auto& d : getDelegateList()) f(*d);
    }

    // Audio time in milliseconds written since the last start.
    std::int64_t getMeetingDuration() const;
    void resetData();

    // Begins a meeting (from IDLE or PAUSE): duration is the audio already recorded in this meeting
    // (it goes into the speech URL). False while running.
    bool start(const MeetingStartInfo& start);
    // As start with a record of these values that names no kind.
    bool start(const std::string& wss, const std::string& otWss, const std::string& token, const std::string& userId,
               const std::string& deviceId, const std::string& recordId, std::int32_t duration,
               const std::string& language, const std::string& translateLanguage);
    // Ends the meeting; onMeetingStopWithRoute follows when the end of stream has finished: all the
    // audio the server lacks, the empty frame and its confirmation. A speech socket that is down
    // is brought back for that first, for at most the preference "speechStopWaitSeconds" (60 s
    // unless set). A start that follows at once gets a socket of its own while the stopped
    // meeting's stream finishes. False when idle.
    bool stop();
    // One chunk of 2-channel 16 kHz PCM and its duration in milliseconds; dropped while idle. A
    // chunk handed over by move goes on to the speech socket's frame without being copied, and the
    // vector is left holding a spare buffer of the kit's (contents unspecified) for the caller's
    // next chunk, so that a writer that fills the same vector each time allocates nothing.
    void writeData(const Bytes& pcm, std::int64_t duration);
    NVMEETINGKIT_EXPORT void writeData(Bytes&& pcm, std::int64_t duration);
    bool pause(RECORDER_STATE_CHANGE_REASON reason);
    bool resume(RECORDER_STATE_CHANGE_REASON reason);

    void setReconnectDelegate(const std::shared_ptr<ReconnectDelegate>& reConnOffsetListener);
    std::shared_ptr<ReconnectDelegate> getReConnOffsetListener() const;

    MeetingState getMeetingState() const;
    // The speech socket's state; IDLE before the first start.
    WebSocketState getWebSocketState() const;
    // True while RUNNING (a paused meeting gives false).
    bool isMeeting() const;
    // Ends the speech stream; with stopMeeting the meeting's stop completes afterwards.
    void feedMicASREmptyFrame(bool stopMeeting = true);

    // The local time, or the network time when the local clock is 120 s or more behind it.
    TimePoint getTimestamp();
    // The client token for the user at that date; nothing when it cannot be made (no usable key, or a
    // date outside the token's range), so that no empty token goes out as if it were one.
    static std::optional<std::string> signa(TimePoint date, const std::string& userId, bool encode = true);

    // Kit-internal (the sockets and tests).
    // The speech socket of the meeting the record starts (its kind given, or meetingType's).
    void startMicASR(const MeetingStartInfo& start, std::int64_t route);
    void startMicASR(const std::string& wss, const std::string& userId, const std::string& deviceId,
                     const std::string& recordId, std::int64_t route, std::int32_t duration,
                     const std::string& language, const std::string& translateLanguage);
    void startTranslate(const std::string& url, std::int64_t route);
    void stopMicASR();
    // Main thread: the sockets (created on first use).
    std::shared_ptr<NvASRWebSocket> micWebSocket() const;
    std::shared_ptr<NvOTWebSocket> translateWebSocket();
    // A session's number: changes at every start, so late completions can tell they are stale.
    std::uint64_t sessionGeneration() const;

private:
    NvMeetingKit();
    ~NvMeetingKit();
    // Moves the meeting state from one value to another and tells the delegates; the duration at that
    // moment, or nothing (and no change) when the state was not `from`.
    std::optional<std::int64_t> changeState(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason);
    void notifyMeetingState(MeetingState from, MeetingState to, RECORDER_STATE_CHANGE_REASON reason);
    void notifyMeetingDurationUpdate(std::int64_t duration);
    void requestNetworkTime();
    // Counts a chunk's duration; false (nothing counted) while idle.
    bool countChunk(std::int64_t duration, std::optional<std::int64_t>& report);
    // Ends the speech stream of the session with that number.
    void feedEmptyFrame(bool stopMeeting, std::uint64_t generation);

    mutable std::mutex mLock;
    std::shared_ptr<NvASRWebSocket> mMicWebSocket;         // main thread
    std::shared_ptr<NvOTWebSocket> mTranslateWebSocket;    // main thread
    MeetingState mMeetingState = MeetingState::IDLE;
    WeakListenerSet<NvMeetingKitDelegate> mDelegateList;
    std::int64_t mMeetingDuration = 0;
    // The network time as an offset from the local clock when it arrived, so it advances with it.
    std::optional<std::chrono::system_clock::duration> mNetworkOffset;
    std::shared_ptr<ReconnectDelegate> mReconnectDelegate;
    std::int64_t mLastUpdateDuration = 0;
    std::uint64_t mSessionGeneration = 0;
    std::uint64_t mTranslateSession = 0;  // main thread: the session whose translation socket was started last
    // Main thread: speech sockets of stopped meetings still finishing their streams.
    std::vector<std::shared_ptr<NvASRWebSocket>> mRetiredWebSockets;
    // The chunks' buffers, and their road to the main thread, which the kit's work for the main
    // thread also takes, so that it keeps its place among the chunks.
    std::unique_ptr<ChunkPool> mChunkPool;
    std::unique_ptr<ChunkHop> mChunkHop;
};
