#pragma once
// The speech-recognition socket of one meeting session: the stream URL, the on-disk resend cache,
// sending, the end of stream, the server's messages, and reconnecting with resume from the byte
// offset the back end reports.
//
// Threads: every operation except the state readers runs on the main thread (NvMeetingKit hops
// there); the WebSocket events, delayed retries, offset replies and end-of-stream completions arrive
// there too. The state readers may be called from any thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/NetworkResponseCheckUtils.h"
#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

class LmGCDTimer;
class NvHttpHeaders;
class NvWebSocketClient;

namespace kitsupport {
template <class>
struct ConnectionEvents;
}

class NVMEETINGKIT_EXPORT NvASRWebSocket : public std::enable_shared_from_this<NvASRWebSocket> {
public:
    using Bytes = std::vector<std::uint8_t>;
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
    static constexpr std::int64_t FEED_EMPTY_FRAME_TIMEOUT_MS = 15000;
    static constexpr const char* CACHE_FILE_NAME = "nvrecorder-mix.pcm";

    // Registers for the device-change notification as well.
    static std::shared_ptr<NvASRWebSocket> create();
    ~NvASRWebSocket();
    NvASRWebSocket(const NvASRWebSocket&) = delete;
    NvASRWebSocket& operator=(const NvASRWebSocket&) = delete;

    // Begins a session: fresh resend cache, then connect.
    void start(const std::string& wss, const std::string& userId, const std::string& deviceId,
               const std::string& recordId, std::int64_t route, std::int32_t duration, const std::string& language,
               const std::string& translateLanguage);
    // Ends the session: closes the socket and empties the resend cache.
    void stop();
    // Resume state INIT, offset and cache size 0.
    void resetData();
    // Appends the chunk to the resend cache and sends what is due.
    void writeData(const Bytes& pcm);
    // As writeData; an empty chunk is ignored.
    void feedData(const Bytes& pcm);
    // Asks for the end of stream; the listener is called once, never before this returns. A listener
    // still waiting from an earlier request is dropped uncalled.
    void feedEmptyFrame(FeedEmptyFrameListener listener);
    // Completes a waiting end of stream.
    void endFeedEmptyFrame(bool success);
    // One reconnect: at once with a known offset, else through the offset request.
    void reConnect();
    void setReconnectListener(ReconnectListener listener);

    // Any thread.
    bool isConnect() const;
    WebSocketState getWebSocketState() const { return mWebSocketState; }
    ReconnectState getReconnectState() const { return mReconnectState; }
    std::int64_t getReConnectTime() const { return reConnectTime; }
    std::int64_t getOfflineCacheSize() const { return mOfflineCacheSize; }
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

    void connect(std::int32_t duration);
    void disconnect();
    void doReConnect();
    void httpRequestReConnectInfo(const std::string& url, const NvHttpHeaders& headers);
    void onOffsetReply(bool success, const std::string& error, const std::optional<std::string>& body);
    void socketTryReconnect();
    void retryStep(std::uint64_t generation);
    // Sends what is due with this chunk (resend of the cache first when armed); cached: how much
    // of the chunk the cache took; endOfStream: the chunk is the empty frame that ends the stream.
    void sendDue(const Bytes& pcm, std::size_t cached, bool endOfStream = false);
    void beginResend();
    // Hands the connection what waits, while it holds fewer than SEND_WINDOW unsent frames.
    void pump();
    // Forgets what waits to go out on the current connection.
    void clearOutgoing();
    void _doWrite(std::string frame);
    void packSendReport();
    void sendEmptyFrameNow();
    void startFeedEmptyFrameTimer();
    void closeCache(bool empty);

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
    std::int32_t mPackIndex = 0;
    std::int32_t mPackNoSend = 0;
    std::atomic<WebSocketState> mWebSocketState{WebSocketState::IDLE};
    std::atomic<ReconnectState> mReconnectState{ReconnectState::IDLE};
    std::atomic<std::int64_t> reConnectTime{0};
    std::atomic<std::int64_t> mReConnectOffsetSize{0};
    int mOfflineWriteIO = -1;
    int mOfflineReadIO = -1;
    std::atomic<std::int64_t> mOfflineCacheSize{0};
    int mRecvCode9Count = 0;
    FeedEmptyFrameListener mFeedEmptyFrameListener;
    ReconnectListener mReconnectListener;
    std::shared_ptr<LmGCDTimer> mFeedEmptyFrameTimer;
    static constexpr bool mEnableAudioLog = false;
    static constexpr int otVarTransStep = 30;

    // The end of stream was asked for while connecting: it goes out once the server is ready.
    bool mEmptyFramePending = false;
    // What is due on the current connection but waits for it to send earlier frames: first the rest
    // of a resend (mResendLeft bytes of the cache from mResendPos, in frames of at most BUFFER_SIZE),
    // then chunks and the end of stream in the order they came. Chunks wait as places in the cache.
    struct Outgoing {
        std::int64_t cachePos = -1;  // read cacheLength bytes from the cache here, or send bytes
        std::size_t cacheLength = 0;
        std::string bytes;
        bool endOfStream = false;
    };
    std::int64_t mResendPos = 0;
    std::int64_t mResendLeft = 0;
    std::deque<Outgoing> mBacklog;
    std::int32_t mFramesInFlight = 0;
    // The end-of-stream frame waits in mBacklog: end results do not count yet.
    bool mEndOfStreamQueued = false;
    // Reconnect attempts that led to the current connection (reported with the ready message).
    std::int64_t mConnectRetryCount = 0;
    // Generations: of the connection (events of a replaced one are dropped), of the reconnect series
    // (retries and offset replies of a replaced series do nothing) and of the end-of-stream wait.
    std::uint64_t mConnGen = 0;
    std::uint64_t mRetryGen = 0;
    std::uint64_t mFeedWaitGen = 0;
    struct PendingRetry;
    std::shared_ptr<PendingRetry> mPendingRetry;  // made by the constructor
};
