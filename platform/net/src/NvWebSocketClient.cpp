#include "NvPlatformNet/NvWebSocketClient.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/MainWakeup.h"
#include "NvCommonLib/RingQueue.h"
#include "SoupSupport.h"

namespace {

enum class Phase { New, Connecting, Open, Closed };

struct Frame {
    bool text = false;
    std::string data;
    NvWebSocketClient::SharedBytes bytes;  // instead of data, when shared with the sender
    NvWebSocketClient::SendCompletion completion;
};

gpointer tag(std::uint64_t id) { return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)); }
std::uint64_t untag(gpointer p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// The live clients by id: libsoup's callbacks carry the id, so a callback that outlives its
// client finds nothing.
std::mutex gRegistryMutex;
std::map<std::uint64_t, std::weak_ptr<NvWebSocketClient::Impl>>& registry() {
    static auto* r = new std::map<std::uint64_t, std::weak_ptr<NvWebSocketClient::Impl>>();
    return *r;
}
std::atomic<std::uint64_t> gNextId{1};

}  // namespace

struct NvWebSocketClient::Impl : std::enable_shared_from_this<NvWebSocketClient::Impl> {
    const std::uint64_t id = gNextId++;
    NvWebSocketRequest request;
    std::atomic<bool> connected{false};
    std::atomic<bool> connectRequested{false};

    std::mutex mutex;  // guards listener, pending, answers and refuseNew
    std::weak_ptr<NvWebSocketListener> listener;
    RingQueue<Frame> pending;
    bool refuseNew = false;  // set by disconnect: frames sent after it are not taken
    // The completions due, in the order the frames were taken or given up; the wake-up calls them
    // on the main thread (one standing source instead of a task per frame).
    std::vector<std::pair<SendCompletion, bool>> answers;
    std::vector<std::pair<SendCompletion, bool>> answering;  // main thread: the batch being called
    std::shared_ptr<MainWakeup> answerWakeup;

    // Main thread only.
    Phase phase = Phase::New;
    bool userClosed = false;
    bool timedOut = false;
    // A close waits for the accepted frames to go out; the client lives on until it has closed.
    bool closing = false;
    bool closeSent = false;
    std::shared_ptr<Impl> keepAlive;
    guint closeTimer = 0;
    std::optional<std::string> lastError;
    NvGObject<SoupMessage> msg;
    NvGObject<SoupWebsocketConnection> conn;
    NvGObject<GCancellable> cancellable;
    guint timer = 0;
    // Waits until the connection can take the next pending frame (our own reference).
    GSource* writeSource = nullptr;

    explicit Impl(NvWebSocketRequest r)
        : request(std::move(r)), answerWakeup(std::make_shared<MainWakeup>([key = tag(id)] {
              if (auto self = lookup(key)) self->answer();
          })) {}

    ~Impl() {
        {
            std::lock_guard lk(gRegistryMutex);
            registry().erase(id);
        }
        // Frames the connection never took are answered as not written, after those already due.
        auto left = std::move(answers);
        while (!pending.empty()) {
            Frame f = pending.take_front();
            if (f.completion) left.emplace_back(std::move(f.completion), false);
        }
        if (!left.empty()) {
            MainQueue::post([left = std::move(left)] {
                for (const auto& [completion, written] : left) completion(written);
            });
        }
        // libsoup objects and the wake-up belong to the main thread: release them there.
        MainQueue::dispatch([conn = std::move(conn), msg = std::move(msg), cancellable = std::move(cancellable),
                             timer = timer, closeTimer = closeTimer, writeSource = writeSource, key = tag(id),
                             wakeup = std::move(answerWakeup)]() mutable {
            wakeup.reset();
            if (timer) g_source_remove(timer);
            if (closeTimer) g_source_remove(closeTimer);
            if (writeSource) {
                g_source_destroy(writeSource);
                g_source_unref(writeSource);
            }
            if (cancellable) g_cancellable_cancel(cancellable.get());
            if (msg) g_signal_handlers_disconnect_by_data(msg.get(), key);
            if (conn) {
                g_signal_handlers_disconnect_by_data(conn.get(), key);
                if (soup_websocket_connection_get_state(conn.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
                    soup_websocket_connection_close(conn.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
                }
            }
        });
    }

    static std::shared_ptr<Impl> lookup(gpointer key) {
        std::lock_guard lk(gRegistryMutex);
        auto it = registry().find(untag(key));
        return it == registry().end() ? nullptr : it->second.lock();
    }

    std::shared_ptr<NvWebSocketListener> currentListener() {
        std::lock_guard lk(mutex);
        return listener.lock();
    }

    template <class F>
    void emit(F&& f) {
        if (auto l = currentListener()) f(*l);
    }

    void start() {
        if (phase != Phase::New) return;
        phase = Phase::Connecting;
        NvGUri uri = soupsupport::parseUrl(request.url);
        if (!uri) {
            closedWith("Invalid URL.");
            return;
        }
        msg = NvGObject<SoupMessage>(soup_message_new_from_uri("GET", uri.get()));
        soupsupport::applyHeaders(msg.get(), request.headers, request.defaultHeaders);
        soupsupport::attachTrust(msg.get());
        cancellable = NvGObject<GCancellable>(g_cancellable_new());
        const auto ms = request.timeout.count() > 0 ? request.timeout.count() : NvNetConfig::DEFAULT_TIMEOUT.count();
        timer = g_timeout_add(static_cast<guint>(ms), &Impl::onTimeout, tag(id));
        soup_session_websocket_connect_async(soupsupport::session(), msg.get(), nullptr, nullptr, G_PRIORITY_DEFAULT,
                                             cancellable.get(), &Impl::onConnectDone, tag(id));
        const std::string requestText = soupsupport::describeRequest(msg.get());
        emit([&](NvWebSocketListener& l) { l.onUpgradeRequest(requestText); });
    }

    void stopTimer() {
        if (timer) g_source_remove(timer);
        timer = 0;
    }

    static gboolean onTimeout(gpointer key) {
        if (auto self = lookup(key)) {
            self->timer = 0;
            self->timedOut = true;
            if (self->cancellable) g_cancellable_cancel(self->cancellable.get());
        }
        return G_SOURCE_REMOVE;
    }

    static void onConnectDone(GObject* source, GAsyncResult* res, gpointer key) {
        NvGError err;
        NvGObject<SoupWebsocketConnection> c(soup_session_websocket_connect_finish(SOUP_SESSION(source), res, err.out()));
        auto self = lookup(key);
        if (!self) {
            if (c) soup_websocket_connection_close(c.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            return;
        }
        self->stopTimer();
        if (self->msg && soup_message_get_status(self->msg.get()) != SOUP_STATUS_NONE) {
            const std::string responseText = soupsupport::describeResponse(self->msg.get());
            self->emit([&](NvWebSocketListener& l) { l.onUpgradeResponse(responseText); });
        }
        if (!c) {
            std::string error;
            if (self->timedOut) {
                error = "The connection timed out.";
            } else if (self->userClosed) {
                error = "The connection was cancelled.";
            } else {
                error = err ? err->message : "The connection failed.";
                const auto status = self->msg ? soup_message_get_status(self->msg.get()) : SOUP_STATUS_NONE;
                if (status != SOUP_STATUS_NONE && status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
                    error += " (HTTP status " + std::to_string(status) + ")";
                }
            }
            self->closedWith(error);
            return;
        }
        self->conn = std::move(c);
        soup_websocket_connection_set_max_incoming_payload_size(self->conn.get(), 16 * 1024 * 1024);
        g_signal_connect(self->conn.get(), "message", G_CALLBACK(&Impl::onMessage), key);
        g_signal_connect(self->conn.get(), "error", G_CALLBACK(&Impl::onError), key);
        g_signal_connect(self->conn.get(), "closed", G_CALLBACK(&Impl::onClosed), key);
        if (self->userClosed) {
            self->phase = Phase::Open;
            soup_websocket_connection_close(self->conn.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            return;
        }
        self->phase = Phase::Open;
        self->connected = true;
        self->emit([](NvWebSocketListener& l) { l.onConnected(); });
    }

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer key) {
        auto self = lookup(key);
        if (!self) return;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
        std::string payload = data ? std::string(data, size) : std::string();
        if (type == SOUP_WEBSOCKET_DATA_TEXT) {
            self->emit([&](NvWebSocketListener& l) { l.onText(payload); });
        } else {
            self->emit([&](NvWebSocketListener& l) { l.onBinary(payload); });
        }
    }

    static void onError(SoupWebsocketConnection*, GError* error, gpointer key) {
        if (auto self = lookup(key); self && error) self->lastError = error->message;
    }

    static void onClosed(SoupWebsocketConnection* c, gpointer key) {
        auto self = lookup(key);
        if (!self) return;
        std::optional<std::string> error = self->lastError;
        const gushort code = soup_websocket_connection_get_close_code(c);
        if (!error && !self->userClosed && code != SOUP_WEBSOCKET_CLOSE_NORMAL && code != SOUP_WEBSOCKET_CLOSE_GOING_AWAY) {
            error = "The connection was closed with code " + std::to_string(code) + ".";
        }
        self->closedWith(error);
    }

    void closedWith(std::optional<std::string> error) {
        stopTimer();
        stopCloseTimer();
        stopWriting();
        connected = false;
        closing = false;
        auto self = std::move(keepAlive);  // released when this returns
        if (phase == Phase::Closed) return;
        phase = Phase::Closed;
        failPending();
        emit([&](NvWebSocketListener& l) { l.onDisconnected(error); });
    }

    void close() {
        userClosed = true;
        if (phase == Phase::New && connectRequested) {
            closedWith("The connection was cancelled.");
            return;
        }
        if (phase == Phase::Connecting && cancellable) {
            g_cancellable_cancel(cancellable.get());
        } else if (isOpen()) {
            connected = false;
            if (closing) return;
            // The frames accepted so far go out first; libsoup puts a close ahead of whatever it
            // still holds, so the close waits until the connection has written everything.
            closing = true;
            keepAlive = shared_from_this();
            closeTimer = g_timeout_add(static_cast<guint>(NvWebSocketClient::CLOSE_FLUSH_LIMIT.count()),
                                       &Impl::onCloseTimeout, tag(id));
            drain();
        } else if (phase == Phase::New) {
            phase = Phase::Closed;
        }
    }

    void closeNow() {
        stopCloseTimer();
        stopWriting();
        failPending();
        if (isOpen()) {
            closeSent = true;
            soup_websocket_connection_close(conn.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
            // A peer that never answers the close does not keep the client alive for ever.
            closeTimer = g_timeout_add(static_cast<guint>(NvWebSocketClient::CLOSE_FLUSH_LIMIT.count()),
                                       &Impl::onCloseTimeout, tag(id));
        } else {
            closedWith(std::nullopt);
        }
    }

    void stopCloseTimer() {
        if (closeTimer) g_source_remove(closeTimer);
        closeTimer = 0;
    }

    static gboolean onCloseTimeout(gpointer key) {
        if (auto self = lookup(key)) {
            self->closeTimer = 0;
            if (self->closeSent) {
                self->closedWith(std::nullopt);
            } else {
                self->closeNow();
            }
        }
        return G_SOURCE_REMOVE;
    }

    void failPending() {
        bool any = false;
        {
            std::lock_guard lk(mutex);
            while (!pending.empty()) {
                Frame f = pending.take_front();
                if (f.completion) {
                    answers.emplace_back(std::move(f.completion), false);
                    any = true;
                }
            }
        }
        if (any) answerWakeup->signal();
    }

    // Queues the frame's completion; the wake-up calls it after those queued before it.
    void reportWritten(Frame& frame, bool written) {
        if (!frame.completion) return;
        {
            std::lock_guard lk(mutex);
            answers.emplace_back(std::move(frame.completion), written);
        }
        answerWakeup->signal();
    }

    // Main thread: calls the completions due. The two lists keep their room, so that this
    // allocates nothing once they have held their most.
    void answer() {
        {
            std::lock_guard lk(mutex);
            answering.swap(answers);
        }
        for (auto& [completion, written] : answering) completion(written);
        answering.clear();
    }

    bool isOpen() const {
        return phase == Phase::Open && conn && soup_websocket_connection_get_state(conn.get()) == SOUP_WEBSOCKET_STATE_OPEN;
    }

    // Frames go to the connection one at a time, each only when the connection has sent everything
    // it was given before (libsoup queues whatever it is handed, without limit): the waiting source
    // polls the connection's output at a priority just below libsoup's own output source, so it runs
    // only while libsoup has nothing left to write. Pending frames therefore stay here, where their
    // completions tell the sender how far the connection has got.
    void drain() {
        if (!isOpen()) {
            stopWriting();
            failPending();
            return;
        }
        bool empty = false;
        {
            std::lock_guard lk(mutex);
            empty = pending.empty();
        }
        if ((!empty || closing) && !writeSource) {
            GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(conn.get()));
            writeSource = g_pollable_output_stream_create_source(G_POLLABLE_OUTPUT_STREAM(out), nullptr);
            g_source_set_priority(writeSource, G_PRIORITY_DEFAULT + 1);
            g_source_set_callback(writeSource, G_SOURCE_FUNC(&Impl::onWritable), tag(id), nullptr);
            g_source_attach(writeSource, g_main_context_get_thread_default());
        }
    }

    static gboolean onWritable(GObject*, gpointer key) {
        auto self = lookup(key);
        if (!self) return G_SOURCE_REMOVE;  // the client is gone; its release destroys the source
        if (self->closing && self->isOpen() && self->pendingEmpty()) {
            // This runs only once libsoup has written all it was given: everything accepted is out.
            self->closeNow();
            return G_SOURCE_REMOVE;  // closeNow has let go of the source
        }
        if (self->writeOne() || (self->closing && self->isOpen())) return G_SOURCE_CONTINUE;
        self->releaseWriteSource();
        return G_SOURCE_REMOVE;
    }

    bool pendingEmpty() {
        std::lock_guard lk(mutex);
        return pending.empty();
    }

    // Hands the next pending frame to the connection; true while more are waiting.
    bool writeOne() {
        if (!isOpen()) {
            failPending();
            return false;
        }
        Frame f;
        bool more = false;
        {
            std::lock_guard lk(mutex);
            if (pending.empty()) return false;
            f = pending.take_front();
            more = !pending.empty();
        }
        if (f.text) {
            soup_websocket_connection_send_text(conn.get(), f.data.c_str());
        } else if (f.bytes) {
            soup_websocket_connection_send_binary(conn.get(), f.bytes->data(), f.bytes->size());
        } else {
            soup_websocket_connection_send_binary(conn.get(), f.data.data(), f.data.size());
        }
        reportWritten(f, true);
        return more;
    }

    // Drops our reference; the source itself is destroyed by returning G_SOURCE_REMOVE or by stopWriting.
    void releaseWriteSource() {
        if (writeSource) g_source_unref(writeSource);
        writeSource = nullptr;
    }

    void stopWriting() {
        if (writeSource) g_source_destroy(writeSource);
        releaseWriteSource();
    }

    void queue(Frame frame) {
        {
            std::lock_guard lk(mutex);
            if (!refuseNew) {
                pending.push_back(std::move(frame));
                frame.completion = nullptr;
            }
        }
        if (frame.completion) {  // refused: the client is closing
            reportWritten(frame, false);
            return;
        }
        if (MainQueue::isMainThread()) {
            drain();
        } else {
            MainQueue::post([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->drain();
            });
        }
    }
};

NvWebSocketClient::NvWebSocketClient(NvWebSocketRequest request, Key) : mImpl(std::make_shared<Impl>(std::move(request))) {
    std::lock_guard lk(gRegistryMutex);
    registry()[mImpl->id] = mImpl;
}

NvWebSocketClient::~NvWebSocketClient() = default;

std::shared_ptr<NvWebSocketClient> NvWebSocketClient::create(NvWebSocketRequest request) {
    return std::make_shared<NvWebSocketClient>(std::move(request), Key());
}

void NvWebSocketClient::setListener(std::weak_ptr<NvWebSocketListener> listener) {
    std::lock_guard lk(mImpl->mutex);
    mImpl->listener = std::move(listener);
}

void NvWebSocketClient::connect() {
    mImpl->connectRequested = true;
    MainQueue::post([weak = std::weak_ptr<Impl>(mImpl)] {
        if (auto impl = weak.lock()) impl->start();
    });
}

bool NvWebSocketClient::isConnected() const { return mImpl->connected; }

void NvWebSocketClient::disconnect() {
    mImpl->connected = false;
    {
        std::lock_guard lk(mImpl->mutex);
        mImpl->refuseNew = true;
    }
    MainQueue::post([impl = mImpl] { impl->close(); });
}

void NvWebSocketClient::sendBinary(std::string data, SendCompletion completion) {
    mImpl->queue(Frame{false, std::move(data), nullptr, std::move(completion)});
}

void NvWebSocketClient::sendBinary(SharedBytes data, SendCompletion completion) {
    Frame frame;
    frame.bytes = data ? std::move(data) : std::make_shared<const std::vector<std::uint8_t>>();
    frame.completion = std::move(completion);
    mImpl->queue(std::move(frame));
}

void NvWebSocketClient::sendText(std::string text, SendCompletion completion) {
    mImpl->queue(Frame{true, std::move(text), nullptr, std::move(completion)});
}

const NvWebSocketRequest& NvWebSocketClient::request() const { return mImpl->request; }
