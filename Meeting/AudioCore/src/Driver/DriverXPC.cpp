/*
 * Holds a TCP connection to a port of the local machine and turns the JSON objects read from it
 * into changes of two flags, which go to one listener. The socket's thread and the waiter's thread
 * post their events to mQueue, and the connection's state changes there. Bytes pass from onData()
 * through the reader to handleMessage(); a lost connection goes to onDisconnected(), which arms
 * waiterLoop() to run doConnect() again after a delay. Dropping a connection raises mGeneration,
 * so an event that carries an older number is ignored.
 */
#include "AudioCore/DriverXPC.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/NvLog.h"

// ---- message reader ----

// Each byte is looked at once: the scan state (depth, inside a text, after a backslash) carries over
// from one read to the next.
std::vector<std::string> DriverMessageReader::append(const std::string& bytes) {
    std::vector<std::string> out;
    for (const char c : bytes) {
        // Text between objects is skipped. From x{"a":"}"}{ comes the message {"a":"}"}, as the
        // brace inside the string is not counted, and the last brace opens an object that waits
        // for the next read.
        if (mDepth == 0) {
            if (c == '{') {
                mDepth = 1;
                mPending.assign(1, c);
                mTooLong = false;
            }
            continue;
        }
        if (!mTooLong) {
            // An object of exactly MAX_MESSAGE bytes still fits; one byte more and it is dropped
            // whole at its closing brace.
            if (mPending.size() < MAX_MESSAGE) {
                mPending.push_back(c);
            } else {
                // Read on to the object's end so that nothing inside it is taken for a message.
                mTooLong = true;
                mPending.clear();
            }
        }
        if (mInString) {
            if (mEscaped) mEscaped = false;
            else if (c == '\\') mEscaped = true;
            else if (c == '"') mInString = false;
        } else if (c == '"') {
            mInString = true;
        } else if (c == '{') {
            ++mDepth;
        } else if (c == '}' && --mDepth == 0) {
            if (!mTooLong) out.push_back(std::move(mPending));
            mPending.clear();
            mTooLong = false;
        }
    }
    return out;
}

// Without this, half an object from a lost connection would be joined to the first bytes of the
// next one.
void DriverMessageReader::reset() {
    mPending.clear();
    mDepth = 0;
    mInString = false;
    mEscaped = false;
    mTooLong = false;
}


// ---- connection ----

// One socket and the thread that connects it and reads from it; every event goes to the client's
// queue tagged with the connection's generation.
struct DriverXPC::Connection {
    int fd = -1;
    int wake = -1;
    std::thread thread;

    // The order matters: the wake-up ends the thread's endless poll, the join waits until it no
    // longer uses the descriptors, and only then are they closed. Either descriptor may be -1 if
    // opening it failed.
    ~Connection() {
        if (wake >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
    }

    // false: the two ends were closed or woken.
    static bool waitFor(int fd, short events, int wake) {
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        // The wake-up wins even when the socket is ready too. An error or hang-up on the socket
        // counts as ready, so the caller's next socket call finds out what happened.
        return (p[1].revents & POLLIN) == 0;
    }
};

DriverXPC::DriverXPC(int port, std::chrono::milliseconds reconnectDelay) : PORT(port), mReconnectDelay(reconnectDelay) {
    mWaiter = std::thread([this] { waiterLoop(); });
}

DriverXPC::~DriverXPC() {
    {
        // Set under the lock, so the waiter cannot miss it between testing the flag and going to
        // sleep. The waiter is joined first so that no reconnect is queued during the teardown
        // below.
        std::lock_guard lk(mWaitLock);
        mShutdown = true;
    }
    mWaitCv.notify_all();
    mWaiter.join();
    // Joins the socket's thread. What it queued meanwhile still waits on the queue and reaches into
    // the members: it runs (and is dropped as stale) before they go. Nothing queues after that.
    mQueue.dispatch_sync([this] { doDisconnect(); });
    mQueue.dispatch_sync([] {});
}

void DriverXPC::connect(Listener listener) {
    mQueue.dispatch_sync([this, &listener] { doConnect(std::move(listener)); });
}

void DriverXPC::disconnect() {
    mQueue.dispatch_sync([this] { doDisconnect(); });
}

void DriverXPC::dropConnection() {
    ++mGeneration;  // whatever the old socket still reports is dropped
    mConnected = false;
    // Joins the socket's thread while the queue is held, so that thread must never wait for the
    // queue; it posts with dispatch_async.
    clientSocket.reset();
    mReader.reset();
}

void DriverXPC::doConnect(Listener listener) {
    mIsCancel = false;
    cancelReconnect();
    mCallBackListener = std::move(listener);
    dropConnection();
    // Taken after dropConnection() has raised the number, so this connection's events match until
    // the next drop.
    const std::uint64_t generation = mGeneration;

    auto c = std::make_unique<Connection>();
    c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c->wake = ::eventfd(0, EFD_CLOEXEC);
    if (c->fd < 0 || c->wake < 0) {
        NvLog::e(std::string("xpc socket connect exception: ") + std::strerror(errno));
        clientSocket = std::move(c);
        return;
    }
    if (mQuietRetry) {
        NvLog::d("xpc socket try connect");
    } else {
        NvLog::e("xpc socket try connect");
    }
    // The thread gets plain copies and never touches the Connection object; its destructor keeps
    // the descriptors open until the thread has ended.
    const int fd = c->fd;
    const int wake = c->wake;
    const auto port = static_cast<std::uint16_t>(PORT);
    c->thread = std::thread([this, fd, wake, port, generation] {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Zero stands for an orderly close by the other end and is logged as "nil"; other values
        // are errno codes, put into text here on the thread.
        auto fail = [&](int error) {
            const std::string text = error ? std::strerror(error) : std::string();
            mQueue.dispatch_async([this, generation, error, text] {
                onDisconnected(generation, error ? std::optional<std::string>(text) : std::nullopt);
            });
        };
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
            // A non-blocking connect normally reports EINPROGRESS and finishes later; the socket
            // then turns writable whether it succeeded or not, and SO_ERROR tells which.
            if (errno != EINPROGRESS) return fail(errno);
            if (!Connection::waitFor(fd, POLLOUT, wake)) return;
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) return fail(error);
        }
        mQueue.dispatch_async([this, generation] { onConnected(generation); });
        char buffer[4096];
        while (true) {
            if (!Connection::waitFor(fd, POLLIN, wake)) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                std::string bytes(buffer, static_cast<std::size_t>(n));
                mQueue.dispatch_async([this, generation, bytes = std::move(bytes)] { onData(generation, bytes); });
                continue;
            }
            // Nothing to read after all, or a signal came in between: neither ends the connection.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return fail(n == 0 ? 0 : errno);
        }
    });
    // Events the thread has already posted wait behind this task, so they find the connection
    // stored.
    clientSocket = std::move(c);
}

void DriverXPC::doDisconnect() {
    mIsCancel = true;
    cancelReconnect();
    mCallBackListener = nullptr;
    dropConnection();
}

void DriverXPC::onConnected(std::uint64_t generation) {
    if (generation != mGeneration) return;
    mConnected = true;
    // The next loss is logged aloud again, and a later failure to connect gets its own warning.
    mQuietRetry = false;
    ++mConnects;
    NvLog::i("xpc socket socketDidConnect: " + std::to_string(PORT));
}

void DriverXPC::onData(std::uint64_t generation, const std::string& bytes) {
    if (generation != mGeneration) return;
    NvLog::i("xpc socket didRead: " + bytes + " withTag: 0");
    for (const std::string& message : mReader.append(bytes)) handleMessage(message);
}

void DriverXPC::handleMessage(const std::string& text) {
    const auto json = jsonObjectFromText(text);
    if (!json || !json->is_object()) return;
    const auto cmd = json->find("cmd");
    if (cmd == json->end() || !cmd->is_string() || cmd->get<std::string>() != "driver_check") return;
    // Accepts a boolean or a number: {"cmd":"driver_check","in":1,"out":false} gives in = true and
    // out = false. A missing key or another type gives no value, and the whole message is then
    // ignored.
    auto flag = [&](const char* key) -> std::optional<bool> {
        const auto it = json->find(key);
        if (it == json->end()) return std::nullopt;
        if (it->is_boolean()) return it->get<bool>();
        if (it->is_number()) return it->get<double>() != 0;
        return std::nullopt;
    };
    const auto in = flag("in");
    const auto out = flag("out");
    if (!in || !out) return;
    const bool oldWriter = mHasWriter;
    const bool oldReader = mHasReader;
    // The listener hears of changes only; a message that repeats the last pair ends here.
    if (*in == oldWriter && *out == oldReader) return;
    auto text_ = [](bool b) { return std::string(b ? "true" : "false"); };
    NvLog::i("xpc hasWriter: " + text_(oldWriter) + " -> " + text_(*in) + ", hasReader: " + text_(oldReader) + " -> " +
             text_(*out));
    mHasWriter = *in;
    mHasReader = *out;
    // On the event queue, which holds no lock.
    if (mCallBackListener) mCallBackListener(*in, *out);
}

void DriverXPC::onDisconnected(std::uint64_t generation, const std::optional<std::string>& error) {
    if (generation != mGeneration) return;
    // Read before dropConnection() clears it: the warning below is for an attempt that never
    // connected, not for a loss.
    const bool wasConnected = mConnected;
    if (mQuietRetry) {
        NvLog::d("xpc socket socketDidDisconnect: " + error.value_or("nil"));
    } else {
        NvLog::i("xpc socket socketDidDisconnect: " + error.value_or("nil"));
    }
    if (!wasConnected && !mQuietRetry && !mIsCancel) {
        // The status service is not running: say so once and keep trying without a word.
        NvLog::w("xpc socket: the driver status service does not answer; retrying quietly every " +
                 std::to_string(mReconnectDelay.count()) + " ms");
        mQuietRetry = true;
    }
    dropConnection();
    // Uses the number dropConnection() has just raised. If the lost connection was 5, the retry
    // carries 6, and any connect() or disconnect() before it runs makes it stale.
    if (!mIsCancel) scheduleReconnect(mGeneration);
}

void DriverXPC::scheduleReconnect(std::uint64_t generation) {
    {
        std::lock_guard lk(mWaitLock);
        mReconnectAt = std::make_pair(std::chrono::steady_clock::now() + mReconnectDelay, generation);
    }
    mWaitCv.notify_all();
}

// Does not wake the waiter, which finds the entry gone when its time runs out.
void DriverXPC::cancelReconnect() {
    std::lock_guard lk(mWaitLock);
    mReconnectAt.reset();
}

void DriverXPC::waiterLoop() {
    std::unique_lock lk(mWaitLock);
    while (!mShutdown) {
        if (!mReconnectAt) {
            mWaitCv.wait(lk);
            continue;
        }
        // Copied, because the wait below releases the lock and the entry may be replaced or
        // cleared meanwhile.
        const auto [at, generation] = *mReconnectAt;
        // A wake-up before the time means a new entry, a shutdown or nothing at all; going round
        // again reads the state afresh.
        if (mWaitCv.wait_until(lk, at) != std::cv_status::timeout) continue;
        if (!mReconnectAt || mReconnectAt->second != generation) continue;
        mReconnectAt.reset();
        mQueue.dispatch_async([this, generation = generation] {
            // Checked again on the queue, since a connect() or disconnect() may have run between
            // the timeout and this task.
            if (generation != mGeneration || mIsCancel) return;
            doConnect(mCallBackListener);
        });
    }
}
