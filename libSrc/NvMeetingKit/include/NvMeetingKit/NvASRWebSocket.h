#pragma once
// The speech-recognition socket of one meeting session: the stream URL, the on-disk resend cache,
// sending, the end of stream, the server's messages, and reconnecting with resume from the byte
// offset the back end reports.
//
// Threads: every operation except the state readers runs on the main thread (NvMeetingKit hops
// there); the WebSocket events, delayed retries, offset replies and end-of-stream completions arrive
// there too. The state readers may be called from any thread.
//
// The parts: the resend cache (ResendCache), the send pump with its flow control (SpeechSendPump),
// the end-of-stream wait (EndOfStreamWait) and the meaning of the server's messages (AsrMessage);
// this class holds the connection and the reconnect series and ties them together.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/NetworkResponseCheckUtils.h"
#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

class EndOfStreamWait;
class NvHttpHeaders;
class NvWebSocketClient;
class ResendCache;
class SpeechSendPump;

namespace kitsupport {
template <class>
struct ConnectionEvents;
}

class NVMEETINGKIT_EXPORT NvASRWebSocket : public std::enable_shared_from_this<NvASRWebSocket> {
public:
    using Bytes = std::vector<std::uint8_t>;
    // A chunk of audio shared with whoever handed it over; never changed.
    using Chunk = std::shared_ptr<const Bytes>;
    // (route, success): the end of stream was confirmed (true), or failed or timed out (false).
    using FeedEmptyFrameListener = std::function<void(std::int64_t route, bool success)>;
    // (attempts so far, limit): a reconnect series needs a decision.
    using ReconnectListener = std::function<void(std::int64_t count, std::int64_t limit)>;

    static constexpr std::int64_t RECONNECT_LIMITCOUNT = 50;
    static constexpr std::size_t BUFFER_SIZE = 6400;
    // Frames handed to the connection that it has not sent yet: beyond this many, audio waits in the
    // resend cache, so a long resend or a slow network does not pile the meeting up in memory.
    static constexpr std::int32_t SEND_WINDOW = 8;
    static constexpr std::int64_t BYTES_PER_SECOND = 64000;  // 16 kHz, 2 channels, 16-bit
    // The end-of-stream wait fails when nothing moves for this long.
    static constexpr std::int64_t FEED_EMPTY_FRAME_TIMEOUT_MS = 15000;
    static constexpr const char* CACHE_FILE_NAME = "nvrecorder-mix.pcm";

    // Registers for the device-change notification as well.
    static std::shared_ptr<NvASRWebSocket> create();
    ~NvASRWebSocket();
    NvASRWebSocket(const NvASRWebSocket&) = delete;
    NvASRWebSocket& operator=(const NvASRWebSocket&) = delete;

    // Begins a session: fresh resend cache, then connect. The session keeps the record's kind of
    // meeting (NORMAL when it names none) for its connects and results.
    void start(const MeetingStartInfo& start, std::int64_t route);
    // As start with a record of these values and the facade's meetingType.
    void start(const std::string& wss, const std::string& userId, const std::string& deviceId,
               const std::string& recordId, std::int64_t route, std::int32_t duration, const std::string& language,
               const std::string& translateLanguage);
    // Ends the session: closes the socket and empties the resend cache.
    void stop();
    // Resume state INIT, offset and cache size 0.
    void resetData();
    // Appends the chunk to the resend cache and sends what is due; the chunk itself becomes the
    // frame, without a copy.
    void writeData(Chunk pcm);
    void writeData(const Bytes& pcm);
    // As writeData; an empty chunk is ignored.
    void feedData(const Bytes& pcm);
    // Asks for the end of stream; the listener is called once, never before this returns. A listener
    // still waiting from an earlier request is dropped uncalled. stopMeeting: the meeting ends with
    // this stream, so a stream that is down goes on through the reconnect series until all its audio
    // and the empty frame are out (within the stop limit) instead of failing at once.
    void feedEmptyFrame(FeedEmptyFrameListener listener, bool stopMeeting = false);
    // Completes a waiting end of stream.
    void endFeedEmptyFrame(bool success);
    // One reconnect: at once with a known offset, else through the offset request.
    void reConnect();
    void setReconnectListener(ReconnectListener listener);
    // An end of stream is waiting.
    bool isEndingStream() const;
    // The socket now only finishes the stream of a meeting that has ended: it tells the delegates
    // nothing more (its end-of-stream listener still hears the outcome).
    void retire();

    // Any thread.
    bool isConnect() const;
    WebSocketState getWebSocketState() const { return mWebSocketState; }
    ReconnectState getReconnectState() const { return mReconnectState; }
    std::int64_t getReConnectTime() const { return reConnectTime; }
    std::int64_t getOfflineCacheSize() const;
    std::int64_t getReConnectOffsetSize() const { return mReConnectOffsetSize; }

    // The stream URL of a connection (path and query); absent when the values do not make a URL.
    static std::optional<std::string> buildStreamUrl(const std::string& wss, const std::string& userId,
                                                     const std::string& recordId, std::int64_t route,
                                                     std::int32_t duration, const std::string& language,
                                                     const std::string& translateLanguage, bool translate);

    struct Events;
    class DeviceObserver;

    struct Key {
    private:
        friend class NvASRWebSocket;
        Key() = default;
    };
    explicit NvASRWebSocket(Key);

private:
    template <class>
    friend struct kitsupport::ConnectionEvents;
    friend class DeviceObserver;

    // A new connection. resume: it carries on the stream of this session (a reconnect), so an
    // end of stream that waits for it keeps waiting.
    void connect(std::int32_t duration, bool resume);
    void disconnect();
    void doReConnect();
    void httpRequestReConnectInfo(const std::string& url, const NvHttpHeaders& headers);
    void onOffsetReply(bool success, const std::string& error, const std::optional<std::string>& body);
    void socketTryReconnect();
    void retryStep(std::uint64_t generation);
    // Whether a drop or a failed attempt leads to the next attempt: while the meeting runs, and
    // while a stop's stream still has to go out.
    bool keepsReconnecting() const;
    // The reconnect series is over without a connection.
    void seriesEnded(const char* why);
    // Sends what is due with this chunk: the resend of the cache first when one is armed.
    void sendDue(const Chunk& pcm, std::size_t cached);
    bool beginResend();
    void sendEmptyFrameNow();
    void onEndOfStreamHandedOver();
    void onEndOfStreamExpired(bool stopLimit);
    void packSendReport(std::int32_t total, std::int32_t noSend);
    void closeCache(bool empty);
    template <class F>
    void notifyDelegates(F&& f);

    void onConnected();
    void onDisconnected(const std::optional<std::string>& error);
    void onText(const std::string& text);
    void onBinary(const std::string& data);
    void onUpgradeRequest(const std::string& request);
    void onUpgradeResponse(const std::string& response);
    void deviceChangedToASR(const std::string& notice);
    void sendAsrResult(const std::shared_ptr<AsrResult>& result);
    void sendAsrError(ResponseResult result);

    std::shared_ptr<NvWebSocketClient> mWebSocket;
    std::shared_ptr<Events> mEvents;
    std::shared_ptr<DeviceObserver> mDeviceObserver;
    std::string mWss;
    std::int64_t mRoute = 0;
    std::string mUserId;
    std::string mDeviceId;
    std::string mRecordId;
    std::int32_t mDuration = 0;
    std::string language;
    std::string translateLanguage;
    std::atomic<NvMeetingType> mMeetingType{NvMeetingType::NORMAL};  // the session's kind
    std::atomic<WebSocketState> mWebSocketState{WebSocketState::IDLE};
    std::atomic<ReconnectState> mReconnectState{ReconnectState::IDLE};
    std::atomic<std::int64_t> reConnectTime{0};
    std::atomic<std::int64_t> mReConnectOffsetSize{0};
    int mRecvCode9Count = 0;
    ReconnectListener mReconnectListener;
    static constexpr int otVarTransStep = 30;

    std::shared_ptr<ResendCache> mCache;
    std::shared_ptr<SpeechSendPump> mPump;
    std::unique_ptr<EndOfStreamWait> mEnd;
    // A reconnect series is under way (a retry is scheduled, the offset is asked for, or a
    // connection it opened is not up yet).
    bool mReconnecting = false;
    bool mRetired = false;
    // Reconnect attempts that led to the current connection (reported with the ready message).
    std::int64_t mConnectRetryCount = 0;
    // Generations: of the connection (events of a replaced one are dropped) and of the reconnect
    // series (retries and offset replies of a replaced series do nothing).
    std::uint64_t mConnGen = 0;
    std::uint64_t mRetryGen = 0;
    struct PendingRetry;
    std::shared_ptr<PendingRetry> mPendingRetry;  // made by the constructor
};
