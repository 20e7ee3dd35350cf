#pragma once
// The receive-only translation-result socket of a TRANSLATE meeting: each text message is one
// transcript or translation line, cleaned and handed to the kit's delegates as an OtResult. A drop
// while the meeting runs is retried on the same back-off schedule as the speech socket.
//
// Threads: main thread only, except the state readers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NvMeetingKit/NvMeetingKitTypes.h"
#include "NvPlatformNet/NvWebSocketClient.h"
#include "NvMeetingKit/NvMeetingKitExport.h"

namespace kitsupport {
template <class>
struct ConnectionEvents;
}

class NVMEETINGKIT_EXPORT NvOTWebSocket : public std::enable_shared_from_this<NvOTWebSocket> {
public:
    using ReconnectListener = std::function<void(std::int64_t count, std::int64_t limit)>;
    static constexpr std::int64_t RECONNECT_LIMITCOUNT = 50;

    static std::shared_ptr<NvOTWebSocket> create();
    ~NvOTWebSocket();
    NvOTWebSocket(const NvOTWebSocket&) = delete;
    NvOTWebSocket& operator=(const NvOTWebSocket&) = delete;

    // Connects and keeps the request for later reconnects.
    void startOT(const NvWebSocketRequest& request);
    // Closes, detaches from the connection's events and forgets the request, so nothing reopens it.
    void stopOT();
    void setReconnectListener(ReconnectListener listener);
    // Connects again with the kept request; nothing without one.
    void reConnect();

    // Any thread.
    bool isConnect() const;
    WebSocketState getWebSocketState() const { return mWebSocketState; }
    ReconnectState getReconnectState() const { return mReconnectState; }
    std::int64_t getReConnectTime() const { return reConnectTime; }
    bool hasRequest() const { return mHasRequest; }

    struct Events;
    struct Key {
    private:
        friend class NvOTWebSocket;
        Key() = default;
    };
    explicit NvOTWebSocket(Key);

private:
    template <class>
    friend struct kitsupport::ConnectionEvents;
    void connect(const NvWebSocketRequest& request);
    void doReConnect();
    void tryReconnect();
    void retryStep(std::uint64_t generation);
    void onConnected();
    void onDisconnected(const std::optional<std::string>& error);
    void onText(const std::string& text);

    std::shared_ptr<NvWebSocketClient> mWebSocket;
    std::shared_ptr<Events> mEvents;
    std::atomic<WebSocketState> mWebSocketState{WebSocketState::IDLE};
    std::atomic<ReconnectState> mReconnectState{ReconnectState::IDLE};
    std::atomic<std::int64_t> reConnectTime{0};
    std::int64_t mRoute = 0;
    ReconnectListener mReconnectListener;
    std::optional<NvWebSocketRequest> urlRequest;
    std::atomic<bool> mHasRequest{false};
    std::uint64_t mConnGen = 0;
    std::uint64_t mRetryGen = 0;
    struct PendingRetry;
    std::shared_ptr<PendingRetry> mPendingRetry;  // made by the constructor
};
