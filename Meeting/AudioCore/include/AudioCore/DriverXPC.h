#pragma once
// The client of the virtual device's status port: while a meeting runs it stays connected to the
// status service on the loopback address, keeps the last "in" (hasWriter) and "out" (hasReader)
// flags and calls the listener whenever either changes. It never sends anything.
//
// The service writes JSON objects back to back without a delimiter; the client reads them as a
// stream, so two messages in one read or one message over two reads are both understood.
//
// Threads: connect and disconnect may be called from any thread but the client's own event queue;
// socket events, the listener and the delayed reconnect all run on that serial queue, in order.
// Events of a connection that has been replaced are dropped, and a reconnect that is waiting is
// called off by connect or disconnect. Destroying the client, also while connected and without
// disconnect, ends its socket and runs what is still queued before the members go (so never from
// the listener or another task of that queue).
#include "AudioCore/AudioCoreExport.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NvCommonLib/LmGCDQueue.h"

// Cuts a byte stream into the JSON objects it carries. Bytes before an object's opening brace are
// skipped; an object longer than MAX_MESSAGE bytes is dropped whole.
class MEETINGAUDIOCORE_EXPORT DriverMessageReader {
public:
    static constexpr std::size_t MAX_MESSAGE = 4096;
    // The complete objects the bytes finish, in order.
    std::vector<std::string> append(const std::string& bytes);
    void reset();

private:
    std::string mPending;  // the object being read
    int mDepth = 0;
    bool mInString = false;
    bool mEscaped = false;
    bool mTooLong = false;
};

class MEETINGAUDIOCORE_EXPORT DriverXPC {
public:
    using Listener = std::function<void(bool hasWriter, bool hasReader)>;
    static constexpr int DEFAULT_PORT = 17580;
    static constexpr std::chrono::milliseconds RECONNECT_DELAY{10000};

    // The port and the reconnect delay are fixed in the product; tests choose their own.
    explicit DriverXPC(int port = DEFAULT_PORT, std::chrono::milliseconds reconnectDelay = RECONNECT_DELAY);
    ~DriverXPC();
    DriverXPC(const DriverXPC&) = delete;
    DriverXPC& operator=(const DriverXPC&) = delete;

    void connect(Listener listener);
    void disconnect();

    bool hasWriter() const { return mHasWriter; }
    bool hasReader() const { return mHasReader; }
    bool isCancel() const { return mIsCancel; }
    bool isConnected() const { return mConnected; }
    // How many connections reached the service (tests wait on it).
    std::uint32_t connectCount() const { return mConnects; }

    const int PORT;

private:
    struct Connection;
    // On mQueue.
    void doConnect(Listener listener);
    void doDisconnect();
    void dropConnection();
    void onConnected(std::uint64_t generation);
    void onData(std::uint64_t generation, const std::string& bytes);
    void onDisconnected(std::uint64_t generation, const std::optional<std::string>& error);
    void handleMessage(const std::string& text);
    void scheduleReconnect(std::uint64_t generation);
    void cancelReconnect();
    void waiterLoop();

    const std::chrono::milliseconds mReconnectDelay;
    Listener mCallBackListener;
    std::unique_ptr<Connection> clientSocket;
    DriverMessageReader mReader;
    std::atomic<bool> mIsCancel{false};
    std::atomic<bool> mHasWriter{false};
    std::atomic<bool> mHasReader{false};
    std::atomic<bool> mConnected{false};
    // On the event queue: the status service has not answered since the last connection, and that
    // was said once; the retries go on at debug level.
    bool mQuietRetry = false;
    std::atomic<std::uint32_t> mConnects{0};
    std::atomic<std::uint64_t> mGeneration{0};

    // The delayed reconnect.
    std::mutex mWaitLock;
    std::condition_variable mWaitCv;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> mReconnectAt;
    bool mShutdown = false;
    std::thread mWaiter;

    LmGCDQueue mQueue{"DriverXPC"};
};
