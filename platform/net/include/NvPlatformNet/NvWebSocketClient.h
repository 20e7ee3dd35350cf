#pragma once
// WebSocket client on libsoup. Operations may be called from any thread; frames are sent in the
// order the send calls were made. Events reach the listener on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NvPlatformNet/NvHttpHeaders.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformNet/NvPlatformNetExport.h"

class NVPLATFORMNET_EXPORT NvWebSocketListener {
public:
    virtual ~NvWebSocketListener() = default;
    virtual void onConnected() {}
    // After connect(): once, when the connection closes, fails to open or is given up. The error
    // is absent for a normal close.
    virtual void onDisconnected(const std::optional<std::string>& error) { (void)error; }
    virtual void onText(const std::string& text) { (void)text; }
    virtual void onBinary(const std::string& data) { (void)data; }
    // The upgrade request and response as text (request line or status line, then header lines).
    // The request line carries the URL as given: redact it before logging.
    virtual void onUpgradeRequest(const std::string& request) { (void)request; }
    virtual void onUpgradeResponse(const std::string& response) { (void)response; }
};

struct NvWebSocketRequest {
    std::string url;  // ws:// or wss://
    NvHttpHeaders headers;
    std::chrono::milliseconds timeout = NvNetConfig::DEFAULT_TIMEOUT;  // for opening the connection
    // With false the upgrade request carries only these header fields and the handshake's own:
    // the client's User-Agent and Accept-Encoding are left out.
    bool defaultHeaders = true;
};

class NVPLATFORMNET_EXPORT NvWebSocketClient {
public:
    // Completion of a send: true once the open connection has taken the frame, false when it closed
    // first. Frames wait in the client while the connection is still sending earlier ones, so
    // completions arrive only as fast as the network takes the data: a sender that keeps a few
    // frames outstanding and sends more on completion uses bounded memory.
    using SendCompletion = std::function<void(bool written)>;
    // A binary payload shared with its sender: sent without a copy of its own.
    using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    // How long a close waits for the frames already accepted to go out before it closes anyway.
    static constexpr std::chrono::milliseconds CLOSE_FLUSH_LIMIT{5000};

    static std::shared_ptr<NvWebSocketClient> create(NvWebSocketRequest request);

    // Only create() can make one.
    class Key {
        friend class NvWebSocketClient;
        Key() = default;
    };
    NvWebSocketClient(NvWebSocketRequest request, Key);
    ~NvWebSocketClient();
    NvWebSocketClient(const NvWebSocketClient&) = delete;
    NvWebSocketClient& operator=(const NvWebSocketClient&) = delete;

    // The listener is held weakly; nullptr detaches it (no event reaches it after the call has run
    // on the main thread).
    void setListener(std::weak_ptr<NvWebSocketListener> listener);
    // Opens the connection (once per client). Always asynchronous: no event arrives before connect
    // has returned.
    void connect();
    bool isConnected() const;
    // Closes with code 1000 (normal closure), or gives up a connection still opening; the
    // disconnected event follows asynchronously. An open connection first sends the frames it has
    // already accepted (for at most CLOSE_FLUSH_LIMIT); frames sent after this call are refused.
    void disconnect();
    void sendBinary(std::string data, SendCompletion completion = {});
    void sendBinary(SharedBytes data, SendCompletion completion = {});
    void sendText(std::string text, SendCompletion completion = {});

    const NvWebSocketRequest& request() const;

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};
